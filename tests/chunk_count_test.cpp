// The chunk count alone: which texts one input's appends make, without any system's calls.
#include "case_table.h"
#include "chunk_count.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

constexpr qint64 MiB = qint64(1) << 20;
// Each text opens with these 21 backspaces and the label, so the start doubles as the separator by
// which the tests cut and count texts.
const std::string textStart = std::string(21, '\b') + "Forschritt(%): ";

// One step of an input: bytes read or skipped as a hole. The step marked last may carry no bytes
// and then only closes a chunk left partly filled.
struct Append {
    qint64 bytes;
    bool last;
};

struct CountCase : NamedCase<CountCase> {
    // Percentages are the output's size, oldSize included, over totalBytes: 1 MiB of old data plus
    // the first of 2 MiB gives 100, the second gives 150.
    qint64 oldSize, totalBytes;
    std::vector<Append> appends;
    qint64 refusedAt; // the output takes nothing past this size; -1: it takes everything
    std::vector<std::string> shown;
};

// Runs the appends as the copy does: where texts are due, the output has grown by the bytes, or
// up to where it refused them.
std::vector<std::string> shownFor(const CountCase &c)
{
    // The factor is 1/1024, a power of two, so whole MiB counts come out exact.
    const double totalMiB = double(c.totalBytes) * 0.0009765625 * 0.0009765625;
    // One counter serves all appends, since a chunk may fill over several of them: four pieces of
    // 256 KiB make one text.
    ChunkCount count = {MiB, 0, totalMiB, QByteArray(), 0.0, QByteArray()};
    qint64 at = c.oldSize;
    std::string texts;
    for (const Append &a : c.appends) {
        at += a.bytes;
        if (!textsDue(count, a.bytes, a.last))
            continue;
        // With 3 MiB appended and a refusal at 1.5 MiB, reached is 1.5 MiB: only the first chunk
        // was taken, so only 33.3 shows.
        const qint64 reached = c.refusedAt < 0 ? at : std::min(at, c.refusedAt);
        chunkTexts(count, a.bytes, a.last, at, reached,
                   [&](const QByteArray &batch) { texts += batch.toStdString(); });
        // A refusal ends the run, so the closing append behind it is not played.
        if (reached < at)
            break;
    }
    std::vector<std::string> shown;
    for (size_t from = texts.find(textStart); from != std::string::npos;) {
        const size_t next = texts.find(textStart, from + 1);
        // After the last text next is npos; the length is then larger than what remains, and
        // substr stops at the end.
        shown.push_back(texts.substr(from + textStart.size(), next - from - textStart.size()));
        from = next;
    }
    return shown;
}

const std::vector<Append> pieces(int n, qint64 size)
{
    return std::vector<Append>(size_t(n), Append{size, false});
}

std::vector<Append> then(std::vector<Append> appends, Append more)
{
    appends.push_back(more);
    return appends;
}

const CountCase countCases[] = {
    {"ThreeChunksInPieces",
     0,
     3 * MiB,
     then(pieces(12, 256 << 10), {0, true}),
     -1,
     {"33.3", "66.6", "100"}},
    {"WholeChunkEndsOnce", 0, MiB, {{MiB, false}, {0, true}}, -1, {"100"}},
    {"WholeChunkInTheLastAppendEndsOnce", 0, MiB, {{MiB, true}}, -1, {"100"}},
    {"EmptyInputShowsNothing", 0, 0, {{0, true}}, -1, {}},
    {"PartAfterTheLastChunk",
     0,
     MiB + 1,
     {{MiB, false}, {1, false}, {0, true}},
     -1,
     {"99.9", "100"}},
    {"HoleOverSeveralChunks",
     0,
     5 * MiB,
     {{5 * MiB, false}, {0, true}},
     -1,
     {"20", "40", "60", "80", "100"}},
    {"HoleEndingInsideAChunk",
     0,
     2 * MiB + MiB / 2,
     {{2 * MiB + MiB / 2, false}, {0, true}},
     -1,
     {"40", "80", "100"}},
    {"OldDataCounts", MiB, 2 * MiB, {{2 * MiB, false}, {0, true}}, -1, {"100", "150"}},
    {"RefusedPartWayShowsTheChunksTaken",
     0,
     3 * MiB,
     {{3 * MiB, false}, {0, true}},
     MiB + MiB / 2,
     {"33.3"}},
    {"RefusedBeforeTheFirstChunkEnds", 0, 3 * MiB, {{3 * MiB, false}, {0, true}}, MiB - 1, {}},
};

class ChunkTexts : public ::testing::TestWithParam<CountCase>
{
};

TEST_P(ChunkTexts, ShowEachChunkOnceAndTheLastPart)
{
    EXPECT_EQ(shownFor(GetParam()), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Table, ChunkTexts, ::testing::ValuesIn(countCases), CaseName());

TEST(ChunkTextsInBatches, MillionsOfChunksGoOutInWholeTextsOfAtMost64KiB)
{
    // A hole of 40000 chunks in one call: every text, in order, none cut between two batches.
    const qint64 chunks = 40000;
    // Chunks of one byte turn 40000 bytes into 40000 texts, and the total matches them so that the
    // last one reads 100.
    ChunkCount count = {1,        0,   double(chunks) * 0.0009765625 * 0.0009765625,
                        "\033[K", 0.0, QByteArray()};
    std::vector<QByteArray> batches;
    ASSERT_TRUE(textsDue(count, chunks, false));
    chunkTexts(count, chunks, false, chunks, chunks, [&](const QByteArray &batch) {
        // The batch lies in the counter's own buffer: keep a copy.
        batches.push_back(QByteArray(batch.constData(), batch.size()));
    });
    // A text takes at least 40 bytes here, so the whole is about 1.6 million bytes and cannot fit
    // one batch.
    ASSERT_GT(batches.size(), 1u);
    std::string all;
    for (const QByteArray &batch : batches) {
        EXPECT_LE(batch.size(), 65536);
        EXPECT_TRUE(batch.startsWith(QByteArray(21, '\b'))) << "a batch starts inside a text";
        EXPECT_TRUE(batch.endsWith("\033[K")) << "a batch ends inside a text";
        all += batch.toStdString();
    }
    size_t texts = 0;
    for (size_t at = all.find(textStart); at != std::string::npos; at = all.find(textStart, at + 1))
        ++texts;
    EXPECT_EQ(texts, size_t(chunks));
    // The 6 covers "100" and the three bytes of the ending.
    EXPECT_EQ(all.substr(all.size() - textStart.size() - 6), textStart + "100\033[K");
    EXPECT_EQ(count.inChunk, 0);
}

} // namespace
