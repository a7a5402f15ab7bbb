// Long sessions: a thousand serving cycles and a million bytes over loopback, every
// greeting checked against the state the bytes sent must have left, and no growth of the
// server's descriptors or memory. The state is known by construction: bursts are built from
// pieces whose effect the generator knows, never by running the stepper rules again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "coil_stream.h"
#include "gfx.h"
#include "image_probe.h"
#include "loopback.h"
#include "protocol.h"
#include "serving_thread.h"
#include "texts.h"
#ifdef CLAVIMO_BIN
#include "real_window.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// ---- The generator -------------------------------------------------------------------------

// What the server must hold after every byte generated so far.
struct Expected {
    CoilStream stream = fresh_coil_stream();
    long refused = 0;
};

// A run of neighbouring coils, one position each way (direction +1 forward, -1 backward).
void steps(Expected &e, std::string &burst, int count, int direction) {
    e.stream.direction = direction;
    append_steps(&e.stream, size_t(count), &burst);
}

// A value the current phase refuses: the phase again, the coil opposite it, or a pattern that
// is no single coil. Never 0 or 255, the control bytes.
void refusal(Expected &e, std::string &burst, std::mt19937 &rng) {
    int value = COIL_SEQUENCE[e.stream.coil];
    switch (rng() % 3) {
        case 0:
            break;
        case 1:
            value = COIL_SEQUENCE[(e.stream.coil + 2) % COIL_COUNT];
            break;
        default:
            do value = 1 + int(rng() % 254);
            while (value == 1 || value == 2 || value == 4 || value == 8);
    }
    burst += char(value);
    e.refused++;
}

std::string make_burst(Expected &e, std::mt19937 &rng, size_t length) {
    std::string burst;
    // The very first data byte: any coil is taken up from the released state.
    if (e.stream.coil < 0) burst += char(take_up(&e.stream, int(rng() % COIL_COUNT)));
    while (burst.size() < length) {
        unsigned piece = rng() % 10;
        if (piece < 8)
            steps(e, burst, 1 + int(rng() % 48), piece % 2 ? 1 : -1);
        else
            refusal(e, burst, rng);
    }
    return burst;
}

// ---- Clients -------------------------------------------------------------------------------

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

struct Tally {
    long cycles = 0;
    long long bytes = 0;
    long by_restart = 0, by_close = 0, by_reset = 0;
    long dropped = 0;  // connections the server dropped from its queue as a cycle ended
};

// ---- Descriptors and memory ----------------------------------------------------------------

struct Usage {
    int descriptors = -1;
    long resident_kb = -1;
};

Usage usage_of(pid_t pid) {
    return Usage{descriptors_of(pid), status_kib(pid, "VmRSS")};
}

// ---- The soak ------------------------------------------------------------------------------

struct Limits {
    long min_cycles;
    long long min_bytes;
    size_t max_burst;     // bursts are 1 to max_burst bytes (about half on average)
    long warm_up_cycles;  // descriptors and memory are first measured after these
    long long time_limit_ms;
};

struct Outcome {
    Tally tally;
    Expected expected;
    Usage before, after;
    std::string failure;  // empty when every greeting matched
    long long elapsed_ms = 0;
};

