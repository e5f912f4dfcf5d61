#pragma once

#include "case_table.h"
#include "system_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <sys/types.h>
#include <vector>

// The build under test: how it is started and what it can do. The behaviour cases run against
// every build the machine can run (natively, under an emulator, under wine); a case that needs
// what a build lacks skips, naming what is missing.
struct Tool {
    std::string name;                  // release, sanitize, posix, arm64, armhf, windows
    std::vector<std::string> launcher; // what the program is started with: an emulator, wine
    std::string program;
    std::string lineEnd;    // what ends its lines on standard error and output
    std::string nullDevice; // the name of the device that takes every byte and keeps none
    bool fastPaths;         // leases, holes, shared blocks and write-out as it goes: Linux's
    bool preloads;          // a library of this machine preloaded into it sees its calls: faults
    bool memoryLimits;      // runs under a limit of its address space (ulimit -v) as it would alone
    bool unixFiles;         // /dev/stdin, /dev/full and terminals by those names, file modes, umask
    bool unixProcess;       // signals, resource limits, its own system calls (strace), the locale
    bool byteNames;         // a name's bytes reach the file system as given, a newline too
    bool sharedEnd;         // writes land at the end the kernel has at that moment, beside others'
};
const Tool &tool();

// What the tool under test wrote, with its line ends read back as "\n", so that one expected
// text holds for every build: where lines end in CR LF, a lone LF reads as "<LF without CR>" and
// never matches.
std::string withUnixLineEnds(const std::string &text);

// Skips the calling case unless the tool under test can do what it needs.
#define SKIP_UNLESS_TOOL(ability, what)                                                            \
    if (!tool().ability)                                                                           \
    GTEST_SKIP() << "the build under test " what
#define SKIP_UNLESS_PRELOADS()                                                                     \
    SKIP_UNLESS_TOOL(preloads, "cannot load a library of this machine: no faults injected")
#define SKIP_UNLESS_MEMORY_LIMITS()                                                                \
    SKIP_UNLESS_TOOL(memoryLimits, "reserves more address space than a memory limit allows")
#define SKIP_UNLESS_UNIX_FILES()                                                                   \
    SKIP_UNLESS_TOOL(unixFiles, "knows no Unix devices by name, file modes or umask")
#define SKIP_UNLESS_UNIX_PROCESS()                                                                 \
    SKIP_UNLESS_TOOL(                                                                              \
        unixProcess,                                                                               \
        "is no Unix process: signals, limits, traced calls and locale act on another")
#define SKIP_UNLESS_BYTE_NAMES()                                                                   \
    SKIP_UNLESS_TOOL(byteNames, "takes names as characters, not as bytes")
#define SKIP_UNLESS_SHARED_END()                                                                   \
    SKIP_UNLESS_TOOL(sharedEnd, "writes at the end it last saw: a writer beside it is "            \
                                "overwritten")

// What one run of the tool left behind: its exit status (128 + signal when killed) and
// every byte it wrote to standard error, its line ends read back as "\n" (withUnixLineEnds).
struct ToolRun {
    int status;
    std::string err;
};

enum class ErrorStream { Pipe, Terminal, ClosedPipe, Closed };

struct RunOptions {
    std::vector<std::string> prefix; // a wrapper such as fiu-run, before the launcher and program
    std::string program;             // the program to start; the tool under test when empty
    // In place of the tool's own launcher (wine with another prefix, say).
    const std::vector<std::string> *launcher = nullptr;
    bool asWritten = false;     // a helper program's text: its line ends are not the tool's
    bool feedInput = false;     // connect standard input to a pipe carrying input
    bool terminalInput = false; // ... or to a terminal on which input is typed
    std::string input;
    size_t inputPiece = 0;      // the pipe's input in writes of this size, a millisecond apart
    bool keepInputOpen = false; // the pipe brings no end of input while the tool runs
    ErrorStream errorStream = ErrorStream::Pipe;
    std::string *output = nullptr; // where set, standard output is a pipe whose bytes land here
                                   // (its line ends read back as standard error's)
    bool ownProcessGroup = false;  // a job of its own, as a shell starts it: Ctrl-Z stops it
    std::function<void(pid_t)> whileRunning; // runs on its own thread beside the tool
};

