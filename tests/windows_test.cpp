// The Windows build, run under wine from Linux. Wine is not Windows, but it answers the same
// calls: the texts with Windows line ends, names outside the ANSI code page, a file another
// program holds, appends beside another writer, an output or its storage that refuses data, and
// the zip as shipped.
#include "support.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

// Wine with another prefix than the build's, as the row of the Windows build starts it otherwise.
std::vector<std::string> wineWith(const std::string &prefix)
{
    return {"env", "WINEPREFIX=" + prefix, "WINEDEBUG=-all", "LC_ALL=C.UTF-8", "wine"};
}

// The tool, or another Windows program, started as the row of the Windows build starts the tool.
RunOptions underWine(const std::string &program = tool().program)
{
    RunOptions options;
    options.program = program;
    return options;
}

// A text file as Windows keeps it: every line ends with CR LF.
std::string crlf(const std::string &text)
{
    std::string lines;
    for (char c : text)
        lines += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return lines;
}

std::string withoutCr(const std::string &text)
{
    std::string rest;
    for (char c : text) {
        if (c != '\r')
            rest += c;
    }
    return rest;
}

const std::string usageLine = "Aufruf: fuegeWerk \"Pfad zu input1\" \"Pfad zu input2\" ... \"Pfad "
                              "zu inputN\" \"Pfad zu output\"\n";

class Windows : public Scratch
{
  protected:
    ToolRun runExe(const std::vector<std::string> &args, RunOptions options = underWine()) const
    {
        return run(args, options);
    }
};

// A console gets characters: the umlaut in the terminal's encoding (wine's console is the
// terminal it runs in), and the rest of the line erased after every progress text.
TEST_F(Windows, ConsoleShowsTheTextsAsWritten)
{
    put("in", pattern(3 * MiB, 4));
    RunOptions options = underWine();
    options.errorStream = ErrorStream::Terminal;

    const ToolRun result = runExe({"in", "missing", "out"}, options);

    EXPECT_EQ(result.status, 255);
    EXPECT_NE(result.err.find("Konnte missing nicht lesend \xC3\xB6"
                              "ffnen."),
              std::string::npos)
        << result.err;
    for (const char *value : {"33.3", "66.6", "100"}) {
        const std::string text = std::string("Forschritt(%): ") + value;
        const size_t at = result.err.find(text);
        ASSERT_NE(at, std::string::npos) << text << " is missing: " << result.err;
        // Wine hides and shows the cursor around each console write; the erase comes before the
        // next text.
        const size_t next = result.err.find("Forschritt", at + text.size());
        EXPECT_NE(result.err.substr(at + text.size(), next - at - text.size()).find("\033[K"),
                  std::string::npos)
            << "nothing erases the rest of the line after " << value;
    }
}

// A console that carries out terminal sequences gets a name's control characters as "?": the
// name cannot retitle the window or clear it. C1 controls are characters of their own here.
TEST_F(Windows, ConsoleShowsANamesControlCharactersAsQuestionMarks)
{
    RunOptions options = underWine();
    options.errorStream = ErrorStream::Terminal;

    const ToolRun result = runExe({"t\x1B]0;pwned\x07\x1B[2J\x7F\xC2\x9BH", "out"}, options);

    EXPECT_EQ(result.status, 255);
    EXPECT_NE(result.err.find("Konnte t?]0;pwned??[2J??H nicht lesend \xC3\xB6"
                              "ffnen."),
              std::string::npos)
        << result.err;
    for (const char *sequence : {"\x1B]0;", "\x1B[2J", "\x07"})
        EXPECT_EQ(result.err.find(sequence), std::string::npos) << "reached the terminal";
}

// A lone /? is answered as --help is, on standard output, and makes nothing.
struct AskCase : NamedCase<AskCase> {
    const char *argument;
    std::string answer;
};

const AskCase askCases[] = {
    {"SlashQuestionMark", "/?", usageLine},
};

class WindowsAsking : public Windows, public ::testing::WithParamInterface<AskCase>
{
};

TEST_P(WindowsAsking, AnsweredOnStandardOutputCreatingNothing)
{
    std::string out;
    RunOptions options = underWine();
    options.output = &out;

    const ToolRun result = runExe({GetParam().argument}, options);

    EXPECT_EQ(out, GetParam().answer);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(fs::is_empty(dir));
}

INSTANTIATE_TEST_SUITE_P(Table, WindowsAsking, ::testing::ValuesIn(askCases), CaseName());

// Another wine program that has a file to itself, until release().
struct Holder {
    pid_t pid = -1;
    int stdinOfIt = -1;
};

