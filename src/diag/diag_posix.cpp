// diag_posix: the diagnostics writer's system duties on POSIX (see diag_system.h), and the
// ending signals that wait for the queues to drain.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "diag.h"
#include "diag_system.h"

// Waits out a descriptor someone else made non-blocking; gives up on any other failure
// (reader gone, descriptor closed).
bool system_write_all(int fd, const char *text, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n > 0) {
            text += n;
            length -= size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, -1);
        } else {
            if (n == 0) errno = EIO;
            return false;
        }
    }
    return true;
}

// A FIFO opened for writing alone waits for a reader; opened for reading too it never does,
// and a reader that comes later finds what was written meanwhile (as much as the pipe holds).
int system_open_without_waiting(const char *path) {
    struct stat info {};
    bool fifo = stat(path, &info) == 0 && S_ISFIFO(info.st_mode);
    return open(path, (fifo ? O_RDWR : O_WRONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// Started with `>&-` or `2>&-`, the next descriptor opened (the X connection) would take the
// stream's number and our messages would be written into it.
static void open_closed_standard_descriptors() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

void system_prepare_standard_streams() {
    open_closed_standard_descriptors();
    // A reader that has gone makes a write fail with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
}

// Blocked from the start, so the thread cannot take a signal even before it first runs.
void system_start_quiet_thread(void (*body)(int), int argument) {
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    std::thread(body, argument).detach();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// A signal that was ignored at start stays ignored.
static sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            sigaddset(&set, sig);
    }
    return set;
}

// Drains the queues, then ends the process by the same signal, so that the parent sees the
// usual status.
static void end_on_signal(sigset_t set) {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    diag_drain(DIAG_END_DRAIN_MS);
    signal(sig, SIG_DFL);
    sigset_t just{};
    sigemptyset(&just);
    sigaddset(&just, sig);
    pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
    raise(sig);
    _exit(128 + sig);
}

// Blocked in the caller, and so in every thread it starts later: only end_on_signal takes them.
void diag_drain_on_end_signals() {
    sigset_t ending = ending_signals();
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    std::thread(end_on_signal, ending).detach();
}
