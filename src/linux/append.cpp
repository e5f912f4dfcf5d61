// Appending on Linux: every byte the tool appends passes through here, the counterpart of
// plain/append.cpp. Disk images are mostly zeros. Where the output can be held alone, whole
// blocks of zeros are not written: they are owed, and the next data is placed past them, which
// leaves a hole that reads as zeros and takes no space. The bytes are the same either way; only
// the allocation differs. A piece's data past owed zeros goes out in one stretch of offset
// writes under one take of the output, so that a hole costs a write into a pipe and a splice out
// of it; the output is held only within one of these calls, so nobody else waits for it longer
// than the writes of one piece.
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

// Zeros shorter than this are written as data: the disk writes the data around a short hole as
// many small pieces apart, which takes longer than writing the zeros too.
static constexpr qint64 shortestHole = qint64(16) << 10;
// A hole in an input shorter than this costs more to skip (finding it, and a take of the output
// for the data after it) than its zeros cost to read: it is read with the data around it, for
// this far, and its zeros still become a hole where they are long enough.
static constexpr qint64 shortestSkipped = qint64(256) << 10;
static constexpr qint64 readAcrossShortHoles = qint64(1) << 20;

// The first non-zero byte ends the check: random or compressed data costs a byte a block.
static bool allZero(const char *data, qint64 size)
{
    return data[0] == 0 && std::memcmp(data, data + 1, size_t(size - 1)) == 0;
}

// One piece's placements: the stretch of offset writes, taken at the first data past owed
// zeros, and the holes XFS filled meanwhile.
struct Placing {
    OffsetWrites writes;
    bool tried;
    int filled;
    qint64 filledAt[32], filledLength[32];
};

// XFS fills a hole with space it had reserved past the old end. Punching it is the one change no
// flag refuses: it is made only while the lease is held, checked with the lease's signals held
// off, and reaches no further than the tool's own end.
static void punchFilledHoles(const OutputEnd &end, Placing &p)
{
    if (p.filled == 0)
        return;
    const SignalHold hold = holdLeaseSignals();
    for (int i = 0; i < p.filled && outputHeldAlone(); ++i)
        fallocate(int(end.file), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, p.filledAt[i],
                  p.filledLength[i]);
    releaseLeaseSignals(hold);
    p.filled = 0;
}

static void noteHole(const OutputEnd &end, Placing &p)
{
    if (!holesNeedPunching(int(end.file)))
        return;
    if (p.filled == int(std::size(p.filledAt)))
        punchFilledHoles(end, p);
    p.filledAt[p.filled] = end.at;
    p.filledLength[p.filled] = end.owedZeros;
    ++p.filled;
}

