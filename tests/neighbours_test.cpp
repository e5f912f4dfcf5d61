// Other programs use the same output while the tool joins: one appends to it, one cuts it back,
// one watches for it to be closed. Whatever path the data takes, their bytes survive whole, the
// tool's follow the real end, and the output is closed once.
#include "support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

// Waits until the join has begun: the tool holds the output alone, or data arrived in it.
void waitForTheJoin(pid_t pid, const std::string &output, off_t oldSize)
{
    for (struct stat st; !hasEnded(pid);
         std::this_thread::sleep_for(std::chrono::microseconds(200))) {
        if (holdsLease(pid) || (stat(output.c_str(), &st) == 0 && st.st_size > oldSize))
            return;
    }
}

constexpr int markers = 400;

struct MarkerCase : NamedCase<MarkerCase> {
    std::string fileSystem;
    std::string old; // odd lengths leave nothing to share: the tool copies
};

// Each file system where the tool takes the lease, with old contents that share and that do not.
std::vector<MarkerCase> markerCases()
{
    std::vector<MarkerCase> cases;
    for (const std::string &type : imageFileSystems(&FileSystemRow::takesLeases)) {
        const std::string name = fileSystem(type).caseName;
        cases.push_back({{name}, type, ""});
        cases.push_back({{name + "AfterOddContents"}, type, "old\n"});
    }
    return cases;
}

class AnotherWriter : public Scratch, public ::testing::WithParamInterface<MarkerCase>
{
};

