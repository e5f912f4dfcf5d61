#include "kernel_copy.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

bool openOffsetWriter(const QFile &input, const QFile &output, QFile &writer)
{
    struct stat in, out, again;
    if (fstat(input.handle(), &in) != 0 || fstat(output.handle(), &out) != 0 ||
        !S_ISREG(in.st_mode) || !S_ISREG(out.st_mode))
        return false;
    // Through the open descriptor, not the name: the name may meanwhile lead elsewhere.
    const std::string self = "/proc/self/fd/" + std::to_string(output.handle());
    const int fd = open(self.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    if (fstat(fd, &again) != 0 || again.st_dev != out.st_dev || again.st_ino != out.st_ino ||
        !writer.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered,
                     QFileDevice::AutoCloseHandle)) {
        close(fd);
        return false;
    }
    return true;
}

qint64 shareInKernel(const QFile &input, const QFile &writer)
{
    struct stat in, out;
    if (fstat(input.handle(), &in) != 0 || fstat(writer.handle(), &out) != 0 || in.st_size == 0)
        return 0;
    file_clone_range range{};
    range.src_fd = input.handle();
    range.src_length = quint64(in.st_size);
    range.dest_offset = quint64(out.st_size);
    if (ioctl(writer.handle(), FICLONERANGE, &range) != 0)
        return 0;
    // The blocks are in the output now: reading on from anywhere else would repeat or lose data.
    if (lseek(input.handle(), in.st_size, SEEK_SET) < 0)
        return -1;
    return qint64(in.st_size);
}

bool copyInKernel(const QFile &input, const QFile &writer, qint64 outputEnd, qint64 size,
                  qint64 *filled)
{
    loff_t end = outputEnd; // nothing before the output's end is ever written over
    while (*filled < size) {
        const ssize_t copied = copy_file_range(input.handle(), nullptr, writer.handle(), &end,
                                               size_t(size - *filled), 0);
        if (copied < 0 && errno == EINTR)
            continue;
        // No more data is confirmed by a read: some file systems answer 0 for data they have.
        if (copied <= 0)
            return false;
        *filled += copied;
    }
    return true;
}
