#pragma once

#include "case_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// What one run of the tool left behind: its exit status (128 + signal when killed) and
// every byte it wrote to standard error.
struct ToolRun {
    int status;
    std::string err;
};

enum class ErrorStream { Pipe, Terminal, ClosedPipe, Closed };

struct RunOptions {
    std::vector<std::string> prefix; // a wrapper such as fiu-run, before the tool's path
    std::string program;             // the tool's path; the built binary when empty
    bool feedInput = false;          // connect standard input to a pipe carrying input
    bool terminalInput = false;      // ... or to a terminal on which input is typed
    std::string input;
    size_t inputPiece = 0;      // the pipe's input in writes of this size, a millisecond apart
    bool keepInputOpen = false; // the pipe brings no end of input while the tool runs
    ErrorStream errorStream = ErrorStream::Pipe;
    std::string *output = nullptr; // where set, standard output is a pipe whose bytes land here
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

// Lease-break-time set for a test and put back afterwards, also when the test fails. It is the
// whole system's: a test that sets it runs alone.
class LeaseBreakTime
{
  public:
    explicit LeaseBreakTime(int seconds);
    ~LeaseBreakTime();
    bool set = false;

  private:
    int old = -1;
};

// The kernel's lease-break-time in seconds now; -1 where it cannot be read.
int leaseBreakSeconds();

// Appends one line as `printf ... >> out` does: one open, one write, one close.
bool appendLine(const std::string &path, const std::string &line);

// A short line another program appends beside the tool: "\nMARKER-00000i\n".
std::string marker(int i);

// out with markers 0 to count - 1 taken out, in order; an error names the first not whole.
::testing::AssertionResult withoutMarkers(const std::string &out, int count, std::string *rest);

// n bytes that differ from position to position, so a lost or moved chunk shows.
std::string pattern(size_t n, unsigned seed = 1);

// Random data with every other 4 KiB block zero: a run of zero blocks between any two writes.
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
    // Makes a file system of the given type (ext4, xfs, btrfs) in a sparse image file, with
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

// A template for mkdtemp: /tmp/fuegeWerk-test-PID-XXXXXX, PID this process's.
std::string scratchTemplate();
// Detaches the loop devices whose file lies in folder, unmounts lazily what is mounted inside
// it, and removes it, never reaching into a file system that stays mounted there.
void removeScratch(const std::string &folder);
// Removes the scratch folders whose test process has ended without removing them (ctest kills a
// case at its timeout); those of running tests stay. Gives the folders removed.
std::vector<std::string> sweepScratchLeftovers();

// The lease, holes, shared blocks and write-out as the copy goes are Linux's; the POSIX build,
// as macOS and the BSDs get it, appends every byte plainly.
bool plainAppendsOnly();
#define SKIP_WITHOUT_FAST_PATHS()                                                                  \
    if (plainAppendsOnly())                                                                        \
    GTEST_SKIP()                                                                                   \
        << "the POSIX build appends plainly: no lease, holes, shared blocks or write-out "         \
           "as it goes"

// Fails the calling test unless the helper program is installed.
bool haveProgram(const std::string &name);