// Ends the stretch: -1 when a call in it may have outlasted the lease.
static int finish(const OutputEnd &end, Placing &p)
{
    punchFilledHoles(end, p);
    return endOffsetWrites(int(end.file), p.writes) ? 0 : -1;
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

// Places data at the tool's end past the owed zeros, which leaves them as a hole: through a pipe,
// since a splice at an offset is refused once O_APPEND is back on and so cannot land anywhere but
// past the tool's own end. Answers how many bytes it placed: fewer than size where a call was
// refused or the output took less, and the rest goes plainly.
static qint64 placeAtOffsets(OutputEnd &end, Placing &p, const char *data, qint64 size)
{
    const int fd = int(end.file);
    // One pipe for the whole run, that never makes the tool wait: a full one takes part of the
    // data, and the rest follows in the next round.
    static int pipeEnds[2] = {-1, -1};
    if (pipeEnds[0] < 0) {
        if (pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0)
            return 0;
        fcntl(pipeEnds[1], F_SETPIPE_SZ, 1 << 20); // room for a piece, where the system allows
    }
    qint64 placed = 0;
    while (placed < size) {
        const ssize_t queued =
            retried([&] { return write(pipeEnds[1], data + placed, size_t(size - placed)); });
        if (queued <= 0)
            return placed;
        loff_t at = end.at + end.owedZeros;
        const OffsetCall call = startOffsetCall();
        const ssize_t put =
            retried([&] { return splice(pipeEnds[0], nullptr, fd, &at, size_t(queued), 0); });
        endOffsetCall(p.writes, call);
        discard(pipeEnds[0], put > 0 ? queued - put : queued);
        if (put <= 0)
            return placed;
        if (end.owedZeros > 0)
            noteHole(end, p);
        end.at += end.owedZeros + put;
        end.owedZeros = 0;
        placed += put;
        if (put < queued)
            return placed;
    }
    return placed;
}

// Appends data after the zeros owed. Leaving them as a hole writes at an offset, so the output is
// taken at the first such placement, for the rest of the piece; without it, and where they are
// too few, the zeros are written as data.
static int put(OutputEnd &end, Placing &p, const char *data, qint64 size)
{
    if (size == 0)
        return 0;
    if (end.owedZeros >= shortestHole && !p.tried) {
        p.tried = true;
        p.writes = beginOffsetWrites(end);
    }
    if (p.writes.open) {
        const qint64 placed = placeAtOffsets(end, p, data, size);
        if (placed == size)
            return 0;
        data += placed;
        size -= placed;
        // O_APPEND goes back on before anything is written plainly.
        if (finish(end, p) != 0)
            return -1;
    }
    const qint64 owed = end.owedZeros;
    end.owedZeros = 0;
    if (writeZeros(end, owed) != 0)
        return -1;
    return writeAtEnd(end, data, size);
}

// Only a regular file has holes, and only one that can be held gets them.
static bool takesHoles(const OutputEnd &end)
{
    return end.blockSize > 0 && outputMayBeHeld(int(end.file));
}

int appendData(OutputEnd &end, const char *data, qint64 size)
{
    const qint64 blockSize = end.blockSize;
    qint64 from = 0; // the first byte not yet appended
    // Where the output takes no holes, zeros are data like any other.
    const bool holes = takesHoles(end);
    qint64 block = holes ? (blockSize - (end.at + end.owedZeros) % blockSize) % blockSize : 0;
    Placing p = {};
    int placed = 0;
    while (placed == 0 && holes && block + blockSize <= size) {
        if (!allZero(data + block, blockSize)) {
            block += blockSize;
            continue;
        }
        qint64 run = blockSize;
        while (block + run + blockSize <= size && allZero(data + block + run, blockSize))
            run += blockSize;
        // A short run goes with the data around it, unless it may go on in the next piece or
        // goes on from the zeros owed before this one.
        const bool goesOn = block + run == size || (block == from && end.owedZeros > 0);
        if (run < shortestHole && !goesOn) {
            block += run;
            continue;
        }
        placed = put(end, p, data + from, block - from);
        end.owedZeros += run;
        from = block += run;
    }
    if (placed == 0)
        placed = put(end, p, data + from, size - from);
    // Zero blocks at the piece's end stay owed: the next data, or a chunk's end, places them.
    const int finished = finish(end, p);
    return placed == 0 ? finished : -1;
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

// The last zero goes as data: it gives the output its length.
int placeOwed(OutputEnd &end)
{
    if (end.owedZeros == 0)
        return 0;
    static const char zero = 0;
    end.owedZeros -= 1;
    Placing p = {};
    const int placed = put(end, p, &zero, 1);
    const int finished = finish(end, p);
    return placed == 0 ? finished : -1;
}

// At a chunk's end the zeros owed become part of the output, so that what the tool could not
// keep as a hole after all is never more than a chunk: under the lease the output's length grows
// past them, which leaves them as a hole without a block of data; the change is made only while
// the lease is held, checked with the lease's signals held off, and reaches no further than the
// tool's own end. Where the output cannot be held they are written as data.
static int settleOwed(OutputEnd &end)
{
    Placing p = {};
    if (end.owedZeros >= shortestHole)
        p.writes = beginOffsetWrites(end);
    if (p.writes.open) {
        noteHole(end, p);
        const SignalHold hold = holdLeaseSignals();
        const OffsetCall call = startOffsetCall();
        const bool grown =
            outputHeldAlone() && ftruncate(int(end.file), end.at + end.owedZeros) == 0;
        endOffsetCall(p.writes, call);
        releaseLeaseSignals(hold);
        if (grown) {
            end.at += end.owedZeros;
            end.owedZeros = 0;
        }
        if (finish(end, p) != 0)
            return -1;
    }
    const qint64 owed = end.owedZeros;
    end.owedZeros = 0;
    return writeZeros(end, owed);
}

int settleOutput(OutputEnd &end, qint64 *ends, qint64 *size)
{
    *ends = end.at + end.owedZeros;
    const int settled = end.owedZeros > 0 ? settleOwed(end) : 0;
    // Others may have added to the output since the tool last held it.
    *size = settled == 0 ? outputSize(end.file) : end.at;
    return settled;
}

FastPath skipHole(FileHandle file, OutputEnd &end, qint64 at, qint64 size, qint64 most,
                  qint64 *dataAfter)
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
    if (dataAt < 0) {
        lseek(input, at, SEEK_SET); // nothing skipped: reading goes on from where it was
        return {Went::Plainly, 0};
    }
    if (dataAt > at && dataAt < size && dataAt - at < shortestSkipped) {
        if (lseek(input, at, SEEK_SET) < 0)
            return {Went::Plainly, 0};
        *dataAfter = std::min(size - at, readAcrossShortHoles);
        return {Went::ToItsEnd, 0};
    }
    const off_t stop = std::min<off_t>(dataAt, at + most);
    const off_t holeAt = stop == dataAt && dataAt < size ? lseek(input, dataAt, SEEK_HOLE) : stop;
    if (holeAt < 0 || lseek(input, stop, SEEK_SET) < 0) {
        lseek(input, at, SEEK_SET);
        return {Went::Plainly, 0};
    }
    *dataAfter = holeAt - stop;
    const qint64 hole = stop - at;
    if (hole > 0 && appendZeros(end, hole) != 0)
        return {Went::Failed, 0};
    return {Went::ToItsEnd, hole};
}
