#include "append_copy.h"

#include "console_text.h"
#include "system.h"

#include <algorithm>
#include <cstring>

// Data that passes through the tool moves in pieces that stay in the processor's cache; the
// progress texts still count whole chunks, and a piece never reaches past a chunk's end.
static constexpr qint64 pieceSize = qint64(256) << 10;

// The bytes appended for one input, counted into chunks: a text after every whole chunk, and
// one for the last part.
struct ChunkCount {
    qint64 chunkSize;
    qint64 inChunk; // bytes of the current chunk appended so far
    double totalMiB;
    double lastValue; // the value shown last, and its text
    QByteArray lastText;
};

// The text for the output's size; a shared input repeats the same value millions of times.
static const QByteArray &textFor(ChunkCount &count, qint64 outputSize)
{
    const double value = progressValue(outputSize, count.totalMiB);
    if (count.lastText.isEmpty() || value != count.lastValue) {
        count.lastValue = value;
        count.lastText = progressText(value);
    }
    return count.lastText;
}

// What one way of moving data did: how many bytes it appended, and what comes next.
enum class Next { MoreData, InputEnded, ReadFailed, WriteFailed };
struct Step {
    qint64 appended;
    Next next;
};

// An input's holes are skipped rather than read, where the output can take them as holes.
struct Holes {
    bool finding;
    qint64 inputAt;  // where the input is read next
    qint64 dataLeft; // data known to follow before the next hole
};

// The one place that counts chunks. Zeros still owed are placed first, so that a text tells
// what the output holds; where the output refuses them part-way, the chunks they did complete
// still get their texts, as when zeros are written. The texts of many chunks (a shared input, a
// long hole) go out in batches of bounded size.
static int countAppended(ChunkCount &count, OutputEnd &end, qint64 bytes, bool last)
{
    const qint64 toChunkEnd = count.chunkSize - count.inChunk;
    if (bytes < toChunkEnd && !(last && (count.inChunk > 0 || bytes > 0))) {
        count.inChunk += bytes;
        return 0;
    }
    qint64 size = end.at + end.owedZeros; // where this input's bytes end
    const bool placed = settleOwedZeros(end) == 0;
    qint64 reached = placed ? size : end.at;
    // Alone, the tool knows the size; otherwise others may have added to it.
    if (placed && !outputHeldAlone())
        size = reached = outputSize(end.file);
    if (placed && startWriteOut(end.file, size - bytes, size) != 0)
        return -1;
    char batch[65536];
    qsizetype used = 0;
    const auto add = [&](qint64 outputSize) {
        const QByteArray &text = textFor(count, outputSize);
        if (used + text.size() > qsizetype(sizeof batch)) {
            writeConsole(QByteArray::fromRawData(batch, used));
            used = 0;
        }
        std::memcpy(batch + used, text.constData(), size_t(text.size()));
        used += text.size();
    };
    qint64 after = bytes - toChunkEnd; // appended past the chunk's end
    for (; after >= 0 && size - after <= reached; after -= count.chunkSize)
        add(size - after);
    count.inChunk = after + count.chunkSize;
    if (placed && last && count.inChunk > 0) {
        add(size);
        count.inChunk = 0;
    }
    writeConsole(QByteArray::fromRawData(batch, used));
    return placed ? 0 : -1;
}

static Step skipHole(FileHandle input, const FileFacts &in, OutputEnd &end, Holes &holes)
{
    qint64 hole = 0;
    holes.finding = holes.inputAt < in.size && holdOutputEnd(end) &&
                    findData(input, holes.inputAt, in.size, &hole, &holes.dataLeft);
    if (!holes.finding || hole == 0)
        return {0, Next::MoreData};
    if (appendZeros(end, hole) != 0)
        return {0, Next::WriteFailed};
    holes.inputAt += hole;
    return {hole, Next::MoreData};
}

