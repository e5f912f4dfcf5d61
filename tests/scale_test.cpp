// Jobs of many GiB, made quick by sparse files and a device as output. Past 2 GiB and 4 GiB
// every size and offset must stay 64-bit, on 32-bit systems too.
#include "support.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// 10000 MiB and more are copied in 50 MiB chunks; a sparse input and a device as output keep
// this quick, and the number of progress texts shows the chunk size.
struct ThresholdCase : NamedCase<ThresholdCase> {
    off_t inputSize;
    int chunks;
};

const ThresholdCase thresholdCases[] = {
    {"Exactly10000MiBTakesLargeChunks", off_t(10000) * off_t(MiB), 200},
    {"OneByteLessTakesSmallChunks", off_t(10000) * off_t(MiB) - 1, 10000},
};

class ChunkSizeThreshold : public Scratch, public ::testing::WithParamInterface<ThresholdCase>
{
};

TEST_P(ChunkSizeThreshold, ChunkCountFollowsTheTotal)
{
    put("sparse", "");
    ASSERT_EQ(truncate(path("sparse").c_str(), GetParam().inputSize), 0);
    const ToolRun result = run({"sparse", tool().nullDevice});
    std::string expected = sizeLine("10000");
    for (int i = 0; i < GetParam().chunks; ++i)
        expected += progress("0");
    EXPECT_EQ(result.err, expected + "\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(exists(tool().nullDevice)) << "the device was made a file";
}

INSTANTIATE_TEST_SUITE_P(Table, ChunkSizeThreshold, ::testing::ValuesIn(thresholdCases),
                         CaseName());

// Past 4 GiB every size and count must stay 64-bit: 4097 MiB and a byte is 4098 chunks.
TEST_F(ChunkSizeThreshold, InputsBeyond4GiB)
{
    put("sparse", "");
    ASSERT_EQ(truncate(path("sparse").c_str(), (off_t(4097) << 20) + 1), 0);
    const ToolRun result = run({"sparse", tool().nullDevice});
    std::string expected = sizeLine("4097");
    for (int i = 0; i < 4098; ++i)
        expected += progress("0");
    EXPECT_EQ(result.err, expected + "\n");
    EXPECT_EQ(result.status, 0);
}

// Inputs and outputs past the sizes that 32-bit offsets reach: the data lands after the old end,
// the texts count the output's real size. The old contents are a hole and a tail of data.
struct LargeCase : NamedCase<LargeCase> {
    off_t oldHole;   // the output's old hole, before its 100 bytes of data
    off_t inputHole; // the input's hole, before its data
    size_t inputData;
};

const LargeCase largeCases[] = {
    {"InputPast2GiB", 0, off_t(3) << 30, 4},
    {"InputPast4GiB", 0, (off_t(4) << 30) + 12345, MiB + 1},
    {"OutputPast2GiB", off_t(2) << 30, 0, 3 * MiB / 2},
    {"OutputPast4GiB", (off_t(4) << 30) + 1, 0, 3 * MiB / 2},
};

class LargeFiles : public Scratch, public ::testing::WithParamInterface<LargeCase>
{
};

TEST_P(LargeFiles, JoinWithTheirSizesAndTexts)
{
    const LargeCase &c = GetParam();
    // Without holes kept, a large input would be written out as gigabytes of zeros.
    if (c.inputHole > 0)
        SKIP_WITHOUT_FAST_PATHS();
    const std::string old = pattern(100, 61), data = pattern(c.inputData, 62);
    put("out", "");
    ASSERT_EQ(truncate(path("out").c_str(), c.oldHole), 0);
    put("in", "");
    ASSERT_EQ(truncate(path("in").c_str(), c.inputHole), 0);
    {
        std::ofstream out(path("out"), std::ios::binary | std::ios::app);
        out << old;
        std::ofstream in(path("in"), std::ios::binary | std::ios::app);
        in << data;
    }
    const size_t oldSize = size_t(c.oldHole) + old.size(),
                 inputSize = size_t(c.inputHole) + data.size();

    const ToolRun result = run({"in", "out"});

    EXPECT_EQ(result.err, expectedErr(oldSize, {inputSize}));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(size_t(sizeOf(path("out"))), oldSize + inputSize);
    // The old tail, then the end of the input's hole and its data.
    std::ifstream out(path("out"), std::ios::binary);
    out.seekg(std::streamoff(c.oldHole));
    std::string front(old.size(), '\0');
    out.read(front.data(), std::streamsize(front.size()));
    EXPECT_TRUE(front == old) << "the old contents changed";
    std::string back(std::min<size_t>(inputSize, data.size() + 16), '\0');
    out.seekg(std::streamoff(oldSize + inputSize - back.size()));
    out.read(back.data(), std::streamsize(back.size()));
    EXPECT_TRUE(back == std::string(back.size() - data.size(), '\0') + data)
        << "the input's end is not at the output's end";
}

INSTANTIATE_TEST_SUITE_P(Table, LargeFiles, ::testing::ValuesIn(largeCases), CaseName());

// Data moves in pieces far smaller than a 50 MiB chunk, yet the texts still fall at the chunks'
// ends: 120 MiB of data, then a sparse input that brings the total past 10000 MiB.
TEST_F(ChunkSizeThreshold, LargeChunksAreCountedWhole)
{
    const std::string data = pattern(120 * MiB, 51);
    put("data", data);
    put("sparse", "");
    const size_t sparse = 10000 * MiB;
    ASSERT_EQ(truncate(path("sparse").c_str(), off_t(sparse)), 0);
    const ToolRun result = run({"data", "sparse", "out"});
    EXPECT_EQ(result.err, expectedErr(0, {data.size(), sparse}, 50 * MiB));
    EXPECT_EQ(result.status, 0);
    std::ifstream out(path("out"), std::ios::binary);
    std::string head(data.size(), '\0');
    out.read(head.data(), std::streamsize(head.size()));
    EXPECT_TRUE(head == data);
    struct stat st {
    };
    ASSERT_EQ(stat(path("out").c_str(), &st), 0);
    EXPECT_EQ(size_t(st.st_size), data.size() + sparse);
}

// A shared input of 2 PiB (a sparse file) is 42949673 chunks of 50 MiB: every one of them gets
// its text, in batches, under a memory limit far below what the texts take together.
class HugeSharedInput : public Scratch
{
};

TEST_F(HugeSharedInput, GetsEveryTextInFlatMemory)
{
    SKIP_WITHOUT_FAST_PATHS();
    SKIP_UNLESS_MEMORY_LIMITS();
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting an image needs root";
    SKIP_UNLESS_MOUNTED(mountImage("fs", "xfs", "512m", "fs.img"));
    const unsigned long long size = 1ULL << 51, chunk = 50 * MiB;
    put("fs/big", "");
    ASSERT_EQ(truncate(path("fs/big").c_str(), off_t(size)), 0);
    RunOptions options;
    options.prefix = {"sh", "-c", "ulimit -v 100000 && exec \"$0\" \"$@\""};
    const ToolRun result = run({"fs/big", "fs/out"}, options);

    EXPECT_EQ(result.status, 0);
    ASSERT_EQ(result.err.substr(0, sizeLine("").size() + 11), sizeLine("2.14748e+09"));
    const std::string head = progress("");
    size_t at = result.err.find(head), texts = 0;
    double previous = -1;
    bool inOrder = true;
    for (; at != std::string::npos; at = result.err.find(head, at)) {
        at += head.size();
        const double value = std::strtod(result.err.c_str() + at, nullptr);
        ++texts;
        // The share after this many whole chunks, and at the end, give or take a tenth.
        const unsigned long long done = std::min(size, texts * chunk);
        const double exact = double(done) / double(size) * 100.0;
        inOrder = inOrder && value >= previous && value <= exact + 1e-9 && value > exact - 0.1001;
        previous = value;
    }
    EXPECT_EQ(texts, size / chunk + 1);
    EXPECT_TRUE(inOrder) << "a text is out of order or off its chunk's share";
    EXPECT_EQ(previous, 100.0);
    struct stat st {
    };
    ASSERT_EQ(stat(path("fs/out").c_str(), &st), 0);
    EXPECT_EQ((unsigned long long)st.st_size, size);
}

} // namespace
