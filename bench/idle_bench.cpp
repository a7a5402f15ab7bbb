// idle_bench: what the real simulator costs when nothing happens, and its peak memory.
//
// Measured from outside, in /proc/PID/stat and /proc/PID/status of the real program in the
// display of DISPLAY: CPU time over a window while it waits for its first client, peak
// resident memory (VmHWM) after a client has sent a million bytes, and CPU time over a window
// after a client has sent 0 (serving stopped, the window still up).
//
// Usage: idle_bench [--seconds S] [--bytes N]. Exits non-zero only if it could not run.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_support.h"

constexpr int START_TIMEOUT_MS = 15000;
constexpr int STREAM_TIMEOUT_MS = 300000;
constexpr int SETTLE_MS = 1000;
constexpr size_t CHUNK = 65536;

struct CpuUse {
    double seconds;  // CPU time used, all threads
    double wall;     // over this much time
    double percent() const { return 100.0 * seconds / wall; }
};

static CpuUse cpu_over(pid_t pid, int seconds) {
    double before = cpu_seconds_of(pid);
    int64_t start = now_ns();
    sleep_ms(seconds * 1000);
    double used = cpu_seconds_of(pid) - before;
    return {used, double(now_ns() - start) / 1e9};
}

static void print_idle(const char *state, const CpuUse &use) {
    printf("  %s %.2f%% of one core (%.2f s of CPU in %.1f s; target <= 1%%: %s)\n", state,
           use.percent(), use.seconds, use.wall, use.percent() <= 1.0 ? "met" : "missed");
}

static bool wait_until_listening(ChildProcess *simulator) {
    for (int waited = 0; waited < START_TIMEOUT_MS; waited += 10) {
        if (port_is_listening(SERVER_PORT)) return true;
        if (!child_running(simulator)) return false;
        sleep_ms(10);
    }
    return false;
}

// Sends `count` shuttle bytes and then `last`; false if the server did not take them.
static bool run_client(size_t count, unsigned char last, double *seconds) {
    std::string greeting;
    int sock = greeted_client(&greeting, START_TIMEOUT_MS);
    ByteStream stream;
    if (sock < 0 || !stream_after(greeting, Pattern::Shuttle, &stream)) {
        if (sock >= 0) close(sock);
        return false;
    }
    int64_t start = now_ns();
    bool ok = true;
    std::string chunk;
    for (size_t sent = 0; sent < count && ok; sent += chunk.size()) {
        chunk.clear();
        append_bytes(&stream, std::min(CHUNK, count - sent), &chunk);
        ok = send_all(sock, chunk.data(), chunk.size());
    }
    ok = ok && send_all(sock, reinterpret_cast<const char *>(&last), 1) &&
         wait_for_close(sock, STREAM_TIMEOUT_MS);
    *seconds = double(now_ns() - start) / 1e9;
    close(sock);
    return ok;
}

int main(int argc, char **argv) {
    int seconds = 10;
    size_t bytes = 1000000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--seconds")) seconds = std::clamp(atoi(argv[i + 1]), 1, 120);
        if (!strcmp(argv[i], "--bytes"))
            bytes = std::min(size_t(atol(argv[i + 1])), size_t(1) << 27);
    }
    if (!simulator_can_start()) return 2;
    ChildProcess simulator = start_child(CLAVIMO_BIN, "idle");
    if (!wait_until_listening(&simulator)) {
        fprintf(stderr, "the simulator did not start:\n%s", output_of(simulator).c_str());
        stop_child(&simulator, 1000);
        return 1;
    }
    sleep_ms(SETTLE_MS);
    pid_t pid = simulator.pid;
    long start_hwm = status_kib(pid, "VmHWM");
    CpuUse waiting = cpu_over(pid, seconds);

    double stream_seconds = 0, stop_seconds = 0;
    bool ok = run_client(bytes, 255, &stream_seconds);
    long hwm = status_kib(pid, "VmHWM"), rss = status_kib(pid, "VmRSS");
    ok = ok && run_client(0, 0, &stop_seconds);
    CpuUse stopped{0, 1};
    if (ok) {
        sleep_ms(SETTLE_MS);
        stopped = cpu_over(pid, seconds);
    }
    bool alive = child_running(&simulator);
    stop_child(&simulator, 1000);
    if (!ok || !alive) {
        fprintf(stderr, "the clients could not finish:\n%s", output_of(simulator).c_str());
        return 1;
    }

    discard_output(simulator);
    printf("idle cost of the real simulator (pid %d, %d s windows)\n", int(pid), seconds);
    printf("  CPU time is counted in clock ticks of %.0f ms\n",
           1000.0 / double(sysconf(_SC_CLK_TCK)));
    print_idle("waiting for a client:", waiting);
    print_idle("after Stop (byte 0): ", stopped);
    printf(
        "  peak resident memory: %.1f MiB after start, %.1f MiB after %zu bytes (%.1f s); "
        "resident now %.1f MiB (target <= 40 MiB: %s)\n",
        double(start_hwm) / 1024, double(hwm) / 1024, bytes, stream_seconds, double(rss) / 1024,
        hwm <= 40 * 1024 ? "met" : "missed");
    return 0;
}
