// headless_bench: what --headless gives against the window. Bytes a second through two
// simulators side by side on free ports, one headless and one with its window in the display
// of DISPLAY, rounds alternating between them; then the CPU the headless one uses while it
// waits for a client.
//
// Usage: headless_bench [--bytes N] [--runs R] [--seconds S]. Exits non-zero only if it could
// not run.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"

// Keeps two child simulators alive through all the rounds, so that each pair of rates comes from
// the same two processes under much the same load. The /proc figures are read while the children
// run and before the first stream, since a client would change them. Both children are stopped
// before success is judged; a failure prints what they wrote, a success prints the table and then
// discards their output. A missed target changes only the printed word, not the exit code.
constexpr int CONNECT_TIMEOUT_MS = 15000;
constexpr int ROUND_TIMEOUT_MS = 120000;
constexpr double TARGET_RATIO = 1.0;
constexpr double IDLE_TARGET_PERCENT = 1.0;

// Divides by the time measured rather than the time asked for, because a sleep may overrun: 0.05 s
// of CPU over 5 s gives 1.0.
static double idle_percent(pid_t pid, int seconds) {
    double before = cpu_seconds_of(pid);
    int64_t start = now_ns();
    sleep_ms(seconds * 1000);
    double used = cpu_seconds_of(pid) - before;
    return 100.0 * used / (double(now_ns() - start) / 1e9);
}

int main(int argc, char **argv) {
    size_t count = 50000;
    int runs = 7, seconds = 5;
    // The bound ensures that a value follows each option read; a last option without one is
    // ignored, and unknown words are passed over.
    for (int i = 1; i + 1 < argc; i++) {
        if (!strcmp(argv[i], "--bytes"))
            count = size_t(atol(argv[++i]));
        else if (!strcmp(argv[i], "--runs"))
            runs = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--seconds"))
            seconds = atoi(argv[++i]);
    }
    // A negative byte count wraps to a huge size_t and is caught by the upper bound; text that is
    // no number becomes 0 and is refused too.
    if (count == 0 || count > 10000000 || runs <= 0 || runs > 50 || seconds <= 0 || seconds > 600) {
        fprintf(stderr,
                "usage: headless_bench [--bytes N (up to 10^7)] [--runs R (up to 50)] "
                "[--seconds S (up to 600)]\n");
        return 2;
    }
    if (!getenv("DISPLAY")) {
        fprintf(stderr, "headless_bench: the windowed simulator needs DISPLAY\n");
        return 1;
    }
    ChildProcess headless = start_child(CLAVIMO_BIN, "headless", {"--headless", "--port", "0"});
    int headless_port = announced_port(headless, "0.0.0.0", CONNECT_TIMEOUT_MS);
    size_t headless_objects = shared_objects_of(headless.pid).size();
    // The idle figure first, before any client: the state a grading run waits in.
    double idle = headless_port > 0 ? idle_percent(headless.pid, seconds) : -1;
    // Started only after the idle figure is taken, so that its start-up does not run beside that
    // measurement.
    ChildProcess windowed = start_child(CLAVIMO_BIN, "windowed", {"--port", "0"});
    int windowed_port = announced_port(windowed, "0.0.0.0", CONNECT_TIMEOUT_MS);
    size_t windowed_objects = shared_objects_of(windowed.pid).size();
    long headless_rss = status_kib(headless.pid, "VmRSS"),
         windowed_rss = status_kib(windowed.pid, "VmRSS");

    std::vector<double> headless_rates, windowed_rates;
    bool ok = headless_port > 0 && windowed_port > 0;
    if (!ok) fprintf(stderr, "a simulator did not announce its port\n");
    for (int r = 0; r < runs && ok; ++r) {
        double w = stream_round(windowed_port, count, Pattern::Shuttle, ROUND_TIMEOUT_MS);
        double h = stream_round(headless_port, count, Pattern::Shuttle, ROUND_TIMEOUT_MS);
        // stream_round gives -1 for a failed round, which ends the loop; the pair is still stored
        // but not printed, as the program returns first.
        ok = w > 0 && h > 0;
        windowed_rates.push_back(w);
        headless_rates.push_back(h);
    }
    stop_child(&headless, 1000);
    stop_child(&windowed, 1000);
    if (!ok) {
        fprintf(stderr, "headless:\n%s\nwindowed:\n%s\n", output_of(headless).c_str(),
                output_of(windowed).c_str());
        return 1;
    }

    printf("shuttle stream, %zu bytes and 255 per round, %d rounds each, alternating\n", count,
           runs);
    printf("  round   window bytes/s   --headless bytes/s   ratio\n");
    for (int r = 0; r < runs; ++r)
        printf("  %5d   %14.0f   %18.0f   %5.3f\n", r + 1, windowed_rates[size_t(r)],
               headless_rates[size_t(r)], headless_rates[size_t(r)] / windowed_rates[size_t(r)]);
    // This is the ratio of the medians, not the median of the ratios in the table: window rates
    // 100, 200, 300 against 250, 100, 240 give 240 / 200 = 1.2, while the rows' median is 0.8.
    double ratio = median(headless_rates) / median(windowed_rates);
    // The verdict uses the unrounded ratio, so 0.9996 prints as 1.000 and still counts as missed.
    printf("  ratio headless / window = %.3f (target >= %.1f: %s)\n", ratio, TARGET_RATIO,
           ratio >= TARGET_RATIO ? "met" : "missed");
    printf(
        "  headless, waiting for a client: %.2f%% of one core over %d s (target <= %.0f%%: "
        "%s)\n",
        idle, seconds, IDLE_TARGET_PERCENT, idle <= IDLE_TARGET_PERCENT ? "met" : "missed");
    printf(
        "  shared objects mapped once listening: headless %zu, window %zu; resident before the "
        "first client: headless %.1f MiB, window %.1f MiB\n",
        headless_objects, windowed_objects, double(headless_rss) / 1024,
        double(windowed_rss) / 1024);
    discard_output(headless);
    discard_output(windowed);
    return 0;
}
