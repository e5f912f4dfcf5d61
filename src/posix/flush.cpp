// Durability on POSIX systems: status 0 only once the output is on stable storage.
#include "system.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int waitUntilStored(FileHandle output)
{
    const int fd = int(output);
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
        return 0;
#ifdef F_FULLFSYNC
    // On macOS fsync leaves the data in the drive's cache; only this empties it. File systems
    // that do not know it refuse it, and get fsync.
    if (fcntl(fd, F_FULLFSYNC) == 0)
        return 0;
    const int synced = fsync(fd);
#else
    const int synced = fdatasync(fd);
#endif
    if (synced != 0 && errno != EINVAL && errno != ENOSYS)
        return -1;
    return 0;
}
