// Test processes that change the machine's lease-break time: two at once, or one killed while it
// holds its change, must leave the value as they found it. Each stand-in raises the value, so
// that no lease on the machine is broken sooner meanwhile.
#include "support.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

const std::string breakTimeFile = "/proc/sys/fs/lease-break-time";

// A case that changes the break time in a process of its own: it sends one byte once its change
// is set ('s') or refused ('n'), holds it for holdMs and puts it back.
struct BreakTimeCase {
    pid_t pid = -1;
    int report = -1;

    BreakTimeCase(int seconds, int holdMs)
    {
        int ends[2];
        if (pipe(ends) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(ends[0]);
            {
                LeaseBreakTime change(seconds);
                const char said = change.set ? 's' : 'n';
                if (write(ends[1], &said, 1) != 1)
                    _exit(1);
                sleepMs(holdMs);
            }
            _exit(0);
        }
        close(ends[1]);
        report = ends[0];
    }
    ~BreakTimeCase()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (report >= 0)
            close(report);
    }
    // Waits for its change to be set.
    bool set()
    {
        char said = 0;
        return report >= 0 && read(report, &said, 1) == 1 && said == 's';
    }
    bool ends()
    {
        int status = 0;
        const bool ended = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
                           WEXITSTATUS(status) == 0;
        pid = -1;
        return ended;
    }
    void killNow()
    {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

class BreakTimeChanges : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "setting the lease-break time needs root";
        found = settledSetting(breakTimeFile);
        ASSERT_GE(found, 0) << "the lease-break time cannot be read";
    }
    // A failed case must not leave the machine changed either: what its helpers left is put back
    // as the sweep does, under the lock, never over another running case's change.
    void TearDown() override
    {
        sweepSystemSettings();
    }
    int found = -1;
};

TEST_F(BreakTimeChanges, TwoAtOnceLeaveTheValueAsFound)
{
    BreakTimeCase first(found + 100, 600);
    ASSERT_TRUE(first.set()) << "this system does not let the tests set the lease-break time";
    // Starts while the first holds its change, and would end after it.
    BreakTimeCase second(found + 200, 600);
    EXPECT_TRUE(first.ends());
    EXPECT_TRUE(second.set());
    EXPECT_TRUE(second.ends());

    EXPECT_EQ(settledSetting(breakTimeFile), found);
}

struct NextCase : NamedCase<NextCase> {
    bool sweep; // test.sh's sweep after a build's tests; else the next case that changes it
};

const NextCase nextCases[] = {{{"TheSweep"}, true}, {{"TheNextCase"}, false}};

class AKilledChange : public BreakTimeChanges, public ::testing::WithParamInterface<NextCase>
{
};

TEST_P(AKilledChange, IsPutBackBy)
{
    BreakTimeCase killed(found + 100, 60000);
    ASSERT_TRUE(killed.set()) << "this system does not let the tests set the lease-break time";
    // A running case keeps its change.
    ASSERT_EQ(std::system(FUEGEWERK_SWEEP " >/dev/null"), 0);
    EXPECT_EQ(leaseBreakSeconds(), found + 100) << "the sweep took a running case's change away";
    killed.killNow();

    if (GetParam().sweep) {
        ASSERT_EQ(std::system(FUEGEWERK_SWEEP " >/dev/null"), 0);
    } else {
        BreakTimeCase next(found + 200, 10);
        EXPECT_TRUE(next.set());
        EXPECT_TRUE(next.ends());
    }

    EXPECT_EQ(settledSetting(breakTimeFile), found);
}

INSTANTIATE_TEST_SUITE_P(Next, AKilledChange, ::testing::ValuesIn(nextCases), CaseName());

} // namespace
