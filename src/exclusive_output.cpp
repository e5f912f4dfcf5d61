#include "exclusive_output.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>

static volatile sig_atomic_t heldFd = -1;

// Runs when another open (or truncation) of the output waits for the lease. Appending goes back
// on before the lease goes, so that whatever the tool writes next lands at the real end.
static void letGo(int)
{
    const int saved = errno;
    const int fd = heldFd;
    if (fd >= 0) {
        heldFd = -1;
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0)
            fcntl(fd, F_SETFL, flags | O_APPEND);
        fcntl(fd, F_SETLEASE, F_UNLCK);
    }
    errno = saved;
}

static void leaseSignal(int how)
{
    sigset_t signal;
    sigemptyset(&signal);
    sigaddset(&signal, SIGIO);
    sigprocmask(how, &signal, nullptr);
}

bool holdOutputAlone(int fd)
{
    struct sigaction action = {};
    action.sa_handler = letGo;
    action.sa_flags = SA_RESTART; // the signal must not break a read or write
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGIO, &action, nullptr) != 0)
        return false;
    // Held back while the lease is taken, so that the handler always sees it whole, and let
    // through afterwards: a parent that left it blocked would keep the tool from letting go.
    leaseSignal(SIG_BLOCK);
    bool held = false;
    if (fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
        const int flags = fcntl(fd, F_GETFL);
        held = flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_APPEND) == 0;
        if (held)
            heldFd = fd;
        else
            fcntl(fd, F_SETLEASE, F_UNLCK);
    }
    leaseSignal(SIG_UNBLOCK);
    return held;
}

bool outputHeldAlone()
{
    return heldFd >= 0;
}

bool keepOutputAlone()
{
    leaseSignal(SIG_BLOCK);
    return outputHeldAlone();
}

void letOutputGo()
{
    leaseSignal(SIG_UNBLOCK);
}
