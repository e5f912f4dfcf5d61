// Disk images are mostly zeros: whole zero blocks, and an input's holes, become holes in the
// output while the tool has it alone. The bytes and the texts are what writing the zeros gives;
// only the allocation differs.
#include "support.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <linux/fs.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Data and zero runs of lengths that start and end on and off block boundaries.
std::string diskLike(const std::vector<std::pair<bool, size_t>> &runs)
{
    std::string bytes;
    unsigned seed = 30;
    for (const auto &[data, length] : runs)
        bytes += data ? pattern(length, ++seed) : std::string(length, '\0');
    return bytes;
}

// The blocks of content that hold a non-zero byte or lie in a run of zero blocks too short to be
// a hole, one for each time such blocks and a hole take turns, and one for a last block that is
// not whole: the most a sparse copy may allocate.
long long sparseBound(const std::string &content, size_t block)
{
    long long used = 0, turns = 0;
    bool lastHole = false;
    for (size_t at = 0; at < content.size();) {
        size_t zeros = 0;
        while (at + zeros + block <= content.size() &&
               content.find_first_not_of('\0', at + zeros) >= at + zeros + block)
            zeros += block;
        const bool hole = zeros >= shortestHole;
        const size_t length = zeros > 0 ? zeros : std::min(block, content.size() - at);
        used += hole ? 0 : (long long)((length + block - 1) / block);
        turns += at > 0 && hole != lastHole;
        lastHole = hole;
        at += length;
    }
    return (used + turns + (content.size() % block != 0)) * (long long)block;
}

long long allocated(const std::string &file)
{
    struct stat st;
    return stat(file.c_str(), &st) == 0 ? (long long)st.st_blocks * 512 : -1;
}

size_t blockSize(const std::string &file)
{
    struct stat st;
    return stat(file.c_str(), &st) == 0 ? size_t(st.st_blksize) : 4096;
}

struct SparseCase : NamedCase<SparseCase> {
    std::string old;
    std::vector<std::string> inputs;
};

const std::string image = diskLike({{true, 10000},
                                    {false, 3 * 4096 + 123},
                                    {true, 5000},
                                    {false, 40 * 4096},
                                    {true, 4096},
                                    {false, 100 * 4096 + 7},
                                    {true, 3},
                                    {false, 20 * 4096}});
const std::string allZeros(64 * 4096 + 17, '\0');

const SparseCase sparseCases[] = {
    {"AlignedOldContents", pattern(4096, 40), {image}},
    {"NoOldContents", "", {image, image}},
    {"UnalignedOldContents", pattern(1000, 41), {image}},
    {"AllZerosAfterUnalignedContents", pattern(5, 42), {allZeros, image}},
    {"AllZerosAlone", "", {allZeros}},
    // A block whose only non-zero byte is its last is data.
    {"LastByteOfABlockIsData",
     "",
     {std::string(4095, '\0') + "x" + std::string(shortestHole, '\0')}},
    // Erased flash reads as 0xFF, padding is often one repeated byte: only zeros make a hole.
    {"BlocksOfOneOtherByteAreData",
     "",
     {std::string(2 * 4096, '\xFF') + std::string(shortestHole, '\0') + std::string(4096, 'a') +
      std::string(shortestHole, '\0') + "end"}},
};

class ZeroBlocks : public Scratch, public ::testing::WithParamInterface<SparseCase>
{
};

TEST_P(ZeroBlocks, BecomeHolesWithTheSameBytesAndTexts)
{
    SKIP_WITHOUT_FAST_PATHS();
    const SparseCase &c = GetParam();
    std::vector<std::string> args;
    std::vector<size_t> sizes;
    std::string expected = c.old;
    for (size_t i = 0; i < c.inputs.size(); ++i) {
        args.push_back("in" + std::to_string(i));
        put(args.back(), c.inputs[i]);
        sizes.push_back(c.inputs[i].size());
        expected += c.inputs[i];
    }
    put("out", c.old);
    args.push_back("out");

    const ToolRun result = run(args);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, expectedErr(c.old.size(), sizes));
    EXPECT_TRUE(get("out") == expected);
    EXPECT_LE(allocated(path("out")), sparseBound(expected, blockSize(path("out"))));
}

INSTANTIATE_TEST_SUITE_P(Table, ZeroBlocks, ::testing::ValuesIn(sparseCases), CaseName());

class Holes : public Scratch
{
};

