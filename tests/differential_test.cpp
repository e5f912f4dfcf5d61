// Generated jobs, checked against cat: the output must hold exactly what `cat inputs >> output`
// leaves, and standard error the progress that integer arithmetic gives for every chunk.
#include "support.h"

#include <cstdio>
#include <cstdlib>
#include <random>

namespace
{

constexpr unsigned seed = 20261215; // change it to explore; a failure names its case
constexpr int caseCount = 40;

class AgainstCat : public Scratch
{
};

TEST_F(AgainstCat, GeneratedJobsMatchByteForByte)
{
    if (!haveProgram("cat"))
        return;
    std::mt19937 random(seed);
    const size_t edges[] = {0, 1, MiB - 1, MiB, MiB + 1, 2 * MiB, 3 * MiB + 5};
    auto pick = [&](size_t n) { return size_t(random() % n); };

    for (int index = 0; index < caseCount; ++index) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", case " + std::to_string(index));
        const int distinct = 1 + int(pick(4));
        std::vector<std::string> names, contents;
        for (int i = 0; i < distinct; ++i) {
            const size_t size = pick(3) == 0 ? pick(2 * MiB + 1) : edges[pick(std::size(edges))];
            names.push_back("in" + std::to_string(index) + "_" + std::to_string(i));
            contents.push_back(pattern(size, unsigned(index * 10 + i)));
            put(names.back(), contents.back());
        }
        // Up to eight inputs, some of them repeated.
        std::vector<std::string> args;
        std::vector<size_t> sizes;
        const int count = distinct + int(pick(9 - size_t(distinct)));
        for (int i = 0; i < count; ++i) {
            const size_t which = i < distinct ? size_t(i) : pick(size_t(distinct));
            args.push_back(names[which]);
            sizes.push_back(contents[which].size());
        }
        // The output is missing, empty, or already holds data.
        const std::string out = "out" + std::to_string(index);
        const std::string expected = "expected" + std::to_string(index);
        const int state = int(pick(3));
        const std::string old = state == 2 ? pattern(pick(MiB + 2), 99) : std::string();
        if (state > 0) {
            put(out, old);
            put(expected, old);
        }
        std::string catCommand = "cd '" + dir + "' && cat";
        for (const auto &name : args)
            catCommand += " " + name;
        ASSERT_EQ(std::system((catCommand + " >> " + expected).c_str()), 0);
        args.push_back(out);

        const ToolRun result = run(args);

        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(get(out) == get(expected)) << "output differs from cat's";
        EXPECT_EQ(result.err, expectedErr(old.size(), sizes));
        if (::testing::Test::HasFailure())
            return;
        for (const auto &name : names)
            std::remove(path(name).c_str());
        std::remove(path(out).c_str());
        std::remove(path(expected).c_str());
    }
}

} // namespace
