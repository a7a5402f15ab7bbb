// observe_bench: what recording costs. Bytes a second through the simulator with --trace and
// --vcd both writing to files, against the same simulator without them, in the same run.
//
// Two simulators run side by side, headless on free ports (or both in the display of DISPLAY
// with --window). One round is one client: connect, read the greeting, send N stepping bytes
// and 255 at once, and time from the first send until the server closes the connection.
// Rounds alternate between the two; the figures are the medians.
//
// Usage: observe_bench [--bytes N] [--runs R] [--window]. Exits non-zero only if it could not
// run.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"

constexpr int CONNECT_TIMEOUT_MS = 15000;
constexpr int ROUND_TIMEOUT_MS = 120000;
constexpr double TARGET_RATIO = 0.5;

static long file_size(const std::string &path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? long(info.st_size) : -1;
}

int main(int argc, char **argv) {
    size_t count = 50000;
    int runs = 7;
    bool window = false;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--window")) window = true;
        if (i + 1 < argc && !strcmp(argv[i], "--bytes")) count = size_t(atol(argv[++i]));
        if (i + 1 < argc && !strcmp(argv[i], "--runs")) runs = atoi(argv[++i]);
    }
    if (count == 0 || count > 10000000 || runs <= 0 || runs > 50) {
        fprintf(stderr,
                "usage: observe_bench [--bytes N (up to 10^7)] [--runs R (up to 50)] "
                "[--window]\n");
        return 2;
    }
    const char *dir = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    std::string stem = std::string(dir) + "/clavimo-observe-bench-" + std::to_string(getpid());
    std::string trace = stem + ".trace", vcd = stem + ".vcd";

    std::vector<std::string> plain_args = {"--port", "0"};
    if (!window) plain_args.push_back("--headless");
    std::vector<std::string> observed_args = plain_args;
    observed_args.insert(observed_args.end(), {"--trace", trace, "--vcd", vcd});
    ChildProcess plain = start_child(CLAVIMO_BIN, "plain", plain_args);
    ChildProcess observed = start_child(CLAVIMO_BIN, "observed", observed_args);
    int plain_port = announced_port(plain, "0.0.0.0", CONNECT_TIMEOUT_MS),
        observed_port = announced_port(observed, "0.0.0.0", CONNECT_TIMEOUT_MS);

    std::vector<double> plain_rates, observed_rates, ratios;
    bool ok = plain_port > 0 && observed_port > 0;
    if (!ok) fprintf(stderr, "a simulator did not announce its port\n");
    for (int r = 0; r < runs && ok; ++r) {
        double p = stream_round(plain_port, count, Pattern::Shuttle, ROUND_TIMEOUT_MS),
               o = stream_round(observed_port, count, Pattern::Shuttle, ROUND_TIMEOUT_MS);
        ok = p > 0 && o > 0;
        plain_rates.push_back(p);
        observed_rates.push_back(o);
        ratios.push_back(o / p);
    }
    stop_child(&plain, 1000);
    stop_child(&observed, 1000);
    if (!ok) {
        fprintf(stderr, "plain:\n%s\nobserved:\n%s\n", output_of(plain).c_str(),
                output_of(observed).c_str());
        return 1;
    }

    printf("shuttle stream, %zu bytes and 255 per round, %d rounds each, alternating, %s\n", count,
           runs, window ? "in the window" : "headless");
    printf("  round   plain bytes/s   --trace --vcd bytes/s   ratio\n");
    for (int r = 0; r < runs; ++r)
        printf("  %5d   %13.0f   %21.0f   %5.3f\n", r + 1, plain_rates[size_t(r)],
               observed_rates[size_t(r)], ratios[size_t(r)]);
    double ratio = median(observed_rates) / median(plain_rates);
    printf(
        "  median  plain %.0f bytes/s, --trace --vcd %.0f bytes/s; median of the round ratios "
        "%.3f\n",
        median(plain_rates), median(observed_rates), median(ratios));
    printf("  ratio with / without = %.3f (target >= %.1f: %s)\n", ratio, TARGET_RATIO,
           ratio >= TARGET_RATIO ? "met" : "missed");
    printf("  written: trace %ld bytes, VCD %ld bytes\n", file_size(trace), file_size(vcd));
    discard_output(plain);
    discard_output(observed);
    unlink(trace.c_str());
    unlink(vcd.c_str());
    return 0;
}
