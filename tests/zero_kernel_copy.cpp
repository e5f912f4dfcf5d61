// Preloaded into the tool: the kernel copy answers as some file systems do for data they hold,
// nothing copied, as at the end of the input; this kernel never does. The output poses as one on
// a network file system, the only place where the tool asks the kernel to copy, and the copy
// makes the file named in KERNEL_COPY_ASKED, so a case cannot pass without reaching it.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/vfs.h>
#include <unistd.h>

extern "C" ssize_t copy_file_range(int, off64_t *, int, off64_t *, size_t, unsigned int)
{
    if (const char *asked = getenv("KERNEL_COPY_ASKED"))
        close(open(asked, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    return 0;
}

extern "C" int fstatfs(int fd, struct statfs *fs)
{
    using Real = int (*)(int, struct statfs *);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fstatfs"));
    const int result = real(fd, fs);
    if (result == 0)
        fs->f_type = NFS_SUPER_MAGIC;
    return result;
}
