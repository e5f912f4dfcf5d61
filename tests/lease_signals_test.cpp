// The lease's signals held off around a change: each hold puts back the mask it found, so a hold
// inside another leaves the outer one's signals blocked, and the last release leaves the mask as
// it was before any hold.
#include "linux/exclusive_output.h"

#include <gtest/gtest.h>

#include <csignal>

static sigset_t maskNow()
{
    sigset_t now;
    sigprocmask(SIG_BLOCK, nullptr, &now);
    return now;
}

static bool blocked(int sig)
{
    const sigset_t now = maskNow();
    return sigismember(&now, sig) == 1;
}

TEST(LeaseSignals, HoldsNest)
{
    // Blocked by the caller before (SIGTTOU) or not (the others): each comes back as it was.
    sigset_t callers;
    sigemptyset(&callers);
    sigaddset(&callers, SIGTTOU);
    sigset_t original;
    sigprocmask(SIG_SETMASK, &callers, &original);

    const SignalHold outer = holdLeaseSignals();
    const SignalHold inner = holdLeaseSignals();
    releaseLeaseSignals(inner);
    for (int sig : {SIGIO, SIGTSTP, SIGTTIN, SIGTTOU})
        EXPECT_TRUE(blocked(sig)) << "signal " << sig << " let through inside the outer hold";
    releaseLeaseSignals(outer);
    EXPECT_FALSE(blocked(SIGIO));
    EXPECT_FALSE(blocked(SIGTSTP));
    EXPECT_FALSE(blocked(SIGTTIN));
    EXPECT_TRUE(blocked(SIGTTOU));

    sigprocmask(SIG_SETMASK, &original, nullptr);
}
