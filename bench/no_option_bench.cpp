// no_option_bench: what the command line costs a run with no option. Bytes a second through
// this build's simulator, started with no option, against another build of it (--baseline,
// for example one made from a commit before the command line), rounds alternating between the
// two. Each round starts the simulator afresh on port 9999 in the display of DISPLAY, sends
// one shuttle stream and 255, and ends it.
//
// Usage: no_option_bench --baseline PATH [--program PATH] [--bytes N] [--runs R]; --program
// measures another build in place of this one. Exits non-zero only if it could not run.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"

constexpr int ROUND_TIMEOUT_MS = 120000;

// One round on a fresh simulator; bytes a second or -1.
static double fresh_round(const std::string &path, size_t count) {
    if (!simulator_can_start()) return -1;
    ChildProcess simulator = start_child(path, "no-option", {});
    double rate = stream_round(SERVER_PORT, count, Pattern::Shuttle, ROUND_TIMEOUT_MS);
    stop_child(&simulator, 1000);
    if (rate > 0)
        discard_output(simulator);
    else
        fprintf(stderr, "%s:\n%s\n", path.c_str(), output_of(simulator).c_str());
    return rate;
}

int main(int argc, char **argv) {
    std::string baseline, program = CLAVIMO_BIN;
    size_t count = 50000;
    int runs = 7;
    for (int i = 1; i + 1 < argc; i++) {
        if (!strcmp(argv[i], "--baseline"))
            baseline = argv[++i];
        else if (!strcmp(argv[i], "--bytes"))
            count = size_t(atol(argv[++i]));
        else if (!strcmp(argv[i], "--runs"))
            runs = atoi(argv[++i]);
    }
    if (baseline.empty() || count == 0 || count > 10000000 || runs <= 0 || runs > 50) {
        fprintf(stderr,
                "usage: no_option_bench --baseline PATH [--bytes N (up to 10^7)] "
                "[--runs R (up to 50)]\n");
        return 2;
    }
    std::vector<double> current, before, ratios;
    for (int r = 0; r < runs; ++r) {
        double b = fresh_round(baseline, count), c = fresh_round(program, count);
        if (b <= 0 || c <= 0) return 1;
        before.push_back(b);
        current.push_back(c);
        ratios.push_back(c / b);
    }
    printf("shuttle stream, %zu bytes and 255 per round, %d rounds each, alternating, no option\n",
           count, runs);
    printf("  round   baseline bytes/s   this build bytes/s   ratio\n");
    for (int r = 0; r < runs; ++r)
        printf("  %5d   %16.0f   %18.0f   %5.3f\n", r + 1, before[size_t(r)], current[size_t(r)],
               ratios[size_t(r)]);
    printf("  ratio this build / baseline = %.3f (medians); round ratios from %.3f to %.3f\n",
           median(current) / median(before), percentile(ratios, 0), percentile(ratios, 100));
    return 0;
}