// Serves cycles until both minimums are met (or time runs out). Measures the server's usage
// at the same point of a cycle each time: greeted, before the burst. Ends with a last
// greeting, which checks the last cycle's bytes; the caller decides how to stop the server.
Outcome soak(const Limits &limits, pid_t server_pid, unsigned rng_start) {
    Outcome out;
    Expected &e = out.expected;
    Tally &t = out.tally;
    std::mt19937 rng(rng_start);
    auto start = Clock::now();
    for (;;) {
        std::string greeting;
        int sock = greeted_client(&greeting, 10000, &t.dropped);
        if (sock < 0) {
            out.failure =
                "no greeting after cycle " + std::to_string(t.cycles) + ": " + strerror(errno);
            break;
        }
        if (greeting != expected_greeting(e.stream)) {
            out.failure = "after cycle " + std::to_string(t.cycles) + " greeted " + greeting +
                          ", expected " + expected_greeting(e.stream);
            close(sock);
            break;
        }
        if (t.cycles == limits.warm_up_cycles) out.before = usage_of(server_pid);
        bool done = t.cycles >= limits.min_cycles && t.bytes >= limits.min_bytes;
        if (done || ms_since(start) > limits.time_limit_ms) {
            out.after = usage_of(server_pid);
            if (!done) out.failure = "time limit reached";
            close(sock);
            break;
        }

        std::string burst = make_burst(e, rng, 1 + rng() % limits.max_burst);
        bool sent = true;
        switch (rng() % 3) {
            case 0:
                sent = send_all(sock, burst) && leave_with_restart(sock);
                t.by_restart++;
                break;
            case 1:
                sent = send_all(sock, burst);
                close(sock);
                t.by_close++;
                break;
            default:
                sent = send_all(sock, burst) && all_acknowledged(sock);
                reset_connection(sock);
                t.by_reset++;
        }
        if (!sent) {
            out.failure = "cycle " + std::to_string(t.cycles) + ": server stopped taking bytes";
            break;
        }
        t.cycles++;
        t.bytes += static_cast<long long>(burst.size());
    }
    out.elapsed_ms = ms_since(start);
    return out;
}

void report(const Outcome &out) {
    const Tally &t = out.tally;
    printf(
        "%ld cycles (%ld left with 255, %ld closed, %ld reset; %ld queued connections "
        "dropped), %lld bytes, %ld refused, in %.1f s\n",
        t.cycles, t.by_restart, t.by_close, t.by_reset, t.dropped, t.bytes, out.expected.refused,
        out.elapsed_ms / 1000.0);
    printf("server: %d descriptors and %ld kB resident after warm-up, %d and %ld kB at the end\n",
           out.before.descriptors, out.before.resident_kb, out.after.descriptors,
           out.after.resident_kb);
}

// How many pixels of the window-less image are in none of the colours the devices draw with.
long stray_pixels() {
    std::vector<uint8_t> pixels(size_t(image_width()) * size_t(image_height()));
    image_snapshot(pixels.data());
    long stray = 0;
    for (uint8_t colour : pixels) stray += colour != LIGHTGRAY && colour != WHITE && colour != RED;
    return stray;
}

// AddressSanitizer keeps freed memory in quarantine, so resident memory grows under it without
// any leak (its leak checker looks for those at exit instead).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool UNDER_ADDRESS_SANITIZER = true;
#elif defined(__has_feature)
constexpr bool UNDER_ADDRESS_SANITIZER = __has_feature(address_sanitizer);
#else
constexpr bool UNDER_ADDRESS_SANITIZER = false;
#endif

void expect_no_growth(const Outcome &out, long rss_margin_kb) {
    ASSERT_GT(out.before.descriptors, 0);
    ASSERT_GT(out.after.descriptors, 0);
    EXPECT_LE(out.after.descriptors, out.before.descriptors);
    ASSERT_GT(out.before.resident_kb, 0);
    if (!UNDER_ADDRESS_SANITIZER) {
        EXPECT_LE(out.after.resident_kb, out.before.resident_kb + rss_margin_kb);
    }
}

// Takes over one of this process's output streams and counts a text in what is written to
// it, so that a soak neither floods the log nor loses what the server reports.
struct Tap {
    int fd = -1;
    int saved = -1;
    int read_end = -1;
    std::thread reader;
    std::string wanted;
    long matches = 0;
    long long bytes = 0;
};

