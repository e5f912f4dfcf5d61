// Status 0 promises that the appended data is on stable storage: a failure the storage reports
// only at write-back, and a file-size limit, must end the run as a failed write.
#include "support.h"

#include <cstdlib>
#include <unistd.h>

namespace
{

class Durability : public Scratch
{
};

// The image's file system takes the data into memory gladly; only writing it back to the
// image, whose own file system is too small for it, fails. The run must stop there, during the
// copy: the missing input after it shows whether the failure waited for the final flush.
TEST_F(Durability, WriteBackFailureIsAWriteFailure)
{
    SKIP_WITHOUT_FAST_PATHS();
    SKIP_UNLESS_MOUNTED(mountSmallFileSystem("tiny", "16m"));
    SKIP_UNLESS_MOUNTED(mountImage("disk", "ext4", "256m", "tiny/disk.img"));
    put("in", pattern(48 * MiB));
    const ToolRun result = run({"in", "missing", "disk/out"});
    EXPECT_EQ(withoutProgress(result.err),
              sizeLine("48") + failure("disk/out", cannotWrite) + "\n");
    EXPECT_EQ(result.status, 255);
}

// A block device as the output: its data goes to a loop device whose backing file lies on a
// tmpfs too small for it. Only the flush at the end can tell: 16 MiB stay within the write-out
// window, which waits for nothing during the copy.
TEST_F(Durability, BlockDeviceOutputIsFlushed)
{
    SKIP_UNLESS_MOUNTED(mountSmallFileSystem("tiny", "8m"));
    if (!haveProgram("losetup"))
        return;
    put("tiny/backing", "");
    ASSERT_EQ(truncate(path("tiny/backing").c_str(), off_t(64 * MiB)), 0);
    const std::string attach =
        "losetup -f --show '" + path("tiny/backing") + "' > '" + path("device") + "' 2>/dev/null";
    if (std::system(attach.c_str()) != 0)
        GTEST_SKIP() << "this system has no free loop device";
    std::string device = get("device");
    device.erase(device.find_last_not_of('\n') + 1);
    struct Detach {
        std::string device;
        ~Detach()
        {
            std::system(("losetup -d '" + device + "'").c_str());
        }
    } detach{device};
    put("in", pattern(16 * MiB, 7));

    const ToolRun result = run({"in", device});

    EXPECT_EQ(withoutProgress(result.err), sizeLine("16") + failure(device, cannotWrite) + "\n");
    EXPECT_EQ(result.status, 255);
}

// The limit lets exactly one chunk through; the next is refused with a message, not a signal.
// Zeros that become a hole make the output longer without a write: the limit holds for them too.
struct LimitCase : NamedCase<LimitCase> {
    bool throughPipe;
    bool zeros;
    std::string err;
    bool sparse = false; // the zeros are a hole of the input, not read at all
};

const LimitCase limitCases[] = {
    {"RegularInput", false, false,
     sizeLine("3") + progress("33.3") + failure("out", cannotWrite) + "\n"},
    {"PipedInput", true, false,
     sizeLine("0") + progress("100") + failure("out", cannotWrite) + "\n"},
    {"ZerosInARegularInput", false, true,
     sizeLine("3") + progress("33.3") + failure("out", cannotWrite) + "\n"},
    {"ZerosThroughAPipe", true, true,
     sizeLine("0") + progress("100") + failure("out", cannotWrite) + "\n"},
    {"HoleOfASparseInput", false, true,
     sizeLine("3") + progress("33.3") + failure("out", cannotWrite) + "\n", true},
};

class FileSizeLimit : public Scratch, public ::testing::WithParamInterface<LimitCase>
{
};

TEST_P(FileSizeLimit, IsARefusedWrite)
{
    SKIP_UNLESS_UNIX_PROCESS();
    const std::string data = GetParam().zeros ? std::string(3 * MiB, '\0') : pattern(3 * MiB);
    RunOptions options;
    options.prefix = {"bash", "-c", "ulimit -f 1024 && exec \"$0\" \"$@\""};
    std::string input = "in";
    if (GetParam().throughPipe) {
        options.feedInput = true;
        options.input = data;
        input = "/dev/stdin";
    } else if (GetParam().sparse) {
        put("in", "");
        ASSERT_EQ(truncate(path("in").c_str(), off_t(data.size())), 0);
    } else {
        put("in", data);
    }
    const ToolRun result = run({input, "out"}, options);
    EXPECT_EQ(result.err, GetParam().err);
    EXPECT_EQ(result.status, 255);
    EXPECT_TRUE(get("out") == data.substr(0, MiB));
}

INSTANTIATE_TEST_SUITE_P(Table, FileSizeLimit, ::testing::ValuesIn(limitCases), CaseName());

// The limit falls inside data that follows zeros in the same piece: the data placed past the hole
// stops short at the limit while the tool still has the output alone, and the rest must go to the
// end like any refused write, not where the tool last wrote plainly (before the hole).
class FileSizeLimitPastAHole : public Scratch
{
};

TEST_F(FileSizeLimitPastAHole, IsARefusedWriteThatKeepsAPrefix)
{
    SKIP_UNLESS_UNIX_PROCESS();
    std::string data = pattern(3 * MiB, 90);
    std::fill_n(data.begin() + 800 * 1024, 64 * 1024, '\0'); // in the piece from 768 KiB on
    put("in", data);
    RunOptions options;
    options.prefix = {"bash", "-c", "ulimit -f 1000 && exec \"$0\" \"$@\""};

    const ToolRun result = run({"in", "out"}, options);

    EXPECT_EQ(result.err, sizeLine("3") + failure("out", cannotWrite) + "\n");
    EXPECT_EQ(result.status, 255);
    EXPECT_TRUE(get("out") == data.substr(0, 1000 * 1024))
        << "the bytes before the limit are not the input's";
}

} // namespace
