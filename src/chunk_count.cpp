/*
 * Turns appended bytes into progress texts, with the running count kept in ChunkCount. textsDue is
 * asked first and counts bytes that end no chunk. Where it answers true it leaves inChunk alone,
 * and chunkTexts must count those same bytes.
 */
#include "chunk_count.h"

#include "console_text.h"

#include <cstring>

bool textsDue(ChunkCount &count, qint64 bytes, bool last)
{
    if (bytes < count.chunkSize - count.inChunk && !(last && (count.inChunk > 0 || bytes > 0))) {
        count.inChunk += bytes;
        return false;
    }
    return true;
}

// A shared input repeats the same value millions of times: its text is made once.
static const QByteArray &textFor(ChunkCount &count, qint64 outputSize)
{
    const double value = progressValue(outputSize, count.totalMiB);
    // lastValue starts at 0.0, so without the empty check a first value of 0 would show no text.
    if (count.lastText.isEmpty() || value != count.lastValue) {
        count.lastValue = value;
        count.lastText = progressText(value, count.eraser);
    }
    return count.lastText;
}

void chunkTexts(ChunkCount &count, qint64 bytes, bool last, qint64 size, qint64 reached,
                const std::function<void(const QByteArray &)> &write)
{
    char batch[65536];
    qsizetype used = 0;
    const auto add = [&](qint64 outputSize) {
        const QByteArray &text = textFor(count, outputSize);
        if (used + text.size() > qsizetype(sizeof batch)) {
            // fromRawData copies nothing: write must finish with the bytes before the batch is
            // refilled.
            write(QByteArray::fromRawData(batch, used));
            used = 0;
        }
        std::memcpy(batch + used, text.constData(), size_t(text.size()));
        used += text.size();
    };
    qint64 after = bytes - (count.chunkSize - count.inChunk); // appended past the chunk's end
    // With chunkSize 4, inChunk 1 and 10 bytes, after runs 7, 3, -1: two texts, and inChunk
    // becomes 3.
    for (; after >= 0 && size - after <= reached; after -= count.chunkSize)
        add(size - after);
    count.inChunk = after + count.chunkSize;
    // An input ending exactly at a chunk's end got its text above.
    if (last && count.inChunk > 0 && size <= reached) {
        add(size);
        count.inChunk = 0;
    }
    if (used > 0)
        write(QByteArray::fromRawData(batch, used));
}
