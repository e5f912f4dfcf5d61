#include "append_copy.h"

#include "console_text.h"
#include "exclusive_output.h"
#include "kernel_copy.h"
#include "open_by_name.h"
#include "write_out.h"
#include "zero_blocks.h"

#include <algorithm>
#include <cerrno>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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

static qint64 readSome(int input, char *buffer, qint64 size)
{
    for (;;) {
        const ssize_t got = read(input, buffer, size_t(size));
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

static qint64 sizeOf(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? qint64(st.st_size) : 0;
}

int appendInputFile(QByteArray path, QFile &output, const QByteArray &outputPath, double totalMiB,
                    int chunkSize)
{
    QFile input;
    struct stat in, out;
    if (!openForReading(path, input, &in)) {
        writeFailure(path, cannotOpenForReading);
        return -1;
    }
    const int from = input.handle(), to = output.handle();
    if (fstat(to, &out) != 0) {
        writeFailure(outputPath, cannotWrite);
        return -1;
    }
    // Reading a non-empty file into its own end would chase the end until the disk is full.
    if (in.st_dev == out.st_dev && in.st_ino == out.st_ino && out.st_size > 0) {
        writeFailure(path, cannotAppendToItself);
        return -1;
    }

    qint64 outputEnd = out.st_size;
    const bool regularFiles = S_ISREG(in.st_mode) && S_ISREG(out.st_mode);
    // Shared blocks cost nothing to append, so all of them go at once; the progress texts of
    // their whole chunks follow together, as if they had been copied.
    const qint64 shared = regularFiles ? shareInKernel(from, in, to, out, &outputEnd) : 0;
    if (shared < 0) {
        writeFailure(outputPath, cannotWrite);
        return -1;
    }
    QByteArray sharedTexts;
    for (qint64 done = chunkSize; done <= shared; done += chunkSize)
        sharedTexts += progressText(out.st_size + done, totalMiB);
    writeConsole(sharedTexts);
    // The kernel copies no further than the size the input announced; a read confirms the end.
    qint64 kernelLeft = regularFiles && copiesOnServer(to) ? in.st_size - shared : 0;
    // Holes of the input are not read at all, where the output can take them as holes.
    bool findingHoles = regularFiles && kernelLeft == 0 && shared == 0 &&
                        qint64(in.st_blocks) * 512 < qint64(in.st_size);
    qint64 inputAt = shared, holeLeft = 0, dataLeft = 0;
    // Where the kernel has appended the input, the read that confirms its end needs no chunk
    // buffer: one is made only when data must pass through the tool.
    bool confirmingEnd = shared > 0;
    qint64 carried = shared % chunkSize; // shared bytes that begin the next chunk
    for (bool ended = false; !ended;) {
        qint64 filled = carried;
        carried = 0;
        if (kernelLeft > 0) {
            const qint64 want = std::min<qint64>(kernelLeft, chunkSize - filled);
            const qint64 copied = copyInKernel(from, in, to, out, &outputEnd, want);
            filled += copied;
            kernelLeft = copied < want ? 0 : kernelLeft - copied;
            confirmingEnd = confirmingEnd || copied > 0;
        }
        // What a read brings is written before the next read: data taken from a pipe is never
        // held back waiting for a chunk to fill.
        while (kernelLeft == 0 && filled < chunkSize && !ended) {
            if (findingHoles && holeLeft == 0 && dataLeft == 0)
                findingHoles = inputAt < in.st_size && outputHeldAlone() &&
                               findData(from, inputAt, in.st_size, &holeLeft, &dataLeft);
            if (holeLeft > 0) {
                const qint64 zeros = std::min(holeLeft, chunkSize - filled);
                if (appendZeros(to, zeros, &outputEnd) != 0) {
                    writeFailure(outputPath, cannotWrite);
                    return -1;
                }
                holeLeft -= zeros;
                inputAt += zeros;
                filled += zeros;
                continue;
            }
            char probe[4096];
            char *buffer = confirmingEnd ? probe : chunkBuffer(chunkSize);
            qint64 room =
                std::min(confirmingEnd ? qint64(sizeof probe) : chunkSize, chunkSize - filled);
            if (findingHoles)
                room = std::min(room, dataLeft);
            const qint64 got = buffer ? readSome(from, buffer, room) : qint64(-1);
            confirmingEnd = false;
            if (got < 0) {
                writeFailure(path, cannotRead);
                return -1;
            }
            ended = got == 0;
            if (appendBytes(to, buffer, got, &outputEnd, out.st_blksize) != 0) {
                writeFailure(outputPath, cannotWrite);
                return -1;
            }
            inputAt += got;
            dataLeft = std::max<qint64>(0, dataLeft - got);
            filled += got;
        }
        if (filled == 0)
            break;
        // Alone, the tool knows the output's size; otherwise others may have added to it.
        if (!outputHeldAlone())
            outputEnd = sizeOf(to);
        if (startWriteOut(output, outputEnd - filled, outputEnd) != 0) {
            writeFailure(outputPath, cannotWrite);
            return -1;
        }
        writeConsole(progressText(outputEnd, totalMiB));
    }
    return 0;
}
