// observe: what a run did, written for people and programs to read back afterwards.
//
// Three outputs, each opt-in, fed by the serving cycle through the event calls below:
// | output | content                                                                    |
// |--------|----------------------------------------------------------------------------|
// | trace  | one "key=value" line per event: connect, byte, leave, stop                 |
// | VCD    | one-bit signals D0..D7, refused, connected, changes in microseconds        |
// | state  | one JSON object: last byte, LEDs, lit pins, phase, position and counts     |
// Times count from the start of the process, each event at least a microsecond after the one
// before. With no output opened, every event call is a test of one flag. A client's connect
// and leave come from the serving thread, its bytes and the stop from the thread that draws
// them; finishing and writing the state may come from any other thread, never from a signal
// handler. A trace or VCD that is not a regular file goes through a diagnostics stream of its
// own (diag.h), so that its reader never holds the drawing up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

// ---- Start-up, before serving begins: each creates its file at once ------------------------
// False with *error a one-line reason naming the file; nothing is left behind then.
// The trace goes to standard output for the path "-".
bool observe_trace_to(const std::string &path, std::string *error);
bool observe_vcd_to(const std::string &path, std::string *error);
bool observe_state_to(const std::string &path, std::string *error);

// ---- End paths and requests, from any thread ----------------------------------------------
// Completes every opened output: the trace and the VCD flushed and closed, then the state
// written. False when one of them could not be written whole (each such output named on
// standard error). Safe to call more than once and from any end path; events after it are
// ignored.
bool observe_finish();
// For a program that could not start after all: removes the files opened so far.
void observe_discard();
// The state file rewritten now, and the trace and VCD flushed (SIGUSR1). False on a write
// error, which is reported on standard error.
bool observe_write_state();
// For tests that observe one run after another in a process: every output finished, then
// no output opened and the counts back at zero, as in a fresh program.
void observe_reset();

// ---- Files written whole: the state, and the screenshot (whole_file.cpp) ------------------
// False with *error "'PATH': reason" for a path such an output cannot take without waiting: a
// FIFO, a socket, a folder. A new path, a regular file and a device (/dev/null) are taken.
bool check_whole_file_path(const std::string &path, std::string *error);
// The data as the whole new content of the file, replaced by rename (a reader finds the old
// or the new content, never half of it); a device is written in place, without waiting.
// False with errno set; no temporary file is left behind.
bool write_whole_file(const std::string &path, const std::string &data);
// A file name as the program was given it, for std::filesystem. On Windows its narrow names
// are read in the C library's locale, not in the UTF-8 code page the file functions use.
std::filesystem::path path_of(const std::string &name);

// ---- A listener, for the control port ------------------------------------------------------
// The facts the state output gives, as they stand after an event.
struct ObservedState {
    int64_t clients = 0;
    int64_t bytes = 0;
    int64_t refused = 0;
    int last_byte = -1;  // none yet
    int32_t phase = 0;
    int32_t position = 0;
    bool connected = false;
    bool stopped = false;
};
// Called after every event, on the event's thread and under the observer's lock (so it must be
// quick and must not call back in here): the event's trace line without its newline, and the
// state the event left. The line is empty for the call that observe_listen and
// observe_restart make.
using ObserveListener = void (*)(const char *line, size_t length, const ObservedState &state);
// At start-up, before serving: every event goes to the listener too, with or without a trace.
// The listener is called at once with the state now.
void observe_listen(ObserveListener listener);
// Between clients, with the devices just set back: the counts start again from nothing and the
// phase and position are taken anew.
void observe_restart();
// The state output's JSON object on one line, without a newline; "connected" only if asked.
std::string state_json(const ObservedState &state, bool with_connected);

// ---- Events, from the serving cycle -------------------------------------------------------
enum class LeaveReason { Restart, Closed, Reset };  // 255, orderly close, receive error

extern bool observing;  // any output opened; set at start-up only

void observed_connect();
void observed_byte_coming(int value);
void observed_byte(int value);
void observed_leave(LeaveReason reason);
void observed_stop();

// Before the greeting is sent, so that a greeted client is always counted.
inline void observe_connect() {
    if (observing) observed_connect();
}
// Before the byte acts on the devices: the byte's time is when it was taken.
inline void observe_byte_coming(int value) {
    if (observing) observed_byte_coming(value);
}
// After the byte (0 to 254) was shown on the three devices, with the stepper's verdict in
// last_step; before report_refused_value, so that a refused byte's trace line comes ahead of
// its error text.
inline void observe_byte(int value) {
    if (observing) observed_byte(value);
}
// The client is gone and the cycle restarts.
inline void observe_leave(LeaveReason reason) {
    if (observing) observed_leave(reason);
}
// After the byte 0 was shown: serving ends.
inline void observe_stop() {
    if (observing) observed_stop();
}