void tap_start(Tap &tap, int fd, const std::string &wanted) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    fflush(nullptr);
    tap.fd = fd;
    tap.wanted = wanted;
    tap.saved = dup(fd);
    tap.read_end = ends[0];
    dup2(ends[1], fd);
    close(ends[1]);
    tap.reader = std::thread([&tap] {
        std::string pending;
        char chunk[65536];
        for (long n; (n = read(tap.read_end, chunk, sizeof chunk)) > 0;) {
            tap.bytes += n;
            pending.append(chunk, size_t(n));
            size_t at = 0;
            for (size_t hit; (hit = pending.find(tap.wanted, at)) != std::string::npos;) {
                tap.matches++;
                at = hit + tap.wanted.size();
            }
            // Keep only what may be the start of a text cut by the chunk boundary.
            size_t keep = std::min(pending.size() - at, tap.wanted.size() - 1);
            pending.erase(0, pending.size() - keep);
        }
    });
}

void tap_stop(Tap &tap) {
    fflush(nullptr);
    dup2(tap.saved, tap.fd);  // the write end's last copy goes: the reader sees the end
    close(tap.saved);
    tap.reader.join();
    close(tap.read_end);
}

// The serving cycles on a thread of this process, drawing into the window-less image, as the
// program's start-up leaves them.
// A thousand cycles are enough for a descriptor or memory leak per cycle, or per byte, to show;
// how fast the server goes is for the benchmarks.
TEST(Soak, AThousandCyclesAndAMillionBytesInProcess) {
    ASSERT_TRUE(open_waiting_image());

    Tap out, err;
    tap_start(out, STDOUT_FILENO, std::string("\n") + INVALID_VALUE_TEXT + "\n");
    tap_start(err, STDERR_FILENO, "\n");
    ServingThread server;
    start_serving(&server);

    const Limits limits{1000, 1000000, 2000, 100, 60000};
    Outcome result = soak(limits, getpid(), 20260307);

    // Stop serving: 0 is the one byte that does.
    bool stopped = stop_serving(&server);
    tap_stop(out);
    tap_stop(err);

    report(result);
    printf("server wrote %lld bytes to stdout (%ld error texts), %ld lines to stderr\n", out.bytes,
           out.matches, err.matches);
    ASSERT_EQ(result.failure, "");
    ASSERT_TRUE(stopped) << "the 0 byte did not stop serving";
    EXPECT_GE(result.tally.cycles, limits.min_cycles);
    EXPECT_GE(result.tally.bytes, limits.min_bytes);
    EXPECT_EQ(out.matches, result.expected.refused) << "one error text per refused value";
    EXPECT_EQ(stray_pixels(), 0);
    expect_no_growth(result, 512);
}

#ifdef CLAVIMO_BIN
// The real program in its window, which it repaints as it goes.
TEST(Soak, RealProgramUnderX) {
    Display *display = XOpenDisplay(nullptr);
    if (!display) GTEST_SKIP() << "no X display (run the suite through scripts/test.sh)";
    ChildProcess program = start_child(CLAVIMO_BIN, "soak");
    WindowInfo window;
    ASSERT_TRUE(find_window(display, WINDOW_TITLE, 10000, &window)) << read_file(program.err_path);

    const Limits limits{1000, 500000, 1000, 100, 60000};
    Outcome result = soak(limits, program.pid, 7);
    Screenshot shot = grab(display, window);
    long stray = 0;
    for (uint32_t rgb : shot.rgb) stray += rgb != GRAY && rgb != WHITE_RGB && rgb != RED_RGB;
    int status = wait_for_exit(&program, 0);
    stop_child(&program);
    XCloseDisplay(display);

    report(result);
    std::string printed = read_file(program.out_path);
    long texts = 0;
    for (size_t at = printed.find(INVALID_VALUE_TEXT); at != std::string::npos;
         at = printed.find(INVALID_VALUE_TEXT, at + 1))
        texts++;
    discard_output(program);
    ASSERT_EQ(status, -1) << "the program ended during the soak";
    ASSERT_EQ(result.failure, "");
    EXPECT_GE(result.tally.cycles, limits.min_cycles);
    EXPECT_GE(result.tally.bytes, limits.min_bytes);
    EXPECT_EQ(texts, result.expected.refused);
    EXPECT_GT(shot.width, 0);
    EXPECT_EQ(stray, 0) << "pixels on the screen in none of the colours drawn with";
    expect_no_growth(result, 1024);
}
#endif

}  // namespace
