/*
 * Runs one build of a command-line tool as a child process, with its standard streams tied to
 * pipes or terminals, and hands back its exit status and error text. Around that stand helpers
 * that compute the expected error text, make and check test data, and look at processes, leases
 * and file systems. What to launch, and which line ends to expect, comes from one table row that
 * is chosen on first use and then shared. A test fixture gives each test its own directory,
 * remembers what it mounted there, and takes both away at the end.
 */
#include "support.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <pty.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

// The rows: one for each build the suite knows. CMake names the one this test program runs and
// where its program is.
const Tool &tool()
{
    // The lambda runs on the first call only, and C++ makes that initialisation thread-safe. This
    // matters because the output reader thread in runTool() can get here too, through
    // withUnixLineEnds().
    static const Tool row = [] {
        const std::vector<std::string> wine = {"env", "WINEPREFIX=" FUEGEWERK_WINE_PREFIX,
                                               "WINEDEBUG=-all", "LC_ALL=C.UTF-8", "wine"};
        // clang-format off
        const Tool rows[] = {
            // name, launcher, program, line end, null device; fast paths, preloads, memory
            // limits, Unix files, Unix process, byte names, shared end
            {"release", {}, "", "\n", "/dev/null", true, true, true, true, true, true, true},
            // The sanitizers reserve terabytes of address space.
            {"sanitize", {}, "", "\n", "/dev/null", true, true, false, true, true, true, true},
            {"posix", {}, "", "\n", "/dev/null", false, true, true, true, true, true, true},
            // An emulator reserves the guest's address space, and a library of this machine
            // cannot be loaded into a program of another CPU.
            {"arm64", {"qemu-aarch64-static"}, "", "\n", "/dev/null", true, false, false, true, true, true, true},
            {"armhf", {"qemu-arm-static"}, "", "\n", "/dev/null", true, false, false, true, true, true, true},
            // Wine reads Unix names in the locale's character set: one that carries every name.
            // It writes each append at the size it last saw.
            {"windows", wine, "", "\r\n", "NUL", false, false, false, false, false, false, false},
        };
        // clang-format on
        for (const Tool &known : rows)
            if (known.name == FUEGEWERK_TOOL_ROW) {
                // The table is const and gone once the lambda returns, so the match is copied
                // before its program is filled in.
                Tool found = known;
                found.program = FUEGEWERK_TOOL_PROGRAM;
                return found;
            }
        // Without a row no run could be set up, so the whole test process stops here instead of
        // failing test by test.
        std::fprintf(stderr, "no row for the build %s\n", FUEGEWERK_TOOL_ROW);
        std::abort();
    }();
    return row;
}

// With "\r\n" as line end, a bare LF is turned into visible text, so that a comparison fails on
// it: "a\r\nb\n" becomes "a\nb<LF without CR>". A CR with no LF behind it stays as it is. With
// "\n" as line end nothing is touched, not even a "\r\n".
std::string withUnixLineEnds(const std::string &text)
{
    if (tool().lineEnd == "\n")
        return text;
    std::string lines;
    for (size_t i = 0; i < text.size(); ++i)
        if (text.compare(i, 2, "\r\n") == 0)
            lines += '\n', ++i;
        else if (text[i] == '\n')
            lines += "<LF without CR>";
        else
            lines += text[i];
    return lines;
}

std::string sizeLine(const std::string &number)
{
    return "Komplett zu kompierende Groesse: " + number + " MB\n";
}

// The backspaces make a terminal draw each number over the one before. withoutProgress() finds
// these reports by calling this with an empty number, so both change together.
std::string progress(const std::string &number)
{
    return std::string(21, '\b') + "Forschritt(%): " + number;
}

// Nothing is put between path and reason, so the reason has to bring its own space or punctuation.
std::string failure(const std::string &path, const std::string &reason)
{
    return "Konnte " + path + reason + "\n";
}

