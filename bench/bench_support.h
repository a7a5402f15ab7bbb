// bench_support: what the whole-program benchmarks share. A loopback client of the wire
// protocol, the byte streams it sends, child processes, /proc readings and statistics.
// Every wait here is bounded by a timeout.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

constexpr int SIMULATOR_PORT = 9999;

int64_t now_ns();
void sleep_ms(int ms);

// ---- Client ----------------------------------------------------------------------------------

// Connects to 127.0.0.1:port, retrying until timeout_ms has passed; -1 if it never succeeds.
int connect_loopback(int port, int timeout_ms);
struct Greeting {
    int phase = 0;
    int32_t position = 0;
};
// Reads the two greeting lines; false if they did not come within timeout_ms.
bool read_greeting(int sock, Greeting *greeting, int timeout_ms);
bool send_all(int sock, const char *bytes, size_t length);
// Waits until the server closes the connection; false on timeout.
bool wait_for_close(int sock, int timeout_ms);
// Whether something listens on this TCP port (read from /proc/net/tcp, without connecting).
bool port_is_listening(int port);
// Whether the real simulator can run here: a display for its window and its port free.
// Says why not on standard error.
bool simulator_can_start();

// ---- Byte streams ----------------------------------------------------------------------------

// Forward: 1, 2, 4, 8, 1, ... without end; the cabin leaves the top of the window after about
// 750 steps. Shuttle: forward up to the fifth floor, backward down to the ground, and again,
// so that every byte moves a cabin that is in the window. Backward: 8, 4, 2, 1, 8, ... the
// cabin goes below the ground and far beyond. Refused: the coil two ahead of the phase and the
// phase itself, in turn, each refused (the LEDs change, the motor stays, an error line is
// printed for every byte). All begin with the coil that follows the greeted phase (1 to take
// the phase up from the released coils).
enum class Pattern { Forward, Shuttle, Backward, Refused };
struct ByteStream {
    Pattern pattern;
    int phase;
    int32_t position;
    int direction;
    long sent;  // refused bytes given so far (the Refused pattern)
};
ByteStream stream_after(const Greeting &greeting, Pattern pattern);
// False when the greeted phase is no single coil, so that no stream of steps can follow it.
bool stream_can_step(const Greeting &greeting);
unsigned char next_byte(ByteStream *stream);
// Appends `count` bytes of the stream to `out`.
void append_bytes(ByteStream *stream, size_t count, std::string *out);
const char *pattern_name(Pattern pattern);
// One client's whole stream: connect, read the greeting, send `count` bytes of the pattern and
// 255 at once, and time from the first send until the server closes the connection. Bytes a
// second, or -1 (with a message on standard error) if the round could not be run.
double stream_round(int port, size_t count, Pattern pattern, int timeout_ms);

// ---- Child processes -------------------------------------------------------------------------

struct Child {
    pid_t pid = -1;
    std::string out_path;  // its standard output and error
};
// Starts `path` with the given arguments; standard output and error go to a file in TMPDIR.
Child start_child(const std::string &path, const std::vector<std::string> &args,
                  const std::string &name);
// Ends the child (SIGTERM, then SIGKILL after a second) and reaps it.
void stop_child(Child *child);
// Removes the file that holds the child's output, once nothing in it is needed.
void discard_output(const Child &child);
// True while the child runs.
bool child_running(Child *child);
// The port of the "listening on ADDR:PORT" line that --port 0 prints first; -1 if none came
// within timeout_ms.
int announced_port(const Child &child, int timeout_ms);
std::string read_text_file(const std::string &path);

// ---- /proc -----------------------------------------------------------------------------------

// User plus system CPU time of a process, all its threads, in seconds; -1 if unreadable.
double process_cpu_seconds(pid_t pid);
// A "VmHWM"-style field of /proc/PID/status in KiB; -1 if absent.
long status_kib(pid_t pid, const char *field);

// ---- Statistics ------------------------------------------------------------------------------

double median(std::vector<double> values);
// The p-th percentile (0 to 100), nearest rank.
double percentile(std::vector<double> values, double p);
