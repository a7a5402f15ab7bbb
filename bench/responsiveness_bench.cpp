// responsiveness_bench: how soon the window shows a byte, and how many frames it presents
// while a client streams.
//
// The serving cycle runs here on a thread of its own with the real window (initwindow, in the
// display of DISPLAY), exactly as the program runs it on its main thread. Three functions
// are wrapped at link time: recv, so that on the serving thread each one-byte receive is timed,
// and the stepper's, so that where a byte is drawn (on the thread that draws it, at the end of
// the drawing of its run of bytes) the time and the image's change count are noted. The window
// reports each present (image_last_present), with how long it took, which a poller here collects.
// The clients note when they send each byte. A byte's latency runs from its send to the end of the
// first present whose image holds all of its drawing (also given from its receive).
//
// Three clients, one after the other: one sends a byte every 100 ms (10 bytes a second, the
// window idle in between), one every 10 ms (100 bytes a second), the last streams as fast as
// it can. All send the shuttle pattern, so that every byte moves a cabin in the window.
// Usage: responsiveness_bench [--slow-seconds S] [--paced-seconds S] [--stream-seconds S].
// Exits non-zero only if it could not run.
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "gfx.h"
#include "image_probe.h"
#include "serve.h"

constexpr int CONNECT_TIMEOUT_MS = 15000;
constexpr int SLOW_INTERVAL_MS = 100;
constexpr int PACED_INTERVAL_MS = 10;
constexpr size_t STREAM_MAX_BYTES = 2000000;
constexpr size_t STREAM_CHUNK = 512;
// The streaming client stays at most this far ahead of the server's receives: the server
// never waits for a byte, and the socket buffers never hold minutes of backlog to drain.
constexpr size_t STREAM_AHEAD = 8192;
constexpr size_t RECORD_CAPACITY = STREAM_MAX_BYTES + 100000;
constexpr int POLL_INTERVAL_US = 200;

// ---- Receives on the serving thread ----------------------------------------------------------

struct Receive {
    int64_t at_ns;           // when recv returned the byte
    int64_t drawn_ns;        // when its drawing was done, on the thread that drew it
    uint64_t drawn_changes;  // change count then
    unsigned char value;
};

struct Drawn {
    int64_t at_ns;
    uint64_t changes;
};

static std::vector<Receive> receives;  // reserved up front: no allocation while serving
// Every byte but 255 is drawn, in the order received: shown_receive[k] is the receive of the
// k-th byte drawn, and drawings[k] when its drawing ended.
static std::vector<size_t> shown_receive;
static std::vector<Drawn> drawings;
static std::atomic<size_t> drawn_count{0};
// When each client sent each of its data bytes, client after client, in the order sent.
static std::vector<int64_t> sends;
static std::atomic<size_t> receive_count{0};
static size_t shown_count = 0;  // the serving thread's
static thread_local bool serving_thread = false;

extern "C" ssize_t __real_recv(int sock, void *buffer, size_t length, int flags);

extern "C" ssize_t __wrap_recv(int sock, void *buffer, size_t length, int flags) {
    if (!serving_thread || length != 1) return __real_recv(sock, buffer, length, flags);
    ssize_t got = __real_recv(sock, buffer, length, flags);
    int64_t at = now_ns();
    size_t n = receive_count.load(std::memory_order_relaxed);
    if (got == 1 && n < receives.size()) {
        unsigned char value = *static_cast<unsigned char *>(buffer);
        receives[n] = {at, 0, 0, value};
        if (value != 255 && shown_count < shown_receive.size()) shown_receive[shown_count++] = n;
        receive_count.store(n + 1, std::memory_order_release);
    }
    return got;
}

// The stepper's two halves, by their linker names: drive_stepper acts on each byte, and
// draw_stepper, the last of the drawing of a run of bytes, draws all of them at once. Each
// byte acted on since the last drawing is drawn when draw_stepper returns.
extern "C" void __real__Z13drive_stepperi(int value);
extern "C" void __real__Z12draw_stepperv();
static size_t acted_count = 0;  // on the thread that holds the between-bytes lock

extern "C" void __wrap__Z13drive_stepperi(int value) {
    __real__Z13drive_stepperi(value);
    ++acted_count;
}

extern "C" void __wrap__Z12draw_stepperv() {
    __real__Z12draw_stepperv();
    Drawn now{now_ns(), image_change_count()};
    size_t k = drawn_count.load(std::memory_order_relaxed);
    for (; k < acted_count && k < drawings.size(); ++k) drawings[k] = now;
    drawn_count.store(k, std::memory_order_release);
}

// Once serving has stopped: each receive gets the end of its drawing.
static void match_drawings() {
    size_t drawn =
        std::min({drawn_count.load(std::memory_order_acquire), shown_count, drawings.size()});
    for (size_t k = 0; k < drawn; ++k) {
        Receive &r = receives[shown_receive[k]];
        r.drawn_ns = drawings[k].at_ns;
        r.drawn_changes = drawings[k].changes;
    }
}

