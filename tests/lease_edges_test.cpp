// Moments in which what the tool knows is no longer true: a frozen output outlasts its lease, an
// input's holes come and go, an input grows or shrinks while it is copied, an input stalls, a stop
// lands at the edge of the lease or is one the caller ignores, a full disk refuses owed zeros, a
// hole is owed that the output cannot keep, an overlay's upper layer is written directly. Other
// programs keep their bytes and are not kept waiting, and the output holds what the input holds
// when the tool reaches its end.
#include "support.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <optional>
#include <sched.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

bool endsWith(const std::string &text, const std::string &tail)
{
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The standard error of a run whose progress texts depend on timing: the size line and the end.
std::string withoutItsProgress(size_t oldSize, const std::vector<size_t> &inputSizes)
{
    return withoutProgress(expectedErr(oldSize, inputSizes));
}

// A freeze of the output's file system lasts longer than the lease-break time (lowered to 1 s),
// while the tool sits in a write it began under the lease. The kernel takes the lease away,
// another program's open returns and its line waits for the thaw beside the tool's write. The
// freeze alone does not order the two; in every other round the other program's write is made
// to run first (the tool waits on the same processor behind it), the order in which a write
// placed at the end the tool knew lands on the line. Either the line survives and the bytes are
// exact, or the tool reports that it could not write.
class FrozenOutput : public Scratch
{
};

// Puts the calling thread (pid 0) or a process on the given processors under a policy.
void schedule(pid_t pid, int policy, int priority, const cpu_set_t &cpus)
{
    sched_param param{};
    param.sched_priority = priority;
    sched_setaffinity(pid, sizeof cpus, &cpus);
    sched_setscheduler(pid, policy, &param);
}

TEST_F(FrozenOutput, AnotherWritersLineSurvivesAFreezeLongerThanTheLease)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "freezing a file system and setting the lease break time need root";
    SKIP_UNLESS_MOUNTED(mountImage("fs", "ext4", "1g", "fs.img"));
    LeaseBreakTime shortBreaks(1);
    SKIP_UNLESS_SET(shortBreaks);
    // A leading zero block: the tool takes the lease for it and keeps it for the rest.
    const std::string data = std::string(shortestHole, '\0') + pattern(256 * MiB, 51);
    put("in", data);
    std::string old;
    for (int i = 0; old.size() < 4096; ++i)
        old += "old line " + std::to_string(i) + "\n";
    old.resize(4096); // a whole block: the input's zero block stays a whole block of the output
    cpu_set_t all, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    }

    // Both orders at least once; half the test's timeout, for a loaded machine or a sanitizer
    // build.
    Rounds rounds(2, 6, seconds(150));
    int kept = 0, refused = 0, lost = 0, lostTheirsFirst = 0;
    for (int round = 0; rounds.start(round); ++round) {
        SCOPED_TRACE(rounds.inRound(round));
        const bool theirsFirst = round % 2 == 0;
        put("fs/out", old);
        const std::string line = marker(0);
        bool written = false;
        RunOptions options;
        options.whileRunning = [&](pid_t pid) {
            // Well inside the copy, which the tool makes under the lease it took for the zeros.
            ASSERT_TRUE(waitFor(
                [&] {
                    return hasEnded(pid) || sizeOf(path("fs/out")) >= off_t(old.size() + 8 * MiB);
                },
                seconds(60)));
            ASSERT_FALSE(hasEnded(pid)) << "the join ended before the freeze";
            std::thread theirs;
            // Thaws and lets everything run as before, also when a check below fails.
            struct Thaw {
                int fd;
                pid_t tool;
                std::thread &theirs;
                const cpu_set_t &all;
                void now()
                {
                    if (fd >= 0) {
                        ioctl(fd, FITHAW, 0);
                        close(fd);
                        fd = -1;
                    }
                    schedule(0, SCHED_OTHER, 0, all);
                }
                ~Thaw()
                {
                    now();
                    if (theirs.joinable())
                        theirs.join();
                    schedule(tool, SCHED_OTHER, 0, all);
                }
            } thaw{open(path("fs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), pid, theirs, all};
            ASSERT_GE(thaw.fd, 0);
            ASSERT_EQ(ioctl(thaw.fd, FIFREEZE, 0), 0) << strerror(errno);
            sleepMs(300);
            ASSERT_FALSE(hasEnded(pid)) << "the join ended before the freeze took hold";
            std::atomic<bool> opened{false};
            theirs = std::thread([&] {
                if (theirsFirst)
                    schedule(0, SCHED_FIFO, 2, one);
                const int fd = open(path("fs/out").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                opened = true;
                written = fd >= 0 && write(fd, line.data(), line.size()) == ssize_t(line.size());
                if (fd >= 0)
                    close(fd);
            });
            // Its open returns once the kernel has taken the lease; its write waits for the thaw.
            waitFor([&] { return bool(opened); }, seconds(10));
            sleepMs(300);
            if (theirsFirst) {
                schedule(pid, SCHED_IDLE, 0, one);
                schedule(0, SCHED_FIFO, 1, one);
            }
            thaw.now();
        };
        const ToolRun result = run({"in", "fs/out"}, options);

        EXPECT_TRUE(written) << "the other program could not append its line";
        const std::string out = get("fs/out");
        std::string rest;
        const ::testing::AssertionResult whole = withoutMarkers(out, 1, &rest);
        EXPECT_TRUE(whole) << "status " << result.status;
        if (result.status == 0) {
            EXPECT_EQ(withoutProgress(result.err), withoutItsProgress(old.size(), {data.size()}));
            EXPECT_TRUE(!whole || rest == old + data) << "the joined bytes changed";
            if (whole && rest == old + data)
                ++kept;
        } else {
            EXPECT_EQ(result.status, 255);
            EXPECT_TRUE(endsWith(result.err, failure("fs/out", cannotWrite) + "\n")) << result.err;
            ++refused;
        }
        if (!whole) {
            ++lost;
            lostTheirsFirst += theirsFirst;
        }
    }
    std::cout << rounds.told() << ": " << kept << " kept the line and the bytes, " << refused
              << " ended with the write message, " << lost << " lost the line (" << lostTheirsFirst
              << " of them with the other program's write run first)\n";
    SKIP_IF_TOO_FEW_ROUNDS(rounds);
}

class ChangingInput : public Scratch
{
};

// Another program punches allocated blocks of zeros out of a sparse input and writes them back,
// over and over, while the tool joins it: between the tool's two questions (where does data
// begin, where does it end) a block can turn into a hole. The bytes never change, so every run
// must copy all of them, whatever state it met each block in.
TEST_F(ChangingInput, HolesThatComeAndGoCutNoRunShort)
{
    SKIP_UNLESS_MOUNTED(mountSmallFileSystem("ram", "64m"));
    constexpr off_t block = shortestHole;
    constexpr int units = 20;
    const int fd = open(path("ram/in").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string zeros(block, '\0');
    // A hole, a block of zeros on disk, a block of data, twenty times; a hole to the end.
    std::string expected;
    for (int unit = 0; unit < units; ++unit) {
        const std::string data = pattern(block, unsigned(60 + unit));
        ASSERT_EQ(pwrite(fd, zeros.data(), block, (3 * unit + 1) * block), ssize_t(block));
        ASSERT_EQ(pwrite(fd, data.data(), block, (3 * unit + 2) * block), ssize_t(block));
        expected += zeros + zeros + data;
    }
    expected += zeros;
    ASSERT_EQ(ftruncate(fd, off_t(expected.size())), 0);

    std::atomic<bool> done{false};
    long long cycles = 0;
    std::thread neighbour([&] {
        while (!done) {
            for (int unit = 0; unit < units; ++unit, ++cycles) {
                const off_t at = (3 * unit + 1) * block;
                fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, block);
                if (pwrite(fd, zeros.data(), block, at) != ssize_t(block))
                    ADD_FAILURE() << "the neighbour cannot write the block back";
            }
        }
    });
    // Half the test's timeout, for a loaded machine or a sanitizer build.
    Rounds rounds(30, 300, seconds(60));
    int wrong = 0, early = 0;
    std::string first;
    for (int i = 0; rounds.start(i); ++i) {
        std::remove(path("ram/out").c_str());
        const ToolRun result = run({"ram/in", "ram/out"});
        const std::string out = get("ram/out");
        early += out.size() < expected.size() && expected.compare(0, out.size(), out) == 0;
        if (result.status != 0 || out != expected ||
            result.err != expectedErr(0, {expected.size()})) {
            if (++wrong == 1)
                first = rounds.inRound(i) + ": status " + std::to_string(result.status) + ", " +
                        std::to_string(out.size()) + " bytes of " + std::to_string(expected.size());
        }
    }
    done = true;
    neighbour.join();
    close(fd);

    std::cout << rounds.told() << ": " << wrong << " runs differ from the input, " << early
              << " of them by ending early\n";
    EXPECT_GT(cycles, rounds.ran()) << "the neighbour hardly ran: " << rounds.told();
    EXPECT_EQ(wrong, 0) << wrong << " of " << rounds.told() << "; the first: " << first;
    SKIP_IF_TOO_FEW_ROUNDS(rounds);
}

// A sparse input, 64 MiB of data and a hole to 256 MiB, is changed by another program while the
// tool, stopped by SIGSTOP, is inside its data: the tool has measured it, and must still copy it
// as it is when the tool reaches its end.
struct ChangeCase : NamedCase<ChangeCase> {
    off_t tailAt;   // where "GROWN-TAIL" is written; -1 for none
    off_t resizeTo; // the size the input is cut or stretched to; -1 to leave it
};

constexpr off_t dataBytes = 64 * off_t(MiB), announced = 256 * off_t(MiB);

const ChangeCase changeCases[] = {
    {"GrownAtItsEnd", announced, -1},
    {"GrownPastAGap", announced + 16 * off_t(MiB), -1},
    {"GrownByAHole", -1, announced + 16 * off_t(MiB)},
    {"CutBackInsideItsHole", -1, dataBytes + 32 * off_t(MiB)},
};

class ChangedDuringTheCopy : public Scratch, public ::testing::WithParamInterface<ChangeCase>
{
};

TEST_P(ChangedDuringTheCopy, CopiesWhatTheInputHoldsAtItsEnd)
{
    const ChangeCase &c = GetParam();
    const std::string data = pattern(size_t(dataBytes), 53), tail = "GROWN-TAIL";
    ToolRun result{-1, ""};
    bool changed = false;
    // The stop must land inside the data; a loaded machine may let the tool run past it first.
    for (int attempt = 0; attempt < 3 && !changed; ++attempt) {
        put("in", data);
        ASSERT_EQ(truncate(path("in").c_str(), announced), 0);
        put("out", "");
        RunOptions options;
        options.whileRunning = [&](pid_t pid) {
            waitFor([&] { return hasEnded(pid) || holdsLease(pid) || sizeOf(path("out")) > 0; },
                    seconds(60));
            if (kill(pid, SIGSTOP) != 0)
                return;
            Finally resume{[&] { kill(pid, SIGCONT); }};
            if (!waitFor([&] { return hasEnded(pid) || stateOf(pid) == 'T'; }, seconds(10)) ||
                hasEnded(pid) || sizeOf(path("out")) > dataBytes - off_t(MiB))
                return;
            if (c.tailAt >= 0) {
                const int fd = open(path("in").c_str(), O_WRONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                EXPECT_EQ(pwrite(fd, tail.data(), tail.size(), c.tailAt), ssize_t(tail.size()));
                close(fd);
            }
            if (c.resizeTo >= 0) {
                EXPECT_EQ(truncate(path("in").c_str(), c.resizeTo), 0);
            }
            changed = true;
        };
        result = run({"in", "out"}, options);
    }
    ASSERT_TRUE(changed) << "the tool was never stopped inside the input's data";

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(withoutProgress(result.err), withoutItsProgress(0, {size_t(announced)}));
    const std::string in = get("in"), out = get("out");
    EXPECT_EQ(out.size(), in.size());
    EXPECT_TRUE(out == in) << "the output is not the input as it ended";
}

INSTANTIATE_TEST_SUITE_P(Table, ChangedDuringTheCopy, ::testing::ValuesIn(changeCases), CaseName());

// The system call a blocked or stopped process is in, and its first argument; -1 while it runs.
struct InCall {
    long number = -1;
    long long first = -1;
};

InCall callOf(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    InCall call;
    std::string first;
    if (!(file >> call.number >> first))
        return {};
    call.first = std::stoll(first, nullptr, 16);
    return call;
}

// Waits until pid has waited in the kernel (state D) for half a second on end, in the call with
// that number (any, when -1) on its descriptor of the file at path: blocked there, not passing.
::testing::AssertionResult blockedOn(pid_t pid, long number, const std::string &path,
                                     milliseconds limit)
{
    std::error_code error;
    const std::string file = std::filesystem::canonical(path, error).string();
    char state = 0;
    InCall call;
    std::string named;
    int polls = 0; // in a row that found it there
    for (const auto end = Clock::now() + limit; polls < 10 && Clock::now() < end; sleepMs(50)) {
        state = stateOf(pid);
        call = callOf(pid);
        named = std::filesystem::read_symlink(
                    "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(call.first), error)
                    .string();
        const bool there = state == 'D' && (number < 0 || call.number == number) && named == file;
        polls = there ? polls + 1 : 0;
    }
    if (polls == 10)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the tool never waited on " << path << " (last seen in state '" << state
           << "', in call " << call.number << " on '" << named << "')";
}

// Another program reads the file, as `cat` does, into copy; false when it has not ended after the
// given seconds (it is killed then).
bool readsWithin(const std::string &file, const std::string &copy, int seconds)
{
    const std::string command =
        "timeout " + std::to_string(seconds) + " cat '" + file + "' >'" + copy + "'";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A bindfs server that the test started: FUSE on this machine. Stopped by SIGSTOP, it keeps
// whatever goes through its mount waiting in the kernel, and so a loop device whose image lies
// there.
class BindfsServer : public Scratch
{
  protected:
    void TearDown() override
    {
        if (server > 0)
            kill(server, SIGCONT);
        Scratch::TearDown(); // unmounts, which ends the server
        if (server > 0) {
            for (int i = 0; i < 500 && waitpid(server, nullptr, WNOHANG) != server; ++i)
                sleepMs(10);
            kill(server, SIGKILL);
            waitpid(server, nullptr, 0);
        }
    }

    // Serves the new folder from on the new folder to.
    ::testing::AssertionResult serve(const std::string &from, const std::string &to)
    {
        const std::string real = path(from), mounted = path(to);
        if (mkdir(real.c_str(), 0755) != 0 || mkdir(mounted.c_str(), 0755) != 0)
            return ::testing::AssertionFailure() << "cannot make its folders: " << strerror(errno);
        server = fork();
        if (server == 0) {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            execlp("bindfs", "bindfs", "-f", real.c_str(), mounted.c_str(), nullptr);
            _exit(127);
        }
        if (server < 0)
            return ::testing::AssertionFailure() << "cannot start bindfs: " << strerror(errno);
        waitFor([&] { return onFuse(mounted) || hasEnded(server); }, seconds(10));
        if (!onFuse(mounted))
            return ::testing::AssertionFailure() << "bindfs did not mount";
        mounts.push_back(mounted);
        return ::testing::AssertionSuccess();
    }

    // The tool waits in the call with that number (any, when -1) on the file waitedOn, and holds
    // nothing meanwhile: another program's cat of out ends at once and sees a prefix of data.
    void othersReadWhileItWaits(pid_t pid, long call, const std::string &waitedOn,
                                const std::string &waitingFor, const std::string &out,
                                const std::string &data)
    {
        ASSERT_TRUE(blockedOn(pid, call, path(waitedOn), seconds(60)));
        EXPECT_FALSE(holdsLease(pid))
            << "the tool holds the output while it waits for " << waitingFor;
        // Far longer than letting go takes, far shorter than the kernel's 45 s.
        others.saw(!readsWithin(path(out), path("seen"), 10));
        EXPECT_FALSE(others.waited) << "another program's cat of the output still waits after 10 s";
        EXPECT_TRUE(holdsOldThenPrefix(get("seen"), "", data));
    }

    pid_t server = -1;
    OthersWait others;
};

// An input on a FUSE mount whose server stops answering (bindfs, stopped by SIGSTOP) while the
// tool reads it: the tool waits in the kernel for as long as the server is stopped. It has let
// the output go before the read, as before a pipe, so another program's open returns at once,
// not after the kernel's lease-break time (45 s by default).
class StalledInput : public BindfsServer
{
};

TEST_F(StalledInput, LetsOthersOpenTheOutputWhileItWaits)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    if (!haveProgram("bindfs"))
        return;
    SKIP_IF_LEASE_BREAK_LOWERED();
    ASSERT_TRUE(serve("real", "fuse"));
    // Zero blocks all through: the tool wants the output alone for every piece it reads.
    const std::string data = withZeroBlocks(256 * MiB, 54);
    put("real/in", data);
    put("out", "");

    const std::string line = marker(0);
    RunOptions options;
    options.whileRunning = [&](pid_t pid) {
        ASSERT_TRUE(waitFor([&] { return hasEnded(pid) || sizeOf(path("out")) >= off_t(4 * MiB); },
                            seconds(60)));
        ASSERT_EQ(kill(server, SIGSTOP), 0);
        Finally resume{[&] { kill(server, SIGCONT); }};
        // The tool waits for the server once the output stops growing.
        off_t before = -1;
        for (int i = 0; i < 20 && !hasEnded(pid) && sizeOf(path("out")) != before; ++i) {
            before = sizeOf(path("out"));
            sleepMs(500);
        }
        ASSERT_FALSE(hasEnded(pid)) << "the join ended before the input stalled";
        // Far longer than letting go takes, far shorter than the kernel's 45 s.
        others.saw(appendWaits(path("out"), line, seconds(10), [&] { kill(server, SIGCONT); }));
        EXPECT_FALSE(others.waited)
            << "another program's open of the output waits for a stalled input";
    };
    const ToolRun result = run({"fuse/in", "out"}, options);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(withoutProgress(result.err), withoutItsProgress(0, {data.size()}));
    EXPECT_TRUE(linesAndJoin(get("out"), 1, data));
    SKIP_IF_LEASE_BREAK_LOWERED_MEANWHILE(others);
}

// A sparse input on a local file system whose device stalls: an ext4 image that lies on a FUSE
// mount whose server is stopped, as an image on a network share, or a disk that retries a bad
// sector, would stall. The tool has appended the first run of data from memory and waits in its
// read of the second, past a hole: it holds nothing then, so another program reads the output at
// once, not after the kernel's lease-break time.
TEST_F(StalledInput, OnALocalFileSystemOverAStalledDeviceKeepsNobodyWaiting)
{
    SKIP_WITHOUT_FAST_PATHS();
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    if (!haveProgram("bindfs"))
        return;
    SKIP_IF_LEASE_BREAK_LOWERED();
    ASSERT_TRUE(serve("real", "fuse"));
    if (!mountImage("image", "ext4", "64m", "fuse/fs.img"))
        GTEST_SKIP() << "this system does not let the tests loop-mount an ext4 image on FUSE";
    SKIP_UNLESS_MOUNTED(mountSmallFileSystem("ram", "16m"));
    const std::string first = pattern(MiB, 61), second = pattern(MiB, 62);
    const std::string data = first + std::string(MiB, '\0') + second;
    const int in = open(path("image/in").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(in, 0) << strerror(errno);
    char byte;
    const bool made = pwrite(in, first.data(), MiB, 0) == ssize_t(MiB) &&
                      pwrite(in, second.data(), MiB, 2 * MiB) == ssize_t(MiB) &&
                      pread(in, &byte, 1, 0) == 1 && fsync(in) == 0 &&
                      posix_fadvise(in, 2 * MiB, MiB, POSIX_FADV_DONTNEED) == 0;
    close(in);
    ASSERT_TRUE(made) << "cannot make the input: " << strerror(errno);
    // The second run comes from the device, and the device's blocks from the server, not from
    // FUSE's cache of the image; the first run stays in memory.
    const int image = open(path("fuse/fs.img").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(image, 0);
    EXPECT_EQ(posix_fadvise(image, 0, 0, POSIX_FADV_DONTNEED), 0);
    close(image);
    ASSERT_EQ(kill(server, SIGSTOP), 0);

    RunOptions options;
    options.whileRunning = [&](pid_t pid) {
        Finally resume{[&] { kill(server, SIGCONT); }};
        othersReadWhileItWaits(pid, -1, "image/in", "the input", "ram/out", data);
    };
    const ToolRun result = run({"image/in", "ram/out"}, options);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, expectedErr(0, {data.size()}));
    EXPECT_TRUE(get("ram/out") == data) << "the joined bytes changed";
    SKIP_IF_LEASE_BREAK_LOWERED_MEANWHILE(others);
}

// An output whose device is slow: the tool waits in its write-out for the device to take what it
// started writing. It holds nothing while it waits, so another program reads the output at once.
// The input has zero blocks all through: the tool takes the output alone for every piece. The
// output's file system is ext4 without a journal, so that only write-out waits for the device:
// with a journal, whatever changes the file system can wait for its commit, and the throttled
// tool would wait there, short of the write-out window, rather than for the window itself.
enum class Slowing {
    StoppedServer, // the image lies on a FUSE mount whose server is stopped: no write-out ends
    Throttled,     // the tool's writes to the device, in a cgroup of its own, at 4 KiB/s
};

struct SlowCase : NamedCase<SlowCase> {
    Slowing slowing;
};

class SlowOutputDevice : public BindfsServer, public ::testing::WithParamInterface<SlowCase>
{
  protected:
    void TearDown() override
    {
        speedUp();
        if (!group.empty())
            rmdir(group.c_str());
        BindfsServer::TearDown();
    }

    // Lets the device go at its own pace again.
    void speedUp()
    {
        if (server > 0)
            kill(server, SIGCONT);
        if (!rule.empty())
            std::ofstream(group + "/blkio.throttle.write_bps_device") << rule << " 0\n";
    }

    std::string group; // the tool's cgroup
    std::string rule;  // the throttled device, as major:minor
};

TEST_P(SlowOutputDevice, LetsOthersReadTheOutputDuringWriteOut)
{
    SKIP_WITHOUT_FAST_PATHS();
    const SlowCase &c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    SKIP_IF_LEASE_BREAK_LOWERED();
    const std::string blkio = "/sys/fs/cgroup/blkio";
    RunOptions options;
    if (c.slowing == Slowing::StoppedServer) {
        if (!haveProgram("bindfs"))
            return;
        ASSERT_TRUE(serve("real", "fuse"));
        if (!mountImage("fs", "ext4", "256m", "fuse/fs.img", "-O ^has_journal"))
            GTEST_SKIP() << "this system does not let the tests loop-mount an ext4 image on FUSE";
    } else {
        if (access((blkio + "/blkio.throttle.write_bps_device").c_str(), W_OK) != 0)
            GTEST_SKIP() << "no blkio throttle (cgroup v1) here to slow the output's device";
        SKIP_UNLESS_MOUNTED(mountImage("fs", "ext4", "256m", "fs.img", "-O ^has_journal"));
        group = blkio + "/" + dir.substr(dir.rfind('/') + 1);
        ASSERT_EQ(mkdir(group.c_str(), 0755), 0) << strerror(errno);
        struct stat device;
        ASSERT_EQ(stat(path("fs").c_str(), &device), 0);
        rule = std::to_string(major(device.st_dev)) + ":" + std::to_string(minor(device.st_dev));
        // The tool joins the group before it starts.
        options.prefix = {"sh", "-c", "echo $$ >\"$0\" && exec \"$@\"", group + "/cgroup.procs"};
    }
    const std::string data = withZeroBlocks(40 * MiB, 63);
    put("in", data);
    put("fs/out", "");
    const int folder = open(path("fs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    EXPECT_EQ(syncfs(folder), 0);
    close(folder);
    // Slowed only now: nothing of the test's own waits for the device.
    if (c.slowing == Slowing::StoppedServer) {
        ASSERT_EQ(kill(server, SIGSTOP), 0);
    } else {
        std::ofstream(group + "/blkio.throttle.write_bps_device") << rule << " 4096\n";
    }

    options.whileRunning = [&](pid_t pid) {
        Finally fast{[&] { speedUp(); }};
        othersReadWhileItWaits(pid, SYS_sync_file_range, "fs/out", "write-out", "fs/out", data);
    };
    const ToolRun result = run({"in", "fs/out"}, options);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, expectedErr(0, {data.size()}));
    EXPECT_TRUE(get("fs/out") == data) << "the joined bytes changed";
    SKIP_IF_LEASE_BREAK_LOWERED_MEANWHILE(others);
}

INSTANTIATE_TEST_SUITE_P(Devices, SlowOutputDevice,
                         ::testing::Values(SlowCase{"StoppedServer", Slowing::StoppedServer},
                                           SlowCase{"Throttled", Slowing::Throttled}),
                         CaseName());

// The lease's edges, widened by strace: it holds the tool 2 s right after the call that takes
// the lease, or right after the last call before the lease is given up. A run of the same job
// under strace first finds that call; the second run holds it.
enum class Edge { Take, GiveUp };

struct HeldCall {
    std::string name; // the system call
    int occurrence;   // the how-manyeth of its name
    std::string text; // the call as strace shows it, without its result
};

class LeaseEdges : public Scratch
{
  protected:
    // Finds the call at the edge in a run of the job into a new output.
    ::testing::AssertionResult findEdge(const std::vector<std::string> &args, Edge edge,
                                        HeldCall *call) const
    {
        std::remove(path(args.back()).c_str());
        RunOptions options;
        options.prefix = underStrace({"-o", path("probe"), "-e", "signal=none"});
        const ToolRun probe = run(args, options);
        std::remove(path(args.back()).c_str());
        if (probe.status != 0)
            return ::testing::AssertionFailure() << "the probe run failed: " << probe.err;
        std::vector<std::string> calls;
        std::ifstream trace(path("probe"));
        for (std::string line; std::getline(trace, line);) {
            if (line.find('(') != std::string::npos && line.compare(0, 3, "---") != 0 &&
                line.compare(0, 3, "+++") != 0)
                calls.push_back(line);
        }
        size_t at = 0;
        while (at < calls.size() && calls[at].find("F_SETLEASE, F_WRLCK") == std::string::npos)
            ++at;
        if (at == calls.size())
            return ::testing::AssertionFailure() << "the job never takes the lease";
        if (edge == Edge::GiveUp) {
            while (at < calls.size() && calls[at].find("F_SETLEASE, F_UNLCK") == std::string::npos)
                ++at;
            if (at == calls.size())
                return ::testing::AssertionFailure() << "the job never gives the lease up";
            --at;
        }
        call->name = calls[at].substr(0, calls[at].find('('));
        call->occurrence = 0;
        for (size_t i = 0; i <= at; ++i)
            call->occurrence += calls[i].compare(0, call->name.size() + 1, call->name + "(") == 0;
        // strace pads the call before its result.
        call->text = calls[at].substr(0, calls[at].rfind(" = "));
        call->text.erase(call->text.find_last_not_of(' ') + 1);
        return ::testing::AssertionSuccess();
    }

    // Finds the first call of that name that matches, in a run of the job into a new output.
    ::testing::AssertionResult findCall(const std::vector<std::string> &args,
                                        const std::string &name,
                                        const std::function<bool(const std::string &)> &matches,
                                        HeldCall *call) const
    {
        std::remove(path(args.back()).c_str());
        RunOptions options;
        options.prefix =
            underStrace({"-o", path("probe"), "-e", "trace=" + name, "-e", "signal=none"});
        const ToolRun probe = run(args, options);
        std::remove(path(args.back()).c_str());
        if (probe.status != 0)
            return ::testing::AssertionFailure() << "the probe run failed: " << probe.err;
        // Its descriptors may differ from run to run: the held call is known by its name.
        *call = {name, 0, name + "("};
        std::ifstream trace(path("probe"));
        for (std::string line; std::getline(trace, line);) {
            if (line.compare(0, call->text.size(), call->text) != 0)
                continue;
            ++call->occurrence;
            if (matches(line))
                return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "the job never makes that " << name << " call";
    }

    // Waits until the tool, under strace at tracer, is held at the start of the call with that
    // number; returns its pid, 0 if not.
    pid_t heldAtEntry(pid_t tracer, long number) const
    {
        const std::string id = std::to_string(tracer);
        pid_t tool = 0;
        int polls = 0; // in a row that found it there: a call that is not held passes at once
        for (const auto end = Clock::now() + seconds(60);
             polls < 6 && Clock::now() < end && !hasEnded(tracer); sleepMs(50)) {
            // Asked anew each time: strace's first child is one that only probes the kernel.
            tool = 0;
            std::ifstream("/proc/" + id + "/task/" + id + "/children") >> tool;
            const bool there = tool > 0 && stateOf(tool) == 't' && callOf(tool).number == number;
            polls = there ? polls + 1 : 0;
        }
        return polls == 6 ? tool : 0;
    }

    RunOptions holding(const HeldCall &call) const
    {
        RunOptions options;
        options.prefix = underStrace({"-o", path("trace"), "-e", "trace=" + call.name, "-e",
                                      "inject=" + call.name + ":delay_exit=2000000:when=" +
                                          std::to_string(call.occurrence)});
        return options;
    }

    // Waits until the tool, under strace at pid, is held in the call; returns its pid, 0 if not.
    pid_t waitUntilHeld(pid_t tracer, const HeldCall &call) const
    {
        std::string held;
        waitFor(
            [&] {
                const std::string trace = get("trace");
                const size_t at = trace.find(" (DELAYED)");
                if (at != std::string::npos)
                    held = trace.substr(trace.rfind('\n', at) + 1, at - trace.rfind('\n', at) - 1);
                return !held.empty() || hasEnded(tracer);
            },
            seconds(60));
        EXPECT_EQ(held.substr(0, call.text.size()), call.text) << "another call was held";
        std::ifstream children("/proc/" + std::to_string(tracer) + "/task/" +
                               std::to_string(tracer) + "/children");
        pid_t tool = 0;
        children >> tool;
        return held.empty() ? 0 : tool;
    }
};

// strace's line of an fcntl call that turns O_APPEND off, for an offset write.
bool clearsAppend(const std::string &line)
{
    return line.find("F_SETFL, ") != std::string::npos &&
           line.find("O_APPEND") == std::string::npos;
}

// The tool under strace at tracer, 0 while there is none. Asked anew each time: strace's first
// child is one that only probes the kernel.
pid_t tracedTool(pid_t tracer)
{
    const std::string id = std::to_string(tracer);
    pid_t tool = 0;
    std::ifstream("/proc/" + id + "/task/" + id + "/children") >> tool;
    return tool;
}

// The job, stopped by Ctrl-Z while it is held at either edge, keeps nobody out of the output.
struct EdgeCase : NamedCase<EdgeCase> {
    Edge edge;
};

class CtrlZAtTheLeasesEdge : public LeaseEdges, public ::testing::WithParamInterface<EdgeCase>
{
};

TEST_P(CtrlZAtTheLeasesEdge, LetsOthersOpenTheOutput)
{
    SKIP_UNLESS_LEASE_CAN_BE_HELD();
    // A leading zero block: the tool takes the lease at once.
    const std::string data = std::string(shortestHole, '\0') + pattern(8 * MiB, 55);
    put("in", data);
    HeldCall call;
    ASSERT_TRUE(findEdge({"in", "out"}, GetParam().edge, &call));

    const std::string line = marker(0);
    OthersWait others;
    RunOptions options = holding(call);
    options.ownProcessGroup = true;
    options.whileRunning = [&](pid_t tracer) {
        const pid_t tool = waitUntilHeld(tracer, call);
        ASSERT_GT(tool, 0) << "the call was never held";
        // To the tool alone: stopping its tracer would stop the job for good.
        ASSERT_EQ(kill(tool, SIGTSTP), 0);
        Finally resume{[&] { kill(tool, SIGCONT); }};
        ASSERT_TRUE(waitFor(
            [&] {
                return hasEnded(tool) ||
                       get("trace").find("--- stopped by SIGTSTP ---") != std::string::npos;
            },
            seconds(15)));
        ASSERT_FALSE(hasEnded(tool)) << "the job did not stop";
        EXPECT_FALSE(holdsLease(tool)) << "the stopped tool still holds the output alone";
        others.saw(appendWaits(path("out"), line, seconds(5), [&] { kill(tool, SIGCONT); }));
        EXPECT_FALSE(others.waited) << "an appending open waits for the stopped job";
    };
    const ToolRun result = run({"in", "out"}, options);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(withoutProgress(result.err), withoutItsProgress(0, {data.size()}));
    EXPECT_TRUE(linesAndJoin(get("out"), 1, data));
    SKIP_IF_LEASE_BREAK_LOWERED_MEANWHILE(others);
}

INSTANTIATE_TEST_SUITE_P(Edges, CtrlZAtTheLeasesEdge,
                         ::testing::Values(EdgeCase{"RightAfterTakingIt", Edge::Take},
                                           EdgeCase{"RightBeforeGivingItUp", Edge::GiveUp}),
                         CaseName());

// Another program opens the output while the call that takes the lease is held: its signal is
// handled before the tool has noted the lease, and the tool must still let go at once rather
// than at the input's end. Its line lands near the start of the join.
TEST_F(LeaseEdges, AnOpenWhileTheLeaseIsTakenIsLetIn)
{
    SKIP_UNLESS_LEASE_CAN_BE_HELD();
    const std::string data = std::string(shortestHole, '\0') + pattern(256 * MiB, 56);
    put("in", data);
    HeldCall call;
    ASSERT_TRUE(findEdge({"in", "out"}, Edge::Take, &call));

    const std::string line = marker(0);
    RunOptions options = holding(call);
    options.whileRunning = [&](pid_t tracer) {
        ASSERT_GT(waitUntilHeld(tracer, call), 0) << "the call was never held";
        EXPECT_TRUE(appendsWithin(path("out"), line, seconds(60)));
    };
    const ToolRun result = run({"in", "out"}, options);

    EXPECT_EQ(result.status, 0);
    const std::string out = get("out");
    EXPECT_TRUE(linesAndJoin(out, 1, data));
    EXPECT_LT(out.find(line), data.size() / 2) << "the other program waited for the whole input";
}

// Another program opens the output while the call that turns O_APPEND off for an offset write is
// held: its signal waits for the end of that call and is handled before the offset write, which
// is held in turn until the other program's line is in. The handler must have put O_APPEND back,
// so that the kernel refuses the offset write and the zeros owed follow the line as data; an
// offset write let through would place the data past the line, and the line amid the zeros.
TEST_F(LeaseEdges, AnOpenWhileOAppendIsOffKeepsItsLineOutOfTheJoin)
{
    SKIP_UNLESS_LEASE_CAN_BE_HELD();
    const std::string data = std::string(shortestHole, '\0') + pattern(8 * MiB, 57);
    put("in", data);
    // The first call that turns O_APPEND off, found in a run of the same job, and checked by its
    // flags when it is held.
    HeldCall call;
    ASSERT_TRUE(findCall({"in", "out"}, "fcntl", clearsAppend, &call));

    const std::string line = marker(0);
    RunOptions options;
    options.prefix =
        underStrace({"-o", path("trace"), "-e", "trace=fcntl,splice", "-e", "signal=none", "-e",
                     "inject=fcntl:delay_exit=2000000:when=" + std::to_string(call.occurrence),
                     "-e", "inject=splice:delay_enter=1000000:when=1"});
    options.whileRunning = [&](pid_t tracer) {
        ASSERT_GT(waitUntilHeld(tracer, call), 0) << "the call was never held";
        const std::string seen = get("trace");
        const size_t end = seen.find(" (DELAYED)"), start = seen.rfind('\n', end) + 1;
        ASSERT_TRUE(clearsAppend(seen.substr(start, end - start))) << "another call was held";
        EXPECT_TRUE(appendsWithin(path("out"), line, seconds(60)));
    };
    const ToolRun result = run({"in", "out"}, options);

    EXPECT_EQ(result.status, 0);
    std::string rest;
    ASSERT_TRUE(withoutMarkers(get("out"), 1, &rest));
    EXPECT_TRUE(rest == data) << "the other program's line lies amid the joined bytes";
}

// Another program opens the output while the tool is held for a little over a second right after
// an offset write, far within the lease-break time: the kernel cannot have taken the lease away,
// so the write was made under it and the join goes on. The other program's open returns once the
// tool runs again.
TEST_F(LeaseEdges, AnOpenDuringAnOffsetWriteWaitsForItAndTheJoinGoesOn)
{
    SKIP_UNLESS_LEASE_CAN_BE_HELD();
    // A leading zero block: the first data is placed past it, at an offset.
    const std::string data = std::string(shortestHole, '\0') + pattern(8 * MiB, 58);
    put("in", data);
    const HeldCall call{"splice", 1, "splice("};
    const std::string line = marker(0);
    RunOptions options;
    options.prefix = underStrace({"-o", path("trace"), "-e", "trace=splice", "-e",
                                  "inject=splice:delay_exit=1100000:when=1"});
    options.whileRunning = [&](pid_t tracer) {
        ASSERT_GT(waitUntilHeld(tracer, call), 0) << "the call was never held";
        EXPECT_TRUE(appendsWithin(path("out"), line, seconds(60)));
    };
    const ToolRun result = run({"in", "out"}, options);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(withoutProgress(result.err), withoutItsProgress(0, {data.size()}));
    EXPECT_TRUE(linesAndJoin(get("out"), 1, data));
}

// Once another program has asked for the output (its open broke the lease), the tool appends
// plainly for the rest of the run: however many zero blocks follow, it never asks for the lease
// again, so nobody is made to wait for it twice. The other program's open returns once the tool
// has let go; strace shows the lease's signal and every lease asked for after it.
TEST_F(LeaseEdges, OnceAnotherProgramAskedItIsNeverTakenAgain)
{
    SKIP_UNLESS_LEASE_CAN_BE_HELD();
    const std::string data = withZeroBlocks(64 * MiB, 60);
    put("in", data);
    // An open that came just after the tool had let go by itself, or late in the join, proves
    // nothing: then another run.
    bool asked = false;
    for (int round = 0; round < 5 && !asked; ++round) {
        SCOPED_TRACE("run " + std::to_string(round + 1));
        std::remove(path("out").c_str());
        off_t askedAt = -1;
        RunOptions options;
        options.prefix =
            underStrace({"-o", path("trace"), "-e", "trace=fcntl", "-e", "signal=SIGIO"});
        options.whileRunning = [&](pid_t tracer) {
            waitFor(
                [&] {
                    const pid_t tool = tracedTool(tracer);
                    return hasEnded(tracer) || (tool > 0 && holdsLease(tool));
                },
                seconds(60));
            const int fd = open(path("out").c_str(), O_RDONLY | O_CLOEXEC);
            askedAt = sizeOf(path("out"));
            if (fd >= 0)
                close(fd);
        };
        const ToolRun result = run({"in", "out"}, options);

        ASSERT_EQ(result.status, 0);
        ASSERT_EQ(result.err, expectedErr(0, {data.size()}));
        ASSERT_TRUE(get("out") == data) << "the joined bytes changed";
        const std::string trace = get("trace");
        const size_t signal = trace.find("--- SIGIO");
        asked = signal != std::string::npos && askedAt >= 0 && askedAt < off_t(data.size() / 2);
        if (asked) {
            EXPECT_EQ(trace.find("F_SETLEASE, F_WRLCK", signal), std::string::npos)
                << "the tool asked for the lease again after another program had asked for the "
                   "output at "
                << askedAt << " bytes";
        }
    }
    EXPECT_TRUE(asked) << "in 5 runs the other program's open never broke a lease in the first "
                          "half of the join: the case proved nothing";
}

// With a lease-break time of 0 the kernel lets nobody in while the holder of a lease is stopped:
// the tool never asks for one, whatever zero blocks and holes its input holds, and appends them
// plainly.
TEST_F(LeaseEdges, WithoutABreakTimeNoLeaseIsTaken)
{
    SKIP_WITHOUT_FAST_PATHS();
    if (geteuid() != 0)
        GTEST_SKIP() << "setting the lease break time needs root";
    if (!haveProgram("strace"))
        return;
    LeaseBreakTime never(0);
    SKIP_UNLESS_SET(never);
    const std::string data = withZeroBlocks(4 * MiB, 61);
    put("in", data);
    ASSERT_EQ(truncate(path("in").c_str(), off_t(8 * MiB)), 0); // a hole to the end
    RunOptions options;
    options.prefix = underStrace({"-o", path("trace"), "-e", "trace=fcntl", "-e", "signal=none"});
    const ToolRun result = run({"in", "out"}, options);

    EXPECT_EQ(get("trace").find("F_SETLEASE, F_WRLCK"), std::string::npos)
        << "the tool asked for a lease with a lease-break time of 0";
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, expectedErr(0, {8 * MiB}));
    EXPECT_TRUE(get("out") == data + std::string(4 * MiB, '\0')) << "the joined bytes changed";
}

// What the tool, traced by strace -y, wrote to output: in all, and the most between two of its
// writes to standard error (or before the first, or after the last).
struct WritesBetweenTexts {
    long long total = 0, most = 0;
};

WritesBetweenTexts writesBetweenTexts(const std::string &trace, const std::string &output)
{
    const std::string toOutput = "<" + output + ">";
    WritesBetweenTexts writes;
    long long since = 0;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        const size_t open = line.find('('), result = line.rfind(" = ");
        if (open == std::string::npos || result == std::string::npos ||
            line.substr(0, open).find("write") == std::string::npos)
            continue;
        const size_t fdEnd = line.find_first_not_of("0123456789", open + 1);
        if (line.substr(open + 1, fdEnd - open - 1) == "2") {
            writes.most = std::max(writes.most, since);
            since = 0;
        } else if (line.compare(fdEnd, toOutput.size(), toOutput) == 0) {
            const long long bytes = std::max(0LL, std::atoll(line.c_str() + result + 3));
            since += bytes;
            writes.total += bytes;
        }
    }
    writes.most = std::max(writes.most, since);
    return writes;
}

// An input's hole that cannot be left as a hole in the output is written as zeros chunk by chunk,
// as data is: between two progress texts at most a chunk and a piece reach the output, never the
// whole hole after a long silence. The output cannot be held: another program (a reader that
// follows it) has it open from the start, the lease-break time is 0, or another program opens it
// while the tool holds it to place the hole, in the call that turns O_APPEND off (held there 2 s).
enum class Unkept { OpenElsewhere, WithoutABreakTime, LostWhilePlacingIt };

struct UnkeptCase : NamedCase<UnkeptCase> {
    Unkept why;
};

class UnkeptHole : public LeaseEdges, public ::testing::WithParamInterface<UnkeptCase>
{
};

TEST_P(UnkeptHole, IsWrittenChunkByChunk)
{
    SKIP_UNLESS_UNIX_PROCESS();
    const Unkept why = GetParam().why;
    if (why == Unkept::LostWhilePlacingIt) {
        SKIP_UNLESS_LEASE_CAN_BE_HELD();
    } else if (!haveProgram("strace")) {
        return;
    }
    if (why == Unkept::WithoutABreakTime && geteuid() != 0)
        GTEST_SKIP() << "setting the lease break time needs root";
    std::optional<LeaseBreakTime> never;
    if (why == Unkept::WithoutABreakTime) {
        never.emplace(0);
        SKIP_UNLESS_SET(*never);
    }
    const size_t hole = 256 * MiB;
    const std::string tail = pattern(5000, 62);
    put("in", "");
    ASSERT_EQ(truncate(path("in").c_str(), off_t(hole)), 0);
    std::ofstream(path("in"), std::ios::app | std::ios::binary) << tail;
    ASSERT_EQ(sizeOf(path("in")), off_t(hole + tail.size()));
    struct stat st;
    if (stat(path("in").c_str(), &st) != 0 || st.st_blocks * 512 >= off_t(hole))
        GTEST_SKIP() << "the scratch folder's file system keeps no holes";
    HeldCall call;
    if (why == Unkept::LostWhilePlacingIt) {
        ASSERT_TRUE(findCall({"in", "out"}, "fcntl", clearsAppend, &call));
    }

    put("out", "");
    const int reader =
        why == Unkept::OpenElsewhere ? open(path("out").c_str(), O_RDONLY | O_CLOEXEC) : -1;
    ASSERT_EQ(reader >= 0, why == Unkept::OpenElsewhere);
    Finally closeReader{[&] {
        if (reader >= 0)
            close(reader);
    }};
    RunOptions options;
    options.prefix =
        underStrace({"-o", path("trace"), "-y", "-e", "trace=write", "-e", "signal=none"});
    if (why == Unkept::LostWhilePlacingIt) {
        // The lease's signal in the trace shows that the other program's open found the output
        // held.
        options.prefix = underStrace(
            {"-o", path("trace"), "-y", "-e", "trace=write,fcntl", "-e", "signal=SIGIO", "-e",
             "inject=fcntl:delay_exit=2000000:when=" + std::to_string(call.occurrence)});
        options.whileRunning = [&](pid_t tracer) {
            ASSERT_GT(waitUntilHeld(tracer, call), 0) << "the call was never held";
            // Returns once the tool has let go.
            const int fd = open(path("out").c_str(), O_RDONLY | O_CLOEXEC);
            EXPECT_GE(fd, 0) << strerror(errno);
            if (fd >= 0)
                close(fd);
        };
    }
    const ToolRun result = run({"in", "out"}, options);

    const std::string trace = get("trace");
    if (why == Unkept::LostWhilePlacingIt) {
        ASSERT_NE(trace.find("--- SIGIO"), std::string::npos)
            << "the other program's open did not break the lease: the case proved nothing";
    }
    const WritesBetweenTexts writes = writesBetweenTexts(trace, path("out"));
    EXPECT_EQ(writes.total, (long long)(hole + tail.size()))
        << "the trace does not show every byte written to the output";
    EXPECT_LE(writes.most, (long long)(MiB + 256 * 1024))
        << "between two progress texts the output got more than a chunk and a piece";
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, expectedErr(0, {hole + tail.size()}));
    EXPECT_EQ(std::system(("cmp -s '" + path("in") + "' '" + path("out") + "'").c_str()), 0)
        << "the output's bytes are not the input's";
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnkeptHole,
    ::testing::Values(UnkeptCase{"OutputOpenElsewhere", Unkept::OpenElsewhere},
                      UnkeptCase{"WithoutABreakTime", Unkept::WithoutABreakTime},
                      UnkeptCase{"LostWhilePlacingIt", Unkept::LostWhilePlacingIt}),
    CaseName());

// An offset call, a clone or a splice that places data past a hole, is held at its start for 3 s
// while the lease-break time is 45 s. Meanwhile the administrator lowers it to 1 s and another
// program appends a line: the kernel takes the lease away after 1 s and the line goes to the end,
// where the held clone then lands over it. (The held splice is cut short by the lease's signal and
// refused once O_APPEND is back, so there the line survives; the tool cannot tell the two apart.)
// The call outlasted the break time in force during it, so the tool must report that it could not
// write: the line may be lost by then, but the join is never claimed.
struct LoweredCase : NamedCase<LoweredCase> {
    std::string fileSystem;
    std::string call; // as strace names it
    long number;      // as the kernel numbers it
    std::string mark; // in strace's line for the offset call
    bool zeroBlockFirst;
    std::string size; // the size line's number
};

const LoweredCase loweredCases[] = {
    {"Clone", "xfs", "ioctl", SYS_ioctl, "FICLONERANGE", false, "8"},
    {"SplicePastAHole", "ext4", "splice", SYS_splice, "splice(", true, "8.01562"},
};

class BreakTimeLoweredDuringAnOffsetCall : public LeaseEdges,
                                           public ::testing::WithParamInterface<LoweredCase>
{
};

TEST_P(BreakTimeLoweredDuringAnOffsetCall, IsAWriteFailure)
{
    SKIP_WITHOUT_FAST_PATHS();
    const LoweredCase &c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting and setting the lease break time need root";
    if (!haveProgram("strace"))
        return;
    SKIP_UNLESS_MOUNTED(mountImage("fs", c.fileSystem, "1g", "fs.img"));
    LeaseBreakTime kernelDefault(45);
    SKIP_UNLESS_SET(kernelDefault);
    std::optional<LeaseBreakTime> lowered; // put back before kernelDefault is
    const std::string data =
        std::string(c.zeroBlockFirst ? shortestHole : 0, '\0') + pattern(8 * MiB, 64);
    put("fs/in", data);
    HeldCall call;
    ASSERT_TRUE(findCall(
        {"fs/in", "fs/out"}, c.call,
        [&](const std::string &line) { return line.find(c.mark) != line.npos; }, &call));

    const std::string line = marker(0);
    bool written = false;
    RunOptions options;
    options.prefix = underStrace(
        {"-o", path("trace"), "-e", "trace=" + c.call, "-e", "signal=none", "-e",
         "inject=" + c.call + ":delay_enter=3000000:when=" + std::to_string(call.occurrence)});
    options.whileRunning = [&](pid_t tracer) {
        const pid_t tool = heldAtEntry(tracer, c.number);
        ASSERT_GT(tool, 0) << "the call was never held";
        ASSERT_TRUE(holdsLease(tool)) << "the tool makes the offset call without the lease";
        ASSERT_EQ(sizeOf(path("fs/out")), 0) << "the output grew before the offset call";
        lowered.emplace(1);
        ASSERT_TRUE(lowered->set) << "this system does not let the tests lower the break time";
        written = appendLine(path("fs/out"), line);
    };
    const ToolRun result = run({"fs/in", "fs/out"}, options);

    EXPECT_TRUE(written) << "the other program could not append its line";
    std::string rest;
    const bool kept = withoutMarkers(get("fs/out"), 1, &rest) && rest == data;
    if (result.status == 0 && leaseBreakSeconds() != 1)
        GTEST_SKIP() << "another program changed the system-wide lease-break time meanwhile: "
                        "the case cannot tell";
    EXPECT_EQ(result.status, 255) << "the join is claimed, and the other program's line is "
                                  << (kept ? "kept" : "lost or lies amid the joined bytes");
    EXPECT_EQ(result.err, sizeLine(c.size) + failure("fs/out", cannotWrite) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Calls, BreakTimeLoweredDuringAnOffsetCall,
                         ::testing::ValuesIn(loweredCases), CaseName());

// A caller without job control ignores the stop signals (`trap "" TSTP`): they must stay
// ignored, also once the tool has handlers of its own for the lease, and the join goes on.
struct IgnoredCase : NamedCase<IgnoredCase> {
    int signal;
};

class IgnoredStop : public Scratch, public ::testing::WithParamInterface<IgnoredCase>
{
};

TEST_P(IgnoredStop, DoesNotStopTheJoin)
{
    SKIP_WITHOUT_FAST_PATHS();
    const IgnoredCase &c = GetParam();
    const std::string data = withZeroBlocks(128 * MiB, 57);
    put("in", data);
    bool stopped = false, sent = false;
    RunOptions options;
    options.prefix = {"sh", "-c", "trap '' " + c.name + "; exec \"$@\"", "sh"};
    options.ownProcessGroup = true;
    options.whileRunning = [&](pid_t pid) {
        // Once the tool holds the output alone, its handlers are in place.
        waitFor([&] { return hasEnded(pid) || holdsLease(pid); }, seconds(60));
        for (int i = 0; i < 3 && !hasEnded(pid); ++i, sleepMs(50))
            sent = kill(-pid, c.signal) == 0 || sent;
        // A tool that stops all the same is sent on, so that the run ends.
        for (; !hasEnded(pid); std::this_thread::sleep_for(std::chrono::microseconds(500))) {
            if (stateOf(pid) == 'T') {
                stopped = true;
                kill(-pid, SIGCONT);
            }
        }
    };
    const ToolRun result = run({"in", "out"}, options);

    ASSERT_TRUE(sent) << "the join ended before the signal";
    EXPECT_FALSE(stopped) << "the tool stopped on a signal its caller ignores";
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, expectedErr(0, {data.size()}));
    EXPECT_TRUE(get("out") == data) << "the joined bytes changed";
}

INSTANTIATE_TEST_SUITE_P(Signals, IgnoredStop,
                         ::testing::Values(IgnoredCase{"TSTP", SIGTSTP},
                                           IgnoredCase{"TTIN", SIGTTIN},
                                           IgnoredCase{"TTOU", SIGTTOU}),
                         CaseName());

// A small tmpfs is full once the data is in. Another program has the output open, so the zeros
// after the data cannot be a hole: written as data, they are refused. The texts stop at the last
// chunk the output really completed, and the failure follows. Held by the tool alone, the output
// takes the zeros as a hole, which needs no block: the join fits.
struct OwedCase : NamedCase<OwedCase> {
    size_t data;                       // bytes of data, exactly what the tmpfs holds
    size_t zeros;                      // zeros after it
    bool hole;                         // the zeros are a hole of the input, not data
    bool openElsewhere;                // another program has the output open
    std::string size;                  // the size line's number
    std::vector<std::string> progress; // the texts of the completed chunks
};

const OwedCase owedCases[] = {
    {"HoleAtTheEnd", 3 * MiB, MiB / 2, true, true, "3.5", {"28.5", "57.1", "85.7"}},
    {"HoleOverSeveralChunks", 2 * MiB, 3 * MiB, true, true, "5", {"20", "40"}},
    {"ZeroBlocksAtTheEnd", 3 * MiB, MiB / 2, false, true, "3.5", {"28.5", "57.1", "85.7"}},
    {"HoleHeldAlone", 2 * MiB, 3 * MiB, true, false, "5", {}},
};

class OwedZerosOnAFullDisk : public Scratch, public ::testing::WithParamInterface<OwedCase>
{
};

TEST_P(OwedZerosOnAFullDisk, ShowOnlyTheChunksCompleted)
{
    const OwedCase &c = GetParam();
    if (!c.openElsewhere) {
        SKIP_WITHOUT_FAST_PATHS(); // a build without holes writes the zeros, and is refused
    }
    SKIP_UNLESS_MOUNTED(mountSmallFileSystem("small", std::to_string(c.data)));
    const std::string data = pattern(c.data, 58);
    put("in", c.hole ? data : data + std::string(c.zeros, '\0'));
    if (c.hole) {
        ASSERT_EQ(truncate(path("in").c_str(), off_t(c.data + c.zeros)), 0);
    }

    put("small/out", "");
    const int reader = c.openElsewhere ? open(path("small/out").c_str(), O_RDONLY | O_CLOEXEC) : -1;
    ASSERT_EQ(reader >= 0, c.openElsewhere);

    const ToolRun result = run({"in", "small/out"});
    if (reader >= 0)
        close(reader);

    std::string err = sizeLine(c.size);
    for (const std::string &text : c.progress)
        err += progress(text);
    if (!c.openElsewhere) {
        EXPECT_EQ(result.err, expectedErr(0, {c.data + c.zeros}));
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(get("small/out") == data + std::string(c.zeros, '\0'));
        return;
    }
    EXPECT_EQ(result.err, err + failure("small/out", cannotWrite) + "\n");
    EXPECT_EQ(result.status, 255);
    EXPECT_TRUE(holdsOldThenPrefix(get("small/out"), "", data + std::string(c.zeros, '\0')));
}

INSTANTIATE_TEST_SUITE_P(Table, OwedZerosOnAFullDisk, ::testing::ValuesIn(owedCases), CaseName());

// The output lies on an overlay whose upper layer (a tmpfs) another program appends to directly:
// a lease on the overlay's file is not broken by that, so the tool may only append plainly.
class OverlayOutput : public Scratch
{
};

TEST_F(OverlayOutput, KeepsTheLinesWrittenToItsUpperLayer)
{
    SKIP_UNLESS_SHARED_END();
    SKIP_UNLESS_MOUNTED(mountSmallFileSystem("layers", "512m"));
    for (const char *folder : {"layers/lower", "layers/upper", "layers/work", "overlay"})
        ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
    const std::string layers = "lowerdir=" + path("layers/lower") +
                               ",upperdir=" + path("layers/upper") +
                               ",workdir=" + path("layers/work");
    if (mount("overlay", path("overlay").c_str(), "overlay", 0, layers.c_str()) != 0)
        GTEST_SKIP() << "this system does not let the tests mount an overlay: " << strerror(errno);
    mounts.push_back(path("overlay"));
    std::string data = pattern(128 * MiB, 59);
    for (size_t at = 0; at < data.size(); at += MiB)
        std::fill_n(data.begin() + at, MiB / 2, '\0');
    put("in", data);
    put("overlay/out", ""); // made in the upper layer: the same file both ways
    ASSERT_TRUE(exists("layers/upper/out"));

    int lines = 0;
    RunOptions options;
    options.whileRunning = [&](pid_t pid) {
        waitFor([&] { return hasEnded(pid) || sizeOf(path("layers/upper/out")) > 0; }, seconds(60));
        const int fd = open(path("layers/upper/out").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0) << strerror(errno);
        for (; !hasEnded(pid); ++lines) {
            const std::string line = marker(lines);
            if (write(fd, line.data(), line.size()) != ssize_t(line.size())) {
                ADD_FAILURE() << "the upper layer refuses line " << lines;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        close(fd);
    };
    const ToolRun result = run({"in", "overlay/out"}, options);

    EXPECT_GT(lines, 0) << "the join ended before the other program wrote";
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(linesAndJoin(get("layers/upper/out"), lines, data));
}

} // namespace
