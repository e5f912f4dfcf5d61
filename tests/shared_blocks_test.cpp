// On file systems that can share blocks (XFS with reflink, btrfs) the kernel joins regular files
// without copying them. The result must be what the read and write loop gives: the same bytes,
// the same texts on standard error, the same failures.
#include "support.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// How many bytes of the file lie in extents that it shares with another file.
long long sharedBytes(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    fsync(fd);
    constexpr unsigned slots = 512;
    std::vector<char> space(sizeof(fiemap) + slots * sizeof(fiemap_extent));
    long long shared = 0;
    for (unsigned long long start = 0;;) {
        auto *map = reinterpret_cast<fiemap *>(space.data());
        *map = fiemap{};
        map->fm_start = start;
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = slots;
        if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
            close(fd);
            return -1;
        }
        if (map->fm_mapped_extents == 0)
            break;
        bool last = false;
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
            const fiemap_extent &extent = map->fm_extents[i];
            if (extent.fe_flags & FIEMAP_EXTENT_SHARED)
                shared += (long long)extent.fe_length;
            start = extent.fe_logical + extent.fe_length;
            last = last || (extent.fe_flags & FIEMAP_EXTENT_LAST);
        }
        if (last)
            break;
    }
    close(fd);
    return shared;
}

class SharedBlocks : public Scratch, public ::testing::WithParamInterface<std::string>
{
  protected:
    // Mounted here, and each case skips on its own after any other reason it has: on the POSIX
    // build, root would not run the cases that need the fast paths either.
    void SetUp() override
    {
        Scratch::SetUp();
        mounted = mountImage("fs", GetParam(), "512m", GetParam() + ".img") &&
                  mountSmallFileSystem("ram", "64m");
    }
    bool mounted = false;

    // Puts the parts and the old output into folder; the arguments that join them.
    std::vector<std::string> job(const std::string &folder, const std::string &old,
                                 const std::vector<std::string> &parts)
    {
        std::vector<std::string> args;
        for (size_t i = 0; i < parts.size(); ++i) {
            args.push_back(folder + "/p" + std::to_string(i));
            put(args.back(), parts[i]);
        }
        put(folder + "/out", old);
        args.push_back(folder + "/out");
        return args;
    }

    // The same job on tmpfs, where every byte passes through the tool: its standard error.
    std::string errOnTmpfs(const std::string &old, const std::vector<std::string> &parts)
    {
        const ToolRun result = run(job("ram", old, parts));
        EXPECT_EQ(result.status, 0);
        return result.err;
    }
};

std::string joined(const std::vector<std::string> &parts)
{
    std::string all;
    for (const auto &part : parts)
        all += part;
    return all;
}

// Whole blocks at block offsets: the new data is the parts' own blocks, shared.
TEST_P(SharedBlocks, AlignedPartsAreSharedAndReportedAsCopied)
{
    SKIP_WITHOUT_FAST_PATHS();
    SKIP_UNLESS_MOUNTED(mounted);
    const std::vector<std::string> parts = {pattern(2 * MiB, 1), pattern(MiB + 4096, 2),
                                            pattern(3 * MiB, 3)};
    const ToolRun result = run(job("fs", "", parts));

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, errOnTmpfs("", parts));
    EXPECT_TRUE(get("fs/out") == joined(parts));
    EXPECT_EQ(sharedBytes(path("fs/out")), (long long)joined(parts).size());
}

// Offsets that are no block boundary cannot share; the tool copies, with the same result.
TEST_P(SharedBlocks, UnalignedPartsAndOddOldContentsAreCopiedExactly)
{
    SKIP_UNLESS_MOUNTED(mounted);
    const std::string old = pattern(1001, 9);
    const std::vector<std::string> parts = {pattern(MiB + 3, 4), pattern(2 * MiB, 5),
                                            pattern(7, 6)};
    const ToolRun result = run(job("fs", old, parts));

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, errOnTmpfs(old, parts));
    EXPECT_TRUE(get("fs/out") == old + joined(parts));
}