static void serve_until_stopped() {
    serving_thread = true;
    while (serve_client() == ServeOutcome::Restart) {
    }
}

// ---- Presents --------------------------------------------------------------------------------

static std::vector<PresentRecord> presents;
static std::atomic<bool> polling{true};
static uint64_t presents_missed = 0;

static void collect_presents() {
    PresentRecord last = image_last_present();
    while (polling.load()) {
        PresentRecord now = image_last_present();
        if (now.frames != last.frames) {
            presents_missed += now.frames - last.frames - 1;
            presents.push_back(now);
            last = now;
        }
        usleep(POLL_INTERVAL_US);
    }
}

// ---- Clients ---------------------------------------------------------------------------------

// A greeted client with the shuttle stream that goes on from its greeting.
static int shuttle_client(ByteStream *stream) {
    std::string greeting;
    int sock = greeted_client(&greeting, CONNECT_TIMEOUT_MS);
    if (sock < 0 || !stream_after(greeting, Pattern::Shuttle, stream)) {
        fprintf(stderr, "no usable server on port %d\n", SERVER_PORT);
        if (sock >= 0) close(sock);
        return -1;
    }
    return sock;
}

static bool end_client(int sock, unsigned char last) {
    bool ok = send_all(sock, reinterpret_cast<const char *>(&last), 1) &&
              wait_for_close(sock, CONNECT_TIMEOUT_MS);
    close(sock);
    return ok;
}

static bool paced_client(int seconds, int interval_ms, size_t *sent) {
    ByteStream stream;
    int sock = shuttle_client(&stream);
    if (sock < 0) return false;
    int64_t start = now_ns(), interval = int64_t(interval_ms) * 1000000;
    size_t count = size_t(seconds) * 1000 / size_t(interval_ms);
    for (size_t i = 0; i < count; ++i) {
        int64_t wait = start + int64_t(i) * interval - now_ns();
        if (wait > 0) usleep(useconds_t(wait / 1000));
        unsigned char byte = next_byte(&stream);
        sends.push_back(now_ns());
        if (!send_all(sock, reinterpret_cast<const char *>(&byte), 1)) return false;
        ++*sent;
    }
    return end_client(sock, 255);
}

static bool streaming_client(int seconds, size_t *sent) {
    ByteStream stream;
    int sock = shuttle_client(&stream);
    if (sock < 0) return false;
    size_t received_before = receive_count.load(std::memory_order_acquire);
    int64_t end = now_ns() + int64_t(seconds) * 1000000000;
    std::string chunk;
    while (now_ns() < end && *sent < STREAM_MAX_BYTES) {
        size_t received = receive_count.load(std::memory_order_acquire) - received_before;
        if (*sent > received + STREAM_AHEAD) {
            usleep(100);
            continue;
        }
        chunk.clear();
        append_bytes(&stream, STREAM_CHUNK, &chunk);
        sends.insert(sends.end(), chunk.size(), now_ns());
        if (!send_all(sock, chunk.data(), chunk.size())) return false;
        *sent += chunk.size();
    }
    return end_client(sock, 255);
}

// ---- Figures ---------------------------------------------------------------------------------

struct Phase {
    size_t first, last;  // receive indices of its data bytes, last excluded
};

// The data bytes between control bytes: [0] the paced client's, [1] the streaming client's.
static std::vector<Phase> phases(size_t count) {
    std::vector<Phase> found;
    size_t first = 0;
    for (size_t i = 0; i < count; ++i) {
        if (receives[i].value != 255) continue;
        found.push_back({first, i});
        first = i + 1;
    }
    return found;
}