// %g keeps six significant digits and drops trailing zeros: 40.0 gives "40" and 66.6 gives "66.6".
// Very large or small values get an exponent, which is why withoutProgress() also accepts "e", "+"
// and "-".
static std::string formatG(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// One report is expected for each chunk, and a chunk never spans two inputs. Inputs of 1000 and
// 500 bytes with chunks of 600 give writes of 600, 400 and 500 bytes, reported as 40, 66.6 and
// 100. chunkSize must be above zero, or the inner loop would not end.
std::string expectedErr(size_t oldSize, const std::vector<size_t> &inputSizes, size_t chunkSize)
{
    unsigned long long total = 0;
    for (size_t size : inputSizes)
        total += size;
    std::string err = sizeLine(formatG(double(total) / double(MiB)));
    // The count starts at the old size while the total holds the inputs alone, so appending to a
    // filled file is expected to report more than 100.
    unsigned long long written = oldSize;
    for (size_t size : inputSizes) {
        for (size_t done = 0; done < size;) {
            const size_t chunk = std::min(size - done, chunkSize);
            done += chunk;
            written += chunk;
            // Integer division cuts off instead of rounding: 1000 of 1500 bytes is 666 tenths,
            // shown as 66.6. An empty input never gets here, so inputs that are all empty cause no
            // division by zero.
            const unsigned long long tenths = written * 1000 / total;
            err += progress(formatG(double(tenths) / 10.0));
        }
    }
    return err + "\n";
}

// The third word of the stat line is the state, given a program name without blanks. A zombie
// counts as ended: it runs no more, though its parent has yet to wait for it. A process whose file
// is gone counts as well.
bool hasEnded(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    return !(file >> field >> field >> field) || field == "Z";
}

bool holdsLease(pid_t pid)
{
    std::ifstream locks("/proc/locks");
    // The blanks on both sides keep process 12 from matching a line about 123 or 312.
    const std::string owner = " " + std::to_string(pid) + " ";
    for (std::string line; std::getline(locks, line);) {
        if (line.find("LEASE") != std::string::npos && line.find(owner) != std::string::npos)
            return true;
    }
    return false;
}

// Gives -1 when stat fails, which keeps a missing file apart from an empty one.
off_t sizeOf(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

char stateOf(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(file, stat);
    // The program's name stands in parentheses and may itself hold blanks or a ')', so the last
    // ')' marks its end. In "42 (a) b) S 1" the state S is two characters after it. A process that
    // is gone gives 0.
    const size_t name = stat.rfind(')');
    return name == std::string::npos || name + 2 >= stat.size() ? 0 : stat[name + 2];
}

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The condition is asked at least once, even with a limit of zero, and once more after the
// deadline, so a thread that was scheduled late does not miss a condition that came true
// meanwhile.
bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    for (const auto end = std::chrono::steady_clock::now() + limit; !done();
         std::this_thread::sleep_for(std::chrono::microseconds(100))) {
        if (std::chrono::steady_clock::now() >= end)
            return done();
    }
    return true;
}

bool onFuse(const std::string &path)
{
    struct statfs fs;
    return statfs(path.c_str(), &fs) == 0 && (unsigned long)fs.f_type == 0x65735546;
}

Rounds::Rounds(int least, int most, std::chrono::seconds budget)
    : least(least), most(most), budget(budget)
{
}

// Meant to be asked before each round, counting from zero: the number stored on the refusing call
// is then the number of rounds done. The least count does not keep the loop going once the budget
// is spent; it only shows up in told().
bool Rounds::start(int round)
{
    count = round;
    return round < most && std::chrono::steady_clock::now() - begun < budget;
}

static long long secondsSince(std::chrono::steady_clock::time_point begun)
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                            begun)
        .count();
}

std::string Rounds::told() const
{
    return std::to_string(count) + " rounds in " + std::to_string(secondsSince(begun)) +
           " s (at least " + std::to_string(least) + " and up to " + std::to_string(most) +
           " wanted, in a budget of " + std::to_string(budget.count()) + " s)";
}

