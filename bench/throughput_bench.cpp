// throughput_bench: bytes a second through the real simulator, against the bare serving
// skeleton (bare_server) measured in the same run.
//
// One round is one client: connect, read the greeting, send N bytes of a pattern and 255 at
// once, and time from the first send until the server closes the connection. Rounds
// alternate between the skeleton and the simulator; the figures are the medians. The
// simulator is started afresh for each byte pattern, in the display of DISPLAY. The patterns
// put the cabin where the drawing differs: forward above the window (after its first 750
// steps), shuttle in the shaft, backward far below the ground, and refused bytes (each one
// printing its error line) with the cabin at the ground.
//
// Usage: throughput_bench [--bytes N] [--runs R]. Exits non-zero only if it could not run.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"

constexpr int CONNECT_TIMEOUT_MS = 15000;
constexpr int ROUND_TIMEOUT_MS = 120000;

struct Round {
    double bytes_per_second = 0;
    std::string greeting;
    int32_t position = 0;  // where the lift stood at the start
    long refused = 0;      // bytes of the round the simulator refuses
};

// One client's stream; false (with a message) if the round could not be run.
static bool run_round(int port, Pattern pattern, size_t count, Round *round) {
    int sock = connect_retrying(port, CONNECT_TIMEOUT_MS);
    if (sock < 0) {
        fprintf(stderr, "no server on port %d\n", port);
        return false;
    }
    bool ok = read_greeting(sock, &round->greeting, CONNECT_TIMEOUT_MS);
    if (!ok) fprintf(stderr, "no greeting on port %d\n", port);
    ByteStream stream;
    if (ok && !stream_after(round->greeting, pattern, &stream)) {
        fprintf(stderr, "greeted %s: the phase is no single coil\n", round->greeting.c_str());
        ok = false;
    }
    if (ok) {
        round->position = stream.coils.position;
        std::string bytes;
        append_bytes(&stream, count, &bytes);
        round->refused = stream.sent;
        bytes.push_back(char(255));
        int64_t start = now_ns();
        ok = send_all(sock, bytes.data(), bytes.size()) && wait_for_close(sock, ROUND_TIMEOUT_MS);
        double seconds = double(now_ns() - start) / 1e9;
        round->bytes_per_second = double(count) / seconds;
        if (!ok) fprintf(stderr, "port %d did not take the stream in time\n", port);
    }
    close(sock);
    return ok;
}

// The port bare_server reports on its standard output.
static int bare_server_port(const ChildProcess &bare) {
    for (int waited = 0; waited < CONNECT_TIMEOUT_MS; waited += 10) {
        std::string out = output_of(bare);
        int port = 0;
        if (sscanf(out.c_str(), "port %d", &port) == 1) return port;
        sleep_ms(10);
    }
    return -1;
}

static std::vector<double> rates(const std::vector<Round> &rounds) {
    std::vector<double> all;
    for (const Round &r : rounds) all.push_back(r.bytes_per_second);
    return all;
}

// Rounds of one pattern against a fresh simulator; false if they could not be run.
static bool measure_pattern(Pattern pattern, int bare_port, size_t count, int runs) {
    ChildProcess simulator = start_child(CLAVIMO_BIN, "simulator");
    std::vector<Round> bare(static_cast<size_t>(runs)), sim(static_cast<size_t>(runs));
    bool ok = true;
    for (int r = 0; r < runs && ok; ++r)
        ok = run_round(bare_port, pattern, count, &bare[size_t(r)]) &&
             run_round(SERVER_PORT, pattern, count, &sim[size_t(r)]);
    int32_t lift_before = sim[0].position;
    bool still_running = child_running(&simulator);
    stop_child(&simulator, 1000);
    if (!ok || !still_running) {
        fprintf(stderr, "simulator output:\n%s", output_of(simulator).c_str());
        return false;
    }
    std::string output = output_of(simulator);
    size_t refusals = 0;
    for (size_t at = output.find("Errore"); at != std::string::npos;
         at = output.find("Errore", at + 1))
        ++refusals;
    // Lines the diagnostics writer could not queue are dropped and counted in a line of their own.
    size_t dropped = 0;
    for (size_t at = output.find("Attenzione: "); at != std::string::npos;
         at = output.find("Attenzione: ", at + 1))
        dropped += size_t(atol(output.c_str() + at + strlen("Attenzione: ")));
    size_t expected = 0;
    for (const Round &r : sim) expected += size_t(r.refused);
    if (refusals + dropped != expected)
        printf("warning: %zu error lines printed and %zu reported dropped, %zu expected (see %s)\n",
               refusals, dropped, expected, simulator.out_path.c_str());
    else
        discard_output(simulator);
    if (dropped > 0)
        printf("  %zu of %zu error lines dropped by the writer's full queue, and reported\n",
               dropped, expected);

    printf("\n%s stream, %zu bytes and 255 per round, %d rounds each, alternating\n",
           pattern_name(pattern), count, runs);
    printf("  round   bare bytes/s   simulator bytes/s   ratio   lift at start\n");
    std::vector<double> round_ratios;
    for (int r = 0; r < runs; ++r) {
        const Round &b = bare[size_t(r)], &s = sim[size_t(r)];
        round_ratios.push_back(s.bytes_per_second / b.bytes_per_second);
        printf("  %5d   %12.0f   %17.0f   %5.3f   %13d\n", r + 1, b.bytes_per_second,
               s.bytes_per_second, round_ratios.back(), int(s.position));
    }
    double bare_rate = median(rates(bare)), sim_rate = median(rates(sim));
    double ratio = sim_rate / bare_rate;
    printf(
        "  median  bare %.0f bytes/s, simulator %.0f bytes/s (lift from %d); median of the "
        "round ratios %.3f\n",
        bare_rate, sim_rate, int(lift_before), median(round_ratios));
    double target = pattern == Pattern::Refused ? 0.40 : 0.50;
    printf(
        "  ratio simulator / bare = %.3f (a byte costs %.1f bare receives; target ratio >= "
        "%.2f: %s)\n",
        ratio, 1.0 / ratio, target, ratio >= target ? "met" : "missed");
    return true;
}

int main(int argc, char **argv) {
    size_t count = 50000;
    int runs = 7;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--bytes")) count = size_t(atol(argv[i + 1]));
        if (!strcmp(argv[i], "--runs")) runs = atoi(argv[i + 1]);
    }
    if (count == 0 || count > 10000000 || runs <= 0 || runs > 50) {
        fprintf(stderr, "usage: throughput_bench [--bytes N (up to 10^7)] [--runs R (up to 50)]\n");
        return 2;
    }
    if (!simulator_can_start()) return 2;
    ChildProcess bare = start_child(BARE_SERVER_BIN, "bare");
    int bare_port = bare_server_port(bare);
    bool ok = bare_port > 0;
    if (!ok) fprintf(stderr, "bare_server did not start\n");
    for (Pattern pattern :
         {Pattern::Forward, Pattern::Shuttle, Pattern::Backward, Pattern::Refused})
        if (ok) ok = measure_pattern(pattern, bare_port, count, runs);
    stop_child(&bare, 1000);
    if (ok) discard_output(bare);
    return ok ? 0 : 1;
}