Holder holdWithoutSharing(const std::string &dir, const std::string &name)
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        return {};
    std::vector<std::string> words = tool().launcher;
    words.insert(words.end(), {HOLD_OPEN_EXE, name});
    std::vector<char *> argv;
    for (auto &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        dup2(in[0], 0);
        dup2(out[1], 1);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    std::string said;
    char buffer[64];
    for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;) {
        said.append(buffer, size_t(got));
        if (said.find('\n') != std::string::npos)
            break;
    }
    close(out[0]);
    Holder holder{pid, in[1]};
    if (said != "held\n") {
        close(in[1]);
        waitpid(pid, nullptr, 0);
        return {};
    }
    return holder;
}

void release(Holder &holder)
{
    close(holder.stdinOfIt);
    waitpid(holder.pid, nullptr, 0);
}

// A file another program holds without sharing still has a size; opening it is refused, and the
// run stops there.
TEST_F(Windows, InputHeldByAnotherProgram)
{
    const std::string a = pattern(2 * MiB - 5, 4);
    put("a", a);
    put("held", pattern(MiB, 5));
    put("b", "never");
    Holder holder = holdWithoutSharing(dir, "held");
    ASSERT_GT(holder.pid, 0) << "the holder could not take the file";

    const ToolRun result = runExe({"a", "held", "b", "out"});
    release(holder);

    EXPECT_EQ(result.err, sizeLine("3") + progress("33.3") + progress("66.6") +
                              failure("held", cannotOpenForReading) + "\n");
    EXPECT_EQ(result.status, 255);
    EXPECT_TRUE(get("out") == a);
}

// Names from the wide command line reach their own files, outside the ANSI code page too.
TEST_F(Windows, NamesOutsideTheAnsiCodePageReachTheirFiles)
{
    put("\xD0\xB6\xD1\x83\xD0\xBA.bin", "beetle ");          // жук.bin
    put("gr\xC3\xBC\x6E.txt", "green ");                     // grün.txt
    put("\xE2\x82\xAC \xE6\x9C\xA8.txt", "euro and tree\n"); // € 木.txt
    const ToolRun result =
        runExe({"\xD0\xB6\xD1\x83\xD0\xBA.bin", "gr\xC3\xBC\x6E.txt",
                "\xE2\x82\xAC \xE6\x9C\xA8.txt", "\xD1\x91\xD0\xB6.out"}); // ёж.out

    EXPECT_EQ(result.err, expectedErr(0, {7, 6, 14}));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(get("\xD1\x91\xD0\xB6.out"), "beetle green euro and tree\n");
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names.size(), 4u) << "the tool made a file under another name";
}

// Redirected, a message shows the name in the ANSI code page (1252 here): a character it lacks
// is a question mark, one it has is its byte.
TEST_F(Windows, NamesInMessagesAreInTheAnsiCodePage)
{
    put("a", "abc");
    const ToolRun result = runExe({"a", "\xD0\xB6\xD1\x83\xD0\xBA-gr\xC3\xBC\x6E", "out"});

    EXPECT_EQ(result.err, sizeLine("2.86102e-06") + progress("100") +
                              failure("?\?\?-gr\xFCn", cannotOpenForReading) + "\n");
    EXPECT_EQ(result.status, 255);
}

// The first word of a process's command line.
std::string programOf(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string first;
    std::getline(file, first, '\0');
    return first;
}

// The system call a stopped process is in or just came out of; -1 when it ran its own code.
long syscallOf(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    file >> number;
    return number;
}