// The round comes in counted from zero and is shown counted from one: 4 reads "round 5, after 4
// rounds".
std::string Rounds::inRound(int round) const
{
    return "round " + std::to_string(round + 1) + ", after " + std::to_string(round) +
           " rounds in " + std::to_string(secondsSince(begun)) + " s of a budget of " +
           std::to_string(budget.count()) + " s";
}

static constexpr char leaseBreakFile[] = "/proc/sys/fs/lease-break-time";

int leaseBreakSeconds()
{
    // This value survives if the file cannot be opened, because a stream that failed to open
    // leaves its target alone. Callers see -1 then.
    int seconds = -1;
    std::ifstream(leaseBreakFile) >> seconds;
    return seconds;
}

// The file must exist, since O_CREAT is not given. The open may block, which is what the timing
// helpers below measure: on Linux it waits while another process holds a conflicting lease. The
// line goes out in one write, and a short write counts as failure.
bool appendLine(const std::string &path, const std::string &line)
{
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const bool written = fd >= 0 && write(fd, line.data(), line.size()) == ssize_t(line.size());
    if (fd >= 0)
        close(fd);
    return written;
}

std::vector<std::string> underStrace(const std::vector<std::string> &words)
{
    std::vector<std::string> prefix;
#ifdef SANITIZER_RUNTIME
    // The leak checker cannot run under a tracer.
    prefix = {"env", "ASAN_OPTIONS=detect_leaks=0"};
#endif
    // The tracer and its options come before the traced command, so the result fits
    // RunOptions::prefix, which runTool() puts in front of everything else.
    prefix.push_back("strace");
    prefix.insert(prefix.end(), words.begin(), words.end());
    return prefix;
}

std::future<bool> appendInBackground(const std::string &path, const std::string &line)
{
    // The async policy starts a thread at once; a deferred task would not run until get(), and
    // wait_for() would never call it ready. Both strings are captured by value, as the thread can
    // outlive the caller's arguments. Destroying the future waits for the append.
    return std::async(std::launch::async, [=] { return appendLine(path, line); });
}

bool returnedWithin(std::future<bool> &append, std::chrono::milliseconds limit)
{
    return append.wait_for(limit) == std::future_status::ready;
}

::testing::AssertionResult appendsWithin(const std::string &path, const std::string &line,
                                         std::chrono::milliseconds limit)
{
    auto appended = appendInBackground(path, line);
    // The time is judged first, because get() blocks until the append is through. A late append
    // therefore holds this function beyond the limit, but leaves no thread behind.
    const bool inTime = returnedWithin(appended, limit), written = appended.get();
    if (!inTime)
        return ::testing::AssertionFailure()
               << "the other program's open waited longer than " << limit.count() << " ms";
    if (!written)
        return ::testing::AssertionFailure() << "the other program could not append its line";
    return ::testing::AssertionSuccess();
}

// The counterpart of appendsWithin(): here the append is expected to be held up. goOn must release
// whatever holds it, or get() below would block. The result says only whether the append outlasted
// the limit; a failed append is recorded as a test failure.
bool appendWaits(const std::string &path, const std::string &line, std::chrono::milliseconds limit,
                 const std::function<void()> &goOn)
{
    auto appended = appendInBackground(path, line);
    const bool waited = !returnedWithin(appended, limit);
    goOn();
    EXPECT_TRUE(appended.get()) << "the other program could not append its line";
    return waited;
}

// The line feed in front belongs to the marker, so it starts a line of its own even after bytes
// that end without one. withoutMarkers() takes it out again with the rest.
std::string marker(int i)
{
    char text[32];
    std::snprintf(text, sizeof text, "\nMARKER-%06d\n", i);
    return text;
}

