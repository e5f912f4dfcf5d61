// Where the tool guards against losing data quietly: failed writes and reads, inputs without
// a size, an input that is the output, names the file layer cannot carry, terminals, and a
// standard error nobody reads.
#include "support.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

// Runs the tool under fiu-run with the given fiu commands in force from the start.
RunOptions underFiu(const std::vector<std::string> &commands)
{
    RunOptions options;
    options.prefix = {"fiu-run", "-x"};
    for (const std::string &command : commands)
        options.prefix.insert(options.prefix.end(), {"-c", command});
#ifdef SANITIZER_RUNTIME
    // The sanitizer runtime must be loaded before fiu's wrappers, which fiu-run would put first.
    options.prefix.insert(options.prefix.end(),
                          {"env",
                           "LSAN_OPTIONS=print_suppressions=0:suppressions=" LEAK_SUPPRESSIONS,
                           "LD_PRELOAD=" SANITIZER_RUNTIME " /usr/lib/fiu/fiu_run_preload.so "
                           "/usr/lib/fiu/fiu_posix_preload.so"});
#endif
    return options;
}

// The same, with the failure points (separated by blanks; none when empty) switched on. The
// failure is the error given, EIO unless told: a random error could be EINTR, which is rightly
// tried again.
RunOptions injecting(const std::string &failPoints, int error = EIO)
{
    std::vector<std::string> commands;
    std::istringstream points(failPoints);
    for (std::string point; points >> point;)
        commands.push_back("enable name=" + point + ",failinfo=" + std::to_string(error));
    return underFiu(commands);
}

class Faults : public Scratch
{
};

// Each failure, there from the start, ends the run with its message in its place. The input
// comes through a pipe, so that every byte passes through the tool's own read and write.
struct FaultCase : NamedCase<FaultCase> {
    const char *failPoint; // a fiu failure point, or none
    const char *output;
    std::string err;
    const char *outputAfter; // none for a device
    int error = EIO;         // what the failure point answers
};

const FaultCase faultCases[] = {
    {"FullDeviceRefusesTheWrite", nullptr, "/dev/full",
     sizeLine("0") + failure("/dev/full", cannotWrite) + "\n", nullptr},
    // Alone with the output the tool writes at its end, otherwise it appends: both must fail.
    {"RefusedWriteStopsAfterTheLastProgressText", "posix/io/rw/write posix/io/rw/pwrite", "out",
     sizeLine("0") + failure("out", cannotWrite) + "\n", ""},
    {"FailedCloseOfTheOutputIsAWriteFailure", "posix/io/oc/close", "out",
     sizeLine("0") + progress("100") + "\n" + failure("out", cannotWrite), "abc"},
    {"FailedReadEndsTheRunInsteadOfSpinning", "posix/io/rw/read", "out",
     sizeLine("0") + failure("/dev/stdin", cannotRead) + "\n", ""},
    {"FailedFlushIsAWriteFailure", "posix/io/sync/fdatasync posix/io/sync/fsync", "out",
     sizeLine("0") + progress("100") + failure("out", cannotWrite) + "\n", "abc"},
    // A thin volume or a quota refuses the data only when it is written back.
    {"FlushFindsTheDiskFull", "posix/io/sync/fdatasync posix/io/sync/fsync", "out",
     sizeLine("0") + progress("100") + failure("out", cannotWrite) + "\n", "abc", ENOSPC},
    {"FlushFindsTheQuotaExceeded", "posix/io/sync/fdatasync posix/io/sync/fsync", "out",
     sizeLine("0") + progress("100") + failure("out", cannotWrite) + "\n", "abc", EDQUOT},
};

class FaultsFromTheStart : public Scratch, public ::testing::WithParamInterface<FaultCase>
{
};

TEST_P(FaultsFromTheStart, EndTheRunWithTheirMessage)
{
    SKIP_UNLESS_UNIX_FILES();
    const FaultCase &c = GetParam();
    if (c.failPoint != nullptr) {
        SKIP_UNLESS_PRELOADS();
        if (!haveProgram("fiu-run"))
            return;
    }
    RunOptions options = c.failPoint != nullptr ? injecting(c.failPoint, c.error) : RunOptions{};
    options.feedInput = true;
    options.input = "abc";
    const ToolRun result = run({"/dev/stdin", c.output}, options);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, 255);
    if (c.outputAfter != nullptr) {
        EXPECT_EQ(get(c.output), c.outputAfter);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FaultsFromTheStart, ::testing::ValuesIn(faultCases), CaseName());

