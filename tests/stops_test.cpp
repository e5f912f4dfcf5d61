// The tool is stopped while it joins: by SIGSTOP, which no handler sees, or as a job by Ctrl-Z.
// Other programs that use the output meanwhile are neither kept waiting nor lose their bytes,
// and a plain join never keeps anyone out at all.
#include "support.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <iostream>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

using Clock = std::chrono::steady_clock;

// Waits until pid is stopped; false when it ends first or does not stop within the limit.
bool waitUntilStopped(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(10))
{
    for (const auto end = Clock::now() + limit; Clock::now() < end && !hasEnded(pid);
         std::this_thread::sleep_for(std::chrono::microseconds(100))) {
        if (stateOf(pid) == 'T')
            return true;
    }
    return false;
}

class StoppedJoin : public Scratch
{
};

// SIGSTOP at a random moment of a join with zero blocks, and another program appends a line
// while the tool is stopped; its open breaks any lease, and the kernel takes the lease away once
// the break time (lowered to 1 s) is over, as no handler runs. Whatever the tool was doing when
// it stopped, it must not write over a file that has grown behind its back: every line
// survives, and the joined bytes with them, or the tool reports that it could not write. A
// harmful moment can be as short as the gap between two system calls, so there are many runs.
TEST_F(StoppedJoin, AnotherWritersLinesSurviveEveryStop)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "setting the lease break time needs root";
    LeaseBreakTime shortBreaks(1);
    SKIP_UNLESS_SET(shortBreaks);
    const std::string data = withZeroBlocks(16 * MiB, 31);
    put("in", data);
    std::string old;
    for (int i = 0; old.size() < 4096; ++i)
        old += "old line " + std::to_string(i) + "\n";
    old.resize(4096); // a whole block: the input's zero blocks stay whole blocks of the output

    std::mt19937 random(std::random_device{}());
    // Half the test's timeout, for a loaded machine or a sanitizer build.
    Rounds rounds(10, 50, std::chrono::seconds(300));
    constexpr int stopsPerRun = 2;
    int stops = 0, whole = 0;
    for (int round = 0; rounds.start(round); ++round) {
        SCOPED_TRACE(rounds.inRound(round));
        const std::string before = round % 2 == 0 ? "" : old;
        put("out", before);
        int markers = 0;
        RunOptions options;
        options.whileRunning = [&](pid_t pid) {
            while (!hasEnded(pid) && sizeOf(path("out")) <= off_t(before.size()))
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            // Well within the join, which takes several hundredths of a second or more.
            std::uniform_int_distribution<int> pause(0, 20000);
            while (markers < stopsPerRun && !hasEnded(pid)) {
                std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
                if (hasEnded(pid) || kill(pid, SIGSTOP) != 0)
                    break;
                if (waitUntilStopped(pid)) {
                    EXPECT_TRUE(appendLine(path("out"), marker(markers))) << strerror(errno);
                    ++markers;
                }
                kill(pid, SIGCONT);
            }
        };
        const ToolRun result = run({"in", "out"}, options);
        stops += markers;

        const std::string out = get("out");
        std::string rest;
        ASSERT_TRUE(withoutMarkers(out, markers, &rest));
        if (result.status == 0) {
            ++whole;
            ASSERT_TRUE(rest == before + data)
                << "the joined bytes changed (" << markers << " stops in this run)";
            continue;
        }
        // Stopped for longer than the break time right at the end of the call that places data
        // past a hole: the tool cannot tell that from a call that outlasted the lease, and says
        // so rather than claim the join.
        const std::string message = failure("out", cannotWrite);
        ASSERT_EQ(result.status, 255);
        ASSERT_GE(result.err.size(), message.size());
        ASSERT_EQ(result.err.substr(result.err.size() - message.size() - 1), message + "\n");
        ASSERT_TRUE(holdsOldThenPrefix(rest, before, data));
    }
    std::cout << rounds.told() << ": " << whole
              << " stopped joins ended whole, the others with the write message\n";
    EXPECT_GE(stops, rounds.ran())
        << "the tool mostly ended before it could be stopped: " << rounds.told();
    EXPECT_GE(whole, rounds.ran() / 2)
        << "the tool refuses joins it could have completed: " << rounds.told();
    SKIP_IF_TOO_FEW_ROUNDS(rounds);
}

