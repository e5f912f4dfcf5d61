// Two clients of one FUSE file system share the output. The kernel grants a lease through one of
// them, but opens through the other never break it, so the tool must append there as any other
// program does: the other client's lines survive whole and the joined bytes stay exact.
#include "support.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

constexpr int markers = 400;

size_t markerBytes()
{
    size_t bytes = 0;
    for (int i = 0; i < markers; ++i)
        bytes += marker(i).size();
    return bytes;
}

// Names the first byte where two large contents part, rather than printing them.
::testing::AssertionResult sameBytes(const std::string &got, const std::string &want)
{
    if (got == want)
        return ::testing::AssertionSuccess();
    const size_t common = std::min(got.size(), want.size());
    const size_t at =
        size_t(std::mismatch(got.begin(), got.begin() + common, want.begin()).first - got.begin());
    return ::testing::AssertionFailure()
           << got.size() << " bytes where " << want.size() << " belong, different from byte " << at;
}

// Odd lengths put the zero blocks off the output's block grid as well.
const size_t partSizes[] = {48 * MiB, 40 * MiB + 1, 40 * MiB + 4095};

struct JoinCase : NamedCase<JoinCase> {
    std::string old;
    bool neighbour; // another client appends lines during the join
};

const JoinCase joinCases[] = {
    {"BesideAnotherClient", "", true},
    {"BesideAnotherClientAfterOddContents", "old\n", true},
    {"Alone", "old\n", false},
};