// Another program appends while the tool is stopped in the middle of a join: its line stays
// where it landed, between what the tool appended before and after. Wine makes each append a
// write at the size it sees just before, so the tool is stopped only where it is not between
// the two (reading its input, or writing), and the line is appended before it goes on.
TEST_F(Windows, AnotherWritersAppendWhileTheToolIsStoppedStays)
{
    const std::string old = "old\n", line = "\nANOTHER WRITER\n";
    const std::string data = pattern(64 * MiB, 6) + pattern(64 * MiB, 7);
    put("out", old);
    put("a", data.substr(0, 64 * MiB));
    put("b", data.substr(64 * MiB));
    off_t stoppedAt = -1;
    RunOptions options = underWine();
    options.whileRunning = [&](pid_t pid) {
        struct stat st;
        while (!hasEnded(pid) &&
               (stat(path("out").c_str(), &st) != 0 || st.st_size <= off_t(old.size())))
            usleep(200);
        if (programOf(pid).find("fuegeWerk.exe") == std::string::npos)
            return; // not the tool: the run's result tells
        const long safe[] = {SYS_read, SYS_pread64, SYS_pwrite64, SYS_write, SYS_lseek};
        for (int tries = 0; tries < 200 && !hasEnded(pid); ++tries) {
            kill(pid, SIGSTOP);
            while (stateOf(pid) != 'T' && !hasEnded(pid))
                usleep(100);
            const long call = syscallOf(pid);
            if (std::find(std::begin(safe), std::end(safe), call) != std::end(safe) &&
                stat(path("out").c_str(), &st) == 0 &&
                st.st_size < off_t(old.size() + data.size())) {
                stoppedAt = st.st_size;
                const int fd = open(path("out").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                EXPECT_EQ(write(fd, line.data(), line.size()), ssize_t(line.size()));
                close(fd);
                kill(pid, SIGCONT);
                return;
            }
            kill(pid, SIGCONT);
            usleep(500);
        }
    };
    const ToolRun result = runExe({"a", "b", "out"}, options);

    ASSERT_GT(stoppedAt, off_t(old.size())) << "the tool was not stopped in the middle of the join";
    EXPECT_EQ(withoutProgress(result.err), sizeLine("128") + "\n");
    EXPECT_EQ(result.status, 0);
    const size_t before = size_t(stoppedAt) - old.size();
    EXPECT_TRUE(get("out") == old + data.substr(0, before) + line + data.substr(before))
        << "the line did not stay after the " << before << " bytes appended before it";
}

// The zip as shipped, unpacked into a folder of its own, runs in a wine prefix made for it
// alone, which holds nothing the build put there.
TEST_F(Windows, ShippedZipJoinsInAFreshPrefix)
{
    ASSERT_TRUE(fs::exists(FUEGEWERK_WINDOWS_ZIP))
        << FUEGEWERK_WINDOWS_ZIP << " is missing: scripts/build-windows.sh makes it";
    ASSERT_EQ(
        std::system(("cd '" + dir + "' && cmake -E tar xf '" FUEGEWERK_WINDOWS_ZIP "'").c_str()),
        0);
    const std::string top = fs::path(FUEGEWERK_WINDOWS_ZIP).stem().string();
    std::set<std::string> names;
    for (const auto &entry : fs::recursive_directory_iterator(path(top)))
        names.insert(fs::relative(entry.path(), path(top)).string());
    EXPECT_EQ(names, (std::set<std::string>{"fuegeWerk.exe", "Qt6Core.dll", "libstdc++-6.dll",
                                            "libgcc_s_seh-1.dll", "libwinpthread-1.dll", "LICENSE",
                                            "README-Windows.txt"}));
    // The text files with CR LF; the guide names every message the tool gives.
    std::ifstream license(SOURCE_DIR "/LICENSE", std::ios::binary);
    EXPECT_EQ(get(top + "/LICENSE"),
              crlf(std::string(std::istreambuf_iterator<char>(license), {})));
    const std::string guide = get(top + "/README-Windows.txt");
    EXPECT_EQ(guide, crlf(withoutCr(guide)));
    for (const char *message :
         {"Aufruf: fuegeWerk", "Komplett zu kompierende Groesse:", "Forschritt(%):",
          " nicht im append Mode \xC3\xB6"
          "ffnen.",
          " nicht lesend \xC3\xB6"
          "ffnen.",
          " nicht lesen.", " nicht schreiben.", " nicht an sich selbst anhaengen.",
          "Konnte die Standardausgabe nicht schreiben."})
        EXPECT_NE(guide.find(message), std::string::npos) << "the guide lacks " << message;

    // No .NET or browser engine to install, no window to show, and the prefix's own processes
    // started apart from the tool, so that they hold none of its pipes.
    const std::string prefix = path("prefix");
    const std::string env =
        "env -u DISPLAY -u WAYLAND_DISPLAY WINEPREFIX='" + prefix +
        "' WINEDEBUG=-all WINEDLLOVERRIDES='mscoree=d;mshtml=d;winemenubuilder.exe=d' ";
    struct Server {
        std::string env;
        ~Server()
        {
            std::system((env + "wineserver -k </dev/null >/dev/null 2>&1").c_str());
            std::system((env + "wineserver -w </dev/null >/dev/null 2>&1").c_str());
        }
    } server{env};
    const auto quietly = [&](const std::string &command) {
        return std::system((env + command + " </dev/null >/dev/null 2>&1").c_str());
    };
    // A persistent server needs the prefix made first; the one that made it ends by itself.
    ASSERT_EQ(quietly("wine wineboot --init"), 0);
    ASSERT_EQ(quietly("wineserver -w"), 0);
    ASSERT_EQ(quietly("wineserver -p"), 0);
    ASSERT_EQ(quietly("wine cmd /c exit"), 0);
    put("a", pattern(MiB + 1, 11));
    put("b", "end\n");
    RunOptions options = underWine(path(top + "/fuegeWerk.exe"));
    const std::vector<std::string> freshWine = wineWith(prefix);
    options.launcher = &freshWine;

    const ToolRun result = runExe({"a", "b", "out"}, options);

    EXPECT_EQ(result.err, expectedErr(0, {MiB + 1, 4}));
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(get("out") == pattern(MiB + 1, 11) + "end\n");
}

// Under wine a mount without a drive letter has no volume serial number (0): two fresh tmpfs
// give their first files the same inode, which becomes the same file index.
TEST_F(Windows, FilesOnVolumesWithoutSerialAreToldApartByPath)
{
    SKIP_UNLESS_MOUNTED(mountSmallFileSystem("ta", "1m") && mountSmallFileSystem("tb", "1m"));
    put("ta/teil", "first ");
    put("tb/ganz", "old ");
    struct stat part, whole;
    ASSERT_EQ(stat(path("ta/teil").c_str(), &part), 0);
    ASSERT_EQ(stat(path("tb/ganz").c_str(), &whole), 0);
    if (part.st_ino != whole.st_ino)
        GTEST_SKIP() << "the two tmpfs gave their first files different inode numbers";

    ToolRun result = runExe({"ta\\teil", "tb\\ganz"});
    EXPECT_EQ(result.err, expectedErr(4, {6}));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(get("tb/ganz"), "old first ");

    // The same file stays one: under the same name, and through a hard link, which has a path
    // of its own.
    result = runExe({"tb\\ganz", "tb\\ganz"});
    EXPECT_EQ(result.err,
              sizeLine("9.53674e-06") + failure("tb\\ganz", cannotAppendToItself) + "\n");
    EXPECT_EQ(result.status, 255);
    ASSERT_EQ(link(path("tb/ganz").c_str(), path("tb/hard").c_str()), 0);
    result = runExe({"tb\\hard", "tb\\ganz"});
    EXPECT_EQ(result.err,
              sizeLine("9.53674e-06") + failure("tb\\hard", cannotAppendToItself) + "\n");
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(get("tb/ganz"), "old first ");
}

// A Linux path as programs inside wine name it: the whole file system is drive Z:.
std::string windowsPath(const std::string &unixPath)
{
    std::string name = "Z:" + unixPath;
    std::replace(name.begin(), name.end(), '/', '\\');
    return name;
}

// The tool started with exactly this command line after its name, as cmd or PowerShell pass on
// what a user typed; wine would put quotes of its own around Unix arguments.
ToolRun runLine(const std::string &dir, const std::string &line)
{
    return runTool(dir, {windowsPath(tool().program), "fuegeWerk.exe " + line},
                   underWine(RUN_LINE_EXE));
}

// A named pipe as an input: another program writes into it and closes it, and that is the
// input's end, after which the join goes on with the next input.
TEST_F(Windows, NamedPipeEndsWhenItsWriterClosesIt)
{
    const std::string first = pattern(MiB, 16), piped = pattern(MiB / 2, 17),
                      last = pattern(MiB, 18);
    put("a", first);
    put("b", last);
    const std::string name = "fuegeWerk-test-" + std::to_string(getpid());
    const std::string pipe = "\\\\.\\pipe\\" + name;
    RunOptions options = underWine(SERVE_PIPE_EXE);
    options.feedInput = true;
    options.input = piped;

    const ToolRun result =
        runExe({name, windowsPath(tool().program), "fuegeWerk.exe a " + pipe + " b out"}, options);

    EXPECT_EQ(result.err, sizeLine("2") + progress("50") + progress("75") + progress("125") + "\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(get("out") == first + piped + last) << "not the inputs in order";
}

// Lines as the tool's splitter has them (Q: quoted, U: not), each also held against the
// system's splitter, which then shows its own words after " / system: ".
TEST_F(Windows, SplitsTheCommandLineAsTheSystemDoes)
{
    const std::pair<const char *, const char *> lines[] = {
        {"p part.* \"part.*\" whole", "Up|Upart.*|Qpart.*|Uwhole"},
        {"\"C:\\odd path\\p.exe\"part.* x", "QC:\\odd path\\p.exe|Upart.*|Ux"},
        {"p a\\\\\"b c\"\\\\ d", "Up|Qa\\b c\\\\|Ud"},
        {"p a\\\"b* c", "Up|Ua\"b*|Uc"},
        {"p \"a\"\"b\" c", "Up|Qa\"b c"},
        {"p \"\"\"\" x", "Up|Q\" x"},
        {"p \"\" x", "Up|Q|Ux"},
        {"p a\"b\"* c", "Up|Qab*|Uc"},
        {"p\ta\tb  ", "Up|Ua|Ub"},
        {"  p a", "U|Up|Ua"},
    };
    RunOptions options = underWine(SPLIT_CHECK_EXE);
    options.asWritten = true;
    options.feedInput = true;
    std::string expected;
    for (const auto &[line, words] : lines) {
        options.input += std::string(line) + "\n";
        expected += std::string(words) + "\n";
    }
    EXPECT_EQ(runExe({}, options).err, expected);

    // Every line of up to 14 of the characters that matter.
    options = underWine(SPLIT_CHECK_EXE);
    options.asWritten = true;
    EXPECT_EQ(runExe({"random", "100000"}, options).err, "100000 lines, 0 split differently\n");
}

// Runs with wildcards among part.001 to part.012 (one of them Part.005), made in an order of
// their own, beside a folder, a hidden and a system file that the pattern matches too, and an
// existing whole.bin.
struct WildcardCase : NamedCase<WildcardCase> {
    const char *line;   // after the program's name
    int joined;         // part.001 to this one end up in whole, in order
    const char *failed; // the name of the one failure
    bool outputFailed;  // ... which is the output's
    int status;
};

const WildcardCase wildcardCases[] = {
    {"NameOrderWithoutFoldersOrHiddenFiles", "part.* whole", 12, nullptr, false, 0},
    {"QuotedIsAName", "part.00? \"part.00?\" whole", 9, "part.00?", false, 255},
    {"QuotesInsideAName", "part.00? part\".00?\" whole", 9, "part.00?", false, 255},
    {"NoMatchStaysAsGiven", "part.00? zz* whole", 9, "zz*", false, 255},
    {"OnlyAFolderIsNoMatch", "part.00? part.d* whole", 9, "part.d*", false, 255},
    {"OutputIsNoPattern", "part.00? whole*", 0, "whole*", true, 255},
};

class WindowsWildcards : public Windows, public ::testing::WithParamInterface<WildcardCase>
{
  protected:
    static std::string partName(int i)
    {
        const std::string number = std::to_string(i);
        return (i == 5 ? "Part." : "part.") + std::string(3 - number.size(), '0') + number;
    }
    static std::string partData(int i)
    {
        return pattern(1000 + 37 * size_t(i), unsigned(i));
    }
};

TEST_P(WindowsWildcards, ExpandInputsInNameOrder)
{
    const WildcardCase &c = GetParam();
    for (int i : {7, 3, 12, 1, 10, 5, 2, 9, 11, 4, 8, 6})
        put(partName(i), partData(i));
    ASSERT_EQ(mkdir(path("part.dir").c_str(), 0755), 0);
    put("part.hid", "hidden");
    put("part.sys", "system");
    put("whole.bin", "kept");
    const std::string marks = "cd '" + dir +
                              "' && env WINEPREFIX='" FUEGEWERK_WINE_PREFIX
                              "' WINEDEBUG=-all wine cmd /c 'attrib +h part.hid && attrib +s "
                              "part.sys' </dev/null >/dev/null 2>&1";
    ASSERT_EQ(std::system(marks.c_str()), 0) << "attrib could not mark the files";

    const ToolRun result = runLine(dir, c.line);

    std::string expected;
    std::string joined;
    if (c.outputFailed) {
        expected = failure(c.failed, cannotOpenForAppend);
    } else {
        std::vector<size_t> sizes;
        for (int i = 1; i <= c.joined; ++i) {
            sizes.push_back(partData(i).size());
            joined += partData(i);
        }
        expected = expectedErr(0, sizes);
        if (c.failed)
            expected.insert(expected.size() - 1, failure(c.failed, cannotOpenForReading));
    }
    EXPECT_EQ(result.err, expected);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(exists("whole"), !c.outputFailed);
    if (!c.outputFailed) {
        EXPECT_TRUE(get("whole") == joined) << "not part.001 to part." << c.joined << " in order";
    }
    EXPECT_EQ(get("whole.bin"), "kept");
}

INSTANTIATE_TEST_SUITE_P(Runs, WindowsWildcards, ::testing::ValuesIn(wildcardCases), CaseName());

// An expanded name keeps the folder as it was typed: a message names it so.
TEST_F(Windows, ExpandedNamesKeepTheirFolderAsTyped)
{
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    const std::string first = pattern(MiB, 12);
    put("sub/part.001", first);
    put("sub/part.002", pattern(MiB / 2, 13));
    put("sub/part.003", pattern(MiB / 2, 14));
    Holder holder = holdWithoutSharing(dir, "sub\\part.002");
    ASSERT_GT(holder.pid, 0) << "the holder could not take the file";

    const ToolRun result = runExe({"sub\\part.*", "whole"});
    release(holder);

    EXPECT_EQ(result.err, sizeLine("2") + progress("50") +
                              failure("sub\\part.002", cannotOpenForReading) + "\n");
    EXPECT_EQ(result.status, 255);
    EXPECT_TRUE(get("whole") == first);
}

// Names of more than 260 characters, relative and absolute, with a wildcard too; and an
// absolute one in the form that starts with \\?\ as well.
TEST_F(Windows, NamesLongerThan260Characters)
{
    std::string folder = "long";
    for (int i = 10; i < 40; ++i)
        folder += "/folder" + std::to_string(i);
    folder += "/";
    fs::create_directories(path(folder));
    const std::string one = pattern(1000, 14), two = pattern(2000, 15);
    put(folder + "piece.1", one);
    put(folder + "piece.2", two);
    std::string relative = folder;
    std::replace(relative.begin(), relative.end(), '/', '\\');
    const std::string absolute = windowsPath(dir + "/" + folder);
    ASSERT_GT(relative.size(), 260u);

    ToolRun result = runExe({relative + "piece.*", absolute + "whole"});
    EXPECT_EQ(result.err, expectedErr(0, {1000, 2000}));
    EXPECT_EQ(result.status, 0);

    result = runExe({"\\\\?\\" + absolute + "piece.2", relative + "whole"});
    EXPECT_EQ(result.err, expectedErr(3000, {2000}));
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(get(folder + "whole") == one + two + two);
}

// The version resource as Explorer's Details show it, with project()'s version and LICENSE's
// copyright, and the manifest, read back from the .exe, and as the system reads it.
TEST_F(Windows, ExeCarriesItsVersionAndManifest)
{
    const std::string command = "'" MINGW_WINDRES "' -i '" + tool().program + "' -O rc 2>&1";
    std::string rc;
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[4096];
    for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        rc.append(buffer, got);
    ASSERT_EQ(pclose(pipe), 0) << rc;

    std::map<std::string, std::string> values;
    const std::regex value("VALUE \"(\\w+)\", \"([^\"]*)\"");
    for (auto at = std::sregex_iterator(rc.begin(), rc.end(), value); at != std::sregex_iterator();
         ++at)
        values[(*at)[1].str()] = (*at)[2].str();
    std::ifstream license(SOURCE_DIR "/LICENSE");
    std::string copyright;
    while (std::getline(license, copyright) && copyright.rfind("Copyright ", 0) != 0) {
    }
    EXPECT_EQ(values["FileVersion"], PROJECT_VERSION);
    EXPECT_EQ(values["ProductVersion"], PROJECT_VERSION);
    EXPECT_EQ(values["LegalCopyright"], copyright);
    EXPECT_EQ(values["OriginalFilename"], "fuegeWerk.exe");
    EXPECT_EQ(values["ProductName"], "fuegeWerk");
    EXPECT_NE(values["FileDescription"], "");
    std::string numbers = PROJECT_VERSION;
    for (size_t at; (at = numbers.find('.')) != std::string::npos;)
        numbers.replace(at, 1, ", ");
    EXPECT_NE(rc.find("FILEVERSION " + numbers + ", 0\n"), std::string::npos) << rc;
    EXPECT_NE(rc.find("<ws2:longPathAware>true</ws2:longPathAware>"), std::string::npos) << rc;
    EXPECT_EQ(rc.find("activeCodePage"), std::string::npos) << "the console's code page is set";

    RunOptions helper = underWine(READ_MANIFEST_EXE);
    helper.asWritten = true;
    const ToolRun read = runExe({windowsPath(tool().program)}, helper);
    EXPECT_EQ(read.err, "longPathAware true\nsupportedOS Windows 10 and 11\n");
    EXPECT_EQ(read.status, 0);
}

// Files that Win32 rewrites when their names are typed, as other systems, archives and \\?\ tools
// leave them on Windows volumes: each made in d, in this order, with its bytes.
struct ExactNameCase : NamedCase<ExactNameCase> {
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> args;
    std::vector<std::string> joined; // the files of d whose bytes end up in out, in order
};

const ExactNameCase exactNameCases[] = {
    // A typed d\x. is d\x, as Win32 has it.
    {"TrailingDotsAndBlanks",
     {{"y ", "4444"}, {"x.", "22"}, {"y", "333"}, {"x", "1"}},
     {"d\\*", "d\\x.", "out"},
     {"x", "x.", "y", "y ", "x"}},
    // A typed NUL is the null device, which brings nothing; AUX would be the serial port.
    {"DeviceNamesWithAnExtension",
     {{"nul.txt", "nul "}, {"b.txt", "b "}, {"aux.txt", "aux "}, {"a.txt", "a "}},
     {"d\\*.txt", "NUL", "out"},
     {"a.txt", "aux.txt", "b.txt", "nul.txt"}},
};

class WindowsExactNames : public Windows, public ::testing::WithParamInterface<ExactNameCase>
{
};

// What a pattern matched is opened as the file it is, once each, and counted as such.
TEST_P(WindowsExactNames, ReachTheFilesMatched)
{
    const ExactNameCase &c = GetParam();
    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
    std::map<std::string, std::string> bytes(c.files.begin(), c.files.end());
    for (const auto &[name, content] : c.files)
        put("d/" + name, content);
    std::vector<size_t> sizes;
    std::string joined;
    for (const std::string &name : c.joined) {
        sizes.push_back(bytes[name].size());
        joined += bytes[name];
    }
    // A device read as an input does not end: the run is ended, as a user would end it. The
    // join itself takes well under a second.
    bool hung = false;
    RunOptions options = underWine();
    options.whileRunning = [&](pid_t pid) {
        hung = !waitFor([&] { return hasEnded(pid); }, std::chrono::seconds(60));
        if (hung)
            kill(pid, SIGKILL);
    };

    const ToolRun result = runExe(c.args, options);

    ASSERT_FALSE(hung) << "the tool hung: " << result.err;
    EXPECT_EQ(result.err, expectedErr(0, sizes));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(get("out"), joined);
}

INSTANTIATE_TEST_SUITE_P(Runs, WindowsExactNames, ::testing::ValuesIn(exactNameCases), CaseName());

// A pattern never matches the output, which is compared as a file: in a folder of a.txt, all.txt
// (which holds OLD), b.txt, part (HEAD) and part.001 to part.003, where hard.lnk is a hard link
// to all.txt.
struct OwnOutputCase : NamedCase<OwnOutputCase> {
    const char *line; // after the program's name
    const char *output;
    std::vector<std::string> joined; // appended after what the output held
    const char *failed;              // the name of the one failure
    const char *reason;
    int status;
};

const OwnOutputCase ownOutputCases[] = {
    {"OutputLeftOut", "*.txt all.txt", "all.txt", {"a.txt", "b.txt"}, nullptr, nullptr, 0},
    {"OutputThatSortsFirstLeftOut",
     "part.* part",
     "part",
     {"part.001", "part.002", "part.003"},
     nullptr,
     nullptr,
     0},
    {"OutputUnderAnotherNameLeftOut",
     "*.txt hard.lnk",
     "all.txt",
     {"a.txt", "b.txt"},
     nullptr,
     nullptr,
     0},
    {"OnlyTheOutputIsNoMatch", "all.* all.txt", "all.txt", {}, "all.*", cannotOpenForReading, 255},
    {"OutputTypedAsAnInputIsRefused",
     "*.txt all.txt all.txt",
     "all.txt",
     {"a.txt", "b.txt"},
     "all.txt",
     cannotAppendToItself,
     255},
};

class WindowsOwnOutput : public Windows, public ::testing::WithParamInterface<OwnOutputCase>
{
};

TEST_P(WindowsOwnOutput, IsNoMatchOfAPattern)
{
    const OwnOutputCase &c = GetParam();
    const std::map<std::string, std::string> files = {{"a.txt", "a"},
                                                      {"all.txt", "OLD"},
                                                      {"b.txt", "bb"},
                                                      {"part", "HEAD"},
                                                      {"part.001", pattern(1000, 20)},
                                                      {"part.002", pattern(2000, 21)},
                                                      {"part.003", pattern(3000, 22)}};
    for (const auto &[name, content] : files)
        put(name, content);
    ASSERT_EQ(link(path("all.txt").c_str(), path("hard.lnk").c_str()), 0);
    const std::string old = files.at(c.output);
    std::vector<size_t> sizes;
    std::string joined;
    for (const std::string &name : c.joined) {
        sizes.push_back(files.at(name).size());
        joined += files.at(name);
    }
    // A file refused as the output counts in the size line, and gets no progress text.
    const bool refused = c.failed && files.count(c.failed) > 0;
    if (refused)
        sizes.push_back(files.at(c.failed).size());
    std::string expected = expectedErr(old.size(), sizes);
    if (refused)
        expected.erase(expected.rfind(progress("")), std::string::npos).append("\n");
    if (c.failed)
        expected.insert(expected.size() - 1, failure(c.failed, c.reason));

    const ToolRun result = runLine(dir, c.line);

    EXPECT_EQ(result.err, expected);
    EXPECT_EQ(result.status, c.status);
    EXPECT_TRUE(get(c.output) == old + joined) << "not the old bytes and the other files in order";
}

INSTANTIATE_TEST_SUITE_P(Runs, WindowsOwnOutput, ::testing::ValuesIn(ownOutputCases), CaseName());

// One tmpfs, without a volume serial number under wine, reached through a second mount of its
// folder: the same index, one link, final paths of their own. Through the second mount the output
// is the output still, typed or matched by a pattern; it is refused and nothing is appended.
// Files of two such volumes that share an index, and their size, are still two.
TEST_F(Windows, SecondMountOfAVolumeWithoutSerialIsTheSameFile)
{
    SKIP_UNLESS_MOUNTED(mountSmallFileSystem("tv", "4m"));
    ASSERT_EQ(mkdir(path("tw").c_str(), 0755), 0);
    ASSERT_EQ(mount(path("tv").c_str(), path("tw").c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    mounts.push_back(path("tw"));
    const std::string whole = pattern(MiB, 23);
    put("tv/whole", whole);

    for (const char *input : {"tw\\whole", "tw\\*"}) {
        const ToolRun result = runExe({input, "tv\\whole"});
        EXPECT_EQ(result.err, sizeLine("1") + failure("tw\\whole", cannotAppendToItself) + "\n")
            << input;
        EXPECT_EQ(result.status, 255) << input;
        EXPECT_TRUE(get("tv/whole") == whole) << input << ": the output changed";
    }
    // Under its own final path it is the output for certain, and no pattern's match.
    put("tv/part", "part");
    ToolRun result = runExe({"tv\\*", "tv\\whole"});
    EXPECT_EQ(result.err, expectedErr(MiB, {4}));
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(get("tv/whole") == whole + "part") << "not the output and part";

    // Two files that only share an index, their size too, are two: their times tell.
    SKIP_UNLESS_MOUNTED(mountSmallFileSystem("ta", "1m") && mountSmallFileSystem("tb", "1m"));
    put("ta/teil", "first!");
    put("tb/ganz", "older!");
    struct stat part, older;
    ASSERT_EQ(stat(path("ta/teil").c_str(), &part), 0);
    ASSERT_EQ(stat(path("tb/ganz").c_str(), &older), 0);
    if (part.st_ino != older.st_ino)
        GTEST_SKIP() << "the two tmpfs gave their first files different inode numbers";
    const struct timespec earlier[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path("tb/ganz").c_str(), earlier, 0), 0);

    result = runExe({"ta\\teil", "tb\\ganz"});
    EXPECT_EQ(result.err, expectedErr(6, {6}));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(get("tb/ganz"), "older!first!");
}

// The output typed in a form that Win32 leaves as it is, \\?\ or \\.\ before its drive, is the
// output still: a pattern leaves it out as it does the output typed plainly.
TEST_F(Windows, OutputTypedAsLeftAsItIsIsNoMatchOfAPattern)
{
    for (const std::string prefix : {"\\\\?\\", "\\\\.\\"}) {
        SCOPED_TRACE(prefix);
        put("a.txt", "a");
        put("all.txt", "OLD");
        put("b.txt", "bb");

        const ToolRun result = runLine(dir, "*.txt \"" + prefix + windowsPath(dir) + "\\all.txt\"");

        EXPECT_EQ(result.err, expectedErr(3, {1, 2}));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(get("all.txt"), "OLDabb");
    }
}

// A pattern with a drive and no folder, Z:part*, is in that drive's current folder: a message
// names a match as typed, with its drive.
TEST_F(Windows, MatchesOfADriveRelativePatternKeepTheDrive)
{
    const std::string first = pattern(MiB, 23);
    put("part1", first);
    put("part2", pattern(MiB / 2, 24));
    Holder holder = holdWithoutSharing(dir, "part2");
    ASSERT_GT(holder.pid, 0) << "the holder could not take the file";

    const ToolRun result = runLine(dir, "Z:part* whole");
    release(holder);

    EXPECT_EQ(result.err,
              sizeLine("1.5") + progress("66.6") + failure("Z:part2", cannotOpenForReading) + "\n");
    EXPECT_EQ(result.status, 255);
    EXPECT_TRUE(get("whole") == first);
}

} // namespace
