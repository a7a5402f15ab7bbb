// many_bench: many headless simulators side by side against as many bare serving skeletons,
// as a grading machine runs them: the aggregate bytes a second of all of them at once.
//
// N headless simulators (--headless --port 0) and N bare_servers (on ports 21000 and up) are
// started. One round
// sends, from N client threads at once, one client to each server of a kind: the greeting,
// then a shuttle stream of COUNT bytes and 255; the round's rate is N * COUNT over the time
// from the first send until the last server has closed its connection. Rounds alternate
// between the two kinds; the figures are the medians, with the spread and the load average.
//
// Usage: many_bench [--instances N] [--bytes COUNT] [--runs R]. Exits non-zero only if it
// could not run.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

constexpr int START_TIMEOUT_MS = 30000;
constexpr int ROUND_TIMEOUT_MS = 300000;
constexpr int FIRST_BARE_PORT = 21000;

// The port bare_server reports on its standard output, or -1.
static int bare_port_of(const ChildProcess &bare) {
    for (int waited = 0; waited < START_TIMEOUT_MS; waited += 10) {
        int port = 0;
        if (sscanf(output_of(bare).c_str(), "port %d", &port) == 1) return port;
        sleep_ms(10);
    }
    return -1;
}

// All clients at once; the aggregate bytes a second, or -1 if a client failed.
static double round_rate(const std::vector<int> &ports, size_t count) {
    std::atomic<bool> failed{false};
    std::vector<std::thread> clients;
    int64_t start = now_ns();
    for (int port : ports)
        clients.emplace_back([&, port] {
            if (stream_round(port, count, Pattern::Shuttle, ROUND_TIMEOUT_MS) < 0) failed = true;
        });
    for (std::thread &client : clients) client.join();
    double seconds = double(now_ns() - start) / 1e9;
    return failed ? -1 : double(ports.size() * count) / seconds;
}

int main(int argc, char **argv) {
    int instances = 200, runs = 7;
    size_t count = 20000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--instances")) instances = atoi(argv[i + 1]);
        if (!strcmp(argv[i], "--bytes")) count = size_t(atol(argv[i + 1]));
        if (!strcmp(argv[i], "--runs")) runs = atoi(argv[i + 1]);
    }
    if (instances <= 0 || instances > 1000 || count == 0 || count > 1000000 || runs <= 0 ||
        runs > 50) {
        fprintf(stderr, "usage: many_bench [--instances N] [--bytes COUNT] [--runs R]\n");
        return 2;
    }
    printf("%d headless simulators (%s) against %d bare servers, on CPU %s\n", instances,
           simulator_path(CLAVIMO_BIN), instances, cpu_list(allowed_cpus()).c_str());
    printf("load average at the start: %s\n", load_average().c_str());
    std::vector<ChildProcess> simulators, bares;
    std::vector<int> simulator_ports, bare_ports;
    bool ok = true;
    for (int i = 0; i < instances && ok; ++i) {
        // Each child's output in files of its own, and each skeleton on a port of its own: a
        // free port each took for itself could be another's too.
        std::string name = std::to_string(i);
        simulators.push_back(start_child(simulator_path(CLAVIMO_BIN), "many-" + name,
                                         {"--headless", "--port", "0"}, true));
        bares.push_back(start_child(BARE_SERVER_BIN, "many-bare-" + name,
                                    {std::to_string(FIRST_BARE_PORT + i)}));
    }
    for (int i = 0; i < instances && ok; ++i) {
        simulator_ports.push_back(
            announced_port(simulators[size_t(i)], "0.0.0.0", START_TIMEOUT_MS));
        bare_ports.push_back(bare_port_of(bares[size_t(i)]));
        ok = simulator_ports.back() > 0 && bare_ports.back() > 0;
    }
    if (!ok) fprintf(stderr, "a server did not start\n");
    std::vector<double> bare_rates, simulator_rates, ratios;
    for (int r = 0; r < runs && ok; ++r) {
        double bare = round_rate(bare_ports, count);
        double simulator = round_rate(simulator_ports, count);
        ok = bare > 0 && simulator > 0;
        if (!ok) fprintf(stderr, "a client of round %d failed\n", r + 1);
        bare_rates.push_back(bare);
        simulator_rates.push_back(simulator);
        ratios.push_back(simulator / bare);
    }
    for (ChildProcess &child : simulators) stop_child(&child, 1000);
    for (ChildProcess &child : bares) stop_child(&child, 1000);
    if (!ok) return 1;
    for (ChildProcess &child : simulators) discard_output(child);
    for (ChildProcess &child : bares) discard_output(child);
    printf("shuttle stream, %zu bytes and 255 per client, %d rounds each kind, alternating\n",
           count, runs);
    printf("  aggregate bytes/s: bare %s, headless %s\n", spread(bare_rates, "%.0f").c_str(),
           spread(simulator_rates, "%.0f").c_str());
    printf("  headless / bare, median [min-max] of the rounds: %s\n",
           spread(ratios, "%.3f").c_str());
    printf("load average at the end: %s\n", load_average().c_str());
    return 0;
}
