// observe: the trace, the VCD and the state file, fed by the serving cycle's event calls.
//
// One lock covers everything here, since the events, finishing and the state request come
// from several threads. Regular files are written through stdio buffers; a small thread
// flushes them a second after the first unflushed line, so an idle run costs no wake-ups.
// Depends on the devices (the stepper's verdict, phase, position, output pins) and nlohmann-json
// for the state.
#include "observe.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "devices.h"
#include "diag.h"

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

bool observing = false;

// ---- Time since the process started ---------------------------------------------------------

// Static initialisation runs before main, which is as close to the start as the program sees.
static const std::chrono::steady_clock::time_point process_start = std::chrono::steady_clock::now();

static int64_t micros_since_start() {
    auto elapsed = std::chrono::steady_clock::now() - process_start;
    return std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
}

// After #0, where the VCD's initial values stand.
static int64_t last_event_time = 0;

// Each event a microsecond after the one before at the least: two bytes drawn within one
// microsecond would otherwise share a VCD time, and a reader would see only the second. The
// trace line carries the same time, so that the two files still agree.
static int64_t next_event_time() {
    int64_t now = micros_since_start();
    last_event_time = now > last_event_time ? now : last_event_time + 1;
    return last_event_time;
}

// ---- What the outputs share -------------------------------------------------------------------

struct Output {
    const char *option = "";  // the command line's name for it, for messages
    bool open = false;
    FILE *file = nullptr;  // a regular file, or stdout for "-"
    // Anything else (a FIFO, a pipe, a terminal) has a diagnostics stream of its own, so that
    // a reader that does not read never holds the drawing up.
    bool streamed = false;
    DiagStream stream = DIAG_OUT;
    std::string path;  // empty for standard output
    bool each_line = false;
    int error = 0;  // the first failed write's errno; 0 while every write went in
};

// Indexed by the stepper's StepOutcome.
static const char *const MOTOR_NAMES[] = {"take-up", "forward", "back", "refused", "release"};

// The byte between observe_byte_coming and observe_byte: the time it was taken.
struct ComingByte {
    int64_t time = 0;
};

constexpr int SIGNAL_REFUSED = 8;
constexpr int SIGNAL_CONNECTED = 9;
constexpr int SIGNAL_COUNT = 10;
static const char *const SIGNAL_NAMES[SIGNAL_COUNT] = {"D0", "D1", "D2", "D3",      "D4",
                                                       "D5", "D6", "D7", "refused", "connected"};

struct Vcd {
    Output out;
    bool value[SIGNAL_COUNT] = {};
    int64_t written_time = 0;  // the last timestamp line
};

// Never destroyed, so the flushing thread may outlive static destruction at exit.
static std::mutex &lock = *new std::mutex;
static std::condition_variable &flush_wake = *new std::condition_variable;

static Output trace;
static Vcd vcd;
static std::string state_path;
// Counts and the devices' state after the last event, kept here so the state can be written
// from another thread without reading the devices while they change.
static ObservedState record;
static ObserveListener listener = nullptr;
static ComingByte coming;
static bool finished = false;
static bool flush_due = false;
static bool flusher_started = false;

// ---- Flushing -------------------------------------------------------------------------------

static void note_write_error(Output &out, bool failed) {
    if (failed && out.error == 0) out.error = errno ? errno : EIO;
}

static void flush_files() {
    for (Output *out : {&trace, &vcd.out})
        if (out->file && !out->path.empty()) note_write_error(*out, fflush(out->file) != 0);
    diag_flush();
    flush_due = false;
}

// Lines in a file reach it at the latest about a second after they were written.
static void flusher() {
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
        flush_wake.wait(hold, [] { return finished || flush_due; });
        if (finished) break;
        flush_wake.wait_for(hold, std::chrono::seconds(1), [] { return finished; });
        if (finished) break;
        flush_files();
    }
    flusher_started = false;
    flush_wake.notify_all();  // observe_reset may wait for this end
}

static void start_flusher() {
    if (flusher_started) return;
    flusher_started = true;
    std::thread(flusher).detach();
}

