// Appending on Linux: every byte the tool appends passes through here, the counterpart of
// plain/append.cpp. Disk images are mostly zeros. Where the output can be held alone, whole
// blocks of zeros are not written: they are owed, and the next data is placed past them, which
// leaves a hole that reads as zeros and takes no space. The bytes are the same either way; only
// the allocation differs. Every hole is placed by place(), from data or from placeOwed's last
// zero. The lease is held only within one of these calls, so nobody else waits for the output
// longer than one of them.
#include "exclusive_output.h"
#include "file_systems.h"
#include "plain/appends.h"
#include "posix/retry.h"
#include "system.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The first non-zero byte ends the check: random or compressed data costs a byte a block.
static bool allZero(const char *data, qint64 size)
{
    return data[0] == 0 && std::memcmp(data, data + 1, size_t(size - 1)) == 0;
}

static void discard(int pipeOut, qint64 size)
{
    char scrap[4096];
    for (qint64 left = size; left > 0;) {
        const ssize_t got = retried(
            [&] { return read(pipeOut, scrap, size_t(std::min<qint64>(left, sizeof scrap))); });
        if (got <= 0)
            return;
        left -= got;
    }
}

// Places the first bytes of data past the owed zeros, which leaves them as a hole. A splice at
// an offset is refused once O_APPEND is back on, so it cannot land anywhere but past the tool's
// own end; then the zeros are written as data instead. Returns how many bytes of data it placed
// (the owed zeros are settled either way); -1 when the output refused, or when the splice may
// have outlasted the lease.
static qint64 placePastHole(OutputEnd &end, const char *data, qint64 size)
{
    const int fd = int(end.file);
    // One pipe for the whole run: a pair of descriptors per hole would cost two more calls.
    static int pipeEnds[2] = {-1, -1};
    const qint64 piece = std::min<qint64>(size, 4096); // far below any pipe's capacity
    if (outputHeldAlone() && (pipeEnds[0] >= 0 || pipe2(pipeEnds, O_CLOEXEC) == 0) &&
        write(pipeEnds[1], data, size_t(piece)) == piece) {
        const qint64 holeAt = end.at;
        loff_t at = end.at + end.owedZeros;
        ssize_t put = -1;
        const OffsetWrite write = beginOffsetWrite(fd);
        if (write.cleared) {
            put = retried([&] { return splice(pipeEnds[0], nullptr, fd, &at, size_t(piece), 0); });
            // XFS fills the hole with space it had reserved past the old end. Punching it is
            // the one change no flag refuses: it is made only while the lease is held, checked
            // with the lease's signals held off, and reaches no further than the tool's own end.
            if (put > 0 && holesNeedPunching(fd)) {
                const SignalHold hold = holdLeaseSignals();
                if (outputHeldAlone())
                    fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, holeAt,
                              end.owedZeros);
                releaseLeaseSignals(hold);
            }
            if (!endOffsetWrite(fd, write))
                return -1;
        }
        discard(pipeEnds[0], put > 0 ? piece - put : piece);
        if (put > 0) {
            end.at += end.owedZeros + put;
            end.owedZeros = 0;
            return put;
        }
    }
    const qint64 owed = end.owedZeros;
    end.owedZeros = 0;
    return writeZeros(end, owed) == 0 ? 0 : -1;
}

// Only a regular file has holes, and only one that can be held gets them.
static bool takesHoles(const OutputEnd &end)
{
    return end.blockSize > 0 && outputMayBeHeld(int(end.file));
}

// Appends data after the zeros owed. Leaving them as a hole writes at an offset, so the output is
// taken here, for the rest of the caller's writes; without it the zeros are written as data.
static int place(OutputEnd &end, const char *data, qint64 size)
{
    if (size > 0 && end.owedZeros > 0) {
        holdOutputEnd(end);
        const qint64 placed = placePastHole(end, data, size);
        if (placed < 0)
            return -1;
        data += placed;
        size -= placed;
    }
    return writeAtEnd(end, data, size);
}

int appendData(OutputEnd &end, const char *data, qint64 size)
{
    const qint64 blockSize = end.blockSize;
    qint64 from = 0; // the first byte not yet appended
    // Where the output takes no holes, zeros are data like any other.
    const bool holes = takesHoles(end);
    qint64 block = holes ? (blockSize - (end.at + end.owedZeros) % blockSize) % blockSize : 0;
    while (holes && block + blockSize <= size) {
        if (!allZero(data + block, blockSize)) {
            block += blockSize;
            continue;
        }
        qint64 run = blockSize;
        while (block + run + blockSize <= size && allZero(data + block + run, blockSize))
            run += blockSize;
        if (place(end, data + from, block - from) != 0) {
            letOutputGo();
            return -1;
        }
        end.owedZeros += run;
        from = block += run;
    }
    const int placed = place(end, data + from, size - from);
    // Zero blocks at the piece's end stay owed: the next data, or a chunk's end, places them.
    letOutputGo();
    return placed;
}

int appendZeros(OutputEnd &end, qint64 size)
{
    if (takesHoles(end)) {
        end.owedZeros += size;
        return 0;
    }
    const qint64 owed = end.owedZeros + size;
    end.owedZeros = 0;
    return writeZeros(end, owed);
}

// The last zero goes as data: it gives the output its length. The lease stays held for the
// caller, which lets it go.
static int placeLastZero(OutputEnd &end)
{
    static const char zero = 0;
    end.owedZeros -= 1;
    return place(end, &zero, 1);
}

int placeOwed(OutputEnd &end)
{
    if (end.owedZeros == 0)
        return 0;
    const int placed = placeLastZero(end);
    letOutputGo();
    return placed;
}

int settleOutput(OutputEnd &end, qint64 *ends, qint64 *size)
{
    *ends = end.at + end.owedZeros;
    if (end.owedZeros == 0) {
        *size = outputSize(end.file);
        return 0;
    }
    const int placed = placeLastZero(end);
    // Held, the tool knows the size; otherwise others may have added to it.
    *size = placed == 0 && !outputHeldAlone() ? outputSize(end.file) : end.at;
    letOutputGo();
    return placed;
}

FastPath skipHole(FileHandle file, OutputEnd &end, qint64 at, qint64 size, qint64 *dataAfter)
{
    // Where the output cannot take a hole, reading the zeros costs no more than writing them.
    if (!takesHoles(end))
        return {Went::Plainly, 0};
    const int input = int(file);
    off_t dataAt = lseek(input, at, SEEK_DATA);
    struct stat now;
    // A hole up to the end, as far as the input reaches now: it may have shrunk.
    if (dataAt < 0 && errno == ENXIO && fstat(input, &now) == 0)
        dataAt = std::max<off_t>(at, std::min<off_t>(size, now.st_size));
    const off_t holeAt = dataAt >= 0 && dataAt < size ? lseek(input, dataAt, SEEK_HOLE) : dataAt;
    if (dataAt < 0 || holeAt < 0 || lseek(input, dataAt, SEEK_SET) < 0) {
        lseek(input, at, SEEK_SET); // nothing skipped: reading goes on from where it was
        return {Went::Plainly, 0};
    }
    *dataAfter = holeAt - dataAt;
    const qint64 hole = dataAt - at;
    if (hole > 0 && appendZeros(end, hole) != 0)
        return {Went::Failed, 0};
    return {Went::ToItsEnd, hole};
}
