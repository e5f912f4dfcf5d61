// Files on systems with POSIX calls: opened by the bytes given on the command line, in any
// locale, with descriptors above 2, so that with standard error closed and nothing to fill it
// the data never becomes the place where messages go.
#include "plain/appends.h"
#include "posix/retry.h"
#include "posix/standard_descriptors.h"
#include "system.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Sizes and offsets past 2 GiB: a 32-bit build without 64-bit offsets would refuse such files.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");
static_assert(sizeof(decltype(stat::st_size)) == 8 && sizeof(blkcnt_t) == 8,
              "build with _FILE_OFFSET_BITS=64");

// Which standard descriptors were closed at the start: a fact of the whole run, asked by the
// answers on standard output and by every open.
static bool closedStandard[3];

void standInForClosedDescriptors()
{
    // Started with standard error closed, the tool would get descriptor 2 for its output and
    // write every message into the data. Each closed one gets an end of a pipe whose other end
    // is closed at once: a write to it fails, a read ends, and no file is behind its name. Where
    // not even a pipe can be made, files still get descriptors above 2.
    for (int fd = 0; fd <= 2; ++fd)
        closedStandard[fd] = fcntl(fd, F_GETFD) == -1 && errno == EBADF;
    for (int fd = 0; fd <= 2; ++fd) {
        int ends[2];
        if (!closedStandard[fd] || pipe(ends) != 0)
            continue;
        const int kept = ends[fd == 0 ? 0 : 1], other = ends[fd == 0 ? 1 : 0];
        if (kept != fd) {
            dup2(kept, fd); // also closes the other end where the pipe got fd for it
            close(kept);
        }
        if (other != fd)
            close(other);
    }
}

bool closedAtStart(int fd)
{
    return closedStandard[fd];
}

// Each stand-in is a pipe of its own, so its identity is no file's.
bool isStandIn(const struct stat &st)
{
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat standIn;
        if (closedStandard[fd] && fstat(fd, &standIn) == 0 && standIn.st_dev == st.st_dev &&
            standIn.st_ino == st.st_ino)
            return true;
    }
    return false;
}

static int openAboveStandardDescriptors(const QString &path, int flags, mode_t mode = 0)
{
    int fd = open(path.toLatin1().constData(), flags | O_CLOEXEC, mode);
    if (fd >= 0 && fd <= STDERR_FILENO) {
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(fd);
        fd = moved;
    }
    return fd;
}

bool openOutput(const QString &path, FileHandle *output)
{
    // The kernel keeps every write at the end, whoever else appends.
    int fd = openAboveStandardDescriptors(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
    // /dev/stdout with standard output closed: the data would go nowhere.
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && isStandIn(st)) {
        close(fd);
        fd = -1;
    }
    *output = fd;
    return fd >= 0;
}

static void factsFromStat(const struct stat &st, FileFacts *facts)
{
    const bool regular = S_ISREG(st.st_mode);
    facts->regular = regular;
    // Only a regular file that announces fewer blocks than its size has holes.
    facts->mayHaveHoles = regular && qint64(st.st_blocks) * 512 < qint64(st.st_size);
    facts->size = qint64(st.st_size);
    facts->volume = quint64(st.st_dev);
    facts->index = quint64(st.st_ino);
    facts->blockSize = regular ? qint64(st.st_blksize) : 0;
}

bool openInput(const QString &path, FileHandle *input, FileFacts *facts)
{
    const int fd = openAboveStandardDescriptors(path, O_RDONLY);
    if (fd < 0)
        return false;
    // A directory opens, but is no input; nor is /dev/stdin with standard input closed.
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || isStandIn(st)) {
        close(fd);
        return false;
    }
    factsFromStat(st, facts);
    *input = fd;
    return true;
}

bool factsOf(FileHandle file, FileFacts *facts)
{
    struct stat st;
    if (fstat(int(file), &st) != 0)
        return false;
    factsFromStat(st, facts);
    return true;
}

// A device and an inode number name one file.
bool sameFile(FileHandle, const FileFacts &aFacts, FileHandle, const FileFacts &bFacts)
{
    return aFacts.volume == bFacts.volume && aFacts.index == bFacts.index;
}

void closeInput(FileHandle input)
{
    close(int(input));
}

bool closeOutput(FileHandle output)
{
    return close(int(output)) == 0 || errno == EINTR;
}

qint64 sizeByName(const QString &path)
{
    struct stat st;
    return stat(path.toLatin1().constData(), &st) == 0 ? qint64(st.st_size) : 0;
}

qint64 readInput(FileHandle input, char *buffer, qint64 size)
{
    return retried([&] { return read(int(input), buffer, size_t(size)); });
}

qint64 outputSize(FileHandle output)
{
    struct stat st;
    return fstat(int(output), &st) == 0 ? qint64(st.st_size) : 0;
}

OutputEnd startAppending(FileHandle output, const FileFacts &facts)
{
    return {output, facts.size, 0, facts.blockSize};
}

int writeAtEnd(OutputEnd &end, const char *data, qint64 size)
{
    for (qint64 done = 0; done < size;) {
        const ssize_t put =
            retried([&] { return write(int(end.file), data + done, size_t(size - done)); });
        if (put <= 0)
            return -1;
        done += put;
        end.at += put;
    }
    return 0;
}
