#include "exclusive_output.h"

#include "file_systems.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <initializer_list>

static volatile sig_atomic_t heldFd = -1;
// Another program asked for the output: the tool appends plainly for the rest of the run.
static volatile sig_atomic_t takenByOthers = 0;
// Counts the handlers' runs, so that taking the lease notices one that came in between.
static volatile sig_atomic_t handlerRuns = 0;
static bool refused = false, handlersInstalled = false;

// Appending goes back on before the lease goes, so that whatever the tool writes next lands at
// the real end. Only calls that are safe in a signal handler.
static void release(int fd)
{
    fcntl(fd, F_SETFL, O_APPEND); // F_SETFL leaves the access mode alone
    fcntl(fd, F_SETLEASE, F_UNLCK);
}

static void letGoInHandler()
{
    handlerRuns = handlerRuns + 1;
    const int fd = heldFd;
    heldFd = -1;
    if (fd >= 0)
        release(fd);
}

// Another program opens or truncates the output: its open returns as soon as the kernel call
// the tool is in ends.
static void othersWantTheOutput(int)
{
    const int saved = errno;
    takenByOthers = 1;
    letGoInHandler();
    errno = saved;
}

// Ctrl-Z: a stopped tool keeps nobody waiting for the kernel's lease timeout. After SIGCONT it
// goes on, appending plainly until an offset write takes the lease again.
static void stopAsAsked(int sig)
{
    const int saved = errno;
    letGoInHandler();
    struct sigaction byDefault = {}, ours = {};
    byDefault.sa_handler = SIG_DFL;
    sigaction(sig, &byDefault, &ours);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig); // stops here until SIGCONT
    sigaction(sig, &ours, nullptr);
    errno = saved;
}

static bool installHandlers()
{
    struct sigaction action = {};
    action.sa_flags = SA_RESTART; // the signals must not break a read or write
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGIO, SIGTSTP, SIGTTIN, SIGTTOU})
        sigaddset(&action.sa_mask, sig);
    action.sa_handler = othersWantTheOutput;
    if (sigaction(SIGIO, &action, nullptr) != 0)
        return false;
    action.sa_handler = stopAsAsked;
    for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) {
        struct sigaction before;
        // A stop that the caller ignores (a shell without job control) stays ignored.
        if (sigaction(sig, &action, &before) == 0 && before.sa_handler == SIG_IGN)
            sigaction(sig, &before, nullptr);
    }
    // A parent that left the lease signal blocked would keep the tool from letting go.
    sigset_t io;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    return sigprocmask(SIG_UNBLOCK, &io, nullptr) == 0;
}

bool holdOutputAlone(int fd)
{
    if (heldFd >= 0)
        return true;
    if (takenByOthers || refused || !leaseProvesAlone(fd))
        return false;
    if (!handlersInstalled && !(handlersInstalled = installHandlers())) {
        refused = true;
        return false;
    }
    const sig_atomic_t runsBefore = handlerRuns;
    if (fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
        refused = true;
        return false;
    }
    heldFd = fd;
    const bool cleared = fcntl(fd, F_SETFL, 0) == 0; // an append-only file refuses
    // A handler that ran before heldFd was set had nothing to let go; one that ran after may have
    // set O_APPEND before it was cleared. Either way the tool lets go now.
    if (!cleared || handlerRuns != runsBefore) {
        refused = refused || !cleared;
        heldFd = fd;
        letOutputGo();
        return false;
    }
    return true;
}

bool outputHeldAlone()
{
    return heldFd >= 0;
}

void letOutputGo()
{
    const int fd = heldFd;
    heldFd = -1;
    if (fd >= 0)
        release(fd);
}

static sigset_t maskBefore;

void holdLeaseSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    for (int sig : {SIGIO, SIGTSTP, SIGTTIN, SIGTTOU})
        sigaddset(&signals, sig);
    sigprocmask(SIG_BLOCK, &signals, &maskBefore);
}

void releaseLeaseSignals()
{
    sigprocmask(SIG_SETMASK, &maskBefore, nullptr);
}
