// Two clients of one FUSE file system share the output. The kernel grants a lease through one of
// them, but opens through the other never break it, so the tool must append there as any other
// program does: the other client's lines survive whole and the joined bytes stay exact.
#include "support.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

bool onFuse(const std::string &path)
{
    struct statfs fs;
    return statfs(path.c_str(), &fs) == 0 && (unsigned long)fs.f_type == 0x65735546;
}

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string marker(int i)
{
    char text[32];
    snprintf(text, sizeof text, "\nMARKER-%06d\n", i);
    return text;
}

constexpr int markers = 400;

size_t markerBytes()
{
    size_t bytes = 0;
    for (int i = 0; i < markers; ++i)
        bytes += marker(i).size();
    return bytes;
}

// out with the markers taken out, in order; an error names the first marker that is not whole.
::testing::AssertionResult withoutMarkers(const std::string &out, std::string *rest)
{
    size_t from = 0;
    for (int i = 0; i < markers; ++i) {
        const size_t at = out.find(marker(i), from);
        if (at == std::string::npos)
            return ::testing::AssertionFailure() << "marker " << i << " is lost";
        rest->append(out, from, at - from);
        from = at + marker(i).size();
    }
    rest->append(out, from, std::string::npos);
    return ::testing::AssertionSuccess();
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

struct JoinCase {
    std::string name;
    std::string old;
    bool neighbour; // another client appends lines during the join
};

const JoinCase joinCases[] = {
    {"BesideAnotherClient", "", true},
    {"BesideAnotherClientAfterOddContents", "old\n", true},
    {"Alone", "old\n", false},
};

void PrintTo(const JoinCase &c, std::ostream *os)
{
    *os << c.name;
}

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
        ASSERT_TRUE(withoutMarkers(out, &rest));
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
    joinThroughClientOne("real");
}

INSTANTIATE_TEST_SUITE_P(Bindfs, BindfsClients, ::testing::ValuesIn(joinCases), CaseName());

} // namespace