// Exactly what a join takes: the blocks that hold data or zeros too short to be a hole; a hole
// that ends the input takes none. Zero blocks lie at the output's block offsets, whatever the old
// contents.
struct AllocationCase : NamedCase<AllocationCase> {
    std::string old;
    std::string input;
    long long blocks; // of 4 KiB
};

const AllocationCase allocationCases[] = {
    {"DataThenZeroBlocks", "", diskLike({{true, 4096}, {false, shortestHole}}), 1},
    {"ZerosAfterOneOldByte", "o", diskLike({{true, 4095}, {false, shortestHole + 4096}}), 1},
    {"ZeroBlocksBetweenData", "", diskLike({{true, 4096}, {false, shortestHole}, {true, 4096}}), 2},
    {"TooFewZeroBlocksBetweenData", "",
     diskLike({{true, 4096}, {false, shortestHole - 4096}, {true, 4096}}),
     (long long)(shortestHole + 4096) / 4096},
    // The data passes in pieces of 256 KiB: zero blocks that end one are a hole all the same,
    // however few of them lie in that piece.
    {"ZeroBlocksEndingAPiece", "",
     diskLike({{true, 63 * 4096}, {false, shortestHole}, {true, 4096}}), 64},
};

class HoleAllocation : public Scratch, public ::testing::WithParamInterface<AllocationCase>
{
};

TEST_P(HoleAllocation, TakesOnlyTheBlocksOfData)
{
    SKIP_WITHOUT_FAST_PATHS();
    const AllocationCase &c = GetParam();
    put("in", c.input);
    put("out", c.old);
    if (blockSize(path("out")) != 4096)
        GTEST_SKIP() << "the scratch folder's blocks are not 4 KiB";
    const ToolRun result = run({"in", "out"});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, expectedErr(c.old.size(), {c.input.size()}));
    EXPECT_TRUE(get("out") == c.old + c.input);
    EXPECT_EQ(allocated(path("out")), c.blocks * 4096);
}

INSTANTIATE_TEST_SUITE_P(Table, HoleAllocation, ::testing::ValuesIn(allocationCases), CaseName());

// An input with holes of its own beside zero blocks that were written: the zeros the tool owes
// from either kind add up, and every byte after them stays in its place.
enum class Stretch { Data, Zeros, Hole };

struct LayoutCase : NamedCase<LayoutCase> {
    std::vector<std::pair<Stretch, size_t>> stretches; // holes in whole blocks of 4 KiB
};

// Writes the stretches to file, leaving its holes unwritten; bytes gets what reading it gives.
::testing::AssertionResult putSparse(const std::string &file,
                                     const std::vector<std::pair<Stretch, size_t>> &stretches,
                                     std::string *bytes)
{
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return ::testing::AssertionFailure() << file << " cannot be made";
    bool written = true;
    unsigned seed = 70;
    bytes->clear();
    for (const auto &[stretch, length] : stretches) {
        const std::string part =
            stretch == Stretch::Data ? pattern(length, ++seed) : std::string(length, '\0');
        if (stretch != Stretch::Hole)
            written = written && pwrite(fd, part.data(), part.size(), off_t(bytes->size())) ==
                                     ssize_t(part.size());
        *bytes += part;
    }
    written = ftruncate(fd, off_t(bytes->size())) == 0 && written;
    written = close(fd) == 0 && written;
    if (!written)
        return ::testing::AssertionFailure() << file << " could not be written";
    return ::testing::AssertionSuccess();
}

const LayoutCase layoutCases[] = {
    {"ZeroBlocksThenAHole",
     {{Stretch::Data, 5000},
      {Stretch::Zeros, 4 * 4096 - 5000},
      {Stretch::Hole, 4 * 4096},
      {Stretch::Data, 100}}},
    {"HoleThenZeroBlocks",
     {{Stretch::Data, 4096},
      {Stretch::Hole, 4 * 4096},
      {Stretch::Zeros, 2 * 4096},
      {Stretch::Data, 100}}},
    {"ZeroBlocksThenAHoleToTheEnd",
     {{Stretch::Data, 4096}, {Stretch::Zeros, 2 * 4096}, {Stretch::Hole, 8 * 4096}}},
};

class SparseLayout : public Scratch, public ::testing::WithParamInterface<LayoutCase>
{
};

