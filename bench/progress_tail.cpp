// Runs a command with its standard error on a pipe, drops what it writes there, and writes to
// the file named first how many seconds the command went on after its last progress text: the
// wait for the final flush. Exits with the command's status.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: progress_tail RESULT_FILE COMMAND [ARGUMENT...]\n");
        return 2;
    }
    int fds[2];
    if (pipe(fds) != 0)
        return 2;
    const pid_t pid = fork();
    if (pid < 0)
        return 2;
    if (pid == 0) {
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    close(fds[1]);
    using Clock = std::chrono::steady_clock;
    Clock::time_point last = Clock::now();
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        if (memmem(buffer, size_t(got), "Forschritt", 10) != nullptr)
            last = Clock::now();
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const double tail = std::chrono::duration<double>(Clock::now() - last).count();
    if (FILE *result = std::fopen(argv[1], "w")) {
        std::fprintf(result, "%.6f\n", tail);
        std::fclose(result);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