// Another program appends marker lines, one write each, while the tool joins 128 MiB.
TEST_P(AnotherWriter, KeepsEveryLine)
{
    SKIP_UNLESS_SHARED_END();
    const MarkerCase &c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting an image needs root";
    SKIP_UNLESS_MOUNTED(mountImage("fs", c.fileSystem, "512m", "fs.img"));
    // Zero blocks too: alone the tool leaves them as holes, and once the other program is in, a
    // change of size would cut its lines off.
    std::string data = pattern(64 * MiB, 21);
    for (size_t at = 0; at < data.size(); at += MiB)
        std::fill_n(data.begin() + at, MiB / 2, '\0');
    put("fs/in", data);
    put("fs/out", c.old);

    RunOptions options;
    options.whileRunning = [&](pid_t pid) {
        waitForTheJoin(pid, path("fs/out"), off_t(c.old.size()));
        // Waits while the tool holds the output alone, then appends beside it.
        const int fd = open(path("fs/out").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        for (int i = 0; fd >= 0 && i < markers; ++i) {
            const std::string line = marker(i);
            if (write(fd, line.data(), line.size()) != ssize_t(line.size()))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        close(fd);
    };
    const ToolRun result = run({"fs/in", "fs/in", "fs/out"}, options);

    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(linesAndJoin(get("fs/out"), markers, c.old + data + data));
}

INSTANTIATE_TEST_SUITE_P(FileSystems, AnotherWriter, ::testing::ValuesIn(markerCases()),
                         CaseName());

class Neighbours : public Scratch
{
};

// While the tool waits for a stream, another program opens the output: the tool has placed what
// the stream brought and let go before it waits, so the other program's line lands between what
// the stream brought before and after it, with no wait for the kernel's lease timeout.
TEST_F(Neighbours, AnotherWriterIsLetInWhileTheToolWaits)
{
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    // Zero blocks among the data: the size is changed under the lease before the other open.
    std::string before = pattern(65536, 23);
    std::fill_n(before.begin() + 16384, 16384, '\0');
    // It ends in zero blocks: they must be in the output, as a hole, before the tool waits.
    std::fill_n(before.end() - shortestHole, shortestHole, '\0');
    // Zero blocks after the other program's line too: the tool takes the output again for them,
    // and must ask where its end is now.
    const std::string after = pattern(4096, 24) + std::string(shortestHole, '\0') + pattern(10, 25);
    const std::string line = marker(0);
    std::atomic<bool> written{false};
    std::thread feeder([&] {
        const int fd = open(path("fifo").c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_EQ(write(fd, before.data(), before.size()), ssize_t(before.size()));
        // Far longer than letting go takes, far shorter than the kernel's own time limit.
        for (int i = 0; i < 1000 && !written; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(write(fd, after.data(), after.size()), ssize_t(after.size()));
        close(fd);
    });
    RunOptions options;
    options.whileRunning = [&](pid_t pid) {
        struct stat st;
        while (!hasEnded(pid) &&
               (stat(path("out").c_str(), &st) != 0 || st.st_size < off_t(before.size())))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // It lets go right after placing the zeros: a moment, not the whole wait.
        for (int i = 0; i < 2000 && holdsLease(pid); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_FALSE(holdsLease(pid)) << "the tool waits for the stream holding the output";
        const int fd = open(path("out").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        EXPECT_EQ(write(fd, line.data(), line.size()), ssize_t(line.size()));
        close(fd);
        written = true;
    };
    const ToolRun result = run({"fifo", "out"}, options);
    feeder.join();

    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(get("out") == before + line + after) << "the other program had to wait";
}

// Once another program has appended, the output's real size is the measure again: the last
// text counts its megabyte too.
TEST_F(Neighbours, ProgressCountsWhatAnotherProgramAppended)
{
    SKIP_WITHOUT_FAST_PATHS();
    const std::string data = withZeroBlocks(192 * MiB, 27);
    put("in", data);
    const std::string theirs(3 * MiB, 'N');
    off_t whenWritten = 0;
    RunOptions options;
    options.whileRunning = [&](pid_t pid) {
        while (!hasEnded(pid) && !holdsLease(pid))
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        const int fd = open(path("out").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        EXPECT_EQ(write(fd, theirs.data(), theirs.size()), ssize_t(theirs.size()));
        close(fd);
        whenWritten = sizeOf(path("out"));
    };
    const ToolRun result = run({"in", "out"}, options);

    EXPECT_EQ(result.status, 0);
    const std::string out = get("out");
    ASSERT_EQ(out.size(), data.size() + theirs.size());
    // The tool's last text is only bound to count their bytes when it came after them.
    if (whenWritten >= off_t(out.size()))
        GTEST_SKIP() << "the join ended before the other program had written";
    const std::string last = progress("101.5") + "\n";
    ASSERT_GE(result.err.size(), last.size());
    EXPECT_EQ(result.err.substr(result.err.size() - last.size()), last);
}

// A parent that blocks the lease's signal (some job runners do) must not keep the tool from
// letting go: another program's open returns at once, so its line lands near where the join
// was, not after the whole input, when the tool lets go by itself.
TEST_F(Neighbours, LeaseSignalBlockedByTheParentIsLetThrough)
{
    SKIP_WITHOUT_FAST_PATHS();
    const std::string data = withZeroBlocks(128 * MiB, 26);
    put("in", data);
    const std::string line = marker(0);
    RunOptions options;
    options.prefix = {"perl", "-e",
                      "use POSIX (); POSIX::sigprocmask(POSIX::SIG_BLOCK(), "
                      "POSIX::SigSet->new(" +
                          std::to_string(SIGIO) + ")) or die; exec @ARGV"};
    options.whileRunning = [&](pid_t pid) {
        while (!hasEnded(pid) && !holdsLease(pid))
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        EXPECT_TRUE(appendsWithin(path("out"), line, std::chrono::seconds(5)))
            << "the other program waited for the kernel to take the lease away";
    };
    const ToolRun result = run({"in", "out"}, options);

    EXPECT_EQ(result.status, 0);
    const std::string out = get("out");
    EXPECT_TRUE(linesAndJoin(out, 1, data));
    EXPECT_LT(out.find(line), data.size() * 3 / 4) << "the other program waited for the tool";
}

// A log rotation cuts the output back while the kernel copies into it: the tool's next bytes
// follow the new end, with no run of zeros in front.
TEST_F(Neighbours, TruncationDuringTheCopyLeavesNoHole)
{
    const std::string data = pattern(128 * MiB, 22);
    put("in", data);
    RunOptions options;
    options.whileRunning = [&](pid_t pid) {
        struct stat st;
        while (!hasEnded(pid) && (stat(path("out").c_str(), &st) != 0 || st.st_size == 0))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        EXPECT_EQ(truncate(path("out").c_str(), 0), 0);
    };
    const ToolRun result = run({"in", "out"}, options);

    EXPECT_EQ(result.status, 0);
    const std::string out = get("out");
    ASSERT_LT(out.size(), data.size());
    EXPECT_TRUE(out == data.substr(data.size() - out.size()))
        << "the " << out.size() << " bytes are not the input's last ones";
}

// Programs that act when a written file is closed must see the finished output only.
struct CloseCase : NamedCase<CloseCase> {
    std::string fileSystem; // the scratch folder's own when empty
};

class OutputWatcher : public Scratch, public ::testing::WithParamInterface<CloseCase>
{
};

TEST_P(OutputWatcher, SeesOneCloseAfterWrite)
{
    std::string folder = ".";
    if (!GetParam().fileSystem.empty()) {
        SKIP_UNLESS_MOUNTED(mountImage("fs", GetParam().fileSystem, "512m", "fs.img"));
        folder = "fs";
    }
    for (const char *part : {"/a", "/b", "/c"})
        put(folder + part, pattern(MiB, unsigned(part[1])));
    put(folder + "/out", "");
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, path(folder + "/out").c_str(), IN_CLOSE_WRITE), 0);

    int closes = 0;
    RunOptions options;
    // Read as the events come: the kernel merges identical events that wait unread.
    options.whileRunning = [&](pid_t pid) {
        for (bool last = false; !last;) {
            last = hasEnded(pid);
            pollfd ready = {watch, POLLIN, 0};
            poll(&ready, 1, last ? 0 : 1);
            alignas(inotify_event) char events[4096];
            for (ssize_t got; (got = read(watch, events, sizeof events)) > 0;) {
                for (char *at = events; at < events + got;) {
                    const auto *event = reinterpret_cast<inotify_event *>(at);
                    closes += (event->mask & IN_CLOSE_WRITE) != 0;
                    at += sizeof(inotify_event) + event->len;
                }
            }
        }
    };
    const ToolRun result =
        run({folder + "/a", folder + "/b", folder + "/c", folder + "/out"}, options);
    close(watch);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(get(folder + "/out").size(), 3 * MiB);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, OutputWatcher,
                         ::testing::Values(CloseCase{"ScratchFolder", ""}, CloseCase{"Xfs", "xfs"}),
                         CaseName());

} // namespace
