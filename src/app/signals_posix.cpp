// signals_posix: the end and snapshot requests of a POSIX system, taken by one thread that
// waits for them, so that the writing they start runs as ordinary code, not in a handler.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "app.h"

static sigset_t requests;
static sigset_t end_requests;  // the requests but the snapshot's

// A hang-up (the terminal closed) ends the program as it always did, by that signal, but with
// the files written first.
[[noreturn]] static void end_by_signal(int signal_number) {
    finish_program(128 + signal_number);
    signal(signal_number, SIG_DFL);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);
}

// sigwait hands out the lowest number first, and SIGUSR1 comes before SIGTERM: while snapshot
// requests come faster than their files are written, an end request would wait for as long as
// they keep coming. One that is waiting goes first; the snapshot is then written by the end.
static int end_request_before(int snapshot) {
    timespec now{0, 0};
    int end = sigtimedwait(&end_requests, nullptr, &now);
    return end > 0 ? end : snapshot;
}

static void take_requests() {
    for (;;) {
        int signal_number = 0;
        if (sigwait(&requests, &signal_number) != 0) continue;
        if (signal_number == SIGUSR1) signal_number = end_request_before(signal_number);
        if (signal_number == SIGUSR1)
            write_snapshot_files();
        else if (signal_number == SIGHUP)
            end_by_signal(SIGHUP);
        else
            end_program(0);
    }
}

void watch_end_requests() {
    // An end signal ignored at start (nohup, a script's background job) is left alone: it must
    // not end the program then, as it does not without output options.
    sigemptyset(&end_requests);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            sigaddset(&end_requests, signal_number);
    }
    requests = end_requests;
    sigaddset(&requests, SIGUSR1);
    // Blocked in every thread started from now on, so only sigwait ever sees them.
    pthread_sigmask(SIG_BLOCK, &requests, nullptr);
    std::thread(take_requests).detach();
}

// Lines already end in a plain "\n", and nothing keeps output in a buffer of the C library:
// the diagnostics writer writes to the descriptors.
void prepare_standard_streams() {}
