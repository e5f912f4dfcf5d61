/*
 * Opens a path given as raw bytes, moves the descriptor above 2 and hands it to an unbuffered
 * QFile, which then owns it. Until that handover succeeds, a failing step closes the descriptor
 * itself. Both openers report failure as false.
 */
#include "open_by_name.h"

#include <fcntl.h>
#include <unistd.h>

static int openAboveStandardDescriptors(const char *path, int flags, mode_t mode = 0)
{
    int fd = open(path, flags | O_CLOEXEC, mode);
    if (fd >= 0 && fd <= STDERR_FILENO) {
        // With 0 closed, open returns 0 and this yields 3 or higher; if it fails, fd becomes -1.
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(fd);
        fd = moved;
    }
    return fd;
}

static bool handOver(int fd, QFile &file, QIODevice::OpenMode mode)
{
    if (!file.open(fd, mode | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        close(fd);
        return false;
    }
    return true;
}

bool openForReading(const QByteArray &path, QFile &input, struct stat *st)
{
    const int fd = openAboveStandardDescriptors(path.constData(), O_RDONLY);
    if (fd < 0)
        return false;
    // A directory opens, but is no input.
    if (fstat(fd, st) != 0 || S_ISDIR(st->st_mode)) {
        close(fd);
        return false;
    }
    return handOver(fd, input, QIODevice::ReadOnly);
}

bool openForAppending(const QByteArray &path, QFile &output)
{
    const int fd =
        openAboveStandardDescriptors(path.constData(), O_WRONLY | O_APPEND | O_CREAT, 0666);
    return fd >= 0 && handOver(fd, output, QIODevice::WriteOnly);
}