// Another file system: the kernel refuses (EXDEV) and the tool copies the data itself.
TEST_P(SharedBlocks, PartsOnAnotherFileSystemAreCopied)
{
    SKIP_UNLESS_MOUNTED(mounted);
    const std::vector<std::string> parts = {pattern(MiB, 7), pattern(MiB / 2 + 5, 8)};
    const std::string expectedErr = errOnTmpfs("", parts);
    const ToolRun result = run({"ram/p0", "ram/p1", "fs/out"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, expectedErr);
    EXPECT_TRUE(get("fs/out") == joined(parts));
}

// Offsets are written only while the output is the tool's alone. A reader that holds it open
// from the start (as a viewer that follows a log would), or an output of another user that the
// tool may not lease, leaves it to append what it reads: nothing is shared, nothing is lost.
struct NotAloneCase {
    std::string name;
    bool readerHoldsTheOutput;
    std::vector<std::string> prefix; // runs the tool without the right to lease others' files
};

TEST_P(SharedBlocks, OutputNotHeldAloneIsAppendedNotShared)
{
    SKIP_UNLESS_MOUNTED(mounted);
    const NotAloneCase cases[] = {
        {"ReaderHoldsTheOutput", true, {}},
        {"OutputOfAnotherUser", false, {"setpriv", "--inh-caps=-lease", "--bounding-set=-lease"}},
    };
    const std::vector<std::string> parts = {pattern(2 * MiB, 16), pattern(MiB, 17)};
    for (const NotAloneCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = job("fs", "", parts);
        int reader = -1;
        if (c.readerHoldsTheOutput)
            reader = open(path("fs/out").c_str(), O_RDONLY | O_CLOEXEC);
        else
            ASSERT_EQ(chown(path("fs/out").c_str(), 65534, 65534), 0);
        RunOptions options;
        options.prefix = c.prefix;
        const ToolRun result = run(args, options);
        if (reader >= 0)
            close(reader);

        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, errOnTmpfs("", parts));
        EXPECT_TRUE(get("fs/out") == joined(parts));
        EXPECT_EQ(sharedBytes(path("fs/out")), 0);
    }
}

TEST_P(SharedBlocks, FifoBetweenRegularPartsIsCopied)
{
    SKIP_UNLESS_MOUNTED(mounted);
    const std::string first = pattern(MiB, 10), middle = pattern(MiB + 17, 11),
                      last = pattern(2 * MiB, 12);
    put("fs/a", first);
    put("fs/c", last);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    std::thread writer([&] { put("fifo", middle); });
    const ToolRun result = run({"fs/a", "fifo", "fs/c", "fs/out"});
    writer.join();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(withoutProgress(result.err), sizeLine("3") + "\n");
    EXPECT_TRUE(get("fs/out") == first + middle + last);
}

TEST_P(SharedBlocks, OutputAsInputIsStillRefused)
{
    SKIP_UNLESS_MOUNTED(mounted);
    put("fs/out", pattern(MiB, 13));
    const ToolRun result = run({"fs/out", "fs/out"});
    EXPECT_EQ(result.err, sizeLine("1") + failure("fs/out", cannotAppendToItself) + "\n");
    EXPECT_EQ(result.status, 255);
    EXPECT_TRUE(get("fs/out") == pattern(MiB, 13));
}