// Called with the lock held, after text went into an output.
static void written_to(Output &out) {
    if (out.each_line) {
        note_write_error(out, fflush(out.file) != 0);
    } else if (!flush_due) {
        flush_due = true;
        flush_wake.notify_one();
    }
}

// ---- Opening and closing ----------------------------------------------------------------------

static bool fail(std::string *error, const char *what, const std::string &path) {
    *error = std::string("cannot create ") + what + " '" + path + "': " + strerror(errno);
    return false;
}

constexpr size_t FILE_BUFFER_BYTES = 64 * 1024;

static bool is_regular_or_new(const std::string &path) {
    std::error_code unreadable;  // then opening it says why
    auto type = std::filesystem::status(path, unreadable).type();
    return unreadable || type == std::filesystem::file_type::regular ||
           type == std::filesystem::file_type::not_found;
}

static bool open_stream(Output &out, const std::string &path, const char *what,
                        std::string *error) {
    if (!diag_open_stream(path.c_str(), &out.stream)) return fail(error, what, path);
    out.open = out.streamed = true;
    out.path = path;
    return true;
}

// Binary, so that a file has the same bytes on every system: lines end in "\n" alone.
static bool open_output(Output &out, const std::string &path, const char *what,
                        std::string *error) {
    if (!is_regular_or_new(path)) return open_stream(out, path, what, error);
    FILE *file = fopen(path.c_str(), "wb");
    if (!file) return fail(error, what, path);
    // Fewer, larger writes for a long recording.
    setvbuf(file, nullptr, _IOFBF, FILE_BUFFER_BYTES);
    out.open = true;
    out.file = file;
    out.path = path;
    // Someone watching a terminal wants each line at once.
    out.each_line = isatty(fileno(file));
    if (!out.each_line) start_flusher();
    return true;
}

// One line naming the option and the path, for an output that is not whole.
static void report_write_error(const char *option, const std::string &path, const char *why) {
    diag_printf(DIAG_ERR, "clavimo: %s %s: not written whole: %s\n", option, path.c_str(), why);
}

// Together, the trace and the VCD wait at most this long at the end for a slow reader.
constexpr int STREAM_END_WAIT_MS = 1000;
using Deadline = std::chrono::steady_clock::time_point;