// first_send: index in `sends` of the phase's first data byte.
static void report_phase(const char *name, const Phase &phase, size_t first_send,
                         double target_p99_ms) {
    std::vector<double> latencies_ms, from_receive_ms;
    size_t p = 0, unseen = 0;
    for (size_t i = phase.first; i < phase.last; ++i) {
        const Receive &r = receives[i];
        while (p < presents.size() &&
               (presents[p].changes < r.drawn_changes || presents[p].finished_ns < r.at_ns))
            ++p;
        if (p == presents.size()) {
            ++unseen;
            continue;
        }
        size_t send = first_send + (i - phase.first);
        if (send < sends.size())
            latencies_ms.push_back(double(presents[p].finished_ns - sends[send]) / 1e6);
        from_receive_ms.push_back(double(presents[p].finished_ns - r.at_ns) / 1e6);
    }
    size_t bytes = phase.last - phase.first;
    int64_t from = receives[phase.first].at_ns, to = receives[phase.last - 1].at_ns;
    double seconds = double(to - from) / 1e9;
    std::vector<double> drawn_us;
    for (size_t i = phase.first; i < phase.last; ++i)
        drawn_us.push_back(double(receives[i].drawn_ns - receives[i].at_ns) / 1e3);
    size_t frames = 0;
    std::vector<double> present_us;
    for (const PresentRecord &pr : presents) {
        if (pr.finished_ns < from || pr.finished_ns > to) continue;
        ++frames;
        present_us.push_back(double(pr.took_ns) / 1e3);
    }
    printf("\n%s: %zu bytes over %.2f s (%.0f bytes/s drawn)\n", name, bytes, seconds,
           double(bytes) / seconds);
    printf("  receive to the end of the byte's drawing: p50 %.2f us, p99 %.2f us, max %.2f us\n",
           percentile(drawn_us, 50), percentile(drawn_us, 99), percentile(drawn_us, 100));
    printf("  frames presented: %zu, %.1f a second; a present took p50 %.1f us, p99 %.1f us\n",
           frames, double(frames) / seconds, percentile(present_us, 50),
           percentile(present_us, 99));
    double p99 = percentile(latencies_ms, 99);
    printf("  send-to-screen latency: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu bytes",
           percentile(latencies_ms, 50), p99, percentile(latencies_ms, 100), latencies_ms.size());
    printf(unseen ? ", %zu never shown)" : ")", unseen);
    if (target_p99_ms > 0)
        printf("; target p99 <= %.1f ms: %s", target_p99_ms,
               p99 <= target_p99_ms ? "met" : "missed");
    printf("\n  receive-to-screen latency: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
           percentile(from_receive_ms, 50), percentile(from_receive_ms, 99),
           percentile(from_receive_ms, 100));
}

int main(int argc, char **argv) {
    int slow_seconds = 15, paced_seconds = 10, stream_seconds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--slow-seconds")) slow_seconds = atoi(argv[i + 1]);
        if (!strcmp(argv[i], "--paced-seconds")) paced_seconds = atoi(argv[i + 1]);
        if (!strcmp(argv[i], "--stream-seconds")) stream_seconds = atoi(argv[i + 1]);
    }
    slow_seconds = std::clamp(slow_seconds, 1, 120);
    paced_seconds = std::clamp(paced_seconds, 1, 120);
    stream_seconds = std::clamp(stream_seconds, 1, 120);
    if (!getenv("DISPLAY")) {
        fprintf(stderr, "needs an X display (bench/run.sh starts one)\n");
        return 2;
    }
    if (port_is_listening(SERVER_PORT)) {
        fprintf(stderr, "port %d is taken by another program\n", SERVER_PORT);
        return 2;
    }
    receives.resize(RECORD_CAPACITY);
    shown_receive.resize(RECORD_CAPACITY);
    drawings.resize(RECORD_CAPACITY);
    presents.reserve(size_t(slow_seconds + paced_seconds + stream_seconds + 30) * 100);
    sends.reserve(RECORD_CAPACITY);
    if (initwindow(768, 600, "Clavimo responsiveness benchmark", 0, 0, false, true) != 0) {
        fprintf(stderr, "no window could be opened\n");
        return 2;
    }
    draw_waiting_screen();
    std::thread poller(collect_presents);
    std::thread(serve_until_stopped).detach();  // blocks in accept if a client fails

    size_t slow_sent = 0, paced_sent = 0, stream_sent = 0;
    bool ok = paced_client(slow_seconds, SLOW_INTERVAL_MS, &slow_sent);
    if (!ok) fprintf(stderr, "the slow client could not finish\n");
    ok = ok && paced_client(paced_seconds, PACED_INTERVAL_MS, &paced_sent);
    if (!ok) fprintf(stderr, "the paced client could not finish\n");
    ok = ok && streaming_client(stream_seconds, &stream_sent);
    if (!ok) fprintf(stderr, "the streaming client could not finish\n");
    ByteStream stop_stream;
    int last = ok ? shuttle_client(&stop_stream) : -1;
    ok = ok && last >= 0 && end_client(last, 0);
    sleep_ms(200);  // the last bytes' present
    polling = false;
    poller.join();

    size_t count = receive_count.load(std::memory_order_acquire);
    match_drawings();
    std::vector<Phase> found = phases(count);
    if (!ok || found.size() < 3) {
        fprintf(stderr, "the clients could not finish (%zu receives)\n", count);
        fflush(stdout);
        _exit(1);
    }
    printf(
        "responsiveness in the real window (shuttle pattern, %zu presents collected, %llu "
        "missed by the poller)\n",
        presents.size(), (unsigned long long)presents_missed);
    report_phase("10 bytes a second", found[0], 0, 2.0);
    report_phase("100 bytes a second", found[1], slow_sent, 1000.0 / 60 + 1);
    report_phase("streaming at full speed", found[2], slow_sent + paced_sent, 0);
    fflush(stdout);
    // The window thread is still running: leave without tearing down what it uses.
    _exit(0);
}
