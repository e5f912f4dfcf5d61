#pragma once

#include <QByteArray>

#include <functional>

// The bytes appended for one input, counted into chunks: a progress text after every whole
// chunk, and one for the last part.
struct ChunkCount {
    qint64 chunkSize;
    qint64 inChunk; // bytes of the current chunk appended so far
    double totalMiB;
    QByteArray eraser; // what follows every text: the line's rest erased on a terminal
    double lastValue;  // the value shown last, and its text
    QByteArray lastText;
};

// Counts bytes that end no chunk. False for them; true when they end one or are the input's
// last: then texts are due, and the output is measured for chunkTexts to count them.
bool textsDue(ChunkCount &count, qint64 bytes, bool last);

// Counts bytes whose texts are due. They end where the output's size is size, of which reached
// is what the output took (less than size where it refused part-way: the chunks completed still
// get their texts). The texts go to write in batches of at most 64 KiB, since a shared input or
// a long hole makes millions of them at once.
void chunkTexts(ChunkCount &count, qint64 bytes, bool last, qint64 size, qint64 reached,
                const std::function<void(const QByteArray &)> &write);