TEST_P(SparseLayout, KeepsEveryByteInPlace)
{
    std::string bytes;
    ASSERT_TRUE(putSparse(path("in"), GetParam().stretches, &bytes));
    if (allocated(path("in")) >= (long long)bytes.size())
        GTEST_SKIP() << "the scratch folder's file system keeps no holes";

    const ToolRun result = run({"in", "out"});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, expectedErr(0, {bytes.size()}));
    EXPECT_TRUE(get("out") == bytes) << "the output's bytes are not the input's";
}

INSTANTIATE_TEST_SUITE_P(Table, SparseLayout, ::testing::ValuesIn(layoutCases), CaseName());

// 512 MiB holding 32 pieces of 1 MiB at odd offsets, 2 MiB apart: the holes are neither read
// nor written, on file systems that reserve space past the end too (XFS).
class SparseInput : public Scratch, public ::testing::WithParamInterface<std::string>
{
};

TEST_P(SparseInput, KeepsItsHolesUnread)
{
    SKIP_WITHOUT_FAST_PATHS();
    SKIP_UNLESS_MOUNTED(mountSmallFileSystem("ram", "64m") &&
                        mountImage("disk", GetParam(), "512m", "disk.img"));
    if (!haveProgram("strace"))
        return;
    const std::string piece = pattern(MiB, 43);
    const int fd = open(path("ram/sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    for (off_t i = 0; i < 32; ++i)
        ASSERT_EQ(pwrite(fd, piece.data(), piece.size(), i * off_t(2 * MiB) + 777),
                  ssize_t(piece.size()));
    ASSERT_EQ(ftruncate(fd, off_t(512 * MiB)), 0);
    close(fd);
    const long long data = 32 * (long long)MiB, slack = 32 * 8192 + (long long)MiB;

    RunOptions options;
    options.prefix = {"strace", "-o",         path("reads"), "-e", "trace=read,pread64",
                      "-e",     "signal=none"};
#ifdef SANITIZER_RUNTIME
    // The leak checker cannot run under a tracer.
    options.prefix.insert(options.prefix.begin(), {"env", "ASAN_OPTIONS=detect_leaks=0"});
#endif
    const ToolRun result = run({"ram/sparse", "disk/out"}, options);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, expectedErr(0, {512 * MiB}));
    EXPECT_EQ(
        std::system(("cmp -s '" + path("ram/sparse") + "' '" + path("disk/out") + "'").c_str()), 0);
    EXPECT_LE(allocated(path("disk/out")), data + slack);
    long long read = 0;
    std::ifstream trace(path("reads"));
    for (std::string line; std::getline(trace, line);) {
        const size_t equals = line.rfind("= ");
        if (equals != std::string::npos)
            read += std::max(0LL, std::atoll(line.c_str() + equals + 2));
    }
    EXPECT_LE(read, data + slack) << "the holes were read";
}

INSTANTIATE_TEST_SUITE_P(FileSystems, SparseInput,
                         ::testing::ValuesIn(imageFileSystems(&FileSystemRow::keepsHoles)),
                         [](const auto &info) { return info.param; });

// A fragmented disk image: data and zeros in turn, the zeros written as bytes or never written
// (the input's own holes). Runs of 4 KiB are too short to be worth a hole: the output takes them
// as data, as fast as plain bytes. Longer ones stay holes, and each costs a few system calls, not
// a lease, a change of the output's flags and reads of the lease-break time of its own.
struct FragmentedCase : NamedCase<FragmentedCase> {
    Stretch zeros;
    size_t turn; // bytes of data, then as many zeros
};

const FragmentedCase fragmentedCases[] = {
    {"WrittenZerosOf4KiB", Stretch::Zeros, 4096},
    {"InputHolesOf4KiB", Stretch::Hole, 4096},
    {"WrittenZerosKeptAsHoles", Stretch::Zeros, shortestHole},
    {"InputHolesKept", Stretch::Hole, shortestHole},
};

class FragmentedInput : public Scratch, public ::testing::WithParamInterface<FragmentedCase>
{
};

// The calls in all from the last line of strace -c's table; -1 where it has none.
long long tracedCalls(const std::string &table)
{
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        const std::vector<std::string> word{std::istream_iterator<std::string>(words), {}};
        if (word.size() >= 5 && word.back() == "total")
            return std::atoll(word[3].c_str());
    }
    return -1;
}

