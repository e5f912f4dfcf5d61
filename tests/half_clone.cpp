// Preloaded into the tool: a clone shares the first half of the input's blocks and then fails
// with ENOSPC, as a file system that shares extent by extent can when it runs out of room for
// its records; this kernel never fails half-way on demand. The clone makes the file named in
// HALF_CLONE_ASKED, so a case cannot pass without reaching it.
#include <cerrno>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

extern "C" int ioctl(int fd, unsigned long request, ...)
{
    using Real = int (*)(int, unsigned long, ...);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "ioctl"));
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    if (request != FICLONERANGE)
        return real(fd, request, argument);
    if (const char *asked = getenv("HALF_CLONE_ASKED"))
        close(open(asked, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    file_clone_range half = *static_cast<file_clone_range *>(argument);
    half.src_length = half.src_length / 2 / 65536 * 65536;
    if (half.src_length == 0 || real(fd, FICLONERANGE, &half) != 0)
        return -1;
    errno = ENOSPC;
    return -1;
}