// Runs the tool in dir with the given arguments.
ToolRun runTool(const std::string &dir, const std::vector<std::string> &args,
                const RunOptions &options = {});

// True once the process has exited (a zombie) or is gone, so that a watcher signals no stranger
// that got its pid.
bool hasEnded(pid_t pid);

// True while pid holds a lease on some file: the tool has taken the output for itself.
bool holdsLease(pid_t pid);

// The size of the file at path; -1 when it cannot be asked.
off_t sizeOf(const std::string &path);

// The state letter of /proc/PID/stat ('T' stopped, 'D' waiting in the kernel); 0 once gone.
char stateOf(pid_t pid);

void sleepMs(int ms);

// Polls until done() holds or the limit passes; its last answer.
bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds limit);

// True when path lies on a FUSE mount.
bool onFuse(const std::string &path);

// Runs what it holds when it goes, also when a check failed: a stopped process sent on, a
// frozen or slowed device let go.
struct Finally {
    std::function<void()> run;
    ~Finally()
    {
        run();
    }
};

// The rounds of a case that repeats a run to meet a moment of chance, sized by time, not by
// count: rounds start until `most` have run or the budget is spent, so that a loaded machine or a
// sanitizer build never runs into the test's timeout; a round that began runs to its end. Fewer
// than `least` rounds tell too little: the case then skips, saying how many ran.
class Rounds
{
  public:
    Rounds(int least, int most, std::chrono::seconds budget);
    // Whether round number `round`, counted from 0, may start; `round` rounds have run so far.
    bool start(int round);
    int ran() const
    {
        return count;
    }
    bool tooFew() const
    {
        return count < least;
    }
    // How many rounds ran, in how long, of what was allowed: for the texts of failures.
    std::string told() const;
    // The same for a failure inside round number `round`: a trace for it.
    std::string inRound(int round) const;

  private:
    int least, most, count = 0;
    std::chrono::seconds budget;
    std::chrono::steady_clock::time_point begun = std::chrono::steady_clock::now();
};
#define SKIP_IF_TOO_FEW_ROUNDS(rounds)                                                             \
    if ((rounds).tooFew())                                                                         \
    GTEST_SKIP() << (rounds).told() << ": fewer than the case needs to tell, on a machine this busy"

// Skips the calling case unless its LeaseBreakTime could be set.
#define SKIP_UNLESS_SET(breakTime)                                                                 \
    if (!(breakTime).set)                                                                          \
    GTEST_SKIP() << "this system does not let the tests set the lease break time"

// The kernel's lease-break-time in seconds now; -1 where it cannot be read.
int leaseBreakSeconds();

// A case that waits for a stalled or stopped tool: at a system-wide lease-break time below this,
// the kernel itself would let the other program in, and the case could not tell.
constexpr int leaseBreakNeeded = 20;
#define SKIP_IF_LEASE_BREAK_LOWERED()                                                              \
    if (leaseBreakSeconds() < leaseBreakNeeded)                                                    \
    GTEST_SKIP() << "the system-wide lease-break time is below " << leaseBreakNeeded               \
                 << " s, lowered by another program: the kernel would break the lease itself"

// strace with the given words, as a prefix for the tool.
std::vector<std::string> underStrace(const std::vector<std::string> &words);

