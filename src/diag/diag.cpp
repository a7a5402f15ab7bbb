// diag: diagnostic messages through one bounded queue per stream (see diag.h).
#include "diag.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "diag_system.h"

// Room for tens of thousands of lines per stream: a burst is absorbed even while its reader,
// or the writer thread itself, is slow to run. A megabyte: a burst of 4,000 refused bytes
// (150 kB of lines, drawn in a few milliseconds) lost a tenth of its lines in a 64 kB queue.
// Pages of it that are never written take no memory.
constexpr size_t QUEUE_BYTES = 1024 * 1024;

struct Stream {
    int fd = -1;
    bool reports_drops = true;  // the standard streams say what they lost, in the stream
    std::atomic<bool> written_by_thread{false};
    std::mutex lock;
    std::condition_variable work;     // the writer waits here for bytes
    std::condition_variable written;  // drain waits here for the writer
    uint64_t queued = 0;              // bytes ever queued; the queue holds [done, queued)
    uint64_t done = 0;                // bytes ever written (or given up on)
    uint64_t dropped = 0;             // messages not queued, not yet reported
    uint64_t lost = 0;                // messages not queued, ever (an opened stream's)
    int failure = 0;                  // errno of the first write that failed
    char bytes[QUEUE_BYTES];
};

// Set once, before any thread but the caller's exists.
static std::atomic<bool> started{false};
static std::mutex opening;
static int opened_streams = 0;  // beyond the standard two, under `opening`

// Built in place and never destroyed: the writer threads wait on these until the process
// ends, and a condition variable must not be destroyed while a thread waits on it.
static Stream *build_stream(void *storage, int fd) {
    Stream *s = new (storage) Stream;
    s->fd = fd;
    return s;
}

static Stream &stream_of(DiagStream which) {
    alignas(Stream) static unsigned char storage[DIAG_STREAMS][sizeof(Stream)];
    static Stream *const built[DIAG_STREAMS] = {
        build_stream(storage[0], 1), build_stream(storage[1], 2), build_stream(storage[2], -1),
        build_stream(storage[3], -1)};
    return *built[which];
}

static void report_dropped(int fd, uint64_t count) {
    char text[96];
    int length = snprintf(text, sizeof text,
                          "Attenzione: %llu messaggi diagnostici persi (flusso bloccato)\n",
                          (unsigned long long)count);
    system_write_all(fd, text, size_t(length));
}

// Writes the oldest contiguous part of the queue outside the lock: producers only fill the
// free part, so these bytes stay put until `done` moves past them.
static void write_queue(Stream &s) {
    std::unique_lock<std::mutex> hold(s.lock);
    for (;;) {
        s.work.wait(hold, [&s] { return s.queued != s.done || s.dropped != 0; });
        if (s.queued != s.done) {
            size_t from = size_t(s.done % QUEUE_BYTES);
            size_t length = size_t(s.queued - s.done);
            if (length > QUEUE_BYTES - from) length = QUEUE_BYTES - from;
            hold.unlock();
            bool whole = system_write_all(s.fd, s.bytes + from, length);
            int reason = errno;
            hold.lock();
            if (!whole && s.failure == 0) s.failure = reason ? reason : EIO;
            s.done += length;
        } else {
            uint64_t count = s.dropped;
            hold.unlock();
            report_dropped(s.fd, count);
            hold.lock();
            s.dropped -= count;
        }
        if (s.queued == s.done && s.dropped == 0) s.written.notify_all();
    }
}

static bool enqueue(Stream &s, const char *text, size_t length) {
    std::lock_guard<std::mutex> hold(s.lock);
    if (length > QUEUE_BYTES - size_t(s.queued - s.done)) {
        if (s.reports_drops)
            s.dropped++;
        else
            s.lost++;
        return false;
    }
    size_t at = size_t(s.queued % QUEUE_BYTES);
    size_t first = length < QUEUE_BYTES - at ? length : QUEUE_BYTES - at;
    memcpy(s.bytes + at, text, first);
    memcpy(s.bytes, text + first, length - first);
    s.queued += length;
    return true;
}

// Before the writer is started (and where it never is) a message is written at once.
static bool written_without_writer(Stream &s, const char *text, size_t length) {
    if (s.written_by_thread.load(std::memory_order_relaxed)) return false;
    std::lock_guard<std::mutex> hold(s.lock);
    system_write_all(s.fd, text, length);
    return true;
}

void diag_write(DiagStream stream, const char *text, size_t length) {
    Stream &s = stream_of(stream);
    if (written_without_writer(s, text, length)) return;
    // Counted even when dropped: the writer must wake to report the loss.
    enqueue(s, text, length);
    s.work.notify_one();
}

