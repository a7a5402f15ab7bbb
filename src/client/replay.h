// replay: a simulator's --trace file read back as the steps that play it again.
//
// Pure functions, no I/O beyond reading the file, so the plan can be tested without a server:
// | trace event            | replayed as                                            |
// |------------------------|--------------------------------------------------------|
// | connect                | connect and wait for the greeting                      |
// | byte value=V           | send V                                                 |
// | leave reason=255       | send 255 and wait until the simulator ends the link    |
// | leave (other reason)   | close the connection                                   |
// | stop                   | wait until the simulator ends the link (after the 0)   |
// Lines that are no trace line (for example "listening on ...") are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

enum class ReplayAction { Connect, Send, SendRestart, Close, AwaitEnd };

struct ReplayStep {
    int64_t time_us = 0;  // since the trace began
    ReplayAction action = ReplayAction::Connect;
    uint8_t value = 0;     // ReplayAction::Send
    std::string greeting;  // ReplayAction::Connect: "PHASE/POSITION" as recorded, or empty
    int line = 0;          // where in the trace it was read, for messages

    bool operator==(const ReplayStep &) const = default;
};

// A trace's line is far shorter; a longer one means the file is no trace (/dev/zero, a binary),
// which is refused before it fills the memory.
constexpr size_t MAX_TRACE_LINE = 4096;
// A trace's times are milliseconds since the simulator started; later than 100 days is no
// recorded run, and would overflow the clock when slept.
constexpr long long MAX_TRACE_TIME_MS = 100LL * 24 * 3600 * 1000;

// Reads the events of a trace text in order. Fails, with "line N: reason" in *error, on a
// trace line that cannot be read, a time beyond MAX_TRACE_TIME_MS, a line longer than
// MAX_TRACE_LINE, a line that breaks the order of a session (a byte with no client connected,
// a connect while one is), and when there is no trace line at all.
bool parse_trace(const std::string &text, std::vector<ReplayStep> *steps, std::string *error);

// The file read line by line and parsed; a file that cannot be read fails with its name in
// *error.
bool load_trace(const std::string &path, std::vector<ReplayStep> *steps, std::string *error);