// Whether another program was kept waiting by the stalled or stopped tool, and the lowest
// lease-break time seen until then: lowered meanwhile, it lets the kernel itself in, and a case
// that saw no wait cannot tell that from a tool that let go.
struct OthersWait {
    bool waited = false;
    int lowestBreak = leaseBreakSeconds();
    void saw(bool waitedNow)
    {
        waited = waitedNow;
        lowestBreak = std::min(lowestBreak, leaseBreakSeconds());
    }
};
#define SKIP_IF_LEASE_BREAK_LOWERED_MEANWHILE(wait)                                                \
    if (!(wait).waited && (wait).lowestBreak < leaseBreakNeeded)                                   \
    GTEST_SKIP() << "another program lowered the system-wide lease-break time below "              \
                 << leaseBreakNeeded << " s meanwhile: the case cannot tell"

// Appends one line as `printf ... >> out` does: one open, one write, one close.
bool appendLine(const std::string &path, const std::string &line);

// Another program appends line to path as appendLine does, on a thread of its own: its open may
// wait for the tool to let go. The future tells whether the line was written.
std::future<bool> appendInBackground(const std::string &path, const std::string &line);
// True once the append has returned, within the limit.
bool returnedWithin(std::future<bool> &append, std::chrono::milliseconds limit);
// Another program appends line to path, and its open returns within the limit: the tool let it
// in. Waits for the append in any case.
::testing::AssertionResult appendsWithin(const std::string &path, const std::string &line,
                                         std::chrono::milliseconds limit);

// Another program appends line to path beside a stopped or stalled tool, and goOn lets the tool
// go on once the open returned or the limit passed. Whether the open waited past the limit; a
// line not written fails the calling case.
bool appendWaits(const std::string &path, const std::string &line, std::chrono::milliseconds limit,
                 const std::function<void()> &goOn);

// A short line another program appends beside the tool: "\nMARKER-00000i\n".
std::string marker(int i);

// out with markers 0 to count - 1 taken out, in order; an error names the first not whole.
::testing::AssertionResult withoutMarkers(const std::string &out, int count, std::string *rest);
// out holds markers 0 to count - 1, whole, and around them exactly the joined bytes.
::testing::AssertionResult linesAndJoin(const std::string &out, int count,
                                        const std::string &joined);

// n bytes that differ from position to position, so a lost or moved chunk shows.
std::string pattern(size_t n, unsigned seed = 1);

// The shortest run of zeros the tool leaves as a hole: shorter ones are written as data. A
// fixture whose zeros must make the tool take the output alone has runs at least this long.
constexpr size_t shortestHole = 16 * 1024;

// Random data with every other run of shortestHole zero: a hole between any two writes.
std::string withZeroBlocks(size_t n, unsigned seed);

constexpr size_t MiB = 1024 * 1024;

// The tool's texts, for writing expected standard error.
std::string sizeLine(const std::string &number);
std::string progress(const std::string &number);
std::string failure(const std::string &path, const std::string &reason);
inline constexpr char cannotOpenForAppend[] = " nicht im append Mode \xF6"
                                              "ffnen.";
inline constexpr char cannotOpenForReading[] = " nicht lesend \xF6"
                                               "ffnen.";
inline constexpr char cannotRead[] = " nicht lesen.";
inline constexpr char cannotWrite[] = " nicht schreiben.";
inline constexpr char cannotAppendToItself[] = " nicht an sich selbst anhaengen.";

// The standard error of a job, from the byte counts alone: one progress text per chunk and one
// at the end of each input, in integer arithmetic.
std::string expectedErr(size_t oldSize, const std::vector<size_t> &inputSizes,
                        size_t chunk = 1024 * 1024);

// err with every progress text taken out, for runs whose chunking depends on timing.
std::string withoutProgress(const std::string &err);

// out holds old, then the first bytes of data and nothing else.
::testing::AssertionResult holdsOldThenPrefix(const std::string &out, const std::string &old,
                                              const std::string &data);

