// What a test process that ctest kills at its timeout leaves in /tmp: the next test process, and
// test.sh, remove it, while the folders of tests that still run stay as they are.
#include "support.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <linux/loop.h>
#include <sched.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// The mount points inside folder, and the loop devices whose file is named, one a line. Detaches
// those loop devices when asked.
std::string inUse(const std::string &folder, const std::string &file, bool detach = false)
{
    std::string found;
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        if (line.find(folder + "/") != std::string::npos)
            found += "mounted: " + line + "\n";
    }
    // Once its file system is unmounted, a loop device names its file from that file system's
    // root: only the name is left to find it by.
    for (int n = 0; n < 256; ++n) {
        const std::string device = "loop" + std::to_string(n);
        std::ifstream backing("/sys/block/" + device + "/loop/backing_file");
        std::string path;
        if (!std::getline(backing, path) || path.find("/" + file) == std::string::npos)
            continue;
        found += device + ": " + path + "\n";
        const int fd = detach ? open(("/dev/" + device).c_str(), O_RDONLY | O_CLOEXEC) : -1;
        if (fd >= 0) {
            ioctl(fd, LOOP_CLR_FD, 0);
            close(fd);
        }
    }
    return found;
}

// The file behind the stand-in test's loop device, named after it.
std::string loopFile(pid_t test)
{
    return "leftover-" + std::to_string(test);
}

bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

// A test process in miniature: makes its scratch folder and, as root, mounts a tmpfs there with
// a loop device on a file in it, and starts a process that keeps the tmpfs busy. Reports the
// folder and that process, then waits to be killed.
[[noreturn]] void fakeTest(int report)
{
    std::string folder = scratchTemplate();
    if (mkdtemp(folder.data()) == nullptr)
        _exit(1);
    pid_t holder = 0;
    if (geteuid() == 0) {
        const std::string ram = folder + "/ram";
        if (mkdir(ram.c_str(), 0755) != 0 ||
            mount("tmpfs", ram.c_str(), "tmpfs", 0, "size=16m") != 0 ||
            std::system(("cd '" + ram + "' && truncate -s 8m " + loopFile(getpid()) +
                         " && losetup -f " + loopFile(getpid()))
                            .c_str()) != 0)
            _exit(1);
        // Reported only once it is inside: a sweep that came first would find nothing busy.
        int inside[2];
        if (pipe(inside) != 0)
            _exit(1);
        holder = fork();
        if (holder == 0) {
            if (chdir(ram.c_str()) == 0 && write(inside[1], "i", 1) == 1)
                pause();
            _exit(1);
        }
        close(inside[1]);
        char in = 0;
        if (read(inside[0], &in, 1) != 1)
            _exit(1);
        close(inside[0]);
    }
    const std::string text = folder + " " + std::to_string(holder);
    const ssize_t written = write(report, text.data(), text.size());
    close(report);
    if (written != ssize_t(text.size()))
        _exit(1);
    pause();
    _exit(0);
}

TEST(Leftovers, AKilledTestsFolderGoesWithItsMountsAndARunningOnesStays)
{
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t test = fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
        close(report[0]);
        fakeTest(report[1]);
    }
    close(report[1]);
    char text[512] = {};
    const ssize_t got = read(report[0], text, sizeof text - 1);
    close(report[0]);
    std::string folder;
    pid_t holder = 0;
    if (got > 0)
        std::istringstream(std::string(text, size_t(got))) >> folder >> holder;
    // Ends the stand-in test and what it started, whatever the outcome.
    struct Reaper {
        pid_t pid, test, holder;
        std::string folder;
        ~Reaper()
        {
            if (holder > 0)
                kill(holder, SIGKILL);
            if (test > 0) {
                kill(test, SIGKILL);
                waitpid(test, nullptr, 0);
            }
            inUse(folder, loopFile(pid), true); // when the sweep failed to
        }
    } reaper{test, test, holder, folder};
    ASSERT_FALSE(folder.empty()) << "the stand-in test could not set up";
    const bool mounted = geteuid() == 0;
    if (mounted) {
        ASSERT_NE(inUse(folder, loopFile(test)), "");
    }

    std::vector<std::string> swept = sweepScratchLeftovers();
    EXPECT_EQ(std::count(swept.begin(), swept.end(), folder), 0);
    EXPECT_TRUE(exists(folder)) << "the folder of a running test was removed";
    if (mounted) {
        EXPECT_NE(inUse(folder, loopFile(test)), "")
            << "the mounts of a running test were taken away";
    }

    kill(test, SIGKILL);
    waitpid(test, nullptr, 0);
    reaper.test = 0;
    // Another test process that starts meanwhile may sweep it first; either way it is gone.
    sweepScratchLeftovers();

    EXPECT_FALSE(exists(folder));
    EXPECT_EQ(inUse(folder, loopFile(test)), "");
    // The tmpfs went lazily: what keeps it busy still runs.
    if (mounted) {
        EXPECT_FALSE(hasEnded(holder));
    }
}

// The GlusterFS cases serve their volume in a network namespace named after the test process:
// a killed one leaves it, with the server still running in it.
TEST(Leftovers, AKilledTestsNetworkNamespaceGoesWithWhatRunsInIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a network namespace needs root";
    if (!haveProgram("ip"))
        return;
    // The stand-in test process lives until its namespace is set up: the sweep of any test
    // process that starts meanwhile would take the namespace of one already gone.
    pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) {
        pause();
        _exit(0);
    }
    const std::string killedName = "fuegeWerk-" + std::to_string(gone) + "-1";
    const std::string runningName = "fuegeWerk-" + std::to_string(getpid()) + "-99";
    pid_t server = -1;
    Finally cleanUp{[&] {
        if (gone > 0) {
            kill(gone, SIGKILL);
            waitpid(gone, nullptr, 0);
        }
        if (server > 0) {
            kill(server, SIGKILL);
            waitpid(server, nullptr, 0);
        }
        for (const std::string &name : {killedName, runningName})
            std::system(("ip netns del " + name + " 2>/dev/null").c_str());
    }};
    for (const std::string &name : {killedName, runningName})
        ASSERT_EQ(std::system(("ip netns add " + name).c_str()), 0);
    const std::string killedFile = "/run/netns/" + killedName;
    const int ns = open(killedFile.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ns, 0);
    server = fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        if (setns(ns, CLONE_NEWNET) == 0)
            pause();
        _exit(1);
    }
    close(ns);
    ASSERT_TRUE(
        waitFor([&] { return processesIn(killedFile).size() == 1; }, std::chrono::seconds(10)));
    kill(gone, SIGKILL);
    waitpid(gone, nullptr, 0);
    gone = -1;

    const std::vector<std::string> swept = sweepNetworkNamespaces();

    // A test process that starts meanwhile sweeps too, and may have taken it first.
    EXPECT_LE(std::count(swept.begin(), swept.end(), killedName), 1);
    EXPECT_FALSE(exists(killedFile));
    EXPECT_TRUE(waitFor([&] { return hasEnded(server); }, std::chrono::seconds(10)))
        << "what ran in the namespace still runs";
    EXPECT_EQ(std::count(swept.begin(), swept.end(), runningName), 0);
    EXPECT_TRUE(exists("/run/netns/" + runningName)) << "a running test's namespace was removed";
}

} // namespace