::testing::AssertionResult withoutMarkers(const std::string &out, int count, std::string *rest)
{
    // Each search starts behind the previous marker, so markers must come in rising order. What
    // lies between them is joined in rest: "ab", marker 0, "c" leaves "abc". A repeated marker, or
    // one numbered count or higher, stays in rest. The caller passes rest empty if it wants these
    // bytes alone, as they are appended.
    size_t from = 0;
    for (int i = 0; i < count; ++i) {
        const size_t at = out.find(marker(i), from);
        if (at == std::string::npos)
            return ::testing::AssertionFailure() << "marker " << i << " of " << count << " is lost";
        rest->append(out, from, at - from);
        from = at + marker(i).size();
    }
    rest->append(out, from, std::string::npos);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult linesAndJoin(const std::string &out, int count,
                                        const std::string &joined)
{
    std::string rest;
    const ::testing::AssertionResult lines = withoutMarkers(out, count, &rest);
    if (!lines)
        return lines;
    // Doubled or unexpected markers are caught here too, since they remain among the joined bytes.
    if (rest != joined)
        return ::testing::AssertionFailure() << "the joined bytes changed";
    return ::testing::AssertionSuccess();
}

// The same size and seed give the same bytes on each call, so a test can rebuild the data instead
// of keeping it.
std::string pattern(size_t n, unsigned seed)
{
    std::string bytes(n, '\0');
    // A xorshift generator stays at zero once its state is zero; adding 1 gives seed 0 a usable
    // start.
    std::uint64_t x = seed * 0x9E3779B97F4A7C15u + 1;
    for (size_t i = 0; i < n; i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        // The last step copies only what is left: for 10 bytes, first 8 and then 2.
        std::memcpy(&bytes[i], &x, std::min<size_t>(8, n - i));
    }
    return bytes;
}

std::string withZeroBlocks(size_t n, unsigned seed)
{
    std::string data = pattern(n, seed);
    // Data and zeros alternate in blocks of shortestHole, beginning with data. With a size of
    // three and a half blocks, the second block and the final half block become zeros.
    for (size_t at = shortestHole; at < n; at += 2 * shortestHole)
        std::fill_n(data.begin() + at, std::min(shortestHole, n - at), '\0');
    return data;
}

// A pipe ends only when each copy of its write end is closed, so callers must close their own copy
// first. On a read error the text gathered so far is returned.
static std::string readAll(int fd)
{
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0)
            text.append(buffer, size_t(got));
        else if (got == 0 || errno != EINTR)
            return text; // a terminal's master reports EIO once the child is gone
    }
}