// A debugger (strace here) holds the tool at the start of the call that places data past a hole,
// at an offset, for longer than the lease-break time (lowered to 1 s). Another program's open
// returns once the kernel has taken the lease away, and its line goes to the end the tool is
// about to write past. The held call then lands beyond the line, which now lies in the hole: the
// tool cannot undo that, but it can tell from the time the call took, and reports it.
TEST_F(StoppedJoin, HeldInAnOffsetWriteLongerThanTheLeaseIsAWriteFailure)
{
    SKIP_WITHOUT_FAST_PATHS();
    if (geteuid() != 0)
        GTEST_SKIP() << "setting the lease break time needs root";
    if (!haveProgram("strace"))
        return;
    LeaseBreakTime shortBreaks(1);
    SKIP_UNLESS_SET(shortBreaks);
    // A leading zero block: the first data is placed past it, at an offset.
    const std::string data = std::string(shortestHole, '\0') + pattern(8 * MiB, 39);
    put("in", data);
    const std::string line = marker(0);
    bool written = false;
    RunOptions options;
#ifdef SANITIZER_RUNTIME
    // The leak checker cannot run under a tracer.
    options.prefix = {"env", "ASAN_OPTIONS=detect_leaks=0"};
#endif
    options.prefix.insert(options.prefix.end(),
                          {"strace", "-o", path("trace"), "-e", "trace=splice", "-e", "signal=none",
                           "-e", "inject=splice:delay_enter=3000000:when=1"});
    options.whileRunning = [&](pid_t tracer) {
        pid_t tool = 0;
        // The tool takes the lease for the zero block; its next call to the output is the one.
        while (!hasEnded(tracer) && (tool == 0 || !holdsLease(tool))) {
            const std::string id = std::to_string(tracer);
            std::ifstream("/proc/" + id + "/task/" + id + "/children") >> tool;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_EQ(sizeOf(path("out")), 0) << "the call was not held";
        written = appendLine(path("out"), line);
    };
    const ToolRun result = run({"in", "out"}, options);

    EXPECT_TRUE(written) << "the other program could not append its line";
    std::string rest;
    EXPECT_TRUE(withoutMarkers(get("out"), 1, &rest)) << "the other program's line is lost";
    EXPECT_EQ(result.status, 255) << "the line lies in the joined bytes, yet the join is claimed";
    EXPECT_EQ(result.err, sizeLine("8.01562") + failure("out", cannotWrite) + "\n");
}

// A lease-break time of 0 makes the kernel wait for a lease's holder without end: a tool that took
// the output alone and was stopped by SIGSTOP would keep every other open of it waiting until it
// runs again. Under that setting the tool takes no lease, and its join is the plain one.
TEST_F(StoppedJoin, WithoutALeaseBreakTimeKeepsNobodyWaiting)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "setting the lease break time needs root";
    LeaseBreakTime never(0);
    SKIP_UNLESS_SET(never);
    const std::string data = withZeroBlocks(64 * MiB, 38);
    put("in", data);
    put("out", "");
    const std::string line = marker(0);
    bool waited = false;
    RunOptions options;
    options.whileRunning = [&](pid_t pid) {
        while (!hasEnded(pid) && sizeOf(path("out")) < off_t(MiB))
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        ASSERT_EQ(kill(pid, SIGSTOP), 0);
        Finally resume{[&] { kill(pid, SIGCONT); }};
        ASSERT_TRUE(waitUntilStopped(pid)) << "the tool did not stop";
        waited =
            appendWaits(path("out"), line, std::chrono::seconds(5), [&] { kill(pid, SIGCONT); });
    };
    const ToolRun result = run({"in", "out"}, options);

    EXPECT_FALSE(waited) << "another program's open waits for the stopped tool";
    EXPECT_EQ(result.status, 0);
    // The other program's line counts in the progress texts after it.
    EXPECT_EQ(withoutProgress(result.err), withoutProgress(expectedErr(0, {data.size()})));
    EXPECT_TRUE(linesAndJoin(get("out"), 1, data));
}