static bool queue_filling(Stream &s) {
    std::lock_guard<std::mutex> hold(s.lock);
    return s.queued - s.done >= QUEUE_BYTES / 16 || s.dropped != 0;
}

void diag_queue(DiagStream stream, const char *text, size_t length) {
    Stream &s = stream_of(stream);
    if (written_without_writer(s, text, length)) return;
    enqueue(s, text, length);
    // Left asleep until a sixteenth of the queue is used: then the writer must start on it, or
    // later messages could be dropped before the flush comes.
    if (!queue_filling(s)) return;
    s.work.notify_one();
}

// A message too long for one keeps its start and, after "...", its end: the end of a line
// holds the reason and the newline, which a plain cut would lose (a 4,000-character path).
constexpr size_t CUT_HEAD = 300;
constexpr size_t CUT_MARK = 3;
constexpr size_t CUT_TAIL = DIAG_MESSAGE_MAX - 1 - CUT_HEAD - CUT_MARK;

// `text` holds the first DIAG_MESSAGE_MAX - 1 characters of a message of `full` characters;
// the new length. Rare enough to format the message twice, the second time whole.
static size_t keep_start_and_end(char *text, size_t full, const char *format, va_list arguments) {
    memcpy(text + CUT_HEAD, "...", CUT_MARK);
    char *whole = static_cast<char *>(malloc(full + 1));
    if (!whole) {
        text[CUT_HEAD + CUT_MARK] = '\n';
        return CUT_HEAD + CUT_MARK + 1;
    }
    vsnprintf(whole, full + 1, format, arguments);
    memcpy(text + CUT_HEAD + CUT_MARK, whole + full - CUT_TAIL, CUT_TAIL);
    free(whole);
    return DIAG_MESSAGE_MAX - 1;
}

void diag_printf(DiagStream stream, const char *format, ...) {
    char text[DIAG_MESSAGE_MAX];
    va_list arguments, again;
    va_start(arguments, format);
    va_copy(again, arguments);
    int length = vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    size_t kept = length < 0 ? 0 : size_t(length);
    if (kept >= sizeof text) kept = keep_start_and_end(text, kept, format, again);
    va_end(again);
    if (kept > 0) diag_write(stream, text, kept);
}

void diag_perror(const char *message) {
    const char *reason = strerror(errno);
    if (message && *message)
        diag_printf(DIAG_ERR, "%s: %s\n", message, reason);
    else
        diag_printf(DIAG_ERR, "%s\n", reason);
}

void diag_flush() {
    for (int which = 0; which < DIAG_STREAMS; which++) {
        Stream &s = stream_of(DiagStream(which));
        if (s.written_by_thread.load(std::memory_order_relaxed)) s.work.notify_one();
    }
}

bool diag_drain(int timeout_ms) {
    if (!started.load(std::memory_order_relaxed)) return true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool all = true;
    for (DiagStream which : {DIAG_OUT, DIAG_ERR}) {
        Stream &s = stream_of(which);
        std::unique_lock<std::mutex> hold(s.lock);
        s.work.notify_one();
        all &= s.written.wait_until(hold, deadline,
                                    [&s] { return s.queued == s.done && s.dropped == 0; });
    }
    return all;
}

void diag_exit(int status) {
    diag_drain(DIAG_END_DRAIN_MS);
    std::_Exit(status);
}

static void write_queue_of(int which) {
    write_queue(stream_of(DiagStream(which)));
}

void diag_start() {
    if (started.load()) return;
    system_prepare_standard_streams();
    for (DiagStream which : {DIAG_OUT, DIAG_ERR}) {
        system_start_quiet_thread(write_queue_of, which);
        stream_of(which).written_by_thread = true;
    }
    started = true;
}

bool diag_open_stream(const char *path, DiagStream *stream) {
    std::lock_guard<std::mutex> hold(opening);
    if (DIAG_ERR + 1 + opened_streams >= DIAG_STREAMS) {
        errno = EMFILE;
        return false;
    }
    int fd = system_open_without_waiting(path);
    if (fd < 0) return false;
    *stream = DiagStream(DIAG_ERR + 1 + opened_streams++);
    Stream &s = stream_of(*stream);
    s.fd = fd;
    s.reports_drops = false;
    system_start_quiet_thread(write_queue_of, *stream);
    s.written_by_thread = true;
    return true;
}

bool diag_stream_whole(DiagStream stream, int timeout_ms, int *failure) {
    Stream &s = stream_of(stream);
    std::unique_lock<std::mutex> hold(s.lock);
    s.work.notify_one();
    bool drained = s.written.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                                      [&s] { return s.queued == s.done; });
    *failure = s.failure;
    return drained && s.failure == 0 && s.lost == 0;
}