// Gives the exit code, or 128 plus the signal number, or -1 if a stream could not be set up. 126
// can mean that the directory was not entered, and 127 that the program did not start. Input,
// output and errors are served side by side, because a child blocked on one full pipe would never
// get to the others.
ToolRun runTool(const std::string &dir, const std::vector<std::string> &args,
                const RunOptions &options)
{
    signal(SIGPIPE, SIG_IGN); // helpers that feed the tool see EPIPE once it stops reading
    std::vector<std::string> words = options.prefix;
    const std::vector<std::string> &launcher =
        options.launcher != nullptr ? *options.launcher : tool().launcher;
    words.insert(words.end(), launcher.begin(), launcher.end());
    words.push_back(options.program.empty() ? tool().program : options.program);
    words.insert(words.end(), args.begin(), args.end());
    // These pointers lead into the strings in words, which must not change from here until the
    // exec.
    std::vector<char *> argv;
    for (auto &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    int errRead = -1, errWrite = -1;
    if (options.errorStream == ErrorStream::Terminal) {
        if (openpty(&errRead, &errWrite, nullptr, nullptr, nullptr) != 0)
            return {-1, "openpty failed"};
        termios raw;
        tcgetattr(errWrite, &raw);
        cfmakeraw(&raw); // keep the bytes as written: no newline translation
        tcsetattr(errWrite, TCSANOW, &raw);
    } else {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return {-1, "pipe failed"};
        errRead = fds[0];
        errWrite = fds[1];
        // Closed before the fork, so that no reader exists at any time and the child's very first
        // write to the pipe fails.
        if (options.errorStream == ErrorStream::ClosedPipe) {
            close(errRead);
            errRead = -1;
        }
    }
    int in[2] = {-1, -1};
    if (options.feedInput && pipe2(in, O_CLOEXEC) != 0)
        return {-1, "pipe failed"};
    // A terminal in its usual line mode, so that a typed Ctrl-D is an end of input.
    if (options.terminalInput) {
        // The roles match the pipe above: in[0], the terminal's slave side, is the child's end,
        // and in[1], the master, is the end this process writes to.
        if (openpty(&in[1], &in[0], nullptr, nullptr, nullptr) != 0)
            return {-1, "openpty failed"};
        // openpty() takes no close-on-exec flag, so it is set afterwards. The copy that dup2()
        // puts on descriptor 0 does not inherit it and survives the exec.
        fcntl(in[0], F_SETFD, FD_CLOEXEC);
        fcntl(in[1], F_SETFD, FD_CLOEXEC);
    }

    int out[2] = {-1, -1};
    if (options.output != nullptr && pipe2(out, O_CLOEXEC) != 0)
        return {-1, "pipe failed"};

    const pid_t pid = fork();
    if (pid == 0) {
        // Started as a shell starts a command: what this process ignores or blocks (SIGPIPE,
        // for its feeders) must not reach the tool across exec and hide what it does itself.
        struct sigaction byDefault {
        };
        byDefault.sa_handler = SIG_DFL;
        // The system refuses this for SIGKILL and SIGSTOP; the result is ignored, as those two
        // always have their default action.
        for (int sig = 1; sig < NSIG; ++sig)
            sigaction(sig, &byDefault, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (options.ownProcessGroup)
            setpgid(0, 0);
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        // Without any input the tool starts with descriptor 0 closed, not with this process's own
        // standard input.
        if (options.feedInput || options.terminalInput)
            dup2(in[0], 0);
        else
            close(0);
        if (options.output != nullptr)
            dup2(out[1], 1);
        if (options.errorStream == ErrorStream::Closed)
            close(2);
        else
            dup2(errWrite, 2);
        // Returns only on failure. It searches PATH, which launchers given by bare name, such as
        // env or wine, depend on. A relative path with a slash is taken from dir, because chdir()
        // came first.
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // Here too, so that the job exists before anyone signals it, whichever side runs first.
    if (options.ownProcessGroup)
        setpgid(pid, pid);
    // While this copy stays open, readAll() below would never see the end of the child's error
    // stream.
    close(errWrite);
    std::thread feeder;
    if (options.terminalInput) {
        close(in[0]);
        const ssize_t typed = write(in[1], options.input.data(), options.input.size());
        (void)typed;
    } else if (options.feedInput) {
        close(in[0]);
        // Capturing by reference works because the thread is joined before this function returns,
        // while options and in are still alive.
        feeder = std::thread([&] {
            const std::string &data = options.input;
            // Without a piece size everything is offered at once. Ten bytes in pieces of 4 go out
            // as 4, 4 and 2, with a pause of a millisecond before the second and the third. The
            // loop advances by what write() took, which may be less than offered.
            const size_t piece = options.inputPiece > 0 ? options.inputPiece : data.size();
            for (size_t done = 0; done < data.size();) {
                if (done > 0 && options.inputPiece > 0)
                    usleep(1000);
                const ssize_t put =
                    write(in[1], data.data() + done, std::min(piece, data.size() - done));
                // The usual way out when the tool stops reading early: with SIGPIPE ignored,
                // write() fails instead of killing the test process.
                if (put <= 0)
                    break;
                done += size_t(put);
            }
            // Closing is what tells the tool that its input has ended.
            if (!options.keepInputOpen)
                close(in[1]);
        });
    }
    std::thread reader;
    if (options.output != nullptr) {
        // As with the error stream, an open copy here would keep the reader from seeing the end.
        close(out[1]);
        reader = std::thread([&] {
            *options.output =
                options.asWritten ? readAll(out[0]) : withUnixLineEnds(readAll(out[0]));
        });
    }
    // The callback gets the child's process id and is joined only after the child was waited for.
    // It must return by itself, and must expect the process to be gone.
    std::thread watcher;
    if (options.whileRunning)
        watcher = std::thread(options.whileRunning, pid);
    // Blocks until the last holder of the error stream closes it, which includes processes the
    // tool itself started.
    std::string err = errRead >= 0 ? readAll(errRead) : std::string();
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // The feeder cannot hang on a full pipe here: once no process holds the read end, its write
    // fails and it stops.
    if (feeder.joinable())
        feeder.join();
    if (watcher.joinable())
        watcher.join();
    if (reader.joinable()) {
        reader.join();
        close(out[0]);
    }
    if (errRead >= 0)
        close(errRead);
    // Kept open until now, so that the tool saw neither an end of input on the pipe nor a hang-up
    // on the terminal while it ran.
    if (options.terminalInput || options.keepInputOpen)
        close(in[1]);
    // A child killed by signal 9 gives 137, the way a shell reports it.
    const int status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return {status, options.asWritten ? err : withUnixLineEnds(err)};
}

void Scratch::SetUp()
{
    // Once for each test process: what earlier ones that were killed left.
    static const bool swept =
        (sweepScratchLeftovers(), sweepNetworkNamespaces(), sweepSystemSettings(), true);
    (void)swept;
    // mkdtemp() writes the final name into the string it gets, hence a modifiable copy; dir is set
    // only once the directory exists.
    std::string name = scratchTemplate();
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    dir = name;
}

void Scratch::TearDown()
{
    // Newest first: an image may lie on a file system mounted before it.
    for (auto mount = mounts.rbegin(); mount != mounts.rend(); ++mount)
        umount(mount->c_str());
    // The rest (still busy, or mounted by the test itself) lazily.
    removeScratch(dir);
}

std::string Scratch::path(const std::string &name) const
{
    return dir + "/" + name;
}

void Scratch::put(const std::string &name, const std::string &content) const
{
    // The temporary stream is closed at the end of this statement, so the bytes are with the
    // system before a tool is started. Earlier contents are replaced.
    std::ofstream(path(name), std::ios::binary) << content;
}

// The file is opened at its end, so that tellg() gives its size. For a file that cannot be opened
// tellg() gives -1, which is raised to 0: it reads as empty, and exists() tells the two apart.
std::string Scratch::get(const std::string &name) const
{
    std::ifstream file(path(name), std::ios::binary | std::ios::ate);
    std::string content(size_t(std::max<std::streamoff>(file.tellg(), 0)), '\0');
    file.seekg(0);
    file.read(content.data(), std::streamsize(content.size()));
    return content;
}

bool Scratch::exists(const std::string &name) const
{
    return access(path(name).c_str(), F_OK) == 0;
}

// On false, notMounted holds the reason for the caller to report. The target is noted in mounts
// only after the mount worked, so TearDown() unmounts nothing that was never mounted.
bool Scratch::mountSmallFileSystem(const std::string &name, const std::string &size)
{
    if (geteuid() != 0) {
        notMounted = "mounting a tmpfs needs root";
        return false;
    }
    const std::string target = path(name);
    const std::string options = "size=" + size;
    if (mkdir(target.c_str(), 0755) != 0 ||
        mount("tmpfs", target.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        notMounted = "this system does not let the tests mount a tmpfs: " +
                     std::string(std::strerror(errno));
        return false;
    }
    mounts.push_back(target);
    return true;
}

const std::vector<FileSystemRow> &fileSystems()
{
    // Lazy inode table set-up would write behind the tests' backs on ext4.
    static const std::vector<FileSystemRow> rows = {
        {"ext4", "Ext4", true, "-F", "loop,noinit_itable", false, true, true},
        {"xfs", "Xfs", true, "-f", "loop", true, true, true},
        {"btrfs", "Btrfs", true, "-f", "loop", true, true, true},
        {"tmpfs", "Tmpfs", false, "", "", false, true, true},
    };
    return rows;
}

const FileSystemRow &fileSystem(const std::string &type)
{
    for (const FileSystemRow &row : fileSystems())
        if (row.type == type)
            return row;
    // The test is marked as failed but goes on, so a valid row must still be returned.
    ADD_FAILURE() << type << " is no row of fileSystems()";
    return fileSystems().front();
}

// The member pointer picks the column that must be true; a null pointer asks for none and gives
// each type that is made from an image.
std::vector<std::string> imageFileSystems(bool FileSystemRow::*property)
{
    std::vector<std::string> types;
    for (const FileSystemRow &row : fileSystems())
        if (row.image && (property == nullptr || row.*property))
            types.push_back(row.type);
    return types;
}

bool Scratch::mountImage(const std::string &name, const std::string &type, const std::string &size,
                         const std::string &image, const std::string &makeOptions)
{
    if (geteuid() != 0) {
        notMounted = "mounting an image needs root";
        return false;
    }
    // Set ahead of the steps that can fail, so each early return below already has its reason in
    // place.
    notMounted = "this system does not let the tests make and mount " + type;
    const std::string target = path(name), file = path(image);
    if (mkdir(target.c_str(), 0755) != 0)
        return false;
    const FileSystemRow &row = fileSystem(type);
    const std::string quiet = " >/dev/null 2>&1";
    // truncate makes a sparse file, which takes up disk space only as it is written. The single
    // quotes allow blanks in paths, but not a single quote.
    const std::string make = "truncate -s " + size + " '" + file + "' && mkfs." + type + " " +
                             row.makeOptions + " -q " + makeOptions + " '" + file + "'" + quiet;
    // The mount program is used here, not the system call, because it understands the "loop"
    // option and sets up the loop device itself.
    const std::string mount =
        "mount -o " + row.mountOptions + " '" + file + "' '" + target + "'" + quiet;
    if (std::system(make.c_str()) != 0 || std::system(mount.c_str()) != 0)
        return false;
    mounts.push_back(target);
    return true;
}

std::string withoutProgress(const std::string &err)
{
    const std::string head = progress("");
    std::string rest = err;
    for (size_t at; (at = rest.find(head)) != std::string::npos;) {
        size_t end = at + head.size();
        // strchr() also finds the terminating zero of its list, so a zero byte has to be ruled out
        // first. Text right behind a number must not begin with one of the listed characters, or
        // it would be removed along with it.
        while (end < rest.size() && rest[end] != 0 &&
               std::strchr("0123456789.e+-", rest[end]) != nullptr)
            ++end;
        rest.erase(at, end - at);
    }
    return rest;
}

::testing::AssertionResult holdsOldThenPrefix(const std::string &out, const std::string &old,
                                              const std::string &data)
{
    if (out.size() < old.size() || out.compare(0, old.size(), old) != 0)
        return ::testing::AssertionFailure() << "the old contents are not kept in front";
    // Any length from nothing to all of data passes, which suits a run that was cut short. With
    // old "ab" and data "cdef", "abcd" passes as 2 of 4 bytes.
    const size_t added = out.size() - old.size();
    if (added > data.size() || out.compare(old.size(), added, data, 0, added) != 0)
        return ::testing::AssertionFailure() << "the " << added << " new bytes are not a prefix";
    return ::testing::AssertionSuccess() << added << " of " << data.size() << " bytes appended";
}

bool haveProgram(const std::string &name)
{
    // The name goes to the shell unquoted, so it must be a plain command name. A missing program
    // fails the test instead of skipping it.
    const std::string probe = "command -v " + name + " >/dev/null 2>&1";
    if (std::system(probe.c_str()) == 0)
        return true;
    ADD_FAILURE() << name << " is not installed; the test setup installs it";
    return false;
}

// In the table of tool(), this holds for the posix and windows rows.
bool plainAppendsOnly()
{
    return !tool().fastPaths;
}
