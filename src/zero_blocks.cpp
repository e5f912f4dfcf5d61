#include "zero_blocks.h"

#include "exclusive_output.h"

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

// Alone with the output, the tool writes at the end it knows; should the lease go meanwhile,
// O_APPEND is back on and the kernel puts the bytes at the real end whatever the offset says.
static int writeAll(int output, const char *data, qint64 size, qint64 *outputEnd)
{
    for (qint64 done = 0; done < size;) {
        const ssize_t put = outputHeldAlone()
                                ? pwrite(output, data + done, size_t(size - done), *outputEnd)
                                : write(output, data + done, size_t(size - done));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return -1;
        done += put;
        *outputEnd += put;
    }
    return 0;
}

int appendZeros(int output, qint64 size, qint64 *outputEnd)
{
    // Changing the size is an offset write too: only alone. Space that the file system reserved
    // past the end (XFS does) would become part of the file and fill the hole, so it goes.
    if (keepOutputAlone()) {
        const bool grown = ftruncate(output, *outputEnd + size) == 0;
        if (grown)
            fallocate(output, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, *outputEnd, size);
        letOutputGo();
        if (!grown)
            return -1;
        *outputEnd += size;
        return 0;
    }
    letOutputGo();
    static const char zeros[65536] = {};
    for (qint64 left = size; left > 0;) {
        const qint64 piece = std::min<qint64>(left, sizeof zeros);
        if (writeAll(output, zeros, piece, outputEnd) != 0)
            return -1;
        left -= piece;
    }
    return 0;
}

int appendBytes(int output, const char *data, qint64 size, qint64 *outputEnd, qint64 blockSize)
{
    if (!outputHeldAlone() || blockSize <= 0)
        return writeAll(output, data, size, outputEnd);
    qint64 from = 0; // the first byte not yet appended
    qint64 block = (blockSize - *outputEnd % blockSize) % blockSize;
    while (block + blockSize <= size) {
        if (!allZero(data + block, blockSize)) {
            block += blockSize;
            continue;
        }
        qint64 run = blockSize;
        while (block + run + blockSize <= size && allZero(data + block + run, blockSize))
            run += blockSize;
        if (writeAll(output, data + from, block - from, outputEnd) != 0 ||
            appendZeros(output, run, outputEnd) != 0)
            return -1;
        from = block += run;
    }
    return writeAll(output, data + from, size - from, outputEnd);
}

bool findData(int input, qint64 at, qint64 size, qint64 *hole, qint64 *data)
{
    off_t dataAt = lseek(input, at, SEEK_DATA);
    struct stat now;
    // A hole up to the end, as far as the input reaches now: it may have shrunk.
    if (dataAt < 0 && errno == ENXIO && fstat(input, &now) == 0)
        dataAt = std::max<off_t>(at, std::min<off_t>(size, now.st_size));
    const off_t holeAt = dataAt >= 0 && dataAt < size ? lseek(input, dataAt, SEEK_HOLE) : dataAt;
    if (dataAt < 0 || holeAt < 0 || lseek(input, dataAt, SEEK_SET) < 0) {
        lseek(input, at, SEEK_SET); // nothing skipped: reading goes on from where it was
        return false;
    }
    *hole = dataAt - at;
    *data = holeAt - dataAt;
    return true;
}
