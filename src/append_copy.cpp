#include "append_copy.h"

#include "console_text.h"
#include "kernel_copy.h"
#include "write_out.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// The name goes to the file system as given; a directory opens but is no input.
static bool openForReading(const QByteArray &path, QFile &input)
{
    const int fd = open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) ||
        !input.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered,
                    QFileDevice::AutoCloseHandle)) {
        close(fd);
        return false;
    }
    return true;
}

static bool isSameFile(const QFile &a, const QFile &b)
{
    struct stat sa, sb;
    return fstat(a.handle(), &sa) == 0 && fstat(b.handle(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// One buffer for the whole run, made only when some chunk has to pass through the tool. Mapped
// rather than allocated so that a lack of memory is an answer, not an exception, and so that
// the 50 MiB chunk can have huge pages: through 4 KiB pages the kernel fills it a quarter
// slower.
static char *chunkBuffer(int chunkSize)
{
    static char *buffer = nullptr;
    if (buffer == nullptr) {
        void *mapped = mmap(nullptr, size_t(chunkSize), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            return nullptr;
#ifdef MADV_HUGEPAGE
        madvise(mapped, size_t(chunkSize), MADV_HUGEPAGE); // advice only
#endif
        buffer = static_cast<char *>(mapped);
    }
    return buffer;
}

// Reads until size bytes have come or the input ends. The first read that brings nothing ends
// the input: a terminal's one Ctrl-D must not need a second.
static qint64 readChunk(const QFile &input, char *buffer, qint64 size, bool *ended)
{
    qint64 filled = 0;
    while (filled < size) {
        const ssize_t got = read(input.handle(), buffer + filled, size_t(size - filled));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0) {
            *ended = true;
            break;
        }
        filled += got;
    }
    return filled;
}

int appendInputFile(QByteArray path, QFile &output, const QByteArray &outputPath, double totalMiB,
                    int chunkSize)
{
    QFile input;
    if (!openForReading(path, input)) {
        writeFailure(path, cannotOpenForReading);
        return -1;
    }
    // Reading a non-empty file into its own end would chase the end until the disk is full.
    if (isSameFile(input, output) && output.size() > 0) {
        writeFailure(path, cannotAppendToItself);
        return -1;
    }

    QFile offsetWriter;
    bool inKernel = openOffsetWriter(input, output, offsetWriter);
    // Shared blocks cost nothing to append, so all of them go at once; their progress texts
    // follow, chunk by chunk, as if they had been copied.
    qint64 ahead = inKernel ? shareInKernel(input, offsetWriter) : 0;
    if (ahead < 0) {
        writeFailure(path, cannotRead);
        return -1;
    }
    qint64 outputEnd = output.size();
    for (bool ended = false; !ended;) {
        qint64 filled = std::min<qint64>(ahead, chunkSize);
        ahead -= filled;
        const bool shared = filled > 0;
        if (inKernel && filled < chunkSize)
            inKernel = copyInKernel(input, offsetWriter, outputEnd, chunkSize, &filled);
        if (!inKernel && filled < chunkSize) {
            char *buffer = chunkBuffer(chunkSize);
            const qint64 got =
                buffer ? readChunk(input, buffer, chunkSize - filled, &ended) : qint64(-1);
            if (got < 0) {
                writeFailure(path, cannotRead);
                return -1;
            }
            if (output.write(buffer, got) != got) {
                writeFailure(outputPath, cannotWrite);
                return -1;
            }
            filled += got;
        }
        if (filled == 0)
            break;
        outputEnd = output.size();
        const qint64 outputBytes = outputEnd - ahead;
        // Shared blocks are not dirty; whatever else the chunk holds, the final flush takes.
        if (!shared && startWriteOut(output, outputBytes - filled, outputBytes) != 0) {
            writeFailure(outputPath, cannotWrite);
            return -1;
        }
        writeConsole(progressText(outputBytes, totalMiB));
    }
    return 0;
}
