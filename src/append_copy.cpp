#include "append_copy.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

void writeConsole(const QByteArray &text)
{
    std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
}

void writeFailure(const QString &path, const char *reason)
{
    writeConsole("Konnte " + path.toLocal8Bit() + reason + '\n');
}

QByteArray formatNumber(double value)
{
    // to_chars is printf's %g in the C locale, whatever locale the user has.
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 6);
    return QByteArray(text, int(end.ptr - text));
}

// The share of the job done, in percent truncated to tenths. The output's real size is the
// measure, so data that was there before counts and a lost write shows as lag.
static double progressValue(qint64 outputBytes, double totalMiB)
{
    // Nothing measured (pipes, devices) but data arrived: all that was announced is done.
    if (totalMiB <= 0.0)
        return 100.0;
    const double tenths = double(outputBytes) * 0.0009765625 * 0.0009765625 / totalMiB * 1000.0;
    return int(std::clamp(tenths, double(INT_MIN), double(INT_MAX))) / 10.0;
}

static QByteArray progressText(qint64 outputBytes, double totalMiB)
{
    // Without the erase a shorter text leaves the tail of the longer one on screen.
    static const bool onTerminal = isatty(STDERR_FILENO) == 1;
    return QByteArray(21, '\b') +
           "Forschritt(%): " + formatNumber(progressValue(outputBytes, totalMiB)) +
           (onTerminal ? "\033[K" : "");
}

static bool isSameFile(const QFile &a, const QFile &b)
{
    struct stat sa, sb;
    return fstat(a.handle(), &sa) == 0 && fstat(b.handle(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// With 4 KiB pages, filling a 50 MiB chunk costs the kernel a TLB miss per page; huge pages
// make the large chunk as fast as a small one. Only whole, aligned 2 MiB pieces qualify.
static void adviseHugePages(QByteArray &buffer)
{
#ifdef MADV_HUGEPAGE
    const std::uintptr_t huge = 2 * 1024 * 1024;
    const std::uintptr_t start = std::uintptr_t(buffer.data());
    const std::uintptr_t begin = (start + huge - 1) & ~(huge - 1);
    const std::uintptr_t end = (start + std::uintptr_t(buffer.size())) & ~(huge - 1);
    if (end > begin)
        madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)buffer;
#endif
}

int appendInputFile(QString path, QFile &output, double totalMiB, int chunkSize)
{
    QFile input(path);
    if (!input.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        writeFailure(path, cannotOpenForReading);
        return -1;
    }
    // Reading a non-empty file into its own end would chase the end until the disk is full.
    if (isSameFile(input, output) && output.size() > 0) {
        writeFailure(path, cannotAppendToItself);
        return -1;
    }

    // One buffer for the whole run: a fresh 50 MiB array per chunk costs more in page faults
    // than the copy itself.
    static QByteArray chunk;
    if (chunk.size() < chunkSize) {
        chunk.resize(chunkSize);
        adviseHugePages(chunk);
    }

    // Until a read brings nothing: pipes and devices have no size to stop at.
    for (;;) {
        const qint64 got = input.read(chunk.data(), chunkSize);
        if (got == 0)
            return 0;
        if (got < 0) {
            writeFailure(path, cannotRead);
            return -1;
        }
        if (output.write(chunk.constData(), got) != got) {
            writeFailure(output.fileName(), cannotWrite);
            return -1;
        }
        writeConsole(progressText(output.size(), totalMiB));
    }
}