TEST_P(FragmentedInput, CostsAFewCallsPerHole)
{
    SKIP_WITHOUT_FAST_PATHS();
    SKIP_UNLESS_UNIX_PROCESS();
    // Blocks of 4 KiB: mkfs would give an image this small blocks of 1 KiB.
    SKIP_UNLESS_MOUNTED(mountImage("disk", "ext4", "64m", "disk.img", "-b 4096"));
    if (!haveProgram("strace"))
        return;
    // 16 MiB: every call is a stop under strace, and the sanitizer build is slower still.
    const FragmentedCase &c = GetParam();
    const long long holes = 16 * MiB / (2 * c.turn);
    std::vector<std::pair<Stretch, size_t>> stretches;
    for (long long i = 0; i < holes; ++i)
        stretches.insert(stretches.end(), {{Stretch::Data, c.turn}, {c.zeros, c.turn}});
    std::string bytes;
    ASSERT_TRUE(putSparse(path("disk/in"), stretches, &bytes));
    put("disk/empty", "");
    const auto traced = [&](const std::string &in, const std::string &out,
                            const std::string &table) {
        RunOptions options;
        options.prefix = underStrace({"-f", "-c", "-o", path(table)});
        return run({in, out}, options);
    };
    // What any join costs: starting, opening the output, the final flush.
    const ToolRun floor = traced("disk/empty", "disk/floor", "floor-calls");
    const ToolRun result = traced("disk/in", "disk/out", "calls");

    EXPECT_EQ(floor.status, 0);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, expectedErr(0, {bytes.size()}));
    EXPECT_TRUE(get("disk/out") == bytes) << "the output's bytes are not the input's";
    // The data blocks and the extent tree; short runs of zeros are data.
    const long long data = holes * (long long)c.turn, slack = 64 * 4096;
    if (c.turn < shortestHole)
        EXPECT_GE(allocated(path("disk/out")), (long long)bytes.size()) << "holes were kept";
    else
        EXPECT_LE(allocated(path("disk/out")), data + slack) << "zeros were written";
    const long long calls = tracedCalls(get("calls")), least = tracedCalls(get("floor-calls"));
    ASSERT_GT(least, 0) << get("floor-calls");
    ASSERT_GT(calls, 0) << get("calls");
    // Under an emulator strace counts the emulator's own calls too (it sets the signal mask
    // around the tool's calls): there the bytes and the space are what is checked.
    if (tool().launcher.empty()) {
        EXPECT_LE(double(calls - least) / double(holes), 4.0)
            << calls << " calls, " << least << " of them for a join of an empty file, for " << holes
            << " holes:\n"
            << get("calls");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FragmentedInput, ::testing::ValuesIn(fragmentedCases), CaseName());

// Another program has the output open: the tool may not change its size, and writes the zeros.
TEST_F(Holes, AreWrittenWhenTheOutputIsNotTheToolsAlone)
{
    put("in", image);
    put("out", "");
    const int reader = open(path("out").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const ToolRun result = run({"in", "out"});
    close(reader);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, expectedErr(0, {image.size()}));
    EXPECT_TRUE(get("out") == image);
    const long long blocks = (long long)((image.size() + 4095) / 4096 * 4096);
    EXPECT_GE(allocated(path("out")), blocks);
}