// The same setting, where the stop would have to land: inside the writes of the piece that would
// have placed a hole. The tool must not take the output alone even there, since the kernel would
// let nobody in while it is stopped. Every write is slowed, so that a lease held around them
// stands long enough to be seen.
TEST_F(StoppedJoin, WithoutALeaseBreakTimeTheOutputIsNeverHeld)
{
    SKIP_WITHOUT_FAST_PATHS();
    if (geteuid() != 0)
        GTEST_SKIP() << "setting the lease break time needs root";
    if (!haveProgram("strace"))
        return;
    LeaseBreakTime never(0);
    SKIP_UNLESS_SET(never);
    const std::string data =
        pattern(8192, 65) + std::string(shortestHole, '\0') + pattern(8192, 66);
    put("in", data);
    bool held = false;
    RunOptions options;
    options.prefix = underStrace({"-o", path("trace"), "-e", "trace=write", "-e", "signal=none",
                                  "-e", "inject=write:delay_enter=300000"});
    options.whileRunning = [&](pid_t tracer) {
        const std::string children =
            "/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children";
        waitFor(
            [&] {
                pid_t tool = 0;
                std::ifstream(children) >> tool;
                held = held || (tool > 0 && holdsLease(tool));
                return hasEnded(tracer);
            },
            std::chrono::seconds(60));
    };
    const ToolRun result = run({"in", "out"}, options);

    EXPECT_FALSE(held) << "the tool took the output alone with a lease-break time of 0";
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, expectedErr(0, {data.size()}));
    EXPECT_TRUE(get("out") == data) << "the joined bytes changed";
}

// Ctrl-Z, or a background job that touches its terminal: the job stops. At the kernel's own
// lease break time (45 s), a stopped tool that still held the output would keep every other
// open of it waiting that long.
struct JobStop : NamedCase<JobStop> {
    int signal;
};

class StoppedJob : public Scratch, public ::testing::WithParamInterface<JobStop>
{
};

