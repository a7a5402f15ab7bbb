// signals_posix: the end and snapshot requests of a POSIX system, taken by one thread that
// waits for them, so that the writing they start runs as ordinary code, not in a handler; and
// the standard streams' duties on the way out.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <thread>

#include "app.h"

static sigset_t requests;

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

static void take_requests() {
    for (;;) {
        int signal_number = 0;
        if (sigwait(&requests, &signal_number) != 0) continue;
        if (signal_number == SIGUSR1)
            write_snapshot_files();
        else if (signal_number == SIGHUP)
            end_by_signal(SIGHUP);
        else
            end_program(0);
    }
}

void watch_end_requests() {
    sigemptyset(&requests);
    sigaddset(&requests, SIGINT);
    sigaddset(&requests, SIGTERM);
    sigaddset(&requests, SIGUSR1);
    // Left alone where it was ignored at start (nohup): it must not end the program then.
    struct sigaction hang_up {};
    if (sigaction(SIGHUP, nullptr, &hang_up) == 0 && hang_up.sa_handler != SIG_IGN)
        sigaddset(&requests, SIGHUP);
    // Blocked in every thread started from now on, so only sigwait ever sees them.
    pthread_sigmask(SIG_BLOCK, &requests, nullptr);
    std::thread(take_requests).detach();
}

// Standard output fully buffered, even on a terminal: the serving cycle flushes it as soon as
// no byte is waiting, so a stream of refused bytes costs no write call per error line.
void prepare_standard_streams() {
    setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
}

// The main thread may be blocked writing to a standard output nobody reads, holding its lock:
// flush only when the lock is free.
void flush_standard_output_if_free() {
    if (ftrylockfile(stdout) == 0) {
        fflush_unlocked(stdout);
        funlockfile(stdout);
    }
}
