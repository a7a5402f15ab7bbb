// bench_support: what the whole-program benchmarks share beyond the test support library
// (tests/support: loopback client, child processes, /proc, coil streams): the byte patterns
// they send, the check that the simulator can start, and statistics.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "child_process.h"
#include "coil_stream.h"
#include "loopback.h"
#include "protocol.h"
#include "run_outputs.h"

int64_t now_ns();
void sleep_ms(int ms);

// ---- Byte streams ----------------------------------------------------------------------------

// Forward: 1, 2, 4, 8, 1, ... without end; the cabin leaves the top of the window after about
// 858 steps. Shuttle: forward up to the fifth floor, backward down to the ground, and again,
// so that every byte moves a cabin that is in the window. Backward: 8, 4, 2, 1, 8, ... the
// cabin goes below the ground and far beyond. Refused: the coil two ahead of the phase and the
// phase itself, in turn, each refused (the LEDs change, the motor stays, an error line is
// printed for every byte). Random: values 1 to 254 from a fixed pseudo-random sequence, most of
// them refused, a few steps among them. All but Random begin with the coil that follows the greeted
// phase (1 to take the phase up from the released coils).
enum class Pattern { Forward, Shuttle, Backward, Refused, Random };
constexpr Pattern ALL_PATTERNS[] = {Pattern::Forward, Pattern::Shuttle, Pattern::Backward,
                                    Pattern::Refused, Pattern::Random};
struct ByteStream {
    Pattern pattern;
    CoilStream coils;
    long sent;        // refused bytes given so far (the Refused pattern)
    uint32_t random;  // the Random pattern's generator state
};
// The stream that goes on from a greeting ("phase,position"); false when the greeted phase is
// no single coil, so that no stream of steps can follow it (Random follows any).
bool stream_after(const std::string &greeting, Pattern pattern, ByteStream *stream);
unsigned char next_byte(ByteStream *stream);
// Appends `count` bytes of the stream to `out`.
void append_bytes(ByteStream *stream, size_t count, std::string *out);
const char *pattern_name(Pattern pattern);
// One client's whole stream: connect, read the greeting, send `count` bytes of the pattern and
// 255 at once, and time from the first send until the server closes the connection. Bytes a
// second, or -1 (with a message on standard error) if the round could not be run.
double stream_round(int port, size_t count, Pattern pattern, int timeout_ms);

// ---- The simulator ---------------------------------------------------------------------------

// Whether the real simulator can run here: a display for its window and its port free.
// Says why not on standard error.
bool simulator_can_start();
// The simulator to measure: `own` (the build's), or another build's given in
// CLAVIMO_BENCH_SIMULATOR, to compare two builds in one sitting.
const char *simulator_path(const char *own);
// What a child wrote on its standard output and error, for a report of what went wrong.
std::string output_of(const ChildProcess &child);

// ---- CPU and load ----------------------------------------------------------------------------

// CPU time of a process, all its threads, in nanoseconds (the scheduler's own account, finer
// than clock ticks); -1 if unreadable.
int64_t cpu_ns_of(pid_t pid);
// The first line of /proc/loadavg, without its newline.
std::string load_average();
// The CPUs this process may run on, lowest first.
std::vector<int> allowed_cpus();
// Restricts this process (and the children it starts afterwards) to the CPUs given.
bool run_on_cpus(const std::vector<int> &cpus);
std::string cpu_list(const std::vector<int> &cpus);

// ---- Statistics ------------------------------------------------------------------------------

double median(std::vector<double> values);
// The p-th percentile (0 to 100), nearest rank.
double percentile(std::vector<double> values, double p);
// "median [min-max]" with the given printf format for each of the three.
std::string spread(const std::vector<double> &values, const char *format);
