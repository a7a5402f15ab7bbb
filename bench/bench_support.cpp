// bench_support: byte patterns, the simulator's start check and statistics.
#include "bench_support.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

int64_t now_ns() {
    using namespace std::chrono;
    // The steady clock never jumps when the system time is set, so differences between two
    // readings are sound; a single reading is no time of day.
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ---- Byte streams ----------------------------------------------------------------------------

bool stream_after(const std::string &greeting, Pattern pattern, ByteStream *stream) {
    stream->pattern = pattern;
    stream->sent = 0;
    if (!coil_stream_after(greeting, &stream->coils, pattern == Pattern::Shuttle)) return false;
    // Has to come after the call above, which fills in the coils this line then changes.
    if (pattern == Pattern::Backward) stream->coils.direction = -1;
    return true;
}

unsigned char next_byte(ByteStream *s) {
    // With no coil taken up yet (a negative index) there is nothing to refuse against, so the byte
    // comes from next_step below. This branch leaves the coils untouched, so the phase stays the
    // same from byte to byte.
    if (s->pattern == Pattern::Refused && s->coils.coil >= 0) {
        ++s->sent;
        int ahead = (s->coils.coil + 2) % COIL_COUNT;
        // The count was raised just before, so the first refused byte is the coil two ahead and
        // the second the phase itself: standing on 1, the stream runs 4, 1, 4, 1.
        return (unsigned char)(s->sent % 2 ? COIL_SEQUENCE[ahead] : stream_phase(s->coils));
    }
    return next_step(&s->coils);
}

void append_bytes(ByteStream *stream, size_t count, std::string *out) {
    out->reserve(out->size() + count);
    for (size_t i = 0; i < count; ++i) out->push_back(char(next_byte(stream)));
}

const char *pattern_name(Pattern pattern) {
    switch (pattern) {
        case Pattern::Forward:
            return "forward";
        case Pattern::Shuttle:
            return "shuttle";
        case Pattern::Backward:
            return "backward";
        default:
            return "refused";
    }
}

// The timeout applies separately to connecting, to the greeting and to the close, so a round may
// last longer than timeout_ms.
double stream_round(int port, size_t count, Pattern pattern, int timeout_ms) {
    int sock = connect_retrying(port, timeout_ms);
    if (sock < 0) {
        fprintf(stderr, "no server on port %d\n", port);
        return -1;
    }
    std::string greeting;
    ByteStream stream;
    double rate = -1;
    if (!read_greeting(sock, &greeting, timeout_ms) || !stream_after(greeting, pattern, &stream)) {
        fprintf(stderr, "no greeting that can step on port %d\n", port);
    } else {
        std::string bytes;
        append_bytes(&stream, count, &bytes);
        // Makes the server end the connection, which is what stops the clock. The rate counts only
        // the `count` bytes before it.
        bytes.push_back(char(BYTE_RESTART));
        // Read once the whole stream is built, so that generating the bytes is not timed.
        int64_t start = now_ns();
        if (send_all(sock, bytes) && wait_for_close(sock, timeout_ms))
            rate = double(count) / (double(now_ns() - start) / 1e9);
        else
            fprintf(stderr, "port %d did not take the stream in time\n", port);
    }
    close(sock);
    return rate;
}

// ---- The simulator ---------------------------------------------------------------------------

bool simulator_can_start() {
    if (!getenv("DISPLAY")) {
        fprintf(stderr,
                "needs an X display for the simulator's window (bench/run.sh starts one)\n");
        return false;
    }
    // A program already listening there would receive the clients in the simulator's place.
    if (port_is_listening(SERVER_PORT)) {
        fprintf(stderr, "port %d is taken by another program\n", SERVER_PORT);
        return false;
    }
    return true;
}

std::string output_of(const ChildProcess &child) {
    return read_file(child.out_path) + read_file(child.err_path);
}

// ---- Statistics ------------------------------------------------------------------------------

double median(std::vector<double> values) {
    // Both statistics take their values by copy, so sorting leaves the caller's round order
    // intact.
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    // For 7 values, p = 50 gives ceil(3.5) = 4, the fourth smallest; p = 0 gives rank 0, which the
    // clamp lifts to 1, the minimum.
    size_t rank = size_t(std::ceil(p / 100.0 * double(values.size())));
    return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}
