#include "exclusive_output.h"

#include "file_systems.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

// The signal handlers see only statics, so what they change lives for the whole run: the held
// descriptor, whether another program asked (then the tool appends plainly for the rest of the
// run), and a count of such requests, so that an offset write knows whether one came meanwhile.
static volatile sig_atomic_t heldFd = -1;
static volatile sig_atomic_t takenByOthers = 0;
static volatile sig_atomic_t breaks = 0;
// A refusal by the kernel holds for the whole run, and the handlers are installed once.
static bool refused = false, handlersInstalled = false;

// Only calls that are safe in a signal handler. O_APPEND is back before the lease goes, so that
// whatever the tool writes next lands at the real end.
static void letGoInHandler()
{
    const int fd = heldFd;
    heldFd = -1;
    if (fd >= 0) {
        fcntl(fd, F_SETFL, O_APPEND); // F_SETFL leaves the access mode alone
        fcntl(fd, F_SETLEASE, F_UNLCK);
    }
}

// Another program opens or truncates the output: its open returns as soon as the kernel call
// the tool is in ends.
static void othersWantTheOutput(int)
{
    const int saved = errno;
    breaks = breaks + 1;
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

static sigset_t leaseSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGIO, SIGTSTP, SIGTTIN, SIGTTOU})
        sigaddset(&set, sig);
    return set;
}

static bool installHandlers()
{
    struct sigaction action = {};
    action.sa_flags = SA_RESTART; // the signals must not break a read or write
    action.sa_mask = leaseSignals();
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

static double secondsNow()
{
    // Counts a suspend too, as the time another program waits for the lease does not.
    struct timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Seconds after another program's request at which the kernel takes the lease by force. The
// administrator may change it at any moment, and the kernel uses the value in force when the
// other program asks, so it is read at both ends of every stretch of offset writes. 0 where it
// cannot be read.
static double leaseBreakSeconds()
{
    // Opened once: the file is read for every stretch.
    static int fd = -1;
    if (fd < 0) {
        // Above the standard descriptors: with standard error closed, messages must not land here.
        const int opened = open("/proc/sys/fs/lease-break-time", O_RDONLY | O_CLOEXEC);
        fd = opened >= 0 ? fcntl(opened, F_DUPFD_CLOEXEC, 3) : -1;
        if (opened >= 0)
            close(opened);
    }
    char text[32] = {};
    const ssize_t got = fd >= 0 ? pread(fd, text, sizeof text - 1, 0) : -1;
    return got > 0 ? std::atoi(text) : 0;
}

bool outputMayBeHeld(int fd)
{
    return heldFd == fd || (!takenByOthers && !refused && leaseProvesAlone(fd));
}

// The lease's signals are held off from the take until O_APPEND is off: a request or a stop
// right after the take finds the lease noted as held and lets it go, and O_APPEND is turned off
// only while the lease is still the tool's.
OffsetWrites beginOffsetWrites(OutputEnd &end)
{
    const int fd = int(end.file);
    OffsetWrites writes = {};
    if (heldFd >= 0 || !outputMayBeHeld(fd))
        return writes;
    if (!handlersInstalled && !(handlersInstalled = installHandlers())) {
        refused = true;
        return writes;
    }
    // Without a time the kernel lets nobody in while the holder is stopped, and nothing would
    // tell a call under the lease from one after it.
    writes.breakBefore = leaseBreakSeconds();
    if (writes.breakBefore <= 0) {
        refused = true;
        return writes;
    }
    const SignalHold hold = holdLeaseSignals();
    if (fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
        refused = true;
    } else {
        heldFd = fd;
        struct stat st;
        if (fstat(fd, &st) == 0) {
            end.at = qint64(st.st_size);
            // Append-only files refuse: such an output is never taken again.
            writes.open = fcntl(fd, F_SETFL, 0) == 0;
            refused = !writes.open;
        }
        if (!writes.open)
            letGoInHandler();
    }
    releaseLeaseSignals(hold); // a request that came meanwhile puts O_APPEND back here
    return writes;
}

bool outputHeldAlone()
{
    return heldFd >= 0;
}

OffsetCall startOffsetCall()
{
    return {secondsNow(), breaks};
}

void endOffsetCall(OffsetWrites &writes, const OffsetCall &call)
{
    // Jiffies and this clock may differ by a tick.
    if (breaks != call.breaksBefore)
        writes.longestAsked = std::max(writes.longestAsked, secondsNow() - call.start + 0.01);
}

bool endOffsetWrites(int fd, OffsetWrites &writes)
{
    if (!writes.open)
        return true;
    writes.open = false;
    // Without O_APPEND back, the next write would land at the file position. A handler that runs
    // meanwhile does the same, so nothing needs holding off.
    const bool appending = fcntl(fd, F_SETFL, O_APPEND) == 0;
    if (heldFd == fd) {
        heldFd = -1;
        fcntl(fd, F_SETLEASE, F_UNLCK);
    }
    const double breakAfter = leaseBreakSeconds();
    return appending && (writes.longestAsked == 0 ||
                         writes.longestAsked < std::min(writes.breakBefore, breakAfter));
}

SignalHold holdLeaseSignals()
{
    SignalHold hold;
    const sigset_t held = leaseSignals();
    sigprocmask(SIG_BLOCK, &held, &hold.before);
    return hold;
}

void releaseLeaseSignals(const SignalHold &hold)
{
    sigprocmask(SIG_SETMASK, &hold.before, nullptr);
}
