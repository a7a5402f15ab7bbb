// signals_posix: the end and snapshot requests of a POSIX system, taken by one thread that
// waits for them, so that the writing they start runs as ordinary code, not in a handler; and
// the standard streams' duties on the way out.
#include <pthread.h>
#include <signal.h>

#include <cstdio>

#include <thread>

#include "app.h"

static sigset_t requests;

static void take_requests() {
    for (;;) {
        int signal_number = 0;
        if (sigwait(&requests, &signal_number) != 0) continue;
        if (signal_number == SIGUSR1)
            write_snapshot_files();
        else
            end_program(0);
    }
}

void watch_end_requests() {
    sigemptyset(&requests);
    sigaddset(&requests, SIGINT);
    sigaddset(&requests, SIGTERM);
    sigaddset(&requests, SIGUSR1);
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
