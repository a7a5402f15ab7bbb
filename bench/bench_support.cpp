// bench_support: byte patterns, the simulator's start check and statistics.
#include "bench_support.h"

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

// Builds the byte streams a client sends, times one round of them against a port, and reads the
// CPU, load and affinity figures reported beside the rates. stream_after prepares a ByteStream
// from the server's greeting, and next_byte then advances that same object, so a stream has to be
// consumed in order by one caller. stream_round runs this whole path over a single connection. The
// statistics work on the values they are given without changing the caller's vector. Times come
// from the steady clock, so only the difference between two readings means anything.
int64_t now_ns() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ---- Byte streams ----------------------------------------------------------------------------

bool stream_after(const std::string &greeting, Pattern pattern, ByteStream *stream) {
    stream->pattern = pattern;
    stream->sent = 0;
    // Xorshift maps zero to zero, so the state must start non-zero. Setting it here gives each new
    // stream the same sequence.
    stream->random = 2463534242u;
    // Random values go on from any greeting, whatever phase the last ones left.
    bool steps = coil_stream_after(greeting, &stream->coils, pattern == Pattern::Shuttle);
    if (!steps) return pattern == Pattern::Random;
    // Comes after the call that is handed the coils, so that the direction chosen here is the one
    // that stands.
    if (pattern == Pattern::Backward) stream->coils.direction = -1;
    return true;
}

unsigned char next_byte(ByteStream *s) {
    if (s->pattern == Pattern::Random) {
        // xorshift32: the same values in every round and every run.
        s->random ^= s->random << 13;
        s->random ^= s->random >> 17;
        s->random ^= s->random << 5;
        // The remainder is 0 to 253, so the result is 1 to 254 and neither 0 nor 255, which end
        // the serving, can turn up inside a stream: a state of 254 gives 1, one of 253 gives 254.
        return (unsigned char)(1 + s->random % 254);
    }
    // A negative coil means no phase is taken up yet, so the first byte falls through to
    // next_step. After that the coil stays put: from index 0, odd counts give COIL_SEQUENCE[2] and
    // even ones the phase itself.
    if (s->pattern == Pattern::Refused && s->coils.coil >= 0) {
        ++s->sent;
        int ahead = (s->coils.coil + 2) % COIL_COUNT;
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
        case Pattern::Random:
            return "random";
        default:
            return "refused";
    }
}

double stream_round(int port, size_t count, Pattern pattern, int timeout_ms) {
    int sock = connect_retrying(port, timeout_ms);
    if (sock < 0) {
        fprintf(stderr, "no server on port %d\n", port);
        return -1;
    }
    std::string greeting;
    ByteStream stream;
    // Stays -1 on each failure below, so that all paths after connecting meet at the one close.
    double rate = -1;
    if (!read_greeting(sock, &greeting, timeout_ms) || !stream_after(greeting, pattern, &stream)) {
        fprintf(stderr, "no greeting that can step on port %d\n", port);
    } else {
        std::string bytes;
        // The whole stream is built before the clock starts, so that generating it is not timed.
        append_bytes(&stream, count, &bytes);
        bytes.push_back(char(BYTE_RESTART));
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
    if (port_is_listening(SERVER_PORT)) {
        fprintf(stderr, "port %d is taken by another program\n", SERVER_PORT);
        return false;
    }
    return true;
}

const char *simulator_path(const char *own) {
    const char *other = getenv("CLAVIMO_BENCH_SIMULATOR");
    // A variable that is set but empty counts as unset.
    return other && *other ? other : own;
}

std::string output_of(const ChildProcess &child) {
    return read_file(child.out_path) + read_file(child.err_path);
}

// ---- CPU and load ----------------------------------------------------------------------------

int64_t cpu_ns_of(pid_t pid) {
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (!dir) return -1;
    int64_t total = 0;
    while (dirent *entry = readdir(dir)) {
        // Skips "." and ".."; the other entries are named by thread number.
        if (entry->d_name[0] == '.') continue;
        // schedstat: time on the CPU (ns), time waiting to run, time slices.
        std::string stat = read_file(tasks + "/" + entry->d_name + "/schedstat");
        // atoll stops at the first blank, so only the CPU time is added: "1200 300 5" adds 1200,
        // and an empty text adds 0.
        total += atoll(stat.c_str());
    }
    closedir(dir);
    return total;
}

std::string load_average() {
    std::string text = read_file("/proc/loadavg");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::vector<int> allowed_cpus() {
    cpu_set_t set;
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    return cpus;
}

bool run_on_cpus(const std::vector<int> &cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    // Pid 0 means the calling thread; threads and children started later inherit the mask. An
    // empty list gives an empty mask, which the kernel refuses, so the result is false.
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

std::string cpu_list(const std::vector<int> &cpus) {
    std::string list;
    for (int cpu : cpus) list += (list.empty() ? "" : ",") + std::to_string(cpu);
    return list;
}

// ---- Statistics ------------------------------------------------------------------------------

double median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    // An even count has no middle value, so the two nearest are averaged: 1, 2, 3, 10 gives 2.5.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    // Ranks count from 1: with 10 values, p = 95 gives 9.5, rounded up to rank 10, index 9. For p
    // = 0 the rank is 0, and the clamp raises it to 1, the smallest value.
    size_t rank = size_t(std::ceil(p / 100.0 * double(values.size())));
    return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

std::string spread(const std::vector<double> &values, const char *format) {
    if (values.empty()) return "none";
    auto [low, high] = std::minmax_element(values.begin(), values.end());
    char text[160];
    // The format is pasted in three times, so it must hold exactly one conversion, for a double:
    // "%.0f" with 3, 1, 2 prints "2 [1-3]".
    std::string f = std::string(format) + " [" + format + "-" + format + "]";
    snprintf(text, sizeof text, f.c_str(), median(values), *low, *high);
    return text;
}
