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
// printed for every byte). All begin with the coil that follows the greeted phase (1 to take
// the phase up from the released coils).
enum class Pattern { Forward, Shuttle, Backward, Refused };
struct ByteStream {
    Pattern pattern;
    CoilStream coils;
    long sent;  // refused bytes given so far (the Refused pattern)
};
// The stream that goes on from a greeting ("phase,position"); false when the greeted phase is
// no single coil, so that no stream of steps can follow it.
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
// What a child wrote on its standard output and error, for a report of what went wrong.
std::string output_of(const ChildProcess &child);

// ---- Statistics ------------------------------------------------------------------------------

double median(std::vector<double> values);
// The p-th percentile (0 to 100), nearest rank.
double percentile(std::vector<double> values, double p);
