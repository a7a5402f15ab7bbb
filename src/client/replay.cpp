// replay: reading a --trace file into the steps clavimo-send plays back.
// Depends on nothing but the standard library.
#include "replay.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

#include "numbers.h"

// The value of "key=" among the blank-separated fields of a line, or "" when absent.
static std::string field(const std::string &line, const std::string &key) {
    // Splitting with >> counts a carriage return as blank, so a line that ends in CR LF gives the
    // same fields as one that ends in LF.
    std::istringstream fields(line);
    std::string word;
    // The "=" is part of the comparison, so key "t" does not match "time=5". Where a key occurs
    // twice, the first one wins.
    while (fields >> word)
        if (word.size() > key.size() && word.compare(0, key.size() + 1, key + "=") == 0)
            return word.substr(key.size() + 1);
    return "";
}

// "MS.FFF" into microseconds.
static bool parse_time(const std::string &text, int64_t *micros) {
    // In "12.345" the point is at 2 and 6 - 2 = 4, so exactly three characters follow it; the
    // result is 12 * 1000 + 345 = 12345.
    size_t point = text.find('.');
    long long whole = 0, fraction = 0;
    if (point == std::string::npos || text.size() - point != 4) return false;
    // The whole part may be as large as LLONG_MAX here. It is held against MAX_TRACE_TIME_MS
    // before the multiplication, which therefore cannot overflow, and -1 marks a well-formed time
    // that is too late.
    if (!parse_whole_number(text.substr(0, point), 0, LLONG_MAX, &whole)) return false;
    if (!parse_whole_number(text.substr(point + 1), 0, 999, &fraction)) return false;
    *micros = whole > MAX_TRACE_TIME_MS ? -1 : whole * 1000 + fraction;
    return true;
}

// What must be remembered from one trace line to the next to check their order; one Session serves
// a whole trace, across several clients.
struct Session {
    bool connected = false;
    // Stays -1 until the first trace line; accepted times are 0 or more, so the two cannot be
    // confused.
    int64_t first_time = -1;
    int64_t last_time = 0;
};

// Returns false in every case, so a caller can report and leave in one statement.
static bool fail(std::string *error, int line, const std::string &reason) {
    *error = "line " + std::to_string(line) + ": " + reason;
    return false;
}

// One trace line into a step; false with the reason in *error.
static bool read_event(const std::string &line, Session *session, ReplayStep *step,
                       std::string *error) {
    int64_t time = 0;
    if (!parse_time(field(line, "t"), &time)) {
        *error = "no time 't=MS.FFF'";
        return false;
    }
    if (time < 0) {
        *error = "a time beyond " + std::to_string(MAX_TRACE_TIME_MS) + " ms (100 days)";
        return false;
    }
    // Equal times pass: two events may share a microsecond.
    if (session->first_time >= 0 && time < session->last_time) {
        *error = "the time goes back";
        return false;
    }
    if (session->first_time < 0) session->first_time = time;
    session->last_time = time;
    // Times count from the first trace line: after a first t=100.250, a line with t=101.000 gets
    // 750.
    step->time_us = time - session->first_time;

    std::string event = field(line, "event");
    bool opening = event == "connect";
    // One comparison catches both mistakes: a connect while connected (true, true) and another
    // event while not connected (false, false). An unknown event outside a session is therefore
    // reported as having no client.
    if (opening == session->connected) {
        *error = opening ? "connect while a client is connected"
                         : "event '" + event + "' with no client connected";
        return false;
    }
    if (opening) {
        step->action = ReplayAction::Connect;
        step->greeting = field(line, "greeting");
        session->connected = true;
    } else if (event == "byte") {
        long long value = -1;
        // 255 is left out because a restart is recorded as a leave with reason=255, not as a byte.
        if (!parse_whole_number(field(line, "value"), 0, 254, &value)) {
            *error = "a byte event wants value=0..254";
            return false;
        }
        step->action = ReplayAction::Send;
        step->value = static_cast<uint8_t>(value);
    } else if (event == "leave") {
        std::string reason = field(line, "reason");
        if (reason.empty()) {
            *error = "a leave event wants a reason=";
            return false;
        }
        step->action = reason == "255" ? ReplayAction::SendRestart : ReplayAction::Close;
        session->connected = false;
    } else if (event == "stop") {
        step->action = ReplayAction::AwaitEnd;
        session->connected = false;
    } else {
        *error = "unknown event '" + event + "'";
        return false;
    }
    return true;
}

// TooLong is kept apart from End so that an overlong line fails the trace instead of quietly
// ending it.
enum class LineRead { Line, End, TooLong };

// The next line, without its line feed; `buffer`'s size bounds it.
static LineRead read_line(std::istream &in, std::vector<char> *buffer, std::string *line) {
    in.getline(buffer->data(), std::streamsize(buffer->size()));
    size_t got = size_t(in.gcount());
    // getline sets failbit without eofbit when the buffer fills before a line feed. A line of
    // exactly buffer size - 1 characters still passes, because the line feed is looked for first.
    if (in.fail() && !in.eof() && got == buffer->size() - 1) return LineRead::TooLong;
    if (in.fail() && got == 0) return LineRead::End;
    line->assign(buffer->data(), in.eof() ? got : got - 1);  // gcount counts the line feed
    return LineRead::Line;
}

static bool parse_trace_lines(std::istream &in, std::vector<ReplayStep> *steps,
                              std::string *error) {
    steps->clear();
    Session session;
    // The extra character holds the terminating null that getline writes.
    std::vector<char> buffer(MAX_TRACE_LINE + 1);
    int number = 0;
    for (;;) {
        std::string line;
        LineRead read = read_line(in, &buffer, &line);
        if (read == LineRead::End) break;
        // Skipped lines count too, so the number in a message is the line's place in the file.
        number++;
        if (read == LineRead::TooLong)
            return fail(error, number,
                        "longer than " + std::to_string(MAX_TRACE_LINE) + " characters: no trace");
        if (line.compare(0, 2, "t=") != 0) continue;  // not a trace line
        ReplayStep step;
        step.line = number;
        std::string reason;
        if (!read_event(line, &session, &step, &reason)) return fail(error, number, reason);
        steps->push_back(step);
    }
    if (steps->empty()) {
        *error = "no trace line (t=MS client=N event=E ...) in it";
        return false;
    }
    return true;
}

bool parse_trace(const std::string &text, std::vector<ReplayStep> *steps, std::string *error) {
    std::istringstream lines(text);
    return parse_trace_lines(lines, steps, error);
}

bool load_trace(const std::string &path, std::vector<ReplayStep> *steps, std::string *error) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        *error = "cannot read '" + path + "': " + strerror(errno);
        return false;
    }
    if (parse_trace_lines(in, steps, error)) return true;
    *error = path + ": " + *error;
    return false;
}