// The file systems the tests mount, and what the tool does on each: a new file system is one
// row, and every test that runs on each file system with a property finds it here.
struct FileSystemRow {
    std::string type;        // as mount and mkfs.TYPE know it
    std::string caseName;    // as the names of the cases made for it show it
    bool image;              // made in an image file; false: mounted as it is (tmpfs)
    std::string makeOptions; // what its mkfs needs to overwrite an image without asking
    std::string mountOptions;
    bool sharesBlocks;
    bool keepsHoles;
    bool takesLeases; // the tool writes at offsets there under a lease
};
const std::vector<FileSystemRow> &fileSystems();
const FileSystemRow &fileSystem(const std::string &type);
// The types of those made in an image file that have the property (true for every row with
// none).
std::vector<std::string> imageFileSystems(bool FileSystemRow::*property = nullptr);

// A fresh scratch directory for every test, removed afterwards.
class Scratch : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;

    std::string path(const std::string &name) const;
    void put(const std::string &name, const std::string &content) const;
    std::string get(const std::string &name) const;
    bool exists(const std::string &name) const;
    // Mounts a tmpfs of the given size on the new folder name; false when this system
    // does not let the tests mount (the caller skips, giving notMounted).
    bool mountSmallFileSystem(const std::string &name, const std::string &size);
    // Makes a file system of the given type (a row of fileSystems()) in a sparse image file, with
    // the given options to its mkfs, and mounts it on the new folder name; false when this
    // system refuses (the caller skips, giving notMounted).
    bool mountImage(const std::string &name, const std::string &type, const std::string &size,
                    const std::string &image, const std::string &makeOptions = "");
    ToolRun run(const std::vector<std::string> &args, const RunOptions &options = {}) const
    {
        return runTool(dir, args, options);
    }

    std::string dir;
    std::vector<std::string> mounts;
    std::string notMounted; // why the last mount failed: the skip's reason
};

// Skips the calling case of a Scratch fixture, giving notMounted, unless its mounts succeeded.
#define SKIP_UNLESS_MOUNTED(mounted)                                                               \
    if (!(mounted))                                                                                \
    GTEST_SKIP() << notMounted

// A template for mkdtemp: /tmp/fuegeWerk-test-PID-XXXXXX, PID this process's.
std::string scratchTemplate();
// Detaches the loop devices whose file lies in folder, unmounts lazily what is mounted inside
// it, and removes it, never reaching into a file system that stays mounted there.
void removeScratch(const std::string &folder);
// Removes the scratch folders whose test process has ended without removing them (ctest kills a
// case at its timeout); those of running tests stay. Gives the folders removed.
std::vector<std::string> sweepScratchLeftovers();
// Every process whose network namespace is the one bound at nsFile (/run/netns/NAME).
std::vector<pid_t> processesIn(const std::string &nsFile);
// Removes the network namespaces, /run/netns/fuegeWerk-PID-N, that the GlusterFS cases of a
// test process that has ended left, and ends what still runs in them. Gives their names.
std::vector<std::string> sweepNetworkNamespaces();

// The lease, holes, shared blocks and write-out as the copy goes are Linux's; the POSIX build,
// as macOS and the BSDs get it, and the Windows build append every byte plainly.
bool plainAppendsOnly();
#define SKIP_WITHOUT_FAST_PATHS()                                                                  \
    if (plainAppendsOnly())                                                                        \
    GTEST_SKIP()                                                                                   \
        << "the build under test appends plainly: no lease, holes, shared blocks or write-out "    \
           "as it goes"

// Fails the calling test unless the helper program is installed.
bool haveProgram(const std::string &name);

// The guard of a case that holds the tool in a call under strace and watches another program
// meet its lease: the POSIX build takes none, strace must be installed (a failure otherwise, as
// haveProgram gives), and the lease-break time must not have been lowered. One statement.
#define SKIP_UNLESS_LEASE_CAN_BE_HELD()                                                            \
    SKIP_WITHOUT_FAST_PATHS();                                                                     \
    else if (!haveProgram("strace")) return;                                                       \
    else SKIP_IF_LEASE_BREAK_LOWERED()
