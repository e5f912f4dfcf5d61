#include "append_copy.h"

#include "chunk_count.h"
#include "console_text.h"
#include "system.h"

#include <algorithm>

// Data that passes through the tool moves in pieces that stay in the processor's cache; the
// progress texts still count whole chunks, and a piece never reaches past a chunk's end.
static constexpr qint64 pieceSize = qint64(256) << 10;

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
    qint64 dataLeft; // what to read before looking for the next hole
};

// The one place that counts chunks: where a chunk ends, the output is settled and measured, the
// chunk starts on its way to storage, and the texts go out.
static int countAppended(ChunkCount &count, OutputEnd &end, qint64 bytes, bool last)
{
    if (!textsDue(count, bytes, last))
        return 0;
    const auto write = [](const QByteArray &texts) { writeStandardError(texts); };
    qint64 ends = 0, size = 0;
    if (settleOutput(end, &ends, &size) != 0) {
        chunkTexts(count, bytes, last, ends, size, write);
        return -1;
    }
    if (startWriteOut(end.file, size - bytes, size) != 0)
        return -1;
    chunkTexts(count, bytes, last, size, size, write);
    return 0;
}

// A hole is skipped at most to the chunk's end: where the output cannot keep it after all, its
// zeros go out there, a chunk at a time like data.
static Step nextHole(FileHandle input, const FileFacts &in, OutputEnd &end, Holes &holes,
                     qint64 room)
{
    if (holes.inputAt >= in.size) {
        holes.finding = false;
        return {0, Next::MoreData};
    }
    const FastPath hole = skipHole(input, end, holes.inputAt, in.size, room, &holes.dataLeft);
    if (hole.went == Went::Failed)
        return {0, Next::WriteFailed};
    holes.finding = hole.went == Went::ToItsEnd;
    holes.inputAt += hole.appended;
    return {hole.appended, Next::MoreData};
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
            const Step hole = nextHole(input, in, end, holes, count.chunkSize - count.inChunk);
            if (hole.next != Next::MoreData)
                return hole.next;
            if (countAppended(count, end, hole.appended, false) != 0)
                return Next::WriteFailed;
            // A hole cut at the chunk's end goes on in the next chunk.
            if (hole.appended > 0 && holes.finding && holes.dataLeft == 0)
                continue;
        }
        // What a stream brought is in the output before the tool waits for more.
        if (!in.regular && placeOwed(end) != 0)
            return Next::WriteFailed;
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
    const FastPath shared = shareInput(input, in, end, out);
    if (shared.went == Went::Failed || countAppended(count, end, shared.appended, false) != 0)
        return Next::WriteFailed;
    const bool sparse = in.mayHaveHoles && shared.appended == 0;
    const Next next = copyThroughTool(input, in, end, count, {sparse, shared.appended, 0});
    if (next != Next::InputEnded)
        return next;
    if (countAppended(count, end, 0, true) != 0 || placeOwed(end) != 0)
        return Next::WriteFailed;
    return Next::InputEnded;
}

int appendInputFile(const FileName &name, FileHandle output, const QString &outputPath,
                    double totalMiB, int chunkSize)
{
    FileHandle input;
    FileFacts in, out;
    if (!openInput(name.path, &input, &in)) {
        writeFailure(name.shown, cannotOpenForReading);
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
        writeFailure(name.shown, cannotAppendToItself);
        return -1;
    }
    static const QByteArray eraser = lineEraser();
    OutputEnd end = startAppending(output, out);
    ChunkCount count = {chunkSize, 0, totalMiB, eraser, 0.0, QByteArray()};
    const Next next = appendWholeInput(input, in, end, count, out);
    closeInput(input);
    if (next == Next::ReadFailed)
        writeFailure(name.shown, cannotRead);
    else if (next == Next::WriteFailed)
        writeFailure(outputPath, cannotWrite);
    return next == Next::InputEnded ? 0 : -1;
}
