// Jobs of many GiB, made quick by sparse files and a device as output.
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
    const ToolRun result = run({"sparse", "/dev/null"});
    std::string expected = sizeLine("10000");
    for (int i = 0; i < GetParam().chunks; ++i)
        expected += progress("0");
    EXPECT_EQ(result.err, expected + "\n");
    EXPECT_EQ(result.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ChunkSizeThreshold, ::testing::ValuesIn(thresholdCases),
                         CaseName());

// Past 4 GiB every size and count must stay 64-bit: 4097 MiB and a byte is 4098 chunks.
TEST_F(ChunkSizeThreshold, InputsBeyond4GiB)
{
    put("sparse", "");
    ASSERT_EQ(truncate(path("sparse").c_str(), (off_t(4097) << 20) + 1), 0);
    const ToolRun result = run({"sparse", "/dev/null"});
    std::string expected = sizeLine("4097");
    for (int i = 0; i < 4098; ++i)
        expected += progress("0");
    EXPECT_EQ(result.err, expected + "\n");
    EXPECT_EQ(result.status, 0);
}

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
#ifndef SANITIZER_RUNTIME
class HugeSharedInput : public Scratch
{
};

TEST_F(HugeSharedInput, GetsEveryTextInFlatMemory)
{
    SKIP_WITHOUT_FAST_PATHS();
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
#endif

} // namespace
