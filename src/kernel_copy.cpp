#include "kernel_copy.h"

#include "exclusive_output.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <utility>

// A pair of file systems that answered that it cannot do the job is not asked again: joining
// thousands of small files would otherwise pay a refused call for each.
// No file has device number 0, so the pair {0, 0} stands for none yet.
using DevicePair = std::pair<dev_t, dev_t>;
static DevicePair cannotShare, cannotCopy;

static bool refuses(const DevicePair &pair, dev_t input, dev_t output)
{
    return pair == DevicePair(input, output);
}

static void remember(DevicePair &pair, int error, dev_t input, dev_t output)
{
    if (error == EXDEV || error == EOPNOTSUPP || error == ENOSYS || error == ENOTTY)
        pair = {input, output};
}

qint64 shareInKernel(int input, const struct stat &in, int output, const struct stat &out,
                     qint64 *outputEnd)
{
    const qint64 size = in.st_size;
    if (size <= 0 || refuses(cannotShare, in.st_dev, out.st_dev) || !outputHeldAlone())
        return 0;
    file_clone_range range = {};
    range.src_fd = input;
    range.src_length = quint64(size);
    range.dest_offset = quint64(*outputEnd);
    if (ioctl(output, FICLONERANGE, &range) != 0) {
        const int error = errno;
        remember(cannotShare, error, in.st_dev, out.st_dev);
        // Refusals leave the output as it was; a file system that shares extent by extent can
        // fail half-way and leave it longer. The copy that follows starts at the input's first
        // byte, so those bytes must go again.
        struct stat now;
        if (error == EXDEV || error == EOPNOTSUPP || error == EINVAL || error == EBADF ||
            error == ENOTTY || fstat(output, &now) != 0 || now.st_size == *outputEnd)
            return 0;
        if (now.st_size < *outputEnd)
            return -1;
        const bool cut = keepOutputAlone() && ftruncate(output, *outputEnd) == 0;
        letOutputGo();
        return cut ? 0 : -1;
    }
    // The blocks are in the output now: reading on from anywhere else would repeat or lose data.
    if (lseek(input, size, SEEK_SET) < 0)
        return -1;
    *outputEnd += size;
    return size;
}

qint64 copyInKernel(int input, const struct stat &in, int output, const struct stat &out,
                    qint64 *outputEnd, qint64 size)
{
    qint64 copied = 0;
    while (copied < size && !refuses(cannotCopy, in.st_dev, out.st_dev) && outputHeldAlone()) {
        loff_t end = *outputEnd; // nothing before the output's end is ever written over
        const ssize_t got = copy_file_range(input, nullptr, output, &end, size_t(size - copied), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            remember(cannotCopy, errno, in.st_dev, out.st_dev);
        if (got <= 0)
            break;
        copied += got;
        *outputEnd += got;
    }
    return copied;
}

bool copiesOnServer(int output)
{
    // File system types as statfs reports them: NFS, SMB 3, CIFS, Ceph.
    static const int answer = [output] {
        struct statfs fs;
        if (fstatfs(output, &fs) != 0)
            return 0;
        const unsigned long type = (unsigned long)fs.f_type;
        return int(type == 0x6969 || type == 0xfe534d42 || type == 0xff534d42 ||
                   type == 0x00c36400);
    }();
    return answer != 0;
}
