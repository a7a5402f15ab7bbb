// throughput_bench: bytes a second through the real simulator, against the bare serving
// skeleton (bare_server) measured in the same run.
//
// One round is one client: connect, read the greeting, send N bytes of a pattern and 255 at
// once, and time from the first send until the server closes the connection. Rounds
// alternate between the skeleton and the simulator; the figures are the medians. The
// simulator is started afresh for each byte pattern, in the display of DISPLAY. The patterns
// put the cabin where the drawing differs: forward above the window (after its first 750
// steps), shuttle in the shaft, backward far below the ground, refused bytes (each one
// printing its error line) with the cabin at the ground, and random values. Each round also
// notes the server's CPU time, all its threads, from the scheduler's account
// (/proc/PID/task/*/schedstat): CPU per byte, against the skeleton's.
//
// With --server-cores N the two servers run on the first N of the CPUs this program may use
// and the client on the others, so that the servers get exactly N cores whatever the machine.
// The load average is printed at the start and at the end.
//
// Usage: throughput_bench [--bytes N] [--runs R] [--server-cores N] [--target RATIO].
// Exits non-zero only if it could not run.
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
    double cpu_ns_per_byte = 0;  // the server's, all threads
    std::string greeting;
    int32_t position = 0;  // where the lift stood at the start
    long refused = 0;      // bytes of the round the simulator refuses
};