// Where no hole can be made (another program has the output open; a system without holes) the
// zeros are written as data. One such write refused (the disk was full for a moment, until
// another program freed space) ends the run: the zeros missing would move every later byte.
TEST_F(Holes, RefusedZerosEndTheRun)
{
    SKIP_UNLESS_UNIX_PROCESS();
    if (!haveProgram("strace"))
        return;
    std::string data;
    ASSERT_TRUE(putSparse(path("in"),
                          {{Stretch::Data, 4096}, {Stretch::Hole, 4 * MiB}, {Stretch::Data, 4096}},
                          &data));
    put("out", "");
    const int reader = open(path("out").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    RunOptions options;
    // The first write is the size line, the second the data: the third writes zeros.
    options.prefix = {"strace",      "-o",          path("trace"),
                      "-e",          "trace=write", "-e",
                      "signal=none", "-e",          "inject=write:error=ENOSPC:when=3"};
#ifdef SANITIZER_RUNTIME
    options.prefix.insert(options.prefix.begin(), {"env", "ASAN_OPTIONS=detect_leaks=0"});
#endif
    const ToolRun result = run({"in", "out"}, options);
    close(reader);

    const std::string trace = get("trace");
    const size_t refused = trace.find("(INJECTED)");
    ASSERT_NE(refused, std::string::npos) << "no write was refused: " << trace;
    const size_t lineStart = trace.rfind('\n', refused) + 1; // 0 on the first line
    const std::string line = trace.substr(lineStart, refused - lineStart);
    EXPECT_NE(line.find("\"\\0\\0\\0\\0"), std::string::npos) << "not a write of zeros: " << line;
    EXPECT_EQ(withoutProgress(result.err),
              sizeLine("4.00781") + failure("out", cannotWrite) + "\n");
    EXPECT_EQ(result.status, 255);
    EXPECT_TRUE(holdsOldThenPrefix(get("out"), "", data));
}

// An append-only output (chattr +a) cannot have O_APPEND turned off for an offset write: each
// zero run the tool meant to leave as a hole is written as zeros instead, to the input's end.
TEST_F(Holes, AreWrittenToAnAppendOnlyOutput)
{
    SKIP_UNLESS_UNIX_FILES();
    const std::string data = withZeroBlocks(2 * MiB, 45); // 64 runs of zeros
    put("in", data);
    put("out", "");
    struct AppendOnly {
        std::string path;
        bool set(bool on) const
        {
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            int flags = 0;
            bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
            flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
            done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
            if (fd >= 0)
                close(fd);
            return done;
        }
        ~AppendOnly()
        {
            set(false); // else the scratch folder cannot be removed
        }
    } appendOnly{path("out")};
    if (geteuid() != 0)
        GTEST_SKIP() << "marking a file append-only needs root";
    if (!appendOnly.set(true))
        GTEST_SKIP() << "the scratch folder's file system cannot mark a file append-only";
    RunOptions options;
    options.whileRunning = [](pid_t pid) {
        for (int tries = 0; tries < 6000 && !hasEnded(pid); ++tries)
            usleep(10000);
        if (!hasEnded(pid))
            kill(pid, SIGKILL); // a minute for 2 MiB: the tool hangs
    };
    const ToolRun result = run({"in", "out"}, options);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, expectedErr(0, {data.size()}));
    EXPECT_TRUE(get("out") == data);
}

// A split disk image has well over a thousand holes, more than a process may have descriptors:
// placing data past each of them must not cost one that stays open. Under a low limit every hole
// is still a hole, and the next input still opens.
TEST_F(Holes, OutnumberTheDescriptorLimit)
{
    SKIP_WITHOUT_FAST_PATHS();
    std::vector<std::pair<Stretch, size_t>> stretches;
    for (int i = 0; i < 300; ++i)
        stretches.insert(stretches.end(), {{Stretch::Data, 4096}, {Stretch::Hole, shortestHole}});
    stretches.push_back({Stretch::Data, 4096});
    std::string image;
    ASSERT_TRUE(putSparse(path("image"), stretches, &image));
    put("end", "end\n");
    put("out", "");
    if (blockSize(path("out")) != 4096 || allocated(path("image")) >= (long long)image.size())
        GTEST_SKIP() << "the scratch folder keeps no holes of 4 KiB";
    RunOptions options;
    options.prefix = {"bash", "-c", "ulimit -n 32 && exec \"$0\" \"$@\""};

    const ToolRun result = run({"image", "end", "out"}, options);

    EXPECT_EQ(result.err, expectedErr(0, {image.size(), 4}));
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(get("out") == image + "end\n") << "the output's bytes are not the inputs'";
    EXPECT_LE(allocated(path("out")), 2 * 301 * 4096LL) << "the holes' zeros were written";
}

// The disk fills up part-way through data that follows a hole.
TEST_F(Holes, FullFileSystemKeepsOldContentsAndAPrefix)
{
    SKIP_WITHOUT_FAST_PATHS();
    SKIP_UNLESS_MOUNTED(mountSmallFileSystem("small", "2m"));
    const std::string old = pattern(1001, 44);
    const std::string data =
        diskLike({{true, MiB}, {false, 4 * MiB + 9}, {true, 3 * MiB - 14}, {false, 5}});
    put("in", data);
    put("small/out", old);

    const ToolRun result = run({"in", "small/out"});

    EXPECT_EQ(withoutProgress(result.err),
              sizeLine("8") + failure("small/out", cannotWrite) + "\n");
    EXPECT_EQ(result.status, 255);
    EXPECT_TRUE(holdsOldThenPrefix(get("small/out"), old, data));
    EXPECT_GT(get("small/out").size(), old.size() + 5 * MiB) << "the hole was not passed";
}

} // namespace