static int ms_until(Deadline deadline) {
    auto left = deadline - std::chrono::steady_clock::now();
    return std::max(0, int(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
}

// False, reported, when the file did not take all that was written to it.
static bool close_output(Output &out, Deadline deadline) {
    if (!out.open) return true;
    out.open = false;
    if (out.path.empty()) {
        diag_flush();
        return true;
    }
    if (out.streamed) {
        int failure = 0;
        if (diag_stream_whole(out.stream, ms_until(deadline), &failure)) return true;
        report_write_error(out.option, out.path,
                           failure ? strerror(failure) : "its reader did not take it all");
        return false;
    }
    note_write_error(out, ferror(out.file) != 0);
    note_write_error(out, fclose(out.file) != 0);
    out.file = nullptr;
    if (out.error) report_write_error(out.option, out.path, strerror(out.error));
    return out.error == 0;
}

// ---- Lines ----------------------------------------------------------------------------------

constexpr size_t LINE_SIZE = 192;

// A line built in place: the byte path formats a few numbers per byte, and the general
// printf machinery would cost more than the rest of the recording.
struct Line {
    char text[LINE_SIZE];
    size_t length = 0;
};

static void add(Line &line, const char *text) {
    while (*text && line.length < LINE_SIZE) line.text[line.length++] = *text++;
}

static void add(Line &line, char c) {
    if (line.length < LINE_SIZE) line.text[line.length++] = c;
}

static void add(Line &line, int64_t number) {
    auto [end, error] = std::to_chars(line.text + line.length, line.text + LINE_SIZE, number);
    if (error == std::errc()) line.length = size_t(end - line.text);
}

// On standard output the line goes through the diagnostics writer, which never blocks and
// keeps it in order with the simulator's own messages there. A stream of its own is written
// once the serving cycle has nothing else to do (diag_queue), or at once when its queue fills.
static void write_text(Output &out, const char *text, size_t length) {
    if (out.path.empty()) {
        diag_write(DIAG_OUT, text, length);
    } else if (out.streamed) {
        diag_queue(out.stream, text, length);
    } else {
        note_write_error(out, fwrite(text, 1, length, out.file) != length);
        written_to(out);
    }
}

static void write_line(Output &out, const Line &line) {
    write_text(out, line.text, line.length);
}

// ---- Trace ----------------------------------------------------------------------------------

// "t=MS client=N event=E": milliseconds with three decimals, clients counted from 1.
static void trace_prefix(Line &line, int64_t time, const char *event) {
    int64_t fraction = time % 1000;
    add(line, "t=");
    add(line, time / 1000);
    add(line, '.');
    add(line, char('0' + fraction / 100));
    add(line, char('0' + fraction / 10 % 10));
    add(line, char('0' + fraction % 10));
    add(line, " client=");
    add(line, record.clients);
    add(line, " event=");
    add(line, event);
}

static bool lines_wanted() {
    return trace.open || listener;
}

static void to_trace(const Line &line) {
    if (trace.open) write_line(trace, line);
}

// With the state the event left in the record.
static void to_listener(const Line &line) {
    if (listener) listener(line.text, line.length > 0 ? line.length - 1 : 0, record);
}

static void trace_event(int64_t time, const char *event, const char *fields) {
    if (!lines_wanted()) return;
    Line line;
    trace_prefix(line, time, event);
    add(line, fields);
    add(line, '\n');
    to_trace(line);
    to_listener(line);
}

static void trace_connect(int64_t time) {
    if (!lines_wanted()) return;
    Line line;
    trace_prefix(line, time, "connect");
    add(line, " greeting=");
    add(line, int64_t(record.phase));
    add(line, '/');
    add(line, int64_t(record.position));
    add(line, '\n');
    to_trace(line);
    to_listener(line);
}

static void byte_line(Line &line, int value, int64_t time, StepOutcome motor, int32_t phase,
                      int32_t position) {
    static const char HEX[] = "0123456789abcdef";
    trace_prefix(line, time, "byte");
    add(line, " value=");
    add(line, int64_t(value));
    add(line, " hex=0x");
    add(line, HEX[value >> 4]);
    add(line, HEX[value & 15]);
    add(line, " bin=");
    for (int bit = 7; bit >= 0; bit--) add(line, (value >> bit) & 1 ? '1' : '0');
    add(line, " motor=");
    add(line, MOTOR_NAMES[int(motor)]);
    add(line, " phase=");
    add(line, int64_t(phase));
    add(line, " position=");
    add(line, int64_t(position));
    add(line, '\n');
}

// ---- VCD ------------------------------------------------------------------------------------

// Identifiers are single printable characters from '!', one per signal.
static char vcd_id(int signal) {
    return char('!' + signal);
}

static void vcd_header() {
    std::string text = "$version clavimo $end\n$timescale 1 us $end\n$scope module clavimo $end\n";
    for (int s = 0; s < SIGNAL_COUNT; s++)
        text += std::string("$var wire 1 ") + vcd_id(s) + " " + SIGNAL_NAMES[s] + " $end\n";
    text += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    for (int s = 0; s < SIGNAL_COUNT; s++) text += std::string("0") + vcd_id(s) + "\n";
    text += "$end\n";
    write_text(vcd.out, text.data(), text.size());
    if (vcd.out.streamed) diag_flush();
}

static void vcd_timestamp(Line &lines, int64_t time) {
    if (time <= vcd.written_time) return;
    add(lines, '#');
    add(lines, time);
    add(lines, '\n');
    vcd.written_time = time;
}

// Adds a line only for a signal that changes; the time comes first when it is new.
static void vcd_change(Line &lines, int64_t time, int signal, bool value) {
    if (vcd.value[signal] == value) return;
    vcd_timestamp(lines, time);
    add(lines, value ? '1' : '0');
    add(lines, vcd_id(signal));
    add(lines, '\n');
    vcd.value[signal] = value;
}

static void vcd_set(int64_t time, int signal, bool value) {
    if (!vcd.out.open) return;
    Line lines;
    vcd_change(lines, time, signal, value);
    if (lines.length > 0) write_line(vcd.out, lines);
}

// At most a timestamp and nine changes, well inside one Line.
static void vcd_byte(int64_t time, int value, bool refused) {
    if (!vcd.out.open) return;
    Line lines;
    for (int bit = 0; bit < 8; bit++) vcd_change(lines, time, bit, (value >> bit) & 1);
    vcd_change(lines, time, SIGNAL_REFUSED, refused);
    if (lines.length > 0) write_line(vcd.out, lines);
}

// ---- State ----------------------------------------------------------------------------------

std::string state_json(const ObservedState &record, bool with_connected) {
    int shown = record.last_byte < 0 ? 0 : record.last_byte;
    nlohmann::ordered_json leds = nlohmann::ordered_json::array();
    for (int bit = 7; bit >= 0; bit--) leds.push_back(((shown >> bit) & 1) != 0);
    std::vector<int> pins;
    for (int bit = 0; bit < 8; bit++)
        if ((shown >> bit) & 1) pins.push_back(OUTPUT_PINS[bit]);
    std::sort(pins.begin(), pins.end());

    nlohmann::ordered_json state;
    state["last_byte"] = nullptr;
    if (record.last_byte >= 0) state["last_byte"] = record.last_byte;
    state["leds"] = leds;
    state["lit_pins"] = pins;
    state["phase"] = record.phase;
    state["position"] = record.position;
    state["error_shown"] = record.refused > 0;
    state["refused"] = record.refused;
    state["bytes"] = record.bytes;
    state["clients"] = record.clients;
    state["stopped"] = record.stopped;
    if (with_connected) state["connected"] = record.connected;
    return state.dump();
}

static std::string state_text() {
    return state_json(record, false) + "\n";
}

// A reader polling the file finds either the old or the new object, never half of one.
static bool write_state_file() {
    return write_whole_file(state_path, state_text());
}

// ---- Start-up and end -------------------------------------------------------------------------

static void snapshot_devices() {
    record.phase = current_phase;
    record.position = step_count;
}

bool observe_trace_to(const std::string &path, std::string *error) {
    std::lock_guard<std::mutex> hold(lock);
    trace.option = "--trace";
    if (path == "-") {
        trace.open = true;
        trace.file = stdout;
        trace.path.clear();
        trace.each_line = true;
    } else if (!open_output(trace, path, "trace file", error)) {
        return false;
    }
    observing = true;
    return true;
}

bool observe_vcd_to(const std::string &path, std::string *error) {
    std::lock_guard<std::mutex> hold(lock);
    vcd.out.option = "--vcd";
    if (!open_output(vcd.out, path, "VCD file", error)) return false;
    vcd_header();
    observing = true;
    return true;
}

bool observe_state_to(const std::string &path, std::string *error) {
    std::lock_guard<std::mutex> hold(lock);
    // Never a FIFO: writing it would wait for a reader.
    if (!check_whole_file_path(path, error)) return false;
    state_path = path;
    snapshot_devices();
    // Created now with the state at start, so that a path that cannot be written fails here.
    if (!write_state_file()) {
        state_path.clear();
        return fail(error, "state file", path);
    }
    observing = true;
    return true;
}

bool observe_finish() {
    std::lock_guard<std::mutex> hold(lock);
    if (finished || !observing) return true;
    finished = true;
    flush_wake.notify_all();
    bool whole = true;
    if (vcd.out.open) {
        // A last timestamp, so a viewer shows how long the final values lasted.
        Line last;
        vcd_timestamp(last, next_event_time());
        if (last.length > 0) write_line(vcd.out, last);
    }
    Deadline deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(STREAM_END_WAIT_MS);
    whole &= close_output(vcd.out, deadline);
    whole &= close_output(trace, deadline);
    // Last: the trace and the VCD lose nothing to a state file that is slow to write.
    if (!state_path.empty() && !write_state_file()) {
        report_write_error("--state", state_path, strerror(errno));
        whole = false;
    }
    return whole;
}

// Never a device or a pipe given as the output, such as /dev/null, nor a link the user named.
static void remove_if_regular(const std::string &path) {
    std::error_code ignored;
    const std::filesystem::path file = path_of(path);
    if (std::filesystem::symlink_status(file, ignored).type() ==
        std::filesystem::file_type::regular)
        std::filesystem::remove(file, ignored);
}

void observe_discard() {
    std::lock_guard<std::mutex> hold(lock);
    if (finished) return;
    finished = true;
    flush_wake.notify_all();
    for (Output *out : {&trace, &vcd.out}) {
        if (!out->file || out->path.empty()) continue;
        fclose(out->file);
        out->file = nullptr;
        out->open = false;
        remove_if_regular(out->path);
    }
    if (!state_path.empty()) remove_if_regular(state_path);
}

bool observe_write_state() {
    std::lock_guard<std::mutex> hold(lock);
    if (finished) return true;
    flush_files();
    if (state_path.empty() || write_state_file()) return true;
    diag_printf(DIAG_ERR, "clavimo: --state %s: %s\n", state_path.c_str(), strerror(errno));
    return false;
}

void observe_reset() {
    observe_finish();
    std::unique_lock<std::mutex> hold(lock);
    // The flushing thread of the outputs just closed ends first, so that it never flushes
    // the next ones.
    flush_wake.wait(hold, [] { return !flusher_started; });
    observing = false;
    trace = Output{};
    vcd = Vcd{};
    state_path.clear();
    record = ObservedState{};
    last_event_time = 0;
    coming = ComingByte{};
    finished = false;
    flush_due = false;
}

// ---- Events ---------------------------------------------------------------------------------

void observed_connect() {
    std::lock_guard<std::mutex> hold(lock);
    if (finished) return;
    int64_t time = next_event_time();
    record.clients++;
    record.connected = true;
    snapshot_devices();
    trace_connect(time);
    vcd_set(time, SIGNAL_CONNECTED, true);
}

void observed_byte_coming(int) {
    std::lock_guard<std::mutex> hold(lock);
    if (finished) return;
    coming.time = next_event_time();
}

void observed_byte(int value) {
    std::lock_guard<std::mutex> hold(lock);
    if (finished) return;
    record.bytes++;
    record.last_byte = value;
    // The stepper's verdict: a refused value kept its phase and position.
    bool refused = last_step == StepOutcome::Refused;
    if (refused) record.refused++;
    snapshot_devices();
    if (lines_wanted()) {
        Line line;
        byte_line(line, value, coming.time, last_step, record.phase, record.position);
        to_trace(line);
        to_listener(line);
    }
    vcd_byte(coming.time, value, refused);
}

void observed_leave(LeaveReason reason) {
    static const char *const REASONS[] = {" reason=255", " reason=closed", " reason=reset"};
    std::lock_guard<std::mutex> hold(lock);
    if (finished) return;
    int64_t time = next_event_time();
    record.connected = false;
    trace_event(time, "leave", REASONS[int(reason)]);
    vcd_set(time, SIGNAL_CONNECTED, false);
}

void observed_stop() {
    std::lock_guard<std::mutex> hold(lock);
    if (finished) return;
    int64_t time = next_event_time();
    record.stopped = true;
    record.connected = false;
    trace_event(time, "stop", "");
    vcd_set(time, SIGNAL_CONNECTED, false);
}

void observe_listen(ObserveListener new_listener) {
    std::lock_guard<std::mutex> hold(lock);
    listener = new_listener;
    observing = true;
    snapshot_devices();
    to_listener(Line());
}

void observe_restart() {
    std::lock_guard<std::mutex> hold(lock);
    if (finished) return;
    record.clients = record.bytes = record.refused = 0;
    record.last_byte = -1;
    snapshot_devices();
    vcd_byte(next_event_time(), 0, false);  // the LEDs are off again
    to_listener(Line());
}