// The kernel may take less than asked; the rest must follow, not be dropped.
TEST_F(Faults, ShortWritesAreContinued)
{
    SKIP_UNLESS_PRELOADS();
    if (!haveProgram("fiu-run"))
        return;
    RunOptions options = injecting("posix/io/rw/write/reduce posix/io/rw/pwrite/reduce");
    options.feedInput = true;
    options.input = pattern(3 * MiB + 11);
    const ToolRun result = run({"/dev/stdin", "out"}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(withoutProgress(result.err), sizeLine("0") + "\n");
    EXPECT_TRUE(get("out") == options.input);
}

// A signal may interrupt any read before it brings data (EINTR); the read is tried again, and
// no byte is lost or doubled. Half of all reads are interrupted here.
TEST_F(Faults, InterruptedReadsAreRetried)
{
    SKIP_UNLESS_PRELOADS();
    if (!haveProgram("fiu-run"))
        return;
    RunOptions options = underFiu(
        {"enable_random name=posix/io/rw/read,probability=0.5,failinfo=" + std::to_string(EINTR)});
    options.feedInput = true;
    options.input = pattern(3 * MiB);
    const ToolRun result = run({"/dev/stdin", "out"}, options);
    EXPECT_EQ(result.err,
              sizeLine("0") + progress("100") + progress("100") + progress("100") + "\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(get("out") == options.input);
}

// A memory limit that leaves room for the data's pieces, not for a 50 MiB chunk: the 50 MiB
// chunks of a large job still go through.
TEST_F(Faults, LargeChunksFitASmallMemoryLimit)
{
    SKIP_UNLESS_MEMORY_LIMITS();
    put("sparse", "");
    ASSERT_EQ(truncate(path("sparse").c_str(), off_t(10000) * off_t(MiB)), 0);
    RunOptions options;
    options.prefix = {"bash", "-c", "ulimit -v 80000 && exec \"$0\" \"$@\""};
    const ToolRun result = run({"sparse", "/dev/null"}, options);
    std::string texts;
    for (int chunk = 0; chunk < 200; ++chunk)
        texts += progress("0"); // a device has no size
    EXPECT_EQ(result.err, sizeLine("10000") + texts + "\n");
    EXPECT_EQ(result.status, 0);
}

// `fuegeWerk in /dev/stdout | head -c 1`: the reader leaves while the tool still writes. A shell
// starts the tool with SIGPIPE at its default, so the tool must set it aside itself and report.
TEST_F(Faults, OutputPipeWhoseReaderLeavesIsAWriteFailure)
{
    SKIP_UNLESS_UNIX_FILES();
    const std::string data = pattern(3 * MiB);
    put("in", data);
    RunOptions options;
    options.prefix = {"bash", "-c", "set -o pipefail; \"$0\" \"$@\" | head -c 1 >first"};
    const ToolRun result = run({"in", "/dev/stdout"}, options);
    EXPECT_EQ(result.err, sizeLine("3") + failure("/dev/stdout", cannotWrite) + "\n");
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(get("first"), data.substr(0, 1));
}

// A file system that fills up in the middle of a chunk.
TEST_F(Faults, FullFileSystemKeepsOldContentsAndAPrefix)
{
    SKIP_UNLESS_MOUNTED(mountSmallFileSystem("small", "2m"));
    const std::string old = pattern(MiB / 2 + 3, 7);
    const std::string first = pattern(MiB + MiB / 3, 8), second = pattern(MiB, 9);
    put("small/out", old);
    put("a", first);
    put("b", second);
    const ToolRun result = run({"a", "b", "small/out"});
    EXPECT_EQ(withoutProgress(result.err),
              sizeLine("2.33333") + failure("small/out", cannotWrite) + "\n");
    EXPECT_EQ(result.status, 255);
    const std::string out = get("small/out");
    EXPECT_GT(out.size(), old.size() + first.size()); // the failure came inside the second
    EXPECT_TRUE(holdsOldThenPrefix(out, old, first + second));
}

// A read that fails halfway through the second of three inputs (a FIFO, so the failure can
// be switched on while the tool is in it).
TEST_F(Faults, ReadFailureInTheMiddleOfTheSecondInput)
{
    SKIP_UNLESS_PRELOADS();
    if (!haveProgram("fiu-run") || !haveProgram("fiu-ctrl"))
        return;
    const std::string first = pattern(MiB + 100, 1), second = pattern(3 * MiB, 2);
    put("a", first);
    put("c", "never");
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    RunOptions options = injecting("");
    options.whileRunning = [&](pid_t pid) {
        // The tool opens the FIFO only once the first input is copied.
        int fd = -1;
        for (int tries = 0; fd < 0 && tries < 1000; ++tries) {
            fd = open(path("fifo").c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0)
                usleep(10000);
        }
        if (fd < 0)
            return;
        fcntl(fd, F_SETFL, 0);
        ssize_t sent = write(fd, second.data(), MiB + 17);
        const std::string enable =
            "fiu-ctrl -c 'enable name=posix/io/rw/read,failinfo=5' " + std::to_string(pid);
        EXPECT_EQ(std::system(enable.c_str()), 0);
        if (sent > 0)
            sent = write(fd, second.data() + sent, second.size() - size_t(sent));
        close(fd);
    };
    const ToolRun result = run({"a", "fifo", "c", "out"}, options);
    EXPECT_EQ(withoutProgress(result.err), sizeLine("1.0001") + failure("fifo", cannotRead) + "\n");
    EXPECT_EQ(result.status, 255);
    const std::string out = get("out");
    EXPECT_GE(out.size(), first.size() + MiB);
    EXPECT_TRUE(holdsOldThenPrefix(out, "", first + second));
}

// Killed in the middle of a copy, the output holds its old contents and a prefix.
class Interrupted : public Scratch, public ::testing::WithParamInterface<int>
{
};

TEST_P(Interrupted, LeavesOldContentsAndAPrefix)
{
    SKIP_UNLESS_UNIX_PROCESS();
    const std::string old = "old contents\n";
    const std::string data = pattern(128 * MiB, 3);
    put("out", old);
    put("in", data);
    RunOptions options;
    options.whileRunning = [&](pid_t pid) {
        struct stat st {
        };
        for (int tries = 0; tries < 2000; ++tries) {
            if (stat(path("out").c_str(), &st) == 0 && size_t(st.st_size) > old.size() + MiB)
                break;
            usleep(1000);
        }
        if (!hasEnded(pid))
            kill(pid, GetParam());
    };
    const ToolRun result = run({"in", "out"}, options);
    const std::string out = get("out");
    if (result.status == 0) // the copy won the race; then it must be whole
        EXPECT_TRUE(out == old + data);
    else
        EXPECT_EQ(result.status, 128 + GetParam());
    EXPECT_TRUE(holdsOldThenPrefix(out, old, data));
}

// Whatever a stream brought is in the output before the tool reads on: a run ended while the
// writer pauses has lost none of it. The data is lines of letters, so that a terminal in line
// mode takes it as typed.
TEST_P(Interrupted, KeepsWhatAPausingStreamBrought)
{
    SKIP_UNLESS_UNIX_PROCESS();
    std::string data = pattern(100000, 4);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = i % 100 == 99 ? '\n' : char('a' + (unsigned char)data[i] % 26);
    enum Stream { Fifo, Pipe, Terminal };
    for (const Stream stream : {Fifo, Pipe, Terminal}) {
        const std::string name[] = {"fifo", "pipe", "terminal"};
        SCOPED_TRACE(name[stream]);
        const std::string out = name[stream] + ".out";
        RunOptions options;
        options.input = data;
        options.feedInput = stream == Pipe;
        options.keepInputOpen = true;
        options.terminalInput = stream == Terminal;
        if (stream == Fifo) {
            ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
        }
        options.whileRunning = [&](pid_t pid) {
            int fifo = -1;
            for (int tries = 0; stream == Fifo && fifo < 0 && tries < 1000; ++tries) {
                fifo = open(path("fifo").c_str(), O_WRONLY | O_NONBLOCK);
                if (fifo < 0)
                    usleep(10000);
            }
            if (fifo >= 0) {
                fcntl(fifo, F_SETFL, 0);
                EXPECT_EQ(write(fifo, data.data(), data.size()), ssize_t(data.size()));
            }
            // A generous bound, not a measure of speed: the bytes must arrive at all.
            struct stat st {
            };
            for (int tries = 0; tries < 500; ++tries) {
                if (stat(path(out).c_str(), &st) == 0 && size_t(st.st_size) >= data.size())
                    break;
                usleep(10000);
            }
            EXPECT_EQ(st.st_size, off_t(data.size())) << "the data did not reach the " << out;
            if (!hasEnded(pid))
                kill(pid, GetParam());
            // A tool that ignored the signal would wait for the rest of the input forever.
            for (int tries = 0; tries < 500 && !hasEnded(pid); ++tries)
                usleep(10000);
            if (!hasEnded(pid))
                kill(pid, SIGKILL);
            if (fifo >= 0)
                close(fifo);
        };
        const ToolRun result = run({stream == Fifo ? "fifo" : "/dev/stdin", out}, options);
        EXPECT_EQ(result.err, sizeLine("0"));
        EXPECT_EQ(result.status, 128 + GetParam());
        EXPECT_TRUE(get(out) == data) << get(out).size() << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto &info) { return std::string(strsignal(info.param)); });

// Pipes and devices report no size, so the total is 0 and each chunk shows 100.
class InputsWithoutSize : public Scratch
{
  protected:
    // The size line, then one or more full-progress texts, then the closing newline.
    static bool onlyFullProgress(const std::string &err)
    {
        std::string rest = err;
        const std::string head = sizeLine("0"), step = progress("100");
        if (rest.compare(0, head.size(), head) != 0)
            return false;
        rest.erase(0, head.size());
        int steps = 0;
        while (rest.compare(0, step.size(), step) == 0) {
            rest.erase(0, step.size());
            ++steps;
        }
        return steps > 0 && rest == "\n";
    }
};

TEST_F(InputsWithoutSize, FifoIsCopiedToItsEnd)
{
    const std::string data = pattern(3 * MiB + 5);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    std::thread writer([&] { put("fifo", data); });
    const ToolRun result = run({"fifo", "out"});
    writer.join();
    EXPECT_TRUE(onlyFullProgress(result.err)) << result.err;
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(get("out") == data);
}

TEST_F(InputsWithoutSize, StandardInputIsCopiedToItsEnd)
{
    SKIP_UNLESS_UNIX_FILES();
    RunOptions options;
    options.feedInput = true;
    options.input = pattern(MiB + 7);
    const ToolRun result = run({"/dev/stdin", "out"}, options);
    EXPECT_TRUE(onlyFullProgress(result.err)) << result.err;
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(get("out") == options.input);
}

// However small the reads, there is one progress text per chunk and one at the end.
TEST_F(InputsWithoutSize, PipeFedInSmallPiecesGivesOneTextPerChunk)
{
    SKIP_UNLESS_UNIX_FILES();
    RunOptions options;
    options.feedInput = true;
    options.input = pattern(3 * MiB + 5);
    options.inputPiece = 4096;
    const ToolRun result = run({"/dev/stdin", "out"}, options);
    EXPECT_EQ(result.err, sizeLine("0") + progress("100") + progress("100") + progress("100") +
                              progress("100") + "\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(get("out") == options.input);
}

TEST_F(InputsWithoutSize, ProcessSubstitutionIsCopied)
{
    SKIP_UNLESS_UNIX_FILES();
    put("a", "abc");
    RunOptions options;
    options.prefix = {"bash", "-c", "exec \"$0\" \"$@\" a <(printf xyz) out"};
    const ToolRun result = run({}, options);
    EXPECT_EQ(result.err, sizeLine("2.86102e-06") + progress("100") + progress("200") + "\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(get("out"), "abcxyz");
}

// A terminal's one Ctrl-D ends that input; the next input follows at once. A tool that waited
// for a second one is stopped after ten seconds, and fails.
TEST_F(InputsWithoutSize, TerminalEndsAtTheFirstCtrlD)
{
    SKIP_UNLESS_UNIX_FILES();
    put("five", "five\n");
    RunOptions options;
    options.terminalInput = true;
    options.input = "typed\n\x04";
    options.whileRunning = [](pid_t pid) {
        for (int tries = 0; tries < 1000 && !hasEnded(pid); ++tries)
            usleep(10000);
        if (!hasEnded(pid))
            kill(pid, SIGKILL);
    };
    const ToolRun result = run({"/dev/stdin", "five", "out"}, options);
    EXPECT_EQ(result.err, sizeLine("4.76837e-06") + progress("120") + progress("220") + "\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(get("out"), "typed\nfive\n");
}

class Progress : public Scratch
{
};

// A progress value beyond the integer range is held at its edge rather than left undefined.
TEST_F(Progress, HugeExistingOutputGivesADefinedValue)
{
    put("out", "");
    ASSERT_EQ(truncate(path("out").c_str(), off_t(1) << 40), 0);
    put("a", "x");
    const ToolRun result = run({"a", "out"});
    EXPECT_EQ(result.err, sizeLine("9.53674e-07") + progress("2.14748e+08") + "\n");
    EXPECT_EQ(result.status, 0);
}

// Sparse files can announce up to 8 EiB each; a total past that must not turn negative.
TEST_F(Progress, TotalOfTheLargestInputsStaysPositive)
{
    SKIP_UNLESS_MOUNTED(mountSmallFileSystem("small", "1m"));
    for (const char *name : {"small/a", "small/b"}) {
        put(name, "");
        ASSERT_EQ(truncate(path(name).c_str(), std::numeric_limits<off_t>::max()), 0);
    }
    RunOptions options;
    // The copy would take years. The tool opens its first input only after the size line.
    options.whileRunning = [&](pid_t pid) {
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        bool opened = false;
        for (int tries = 0; tries < 1000 && !opened && !hasEnded(pid); ++tries) {
            std::error_code error;
            for (fs::directory_iterator fd(fds, error), end; !error && fd != end;
                 fd.increment(error))
                opened = opened || fs::read_symlink(fd->path(), error) == path("small/a");
            if (!opened)
                usleep(10000);
        }
        if (!hasEnded(pid))
            kill(pid, SIGTERM);
    };
    const ToolRun result = run({"small/a", "small/b", "/dev/null"}, options);
    EXPECT_EQ(result.err.substr(0, result.err.find('\n') + 1), sizeLine("8.79609e+12"));
    EXPECT_EQ(result.status, 128 + SIGTERM);
}

TEST_F(Progress, LargeExistingOutputCountsInFull)
{
    put("out", "");
    ASSERT_EQ(truncate(path("out").c_str(), off_t(5) << 30), 0);
    put("a", pattern(MiB));
    const ToolRun result = run({"a", "out"});
    EXPECT_EQ(result.err, sizeLine("1") + progress("512100") + "\n");
    EXPECT_EQ(result.status, 0);
}

// Whatever name reaches the output, copying it onto itself would fill the disk.
struct SelfCase : NamedCase<SelfCase> {
    std::vector<std::string> args;
    std::string err;
    std::string out;
    int status;
};

const SelfCase selfCases[] = {
    {"SamePath",
     {"out", "out"},
     sizeLine("2.86102e-06") + failure("out", cannotAppendToItself) + "\n",
     "old",
     255},
    {"HardLink",
     {"hard", "out"},
     sizeLine("2.86102e-06") + failure("hard", cannotAppendToItself) + "\n",
     "old",
     255},
    {"SymbolicLink",
     {"sym", "out"},
     sizeLine("2.86102e-06") + failure("sym", cannotAppendToItself) + "\n",
     "old",
     255},
    {"AfterAnotherInput",
     {"a", "sym", "a", "out"},
     sizeLine("8.58307e-06") + progress("66.6") + failure("sym", cannotAppendToItself) + "\n",
     "oldabc",
     255},
};

class OutputAsInput : public Scratch, public ::testing::WithParamInterface<SelfCase>
{
};

TEST_P(OutputAsInput, IsRefusedWhenItHoldsData)
{
    put("out", "old");
    put("a", "abc");
    fs::create_hard_link(path("out"), path("hard"));
    fs::create_symlink("out", path("sym"));
    const ToolRun result = run(GetParam().args);
    EXPECT_EQ(result.err, GetParam().err);
    EXPECT_EQ(result.status, GetParam().status);
    EXPECT_EQ(get("out"), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Table, OutputAsInput, ::testing::ValuesIn(selfCases), CaseName());

// A new output gets what the user's umask leaves of read and write for all, as any file a
// shell redirection makes: with umask 002 the group may write to it.
TEST_F(Scratch, NewOutputFollowsTheUmask)
{
    SKIP_UNLESS_UNIX_FILES();
    put("a", "abc");
    RunOptions options;
    options.prefix = {"sh", "-c", "umask 002 && exec \"$0\" \"$@\""};
    const ToolRun result = run({"a", "out"}, options);
    EXPECT_EQ(result.status, 0);
    struct stat st {
    };
    ASSERT_EQ(stat(path("out").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
}

TEST_F(Scratch, EmptyOutputAsInputHasNothingToCopy)
{
    put("out", "");
    put("a", "abc");
    const ToolRun result = run({"out", "a", "out"});
    EXPECT_EQ(result.err, sizeLine("2.86102e-06") + progress("100") + "\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(get("out"), "abc");
}

// Once the output holds data, it is refused under any name, also one that was empty before.
TEST_F(Scratch, EmptyOutputAsInputIsRefusedOnceItHoldsData)
{
    put("out", "");
    put("a", "abc");
    fs::create_hard_link(path("out"), path("hard"));
    const ToolRun result = run({"hard", "a", "out", "out"});
    EXPECT_EQ(result.err, sizeLine("2.86102e-06") + progress("100") +
                              failure("out", cannotAppendToItself) + "\n");
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(get("out"), "abc");
}

// Inode numbers repeat across file systems (the first file of every fresh tmpfs has the same
// one): only the device and the inode together name the output.
TEST_F(Scratch, SameInodeNumberOnAnotherFileSystemIsNoSelfAppend)
{
    SKIP_UNLESS_MOUNTED(mountSmallFileSystem("one", "1m") && mountSmallFileSystem("two", "1m"));
    // Sizes that differ: a system without device numbers (Windows on a volume without a serial)
    // has only them to tell the two apart.
    put("one/in", "abcd");
    put("two/out", "old");
    struct stat in {
    }, out{};
    ASSERT_EQ(stat(path("one/in").c_str(), &in), 0);
    ASSERT_EQ(stat(path("two/out").c_str(), &out), 0);
    if (in.st_ino != out.st_ino)
        GTEST_SKIP() << "the two files got different inode numbers here";
    const ToolRun result = run({"one/in", "two/out"});
    EXPECT_EQ(result.err, expectedErr(3, {4}));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(get("two/out"), "oldabcd");
}

// Names go to the file system as the bytes typed, whatever the locale, and show in messages as
// typed: no detour through text that could change them or send them to another file.
struct NameCase : NamedCase<NameCase> {
    const char *locale;
    std::map<std::string, std::string> files; // made before the run
    std::vector<std::string> args;
    std::string err;
    std::map<std::string, std::string> after;
    int status;
};

const std::string latin1 = "gr\xFCn.txt";            // a name from an older German system
const std::string lookalike = "gr\xEF\xBF\xBDn.txt"; // what decoding it would make of it
const std::string bom = "\xEF\xBB\xBF"
                        "bom.txt";

const NameCase nameCases[] = {
    {"LeadingColonInput",
     "C.UTF-8",
     {{":a", "x"}},
     {":a", "out"},
     sizeLine("9.53674e-07") + progress("100") + "\n",
     {{"out", "x"}},
     0},
    {"LeadingColonOutput",
     "C.UTF-8",
     {},
     {"a", ":out"},
     sizeLine("2.86102e-06") + progress("100") + "\n",
     {{":out", "abc"}},
     0},
    {"Latin1InputInTheCLocale",
     "C",
     {{latin1, "gruen"}, {lookalike, "wrong"}},
     {latin1, "out"},
     sizeLine("4.76837e-06") + progress("100") + "\n",
     {{"out", "gruen"}},
     0},
    {"Latin1InputInAUtf8Locale",
     "C.UTF-8",
     {{latin1, "gruen"}, {lookalike, "wrong"}},
     {latin1, "out"},
     sizeLine("4.76837e-06") + progress("100") + "\n",
     {{"out", "gruen"}},
     0},
    {"Latin1OutputInAUtf8Locale",
     "C.UTF-8",
     {},
     {"a", latin1},
     sizeLine("2.86102e-06") + progress("100") + "\n",
     {{latin1, "abc"}},
     0},
    {"MissingLatin1InputShowsAsTyped",
     "C.UTF-8",
     {{lookalike, "wrong"}},
     {"a", latin1, "out"},
     sizeLine("2.86102e-06") + progress("100") + failure(latin1, cannotOpenForReading) + "\n",
     {{"out", "abc"}},
     255},
    {"Latin1OutputInAMissingFolderShowsAsTyped",
     "C",
     {},
     {"a", "n\xF6/" + latin1},
     failure("n\xF6/" + latin1, cannotOpenForAppend),
     {},
     255},
    {"ByteOrderMarkInAName",
     "C.UTF-8",
     {{bom, "marked"}},
     {bom, "out"},
     sizeLine("5.72205e-06") + progress("100") + "\n",
     {{"out", "marked"}},
     0},
    {"MissingByteOrderMarkNameShowsAsTyped",
     "C.UTF-8",
     {},
     {bom, "out"},
     sizeLine("0") + failure(bom, cannotOpenForReading) + "\n",
     {{"out", ""}},
     255},
    {"Utf8NamesShowAsTyped",
     "C.UTF-8",
     {{"M\xC3\xBCller.dat", "abc"}},
     {"M\xC3\xBCller.dat",
      "Gr\xC3\xB6\xC3\x9F"
      "e.dat",
      "out"},
     sizeLine("2.86102e-06") + progress("100") +
         failure("Gr\xC3\xB6\xC3\x9F"
                 "e.dat",
                 cannotOpenForReading) +
         "\n",
     {{"out", "abc"}},
     255},
};

class Names : public Scratch, public ::testing::WithParamInterface<NameCase>
{
};

TEST_P(Names, ReachTheirOwnFileAndShowAsTyped)
{
    SKIP_UNLESS_BYTE_NAMES();
    const NameCase &c = GetParam();
    put("a", "abc");
    for (const auto &[name, content] : c.files)
        put(name, content);
    RunOptions options;
    options.prefix = {"env", std::string("LC_ALL=") + c.locale};
    const ToolRun result = run(c.args, options);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
    for (const auto &[name, content] : c.after)
        EXPECT_EQ(get(name), content) << name;
    for (const auto &[name, content] : c.files)
        EXPECT_EQ(get(name), content) << name << " changed";
    if (c.files.count(lookalike) == 0) {
        EXPECT_FALSE(exists(lookalike)) << "a name was decoded on its way";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Names, ::testing::ValuesIn(nameCases), CaseName());

class Console : public Scratch
{
};

// On a terminal each progress text clears what a longer one before it left behind.
TEST_F(Console, TerminalGetsTheRestOfTheLineErased)
{
    SKIP_UNLESS_UNIX_FILES();
    put("in", pattern(3 * MiB));
    RunOptions options;
    options.errorStream = ErrorStream::Terminal;
    options.prefix = {"env", "TERM=xterm"};
    const ToolRun result = run({"in", "out"}, options);
    const std::string erase = "\033[K";
    EXPECT_EQ(result.err, sizeLine("3") + progress("33.3") + erase + progress("66.6") + erase +
                              progress("100") + erase + "\n");
    EXPECT_EQ(result.status, 0);
}

// A terminal that says it cannot erase would show the sequence as characters: the texts alone.
struct PlainTerminalCase : NamedCase<PlainTerminalCase> {
    std::vector<std::string> environment; // how the terminal's type is set, as a prefix
};

const PlainTerminalCase plainTerminalCases[] = {
    {"Dumb", {"env", "TERM=dumb"}},
    {"NoType", {"env", "-u", "TERM"}},
    {"EmptyType", {"env", "TERM="}},
};

class PlainTerminal : public Scratch, public ::testing::WithParamInterface<PlainTerminalCase>
{
};

TEST_P(PlainTerminal, GetsNoEraseSequence)
{
    SKIP_UNLESS_UNIX_FILES();
    put("in", pattern(3 * MiB));
    RunOptions options;
    options.errorStream = ErrorStream::Terminal;
    options.prefix = GetParam().environment;
    const ToolRun result = run({"in", "out"}, options);
    EXPECT_EQ(result.err,
              sizeLine("3") + progress("33.3") + progress("66.6") + progress("100") + "\n");
    EXPECT_EQ(result.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, PlainTerminal, ::testing::ValuesIn(plainTerminalCases), CaseName());

TEST_F(Console, ClosedStandardErrorDoesNotStopTheCopy)
{
    const std::string data = pattern(3 * MiB + 1);
    put("in", data);
    RunOptions options;
    options.errorStream = ErrorStream::ClosedPipe;
    const ToolRun result = run({"in", "in", "out"}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(get("out") == data + data);
}

// Without a standard error the output must not take its place and collect the messages.
TEST_F(Console, ClosedStandardErrorDescriptorLeavesTheDataClean)
{
    put("a", "abc");
    RunOptions options;
    options.feedInput = true; // standard input open, so descriptor 2 is the lowest free one
    options.errorStream = ErrorStream::Closed;
    const ToolRun result = run({"a", "out"}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(get("out"), "abc");
}

// A standard stream the shell closed is a failure where the run needs it: the answer has nowhere
// to go, and a name of the stream names no file. Whatever stands in for it must not pass for it.
struct ClosedStreamCase : NamedCase<ClosedStreamCase> {
    const char *closing; // the shell's redirection
    std::vector<std::string> args;
    std::string err;
    const char *out = nullptr; // what the output "out" holds after the run; none: not created
    bool streamNames = false;  // names a stream as Unix does (/dev/stdin)
};

const ClosedStreamCase closedStreamCases[] = {
    {"VersionWithoutStandardOutput",
     ">&-",
     {"--version"},
     failure("die Standardausgabe", cannotWrite)},
    {"HelpWithoutStandardOutput", ">&-", {"--help"}, failure("die Standardausgabe", cannotWrite)},
    {"StandardInputByName",
     "<&-",
     {"/dev/stdin", "out"},
     sizeLine("0") + failure("/dev/stdin", cannotOpenForReading) + "\n",
     "",
     true},
    {"DescriptorZeroByName",
     "<&-",
     {"in", "/dev/fd/0", "out"},
     sizeLine("2.86102e-06") + progress("100") + failure("/dev/fd/0", cannotOpenForReading) + "\n",
     "abc",
     true},
    {"StandardOutputByNameAsTheOutput",
     ">&-",
     {"in", "/dev/stdout"},
     failure("/dev/stdout", cannotOpenForAppend),
     nullptr,
     true},
};

class ClosedStream : public Scratch, public ::testing::WithParamInterface<ClosedStreamCase>
{
};

TEST_P(ClosedStream, IsAFailureWhereItIsNeeded)
{
    const ClosedStreamCase &c = GetParam();
    if (c.streamNames) {
        SKIP_UNLESS_UNIX_FILES();
    }
    put("in", "abc");
    RunOptions options;
    options.feedInput = true; // open, unless the row closes it: one stream closed at a time
    options.prefix = {"sh", "-c", std::string("exec \"$0\" \"$@\" ") + c.closing};
    const ToolRun result = run(c.args, options);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(get("in"), "abc");
    if (c.out == nullptr) {
        EXPECT_FALSE(exists("out"));
    } else {
        EXPECT_EQ(get("out"), c.out);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ClosedStream, ::testing::ValuesIn(closedStreamCases), CaseName());

// With no /dev/null to fill the closed standard descriptors, the output must still get a
// descriptor of its own, not one that messages go to.
struct NoDevNullCase : NamedCase<NoDevNullCase> {
    const char *closed; // the shell's redirections that close descriptors
};

const NoDevNullCase noDevNullCases[] = {
    {"StandardErrorClosed", "2>&-"},
    {"AllStandardDescriptorsClosed", "<&- >&- 2>&-"},
};

class WithoutDevNull : public Scratch, public ::testing::WithParamInterface<NoDevNullCase>
{
};

TEST_P(WithoutDevNull, OutputHoldsOnlyTheData)
{
    SKIP_UNLESS_UNIX_PROCESS();
    if (geteuid() != 0)
        GTEST_SKIP() << "hiding /dev in a mount namespace needs root";
    if (std::system("unshare -m sh -c 'mount -t tmpfs tmpfs /dev && ! test -e /dev/null' "
                    ">/dev/null 2>&1") != 0)
        GTEST_SKIP() << "this system does not let the tests hide /dev in a mount namespace";
    const std::string data = pattern(5000, 5);
    put("in", data);
    RunOptions options;
    options.feedInput = true; // open, unless the case closes it
    options.prefix = {"unshare", "-m", "sh", "-c",
                      std::string("mount -t tmpfs tmpfs /dev && exec \"$0\" \"$@\" ") +
                          GetParam().closed};
    const ToolRun result = run({"in", "out"}, options);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(get("out") == data) << get("out").size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Table, WithoutDevNull, ::testing::ValuesIn(noDevNullCases), CaseName());

// Qt's switches that make its warnings fatal must find nothing to act on, whatever the output.
class FatalQtWarnings : public Scratch, public ::testing::WithParamInterface<std::string>
{
};

TEST_P(FatalQtWarnings, ChangeNothing)
{
    put("a", "abc");
    RunOptions options;
    options.prefix = {"env", "QT_FATAL_WARNINGS=1", "QT_FATAL_CRITICALS=1"};
    std::vector<std::string> args = {"a", GetParam()};
    std::string received;
    std::thread reader;
    if (GetParam() == "fifo") {
        ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
        reader = std::thread([&] {
            std::ifstream fifo(path("fifo"), std::ios::binary);
            received.assign(std::istreambuf_iterator<char>(fifo), {});
        });
    } else if (GetParam() == "pipe") {
        SKIP_UNLESS_UNIX_FILES();
        options.prefix.insert(options.prefix.end(),
                              {"bash", "-c", "set -o pipefail; \"$0\" \"$@\" | cat >piped"});
        args = {"a", "/dev/stdout"};
    }
    const ToolRun result = run(args, options);
    if (reader.joinable())
        reader.join();
    EXPECT_EQ(result.err, sizeLine("2.86102e-06") + progress("0") + "\n");
    EXPECT_EQ(result.status, 0);
    if (GetParam() == "fifo") {
        EXPECT_EQ(received, "abc");
    } else if (GetParam() == "pipe") {
        EXPECT_EQ(get("piped"), "abc");
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, FatalQtWarnings, ::testing::Values("/dev/null", "fifo", "pipe"),
                         [](const auto &info) {
                             return info.param == "/dev/null" ? std::string("DevNull") : info.param;
                         });

// An input that exists but may not be read still counts with its full length.
TEST_F(Scratch, UnreadableInputIsCountedThenStopsTheRun)
{
    SKIP_UNLESS_UNIX_FILES();
    RunOptions options;
    if (geteuid() == 0) {
        // root reads everything; run a copy of the tool as nobody instead
        if (!haveProgram("setpriv"))
            return;
        fs::copy_file(tool().program, path("fuegeWerk"));
        ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
        options.prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        options.program = path("fuegeWerk");
    }
    put("a", "abc");
    put("secret", "12345");
    ASSERT_EQ(chmod(path("secret").c_str(), 0), 0);
    const ToolRun result = run({"a", "secret", "out"}, options);
    EXPECT_EQ(result.err, sizeLine("7.62939e-06") + progress("37.5") +
                              failure("secret", cannotOpenForReading) + "\n");
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(get("out"), "abc");
}

} // namespace
