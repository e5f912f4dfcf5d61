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

bool holdOutputAlone(int fd)
{
    struct sigaction action = {};
    action.sa_handler = letGo;
    action.sa_flags = SA_RESTART; // the signal must not break a read or write
    sigemptyset(&action.sa_mask);
    sigset_t leaseSignal, before;
    sigemptyset(&leaseSignal);
    sigaddset(&leaseSignal, SIGIO);
    // Held back while the lease is taken, so that the handler always sees it whole; a parent
    // that left the signal blocked would otherwise keep the tool from ever letting go.
    if (sigaction(SIGIO, &action, nullptr) != 0 ||
        sigprocmask(SIG_BLOCK, &leaseSignal, &before) != 0)
        return false;
    bool held = false;
    if (fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
        const int flags = fcntl(fd, F_GETFL);
        held = flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_APPEND) == 0;
        if (held)
            heldFd = fd;
        else
            fcntl(fd, F_SETLEASE, F_UNLCK);
    }
    sigdelset(&before, SIGIO);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return held;
}

bool outputHeldAlone()
{
    return heldFd >= 0;
}

static void leaseSignal(int how)
{
    sigset_t signal;
    sigemptyset(&signal);
    sigaddset(&signal, SIGIO);
    sigprocmask(how, &signal, nullptr);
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