TEST_P(StoppedJob, LetsOthersOpenTheOutput)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "setting the lease break time needs root";
    LeaseBreakTime kernelDefault(45);
    SKIP_UNLESS_SET(kernelDefault);
    const std::string data = withZeroBlocks(256 * MiB, 32);
    put("in", data);
    put("out", "");

    // Twice: the second stop must find the tool as ready to let go as the first.
    constexpr int stops = 2;
    RunOptions options;
    options.ownProcessGroup = true;
    options.whileRunning = [&](pid_t pid) {
        for (int stop = 0; stop < stops; ++stop) {
            SCOPED_TRACE("stop " + std::to_string(stop));
            // The worst moment: the tool holds the output alone. A tool that takes it late or
            // never is stopped in the middle of the join all the same.
            const off_t from = sizeOf(path("out"));
            while (!hasEnded(pid) && !holdsLease(pid) &&
                   sizeOf(path("out")) < from + off_t(16 * MiB))
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            ASSERT_FALSE(hasEnded(pid)) << "the join ended before it could be stopped";
            ASSERT_EQ(kill(-pid, GetParam().signal), 0); // to the job, as the terminal does
            Finally resume{[&] { kill(-pid, SIGCONT); }};
            ASSERT_TRUE(waitUntilStopped(pid)) << "the job did not stop";
            EXPECT_FALSE(holdsLease(pid)) << "the stopped tool still holds the output alone";

            // Far longer than letting go takes, far shorter than the kernel's 45 s.
            const auto deadline = Clock::now() + std::chrono::seconds(5);
            const std::string line = marker(stop);
            auto appended = appendInBackground(path("out"), line);
            int reading = -1, refusal = 0;
            while (Clock::now() < deadline) {
                reading = open(path("out").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                if (reading >= 0 || errno != EWOULDBLOCK)
                    break;
                refusal = errno;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_GE(reading, 0) << "a reader is refused for 5 s: " << strerror(refusal);
            if (reading >= 0)
                close(reading);
            EXPECT_TRUE(appended.wait_until(deadline) == std::future_status::ready)
                << "an appending open waits for 5 s";
            EXPECT_EQ(stateOf(pid), 'T') << "the job went on by itself";
            kill(-pid, SIGCONT);
            EXPECT_TRUE(appended.get()); // the tool lets go at the latest once it runs again
        }
    };
    const ToolRun result = run({"in", "out"}, options);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(withoutProgress(result.err), sizeLine("256") + "\n");
    const std::string out = get("out");
    EXPECT_TRUE(linesAndJoin(out, stops, data));
}

INSTANTIATE_TEST_SUITE_P(Signals, StoppedJob,
                         ::testing::Values(JobStop{"CtrlZ", SIGTSTP},
                                           JobStop{"BackgroundRead", SIGTTIN},
                                           JobStop{"BackgroundWrite", SIGTTOU}),
                         CaseName());

// Nothing in a join of plain data needs the output alone: a reader that may not wait (a backup,
// a log shipper) is let in at every moment, also after an input that did need it, and on a file
// system that shares blocks when the output's old size leaves nothing to share.
struct ReaderCase : NamedCase<ReaderCase> {
    size_t before;          // bytes of an input with zero blocks joined first
    std::string fileSystem; // an image's; the scratch folder's when empty
    std::string old;        // the output's contents before; none when empty
};

class NonBlockingReader : public Scratch, public ::testing::WithParamInterface<ReaderCase>
{
};

TEST_P(NonBlockingReader, IsNeverRefused)
{
    const ReaderCase &c = GetParam();
    std::string folder = ".";
    if (!c.fileSystem.empty()) {
        SKIP_UNLESS_MOUNTED(mountImage("fs", c.fileSystem, "1g", "fs.img"));
        folder = "fs";
    }
    const std::string first = withZeroBlocks(c.before, 34);
    const std::string data = pattern(256 * MiB, 33);
    const std::string out = folder + "/out";
    put(folder + "/first", first);
    put(folder + "/in", data);
    if (!c.old.empty())
        put(out, c.old);
    std::vector<std::string> args = {folder + "/in", out};
    if (!first.empty())
        args.insert(args.begin(), folder + "/first");

    int opens = 0, refusals = 0, refusal = 0;
    bool leased = false;
    RunOptions options;
    options.whileRunning = [&](pid_t pid) {
        // Opens from the first byte of plain data on: one in the instant between the tool's open
        // and a lease would make the kernel refuse the lease, and the run would prove nothing.
        while (!hasEnded(pid) && sizeOf(path(out)) <= off_t(c.old.size() + first.size())) {
            leased = leased || (first.empty() && holdsLease(pid));
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        while (!hasEnded(pid)) {
            leased = leased || holdsLease(pid);
            const int fd = open(path(out).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                close(fd);
                ++opens;
            } else {
                ++refusals;
                refusal = errno;
            }
        }
    };
    const ToolRun result = run(args, options);

    ASSERT_GT(opens + refusals, 0) << "the join ended before the output could be opened";
    EXPECT_EQ(refusals, 0) << "refused " << refusals << " of " << opens + refusals
                           << " times: " << strerror(refusal);
    EXPECT_FALSE(leased) << "the tool held a lease on the output during plain data";
    EXPECT_EQ(result.status, 0);
    std::vector<size_t> sizes = {data.size()};
    if (!first.empty())
        sizes.insert(sizes.begin(), first.size());
    EXPECT_EQ(result.err, expectedErr(c.old.size(), sizes));
    EXPECT_TRUE(get(out) == c.old + first + data) << "the joined bytes changed";
}

INSTANTIATE_TEST_SUITE_P(
    Joins, NonBlockingReader,
    ::testing::Values(ReaderCase{"PlainData", 0, "", ""},
                      ReaderCase{"AfterAnInputWithZeroBlocks", 16 * MiB, "", ""},
                      ReaderCase{"PlainDataAfterOddContentsOnXfs", 0, "xfs", "old\n"}),
    CaseName());

// Beside an input that does need the output alone, a reader that may not wait finds the output
// held at most once: its first refusal asks the tool to let go, and the tool appends plainly for
// the rest of the run. Until the tool's handler has run, a busy machine may refuse a few more
// tries; they belong to the same request, so refusals count once until the reader is let in. An
// output that was open elsewhere when the tool began stays append-only throughout, also once the
// other program has closed it: nobody is refused at all.
struct HoleReaderCase : NamedCase<HoleReaderCase> {
    bool openElsewhereAtTheStart;
    int mostTimesHeld;
};

class NonBlockingReaderBesideHoles : public Scratch,
                                     public ::testing::WithParamInterface<HoleReaderCase>
{
};

TEST_P(NonBlockingReaderBesideHoles, IsRefusedAtMostOnce)
{
    const HoleReaderCase &c = GetParam();
    const std::string data = withZeroBlocks(128 * MiB, 35);
    put("in", data);
    put("out", "");
    int holder = c.openElsewhereAtTheStart ? open(path("out").c_str(), O_RDONLY | O_CLOEXEC) : -1;
    ASSERT_EQ(holder >= 0, c.openElsewhereAtTheStart);

    int opens = 0, refusals = 0, timesHeld = 0;
    RunOptions options;
    options.whileRunning = [&](pid_t pid) {
        while (!hasEnded(pid) && sizeOf(path("out")) < off_t(MiB))
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (holder >= 0) {
            close(holder);
            holder = -1;
        }
        // Pauses between the tries leave the tool every chance to take the output again.
        bool refusedLast = false;
        while (!hasEnded(pid)) {
            const int fd = open(path("out").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                close(fd);
                ++opens;
                refusedLast = false;
            } else if (errno == EWOULDBLOCK) {
                ++refusals;
                timesHeld += !refusedLast;
                refusedLast = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    const ToolRun result = run({"in", "out"}, options);
    if (holder >= 0)
        close(holder);

    ASSERT_GT(opens + refusals, 1) << "the join ended before the output could be opened twice";
    EXPECT_LE(timesHeld, c.mostTimesHeld) << "the reader found the output held " << timesHeld
                                          << " times, and was let in between (refused " << refusals
                                          << " of " << opens + refusals << " times)";
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, expectedErr(0, {data.size()}));
    EXPECT_TRUE(get("out") == data) << "the joined bytes changed";
}

INSTANTIATE_TEST_SUITE_P(Joins, NonBlockingReaderBesideHoles,
                         ::testing::Values(HoleReaderCase{"ZeroBlocksThroughout", false, 1},
                                           HoleReaderCase{"OutputOpenElsewhereAtTheStart", true,
                                                          0}),
                         CaseName());

// Ctrl-Z while the tool waits for a FIFO's writer, after an input that took the output alone (its
// stop handlers are in place): after `fg` it goes on waiting, and joins what the FIFO brings.
class StoppedWhileWaiting : public Scratch
{
};

TEST_F(StoppedWhileWaiting, ForAFifosWriterGoesOnAfterFg)
{
    SKIP_UNLESS_UNIX_PROCESS();
    const std::string first = std::string(shortestHole, '\0') + pattern(MiB, 36);
    const std::string second = pattern(5000, 37);
    put("first", first);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    bool stopped = false;
    RunOptions options;
    options.ownProcessGroup = true;
    options.whileRunning = [&](pid_t pid) {
        while (!hasEnded(pid) && sizeOf(path("out")) < off_t(first.size()))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Then the tool opens the FIFO, which waits for a writer.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_FALSE(hasEnded(pid)) << "the tool did not wait for the FIFO";
        ASSERT_EQ(kill(-pid, SIGTSTP), 0); // to the job, as the terminal does
        stopped = waitUntilStopped(pid);
        kill(-pid, SIGCONT);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int fd = -1;
        for (int tries = 0; fd < 0 && tries < 500 && !hasEnded(pid); ++tries) {
            fd = open(path("fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GE(fd, 0) << "the tool no longer waits for the FIFO";
        fcntl(fd, F_SETFL, 0);
        EXPECT_EQ(write(fd, second.data(), second.size()), ssize_t(second.size()));
        close(fd);
    };
    const ToolRun result = run({"first", "fifo", "out"}, options);

    EXPECT_TRUE(stopped) << "the job did not stop";
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(withoutProgress(result.err), withoutProgress(expectedErr(0, {first.size()})));
    EXPECT_TRUE(get("out") == first + second) << "the joined bytes changed";
}

} // namespace