// Once the kernel has shared an input, the read that confirms its end needs no chunk buffer:
// 10000 MiB take 50 MiB chunks, which a memory limit leaves no room for.
TEST_P(SharedBlocks, SharedInputsNeedNoChunkBuffer)
{
    SKIP_WITHOUT_FAST_PATHS();
    SKIP_UNLESS_MEMORY_LIMITS();
    SKIP_UNLESS_MOUNTED(mounted);
    put("fs/big", "");
    ASSERT_EQ(truncate(path("fs/big").c_str(), off_t(10000) * off_t(MiB)), 0);
    put("fs/small", "small");
    RunOptions options;
    options.prefix = {"sh", "-c", "ulimit -v 100000 && exec \"$0\" \"$@\""};
    const ToolRun result = run({"fs/big", "fs/small", "fs/out"}, options);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(withoutProgress(result.err), sizeLine("10000") + "\n");
    // One text per 50 MiB of the big input, one for the small one, which ends the job.
    size_t texts = 0;
    for (size_t at = 0; (at = result.err.find(progress(""), at)) != std::string::npos; ++at)
        ++texts;
    EXPECT_EQ(texts, 201u);
    const std::string last = progress("100") + "\n";
    EXPECT_EQ(result.err.substr(result.err.size() - std::min(result.err.size(), last.size())),
              last);
    struct stat st {
    };
    ASSERT_EQ(stat(path("fs/out").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, off_t(10000) * off_t(MiB) + 5);
    const int out = open(path("fs/out").c_str(), O_RDONLY | O_CLOEXEC);
    char tail[6] = {};
    EXPECT_EQ(pread(out, tail, 5, st.st_size - 5), 5);
    close(out);
    EXPECT_STREQ(tail, "small");
}

// Odd old contents leave nothing to share, so the data needs space the image has not got.
TEST_P(SharedBlocks, FullImageIsAWriteFailure)
{
    SKIP_UNLESS_MOUNTED(mounted);
    const std::string old = pattern(3, 14), data = pattern(8 * MiB, 15);
    put("fs/out", old);
    put("fs/in", data);
    ASSERT_EQ(std::system(("sync -f '" + path("fs/in") + "'").c_str()), 0);
    struct statvfs fs;
    ASSERT_EQ(statvfs(path("fs").c_str(), &fs), 0);
    const long long room = (long long)fs.f_bavail * (long long)fs.f_frsize;
    const int filler = open(path("fs/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(filler, 0);
    // Leave about a megabyte: far less than the data needs.
    for (long long size = room - (long long)MiB; size > 0; size -= (long long)MiB) {
        if (fallocate(filler, 0, 0, size) == 0)
            break;
    }
    close(filler);

    const ToolRun result = run({"fs/in", "fs/out"});

    EXPECT_EQ(withoutProgress(result.err), sizeLine("8") + failure("fs/out", cannotWrite) + "\n");
    EXPECT_EQ(result.status, 255);
    EXPECT_TRUE(holdsOldThenPrefix(get("fs/out"), old, data));
}

// A clone that fails half-way has appended the input's first blocks: the copy goes on after
// them, with nothing cut back and nothing repeated.
TEST_P(SharedBlocks, CloneThatFailsHalfWayIsContinued)
{
    SKIP_WITHOUT_FAST_PATHS();
    SKIP_UNLESS_PRELOADS();
    SKIP_UNLESS_MOUNTED(mounted);
    const std::string old = pattern(4096, 18), data = pattern(8 * MiB, 19);
    put("fs/out", old);
    put("fs/in", data);
    std::string preload = HALF_CLONE;
#ifdef SANITIZER_RUNTIME
    preload = SANITIZER_RUNTIME " " + preload; // the sanitizer runtime must be loaded first
#endif
    RunOptions options;
    options.prefix = {"env", "LD_PRELOAD=" + preload, "HALF_CLONE_ASKED=" + path("asked")};
    const ToolRun result = run({"fs/in", "fs/out"}, options);

    EXPECT_TRUE(exists("asked")) << "the tool never tried to share the input";
    EXPECT_EQ(result.err, expectedErr(old.size(), {data.size()}));
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(get("fs/out") == old + data);
    EXPECT_EQ(sharedBytes(path("fs/out")), (long long)(4 * MiB)) << "the first half is not shared";
}

INSTANTIATE_TEST_SUITE_P(FileSystems, SharedBlocks,
                         ::testing::ValuesIn(imageFileSystems(&FileSystemRow::sharesBlocks)),
                         [](const auto &info) { return info.param; });

} // namespace