static Step readAndAppend(FileHandle input, OutputEnd &end, qint64 room)
{
    static char piece[pieceSize];
    const qint64 got = readInput(input, piece, std::min(room, pieceSize));
    if (got < 0)
        return {0, Next::ReadFailed};
    if (got == 0)
        return {0, Next::InputEnded};
    if (appendData(end, piece, got) != 0)
        return {0, Next::WriteFailed};
    return {got, Next::MoreData};
}

// Holes and data through the tool, to the input's end. For a shared input this only confirms
// the end, and appends what the input gained meanwhile.
static Next copyThroughTool(FileHandle input, const FileFacts &in, OutputEnd &end,
                            ChunkCount &count, Holes holes)
{
    for (;;) {
        if (holes.finding && holes.dataLeft == 0) {
            const Step hole = skipHole(input, in, end, holes);
            if (hole.next != Next::MoreData)
                return hole.next;
            if (countAppended(count, end, hole.appended, false) != 0)
                return Next::WriteFailed;
        }
        // A stream, or a file that a FUSE server or a network serves, may keep the tool
        // waiting: what it brought is placed and the output let go first, so that nobody waits
        // for the tool.
        if (in.mayStall) {
            if (settleOwedZeros(end) != 0)
                return Next::WriteFailed;
            letOutputGo();
        }
        // With no data known before the next hole (another program punched one meanwhile, or
        // the input grew past its end), one piece is read plainly before looking again.
        qint64 room = count.chunkSize - count.inChunk;
        if (holes.finding && holes.dataLeft > 0)
            room = std::min(room, holes.dataLeft);
        const Step data = readAndAppend(input, end, room);
        if (data.next != Next::MoreData)
            return data.next;
        holes.inputAt += data.appended;
        holes.dataLeft = std::max<qint64>(0, holes.dataLeft - data.appended);
        if (countAppended(count, end, data.appended, false) != 0)
            return Next::WriteFailed;
    }
}

static Next appendWholeInput(FileHandle input, const FileFacts &in, OutputEnd &end,
                             ChunkCount &count, const FileFacts &out)
{
    const qint64 shared = shareWholeInput(input, in, end, out);
    if (shared < 0 || countAppended(count, end, shared, false) != 0)
        return Next::WriteFailed;
    // An input that may stall is not asked for its holes while the output is held.
    const bool sparse = in.mayHaveHoles && !in.mayStall && shared == 0;
    const Next next = copyThroughTool(input, in, end, count, {sparse, shared, 0});
    if (next != Next::InputEnded)
        return next;
    if (countAppended(count, end, 0, true) != 0 || settleOwedZeros(end) != 0)
        return Next::WriteFailed;
    return Next::InputEnded;
}

int appendInputFile(QString path, FileHandle output, const QString &outputPath, double totalMiB,
                    int chunkSize)
{
    FileHandle input;
    FileFacts in, out;
    if (!openInput(path, &input, &in)) {
        writeFailure(path, cannotOpenForReading);
        return -1;
    }
    if (!factsOf(output, &out)) {
        closeInput(input);
        writeFailure(outputPath, cannotWrite);
        return -1;
    }
    // Reading a non-empty file into its own end would chase the end until the disk is full.
    if (out.size > 0 && sameFile(input, in, output, out)) {
        closeInput(input);
        writeFailure(path, cannotAppendToItself);
        return -1;
    }
    OutputEnd end = {output, out.size, 0, out.blockSize};
    ChunkCount count = {chunkSize, 0, totalMiB, 0.0, QByteArray()};
    const Next next = appendWholeInput(input, in, end, count, out);
    // Offset writes are done with this input; others need not wait for the next one.
    letOutputGo();
    closeInput(input);
    if (next == Next::ReadFailed)
        writeFailure(path, cannotRead);
    else if (next == Next::WriteFailed)
        writeFailure(outputPath, cannotWrite);
    return next == Next::InputEnded ? 0 : -1;
}