// The shared folder is served as c1 and c2; the tool writes through c1.
class TwoClients : public Scratch, public ::testing::WithParamInterface<JoinCase>
{
  protected:
    // shared is the folder that holds the file both clients see, read here without a client.
    void joinThroughClientOne(const std::string &shared)
    {
        const JoinCase &c = GetParam();
        std::vector<std::string> args;
        std::vector<size_t> sizes;
        std::string joined;
        for (size_t i = 0; i < std::size(partSizes); ++i) {
            // Half of every MiB is zeros: alone with a lease the tool would leave holes there,
            // growing the output with a change of size.
            std::string part = pattern(partSizes[i], unsigned(41 + i));
            for (size_t at = 0; at < part.size(); at += MiB)
                std::fill_n(part.begin() + at, std::min(MiB / 2, part.size() - at), '\0');
            args.push_back("part" + std::to_string(i + 1));
            put(args.back(), part);
            sizes.push_back(part.size());
            joined += part;
        }
        args.push_back("c1/out");
        put(shared + "/out", c.old);

        // Open before the tool starts and through the other client, as a log writer would be.
        const int other =
            c.neighbour ? open(path("c2/out").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
        ASSERT_TRUE(!c.neighbour || other >= 0) << std::strerror(errno);
        RunOptions options;
        if (c.neighbour) {
            options.whileRunning = [&](pid_t pid) {
                // From the first data on, so the lines land in the middle of the join.
                for (struct stat st; !hasEnded(pid); sleepMs(1)) {
                    if (stat(path(shared + "/out").c_str(), &st) == 0 &&
                        st.st_size > off_t(c.old.size()))
                        break;
                }
                for (int i = 0; i < markers; ++i, sleepMs(1)) {
                    const std::string line = marker(i);
                    if (write(other, line.data(), line.size()) != ssize_t(line.size())) {
                        ADD_FAILURE() << "the other client cannot write line " << i;
                        break;
                    }
                }
            };
        }
        const ToolRun result = run(args, options);
        if (other >= 0)
            close(other);

        EXPECT_EQ(result.status, 0) << result.err;
        const std::string out = get(shared + "/out");
        if (!c.neighbour) {
            EXPECT_TRUE(sameBytes(out, c.old + joined));
            EXPECT_EQ(result.err, expectedErr(c.old.size(), sizes));
            return;
        }
        EXPECT_EQ(out.size(), c.old.size() + joined.size() + markerBytes());
        std::string rest;
        ASSERT_TRUE(withoutMarkers(out, markers, &rest));
        EXPECT_TRUE(sameBytes(rest, c.old + joined)) << "the joined bytes changed";
    }
};

// A helper this test started in the foreground goes by itself once its mount is gone; one that
// does not is stopped.
void reap(pid_t pid)
{
    for (int i = 0; i < 500; ++i, sleepMs(10)) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Two bindfs mounts of one folder: two clients of FUSE on this machine.
class BindfsClients : public TwoClients
{
  protected:
    void SetUp() override
    {
        TwoClients::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "mounting needs root";
        ASSERT_TRUE(haveProgram("bindfs"));
        ASSERT_EQ(mkdir(path("real").c_str(), 0755), 0);
        // Through the page cache the kernel hands FUSE a write in pieces, one for each page it
        // touches, and another client's bytes can land between them. The other client writes
        // past the cache, so that each of its lines is one append, as on a local disk.
        ASSERT_TRUE(mountBindfs("c1", {}));
        ASSERT_TRUE(mountBindfs("c2", {"-o", "direct_io"}));
    }

    void TearDown() override
    {
        TwoClients::TearDown(); // unmounts, which ends the helpers
        for (pid_t pid : helpers)
            reap(pid);
    }

    bool mountBindfs(const std::string &name, std::vector<std::string> words)
    {
        const std::string to = path(name);
        if (mkdir(to.c_str(), 0755) != 0)
            return false;
        words.insert(words.begin(), {"bindfs", "-f"});
        words.insert(words.end(), {path("real"), to});
        std::vector<char *> argv;
        for (auto &word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        if (pid < 0)
            return false;
        helpers.push_back(pid); // in the foreground, so its pid is known for the clean-up
        for (int i = 0; i < 1000 && !onFuse(to) && !hasEnded(pid); ++i)
            sleepMs(10);
        if (!onFuse(to))
            return false;
        mounts.push_back(to);
        return true;
    }

    std::vector<pid_t> helpers;
};

TEST_P(BindfsClients, JoinKeepsTheOtherClientsLines)
{
    SKIP_UNLESS_SHARED_END();
    joinThroughClientOne("real");
}

INSTANTIATE_TEST_SUITE_P(Bindfs, BindfsClients, ::testing::ValuesIn(joinCases), CaseName());

// A GlusterFS volume with one brick, served in a network namespace of its own (glusterd takes no
// loopback address for a brick) and mounted twice.
class GlusterClients : public TwoClients
{
  protected:
    void SetUp() override
    {
        TwoClients::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "a volume and a network namespace need root";
        for (const char *program :
             {"glusterd", "gluster", "mount.glusterfs", "ip", "nsenter", "unshare", "timeout"}) {
            const std::string probe = "command -v " + std::string(program) + " >/dev/null 2>&1";
            if (std::system(probe.c_str()) != 0)
                GTEST_SKIP() << program << " is not installed";
        }
        for (const char *folder : {"state", "run", "log", "brick", "c1", "c2"})
            ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
        static int made = 0;
        const std::string name =
            "fuegeWerk-" + std::to_string(getpid()) + "-" + std::to_string(++made);
        if (shell("ip netns add " + name) != 0)
            GTEST_SKIP() << "this system refuses a network namespace: " << logTail();
        netns = name;
        ASSERT_EQ(shell("ip -n " + name + " link set lo up && ip -n " + name +
                        " addr add 192.0.2.1/24 dev lo"),
                  0)
            << logTail();

        // State, sockets and logs in the scratch folder: nothing of an earlier run, or of a
        // glusterd the machine runs itself, is seen or changed. What glusterd still writes to
        // fixed paths lands on folders of its own mount namespace, gone with its last process.
        std::ofstream(path("glusterd.vol"))
            << "volume management\n"
            << "    type mgmt/glusterd\n"
            << "    option working-directory " << path("state") << "\n"
            << "    option run-directory " << path("run") << "\n"
            << "    option glusterd-sockfile " << path("run/glusterd.socket") << "\n"
            << "    option logging-directory " << path("log") << "\n"
            << "    option transport-type socket\n"
            << "    option transport.socket.listen-port 24007\n"
            << "end-volume\n";
        // Not ip netns exec: it makes a mount namespace too, and mounts made there stay unseen.
        const std::string inNetns = "nsenter --net=/run/netns/" + name + " ";
        ASSERT_EQ(shell(inNetns + "unshare --mount --propagation private sh -c \"" +
                        "mount -t tmpfs fuegeWerk /var/run && mkdir /var/run/gluster && " +
                        "mount -t tmpfs fuegeWerk /var/lib/glusterd && exec glusterd -f " +
                        path("glusterd.vol") + " -p " + path("glusterd.pid") + " -l " +
                        path("log/glusterd.log") + "\""),
                  0)
            << logTail();
        // The command line tool writes below /var/lib/glusterd as well: it runs beside glusterd.
        std::string cli;
        bool answers = false;
        for (int i = 0; i < 60 && !answers; ++i) {
            if (i > 0)
                sleepMs(500);
            const std::string pid = get("glusterd.pid");
            cli = "timeout 120 nsenter --mount --target " + pid.substr(0, pid.find('\n')) +
                  " gluster --mode=script --glusterd-sock=" + path("run/glusterd.socket") +
                  " --log-file=" + path("log/cli.log") + " ";
            answers = !pid.empty() && shell(cli + "pool list") == 0;
        }
        ASSERT_TRUE(answers) << "glusterd does not answer: " << logTail();
        const std::string volume =
            "fuegeWerk" + std::to_string(getpid()) + "_" + std::to_string(made);
        ASSERT_EQ(shell(cli + "volume create " + volume + " 192.0.2.1:" + path("brick") +
                        " force && " + cli + "volume start " + volume),
                  0)
            << logTail();
        // The other client writes past the page cache, as on bindfs.
        for (const char *client : {"c1", "c2"}) {
            const std::string past = client == std::string("c2") ? ",direct-io-mode=enable" : "";
            ASSERT_EQ(shell(inNetns + "mount -t glusterfs -o log-file=" + path("log/") + client +
                            ".log" + past + " 192.0.2.1:/" + volume + " " + path(client)),
                      0)
                << logTail();
            mounts.push_back(path(client));
            ASSERT_TRUE(onFuse(path(client))) << client << " is no FUSE mount";
        }
    }

    // Clients first, so they end by themselves; then every process of the namespace, by pid.
    void TearDown() override
    {
        for (auto mount = mounts.rbegin(); mount != mounts.rend(); ++mount) {
            if (umount(mount->c_str()) != 0)
                umount2(mount->c_str(), MNT_DETACH);
        }
        mounts.clear();
        if (!netns.empty()) {
            const std::string nsFile = "/run/netns/" + netns;
            for (int signal : {SIGTERM, SIGKILL}) {
                for (pid_t pid : processesIn(nsFile))
                    kill(pid, signal);
                for (int i = 0; i < 100 && !processesIn(nsFile).empty(); ++i)
                    sleepMs(100);
            }
            EXPECT_TRUE(processesIn(nsFile).empty()) << "processes of the volume are left";
            EXPECT_EQ(shell("ip netns del " + netns), 0) << logTail();
        }
        TwoClients::TearDown();
    }

    // Runs a command with its output in the scratch folder's log.
    int shell(const std::string &command) const
    {
        const std::string line = "(" + command + ") >>" + path("log/commands.log") + " 2>&1";
        return std::system(line.c_str());
    }

    std::string logTail() const
    {
        const std::string log = get("log/commands.log");
        return log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    }

    std::string netns;
};

TEST_P(GlusterClients, JoinKeepsTheOtherClientsLines)
{
    SKIP_UNLESS_SHARED_END();
    joinThroughClientOne("brick");
}

INSTANTIATE_TEST_SUITE_P(GlusterFs, GlusterClients, ::testing::ValuesIn(joinCases), CaseName());

} // namespace