// One client's stream; false (with a message) if the round could not be run.
static bool run_round(int port, pid_t server, Pattern pattern, size_t count, Round *round) {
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
        int64_t cpu_before = cpu_ns_of(server);
        int64_t start = now_ns();
        ok = send_all(sock, bytes.data(), bytes.size()) && wait_for_close(sock, ROUND_TIMEOUT_MS);
        double seconds = double(now_ns() - start) / 1e9;
        round->bytes_per_second = double(count) / seconds;
        round->cpu_ns_per_byte = double(cpu_ns_of(server) - cpu_before) / double(count);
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

struct Setup {
    int bare_port;
    pid_t bare_pid;
    size_t count;
    int runs;
    double target;                              // 0: none given
    std::vector<int> server_cpus, client_cpus;  // empty: not pinned
};

// Starts a server on the servers' CPUs, when they are pinned.
static ChildProcess start_server(const Setup &setup, const char *path, const char *name) {
    if (setup.server_cpus.empty()) return start_child(path, name);
    run_on_cpus(setup.server_cpus);
    ChildProcess child = start_child(path, name);
    run_on_cpus(setup.client_cpus);
    return child;
}

// Rounds of one pattern against a fresh simulator; false if they could not be run.
static bool measure_pattern(Pattern pattern, const Setup &setup) {
    size_t count = setup.count;
    int runs = setup.runs;
    ChildProcess simulator = start_server(setup, simulator_path(CLAVIMO_BIN), "simulator");
    std::vector<Round> bare(static_cast<size_t>(runs)), sim(static_cast<size_t>(runs));
    bool ok = true;
    for (int r = 0; r < runs && ok; ++r)
        ok = run_round(setup.bare_port, setup.bare_pid, pattern, count, &bare[size_t(r)]) &&
             run_round(SERVER_PORT, simulator.pid, pattern, count, &sim[size_t(r)]);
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
    // Which random values the stepper refuses depends on its state: not counted here.
    if (pattern != Pattern::Random && refusals + dropped != expected)
        printf("warning: %zu error lines printed and %zu reported dropped, %zu expected (see %s)\n",
               refusals, dropped, expected, simulator.out_path.c_str());
    else
        discard_output(simulator);
    if (dropped > 0)
        printf("  %zu of %zu error lines dropped by the writer's full queue, and reported\n",
               dropped, expected);

    printf("\n%s stream, %zu bytes and 255 per round, %d rounds each, alternating\n",
           pattern_name(pattern), count, runs);
    printf(
        "  round   bare bytes/s   simulator bytes/s   ratio   CPU ns/byte bare   simulator   "
        "ratio   lift at start\n");
    std::vector<double> round_ratios, cpu_ratios, bare_cpu, sim_cpu;
    for (int r = 0; r < runs; ++r) {
        const Round &b = bare[size_t(r)], &s = sim[size_t(r)];
        round_ratios.push_back(s.bytes_per_second / b.bytes_per_second);
        cpu_ratios.push_back(s.cpu_ns_per_byte / b.cpu_ns_per_byte);
        bare_cpu.push_back(b.cpu_ns_per_byte);
        sim_cpu.push_back(s.cpu_ns_per_byte);
        printf("  %5d   %12.0f   %17.0f   %5.3f   %16.0f   %9.0f   %5.2f   %13d\n", r + 1,
               b.bytes_per_second, s.bytes_per_second, round_ratios.back(), b.cpu_ns_per_byte,
               s.cpu_ns_per_byte, cpu_ratios.back(), int(s.position));
    }
    double bare_rate = median(rates(bare)), sim_rate = median(rates(sim));
    printf("  median  bare %.0f bytes/s, simulator %.0f bytes/s (lift from %d)\n", bare_rate,
           sim_rate, int(lift_before));
    double ratio = median(round_ratios);
    printf("  throughput simulator / bare, median [min-max] of the rounds: %s",
           spread(round_ratios, "%.3f").c_str());
    if (setup.target > 0)
        printf(" (target >= %.2f: %s)", setup.target, ratio >= setup.target ? "met" : "missed");
    printf("\n  CPU per byte, all threads: bare %s ns, simulator %s ns; simulator / bare %s\n",
           spread(bare_cpu, "%.0f").c_str(), spread(sim_cpu, "%.0f").c_str(),
           spread(cpu_ratios, "%.2f").c_str());
    return true;
}

int main(int argc, char **argv) {
    Setup setup{0, -1, 50000, 7, 0, {}, {}};
    int server_cores = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--bytes")) setup.count = size_t(atol(argv[i + 1]));
        if (!strcmp(argv[i], "--runs")) setup.runs = atoi(argv[i + 1]);
        if (!strcmp(argv[i], "--server-cores")) server_cores = atoi(argv[i + 1]);
        if (!strcmp(argv[i], "--target")) setup.target = atof(argv[i + 1]);
    }
    if (setup.count == 0 || setup.count > 10000000 || setup.runs <= 0 || setup.runs > 50 ||
        server_cores < 0) {
        fprintf(stderr,
                "usage: throughput_bench [--bytes N (up to 10^7)] [--runs R (up to 50)] "
                "[--server-cores N] [--target RATIO]\n");
        return 2;
    }
    if (!simulator_can_start()) return 2;
    std::vector<int> cpus = allowed_cpus();
    if (server_cores > 0) {
        if (int(cpus.size()) <= server_cores) {
            fprintf(stderr, "--server-cores %d needs at least %d CPUs, this program has %zu\n",
                    server_cores, server_cores + 1, cpus.size());
            return 2;
        }
        setup.server_cpus.assign(cpus.begin(), cpus.begin() + server_cores);
        setup.client_cpus.assign(cpus.begin() + server_cores, cpus.end());
        run_on_cpus(setup.client_cpus);
        printf("servers on CPU %s, the client on CPU %s\n", cpu_list(setup.server_cpus).c_str(),
               cpu_list(setup.client_cpus).c_str());
    } else {
        printf("servers and client on CPU %s, not pinned further\n", cpu_list(cpus).c_str());
    }
    printf("simulator %s\nload average at the start: %s\n", simulator_path(CLAVIMO_BIN),
           load_average().c_str());
    ChildProcess bare = start_server(setup, BARE_SERVER_BIN, "bare");
    setup.bare_pid = bare.pid;
    setup.bare_port = bare_server_port(bare);
    bool ok = setup.bare_port > 0;
    if (!ok) fprintf(stderr, "bare_server did not start\n");
    for (Pattern pattern : ALL_PATTERNS)
        if (ok) ok = measure_pattern(pattern, setup);
    printf("load average at the end: %s\n", load_average().c_str());
    stop_child(&bare, 1000);
    if (ok) discard_output(bare);
    return ok ? 0 : 1;
}
