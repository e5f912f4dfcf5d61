// Jobs of many GiB, made quick by sparse files and a device as output.
#include "support.h"

#include <unistd.h>

namespace
{

// 10000 MiB and more are copied in 50 MiB chunks; a sparse input and a device as output keep
// this quick, and the number of progress texts shows the chunk size.
struct ThresholdCase {
    const char *name;
    off_t inputSize;
    int chunks;
};

const ThresholdCase thresholdCases[] = {
    {"Exactly10000MiBTakesLargeChunks", off_t(10000) * off_t(MiB), 200},
    {"OneByteLessTakesSmallChunks", off_t(10000) * off_t(MiB) - 1, 10000},
};

void PrintTo(const ThresholdCase &c, std::ostream *os)
{
    *os << c.name;
}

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

} // namespace
