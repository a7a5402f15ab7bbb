// The trace, VCD and state outputs of a real serving cycle over loopback sockets, drawing into
// the window-less image.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "child_process.h"
#include "loopback.h"
#include "observe.h"
#include "serving_fixture.h"
#include "serving_thread.h"

// Output of a command, or "" with a failure when it does not exit with status 0.
static std::string run(const std::string &command) {
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
    // Reading to end of file comes before pclose, which waits for the child: a child with more
    // output than the pipe holds would otherwise block on its write and never exit.
    int status = pclose(pipe);
    EXPECT_EQ(status, 0) << command;
    return output;
}

// The serving cycles on a thread, with the outputs in a fresh directory.
class Observed : public ServingFixture {
protected:
    std::string dir;

    // A failed ASSERT here keeps the test body from running, so tests can rely on a fresh
    // directory and an open image. TearDown still runs after it.
    void SetUp() override {
        dir = make_temp_dir("observe_test");
        ASSERT_FALSE(dir.empty());
        ASSERT_TRUE(open_waiting_image());
    }

    // Tests open their outputs before calling this, so that the first connection is already
    // recorded.
    void serve() { start_serving(&server); }

    // Serving ends before the outputs are reset, so the thread is not drawing into outputs that
    // are being closed. This also runs after tests that never called serve(), so stop_serving must
    // report success with no thread started.
    void TearDown() override {
        EXPECT_TRUE(stop_serving(&server));
        observe_reset();  // before its files go
        run("rm -rf " + dir);
    }

    std::string path(const char *name) { return dir + "/" + name; }

    // Take-up, forward, back, refused (a coil skipped, then no coil at all), 255, a new
    // client, 0.
    void known_sequence() {
        // 0xff makes the first client leave while the program goes on; the 0 from the second
        // client ends serving. The 0 needs an explicit length, because a string built from a plain
        // literal ends at its first zero byte.
        send_and_leave(client(), "\x01\x02\x01\x04\xa5\xff");
        send_and_leave(client(), std::string(1, '\0'));
        wait_until_stopped();
    }
};

// What known_sequence must leave in the trace, times removed. The 4 is refused because it skips
// coil 2 from phase 1, and a refused byte changes neither phase nor position. 255 has a leave line
// but no byte line. The second greeting, 1/1, equals the phase and position the first client left
// behind.
static const std::vector<std::string> KNOWN_TRACE = {
    "client=1 event=connect greeting=0/0",
    "client=1 event=byte value=1 hex=0x01 bin=00000001 motor=take-up phase=1 position=0",
    "client=1 event=byte value=2 hex=0x02 bin=00000010 motor=forward phase=2 position=2",
    "client=1 event=byte value=1 hex=0x01 bin=00000001 motor=back phase=1 position=1",
    "client=1 event=byte value=4 hex=0x04 bin=00000100 motor=refused phase=1 position=1",
    "client=1 event=byte value=165 hex=0xa5 bin=10100101 motor=refused phase=1 position=1",
    "client=1 event=leave reason=255",
    "client=2 event=connect greeting=1/1",
    "client=2 event=byte value=0 hex=0x00 bin=00000000 motor=release phase=0 position=1",
    "client=2 event=stop",
};

// Empty text counts as no number, so "t=.123" is rejected before std::stoll, which throws when it
// finds no digits.
static bool all_digits(const std::string &text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Each line with its time taken off; the times must have three decimals and never go back.
static std::vector<std::string> untimed(const std::vector<std::string> &lines,
                                        std::vector<long long> *micros = nullptr) {
    std::vector<std::string> rest;
    // Starts below zero so that a first time of 0 passes; equal times pass too.
    long long last = -1;
    for (const std::string &line : lines) {
        // In "t=12.345 client=1" the point is at 4 and the blank at 8, which is point + 4 and so
        // means exactly three decimals. The time becomes 12 * 1000 + 345 = 12345 microseconds.
        size_t point = line.find('.'), blank = line.find(' ');
        if (line.rfind("t=", 0) != 0 || point == std::string::npos || blank != point + 4 ||
            !all_digits(line.substr(2, point - 2)) || !all_digits(line.substr(point + 1, 3))) {
            ADD_FAILURE() << "no time: " << line;
            // A malformed line is left out of both results, so the returned lines and micros keep
            // matching indexes.
            continue;
        }
        long long t =
            std::stoll(line.substr(2, point - 2)) * 1000 + std::stoll(line.substr(point + 1, 3));
        EXPECT_GE(t, last) << line;
        last = t;
        if (micros) micros->push_back(t);
        rest.push_back(line.substr(blank + 1));
    }
    return rest;
}

// The text after "key=" up to the next blank, or "" when the line has no such field.
static std::string field(const std::string &line, const std::string &key) {
    // The leading blank keeps a key from matching the tail of a longer one. It also means that the
    // first field of a line is not found, since no blank precedes it.
    size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) return "";
    // Skips the blank, the key and the "=". In "client=1 event=byte value=4" the blank before
    // "value" is at 19, and 19 + 5 + 2 = 26 is where the 4 stands.
    at += key.size() + 2;
    // For the last field find gives npos; the length is then huge and substr cuts it off at the
    // end of the line.
    return line.substr(at, line.find(' ', at) - at);
}

TEST_F(Observed, KnownSequenceGivesTheTraceAndTheState) {
    std::string error;
    ASSERT_TRUE(observe_trace_to(path("trace"), &error)) << error;
    ASSERT_TRUE(observe_state_to(path("state.json"), &error)) << error;
    EXPECT_EQ(nlohmann::json::parse(read_file(path("state.json")))["clients"], 0)
        << "written at start-up";
    serve();

    send_and_leave(client(), "\x01\x02\x01\x04\xa5\xff");
    // As on SIGUSR1: written while serving goes on.
    ASSERT_TRUE(observe_write_state());
    auto middle = nlohmann::json::parse(read_file(path("state.json")));
    // A refused byte still counts as the last one and is still shown: 165 has bits 7, 5, 2 and 0
    // set, hence four lit LEDs and four pins. The 255 that followed it does not replace it.
    EXPECT_EQ(middle["last_byte"], 165);
    EXPECT_EQ(middle["leds"],
              nlohmann::json::parse("[true,false,true,false,false,true,false,true]"));
    EXPECT_EQ(middle["lit_pins"], nlohmann::json::parse("[11,16,32,37]"));
    EXPECT_EQ(middle["stopped"], false);
    // One connect, five bytes and one leave make seven lines.
    EXPECT_EQ(lines_of(read_file(path("trace"))).size(), 7u) << "flushed by the request";

    send_and_leave(client(), std::string(1, '\0'));
    wait_until_stopped();
    observe_finish();

    EXPECT_EQ(untimed(lines_of(read_file(path("trace")))), KNOWN_TRACE);
    auto state = nlohmann::json::parse(read_file(path("state.json")));
    // Six bytes are the first client's five and the second's 0. The release sets the phase to 0
    // but keeps position 1, and the error stays shown after an accepted byte.
    auto expected = nlohmann::json::parse(R"({
        "last_byte": 0, "leds": [false,false,false,false,false,false,false,false],
        "lit_pins": [], "phase": 0, "position": 1, "error_shown": true, "refused": 2,
        "bytes": 6, "clients": 2, "stopped": true})");
    EXPECT_EQ(state, expected);
    // Exactly these keys, in this order.
    std::vector<std::string> keys;
    // Plain json objects compare equal whatever their key order, so the order needs a parse that
    // preserves it.
    auto ordered = nlohmann::ordered_json::parse(read_file(path("state.json")));
    for (auto item = ordered.begin(); item != ordered.end(); ++item) keys.push_back(item.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"last_byte", "leds", "lit_pins", "phase", "position",
                                        "error_shown", "refused", "bytes", "clients", "stopped"}));
}

// Nothing is served here: observe_finish alone must leave a valid file. Null keeps "no byte yet"
// apart from a last byte of 0.
TEST_F(Observed, StateBeforeAnyByteHasNoLastByte) {
    std::string error;
    ASSERT_TRUE(observe_state_to(path("state.json"), &error)) << error;
    observe_finish();
    auto state = nlohmann::json::parse(read_file(path("state.json")));
    EXPECT_TRUE(state["last_byte"].is_null());
    EXPECT_EQ(state["bytes"], 0);
    EXPECT_EQ(state["error_shown"], false);
}

// The state file is replaced by a complete copy; where no copy can be made beside it, it is
// rewritten in place rather than left as it was.
TEST_F(Observed, StateIsWrittenEvenWhereNoCopyCanBeMadeBesideIt) {
    std::string error;
    ASSERT_TRUE(observe_state_to(path("state.json"), &error)) << error;
    // A directory takes the name of the temporary copy, so no file can be opened there. It is made
    // after observe_state_to, so the start-up write is not affected and the later ones are.
    ASSERT_EQ(mkdir(path("state.json.new").c_str(), 0755), 0);
    serve();
    send_and_leave(client(), std::string(1, '\0'));
    wait_until_stopped();
    observe_finish();
    EXPECT_EQ(nlohmann::json::parse(read_file(path("state.json")))["stopped"], true);
    EXPECT_EQ(access(path("state.json.new").c_str(), F_OK), 0) << "not ours to remove";
}

TEST_F(Observed, ClientsThatCloseOrResetLeaveWithTheirReason) {
    std::string error;
    ASSERT_TRUE(observe_trace_to(path("trace"), &error)) << error;
    serve();
    int sock = client();
    ASSERT_TRUE(send_all(sock, "\x08"));
    close(sock);
    sock = client();
    ASSERT_TRUE(send_all(sock, "\x01"));
    // A reset can discard data still on its way, so the byte has to reach the other side first.
    ASSERT_TRUE(all_acknowledged(sock));
    reset_connection(sock);
    // The third client's 0 stops the program and gives a stop line, not a leave line, so two
    // leaves are expected.
    send_and_leave(client(), std::string(1, '\0'));
    wait_until_stopped();
    observe_finish();

    std::vector<std::string> events;
    for (const std::string &line : untimed(lines_of(read_file(path("trace")))))
        if (line.find("event=leave") != std::string::npos) events.push_back(line);
    EXPECT_EQ(events, (std::vector<std::string>{"client=1 event=leave reason=closed",
                                                "client=2 event=leave reason=reset"}));
}

// Lines in a file are not held back in a buffer for long, even while nothing else happens.
TEST_F(Observed, FileLinesReachTheFileWithinAboutASecond) {
    std::string error;
    ASSERT_TRUE(observe_trace_to(path("trace"), &error));
    ASSERT_TRUE(observe_vcd_to(path("dump.vcd"), &error));
    serve();
    int sock = client();
    ASSERT_TRUE(send_all(sock, "\x01"));
    bool traced = false, dumped = false;
    // Looks every 50 ms for at most 2 s, and stops early once both files have their line. The
    // client stays connected and silent meanwhile, so neither a leave nor the end of the run can
    // be what writes the lines out.
    for (int waited = 0; waited < 2000 && !(traced && dumped); waited += 50) {
        usleep(50000);
        // The blank after the 1 keeps longer values such as 165 from matching.
        traced = read_file(path("trace")).find("event=byte value=1 ") != std::string::npos;
        dumped = read_file(path("dump.vcd")).find("\n1!\n") != std::string::npos;
    }
    EXPECT_TRUE(traced);
    EXPECT_TRUE(dumped);
    send_and_leave(sock, std::string(1, '\0'));
    wait_until_stopped();
}

// On standard output, a refused byte's line comes before the error text it causes.
TEST_F(Observed, TraceOnStandardOutputPrecedesTheErrorText) {
    // Text already buffered must go to the real standard output before descriptor 1 is pointed at
    // the capture file.
    fflush(stdout);
    int saved = dup(1);
    FILE *capture = fopen(path("stdout").c_str(), "w");
    ASSERT_NE(capture, nullptr);
    dup2(fileno(capture), 1);
    std::string error;
    ASSERT_TRUE(observe_trace_to("-", &error)) << error;
    serve();
    // The length is given because the literal contains a zero. The first 1 is the take-up; the
    // second repeats the same coil and is refused, leaving phase 1 and position 0.
    send_and_leave(client(), std::string("\x01\x01\x00", 3));
    wait_until_stopped();
    observe_finish();
    // Flushed before descriptor 1 is restored, or the captured text still in the buffer would land
    // on the real standard output.
    fflush(stdout);
    dup2(saved, 1);
    fclose(capture);

    std::string out = read_file(path("stdout"));
    size_t refused = out.find("value=1 hex=0x01 bin=00000001 motor=refused phase=1 position=0\n");
    size_t text = out.find("\nErrore: valore in input non valido!\n");
    ASSERT_NE(refused, std::string::npos) << out;
    ASSERT_NE(text, std::string::npos) << out;
    EXPECT_LT(refused, text) << out;
    // Searching from the error text onwards also proves that the stop line comes after it.
    EXPECT_NE(out.find("event=stop\n", text), std::string::npos) << out;
}

TEST_F(Observed, OutputThatCannotBeCreatedIsNamed) {
    std::string error;
    EXPECT_FALSE(observe_trace_to(path("missing/trace"), &error));
    EXPECT_NE(error.find(path("missing/trace")), std::string::npos) << error;
    EXPECT_FALSE(observe_vcd_to(path("missing/dump.vcd"), &error));
    EXPECT_NE(error.find("dump.vcd"), std::string::npos) << error;
    EXPECT_FALSE(observe_state_to(dir, &error)) << "a directory";
    EXPECT_NE(error.find(dir), std::string::npos) << error;
}

TEST_F(Observed, DiscardRemovesTheFilesCreated) {
    std::string error;
    ASSERT_TRUE(observe_trace_to(path("trace"), &error));
    ASSERT_TRUE(observe_vcd_to(path("dump.vcd"), &error));
    ASSERT_TRUE(observe_state_to(path("state.json"), &error));
    observe_discard();
    for (const char *name : {"trace", "dump.vcd", "state.json"})
        EXPECT_NE(access(path(name).c_str(), F_OK), 0) << name;
}

// ---- VCD ------------------------------------------------------------------------------------

// Value changes per signal name, read from any VCD text whatever its line grouping.
using Changes = std::map<std::string, std::vector<std::pair<long long, int>>>;

// Works word by word: $var entries map identifiers to names, and after $enddefinitions a "#" word
// sets the time and a 0 or 1 joined to a known identifier is a change. With "!" declared as D0,
// "#250 1!" adds {250, 1} to D0. Values ahead of any timestamp count as time 0.
static Changes parse_vcd(const std::string &text) {
    Changes changes;
    std::map<std::string, std::string> names;  // identifier -> name
    std::istringstream in(text);
    std::string word;
    long long time = 0;
    bool in_body = false;
    while (in >> word) {
        if (word == "$var") {
            std::string type, width, id, name;
            in >> type >> width >> id >> name;
            names[id] = name;
        } else if (word == "$enddefinitions") {
            in_body = true;
        } else if (!in_body || word[0] == '$') {
            continue;
        } else if (word[0] == '#') {
            time = std::stoll(word.substr(1));
        } else if ((word[0] == '0' || word[0] == '1') && names.count(word.substr(1))) {
            // The digit comes first, so an identifier that is itself "#" or "$" is not taken for a
            // timestamp or keyword.
            changes[names[word.substr(1)]].push_back({time, word[0] - '0'});
        }
    }
    return changes;
}

// The last change at or before the time wins, which relies on changes being in time order. With 1
// at 10 and 0 at 20, time 15 gives 1 and time 20 gives 0. A signal that is unknown or has no value
// yet gives -1, which equals neither level.
static int value_at(const Changes &changes, const std::string &signal, long long time) {
    int value = -1;
    auto found = changes.find(signal);
    if (found == changes.end()) return value;
    for (auto [at, v] : found->second)
        if (at <= time) value = v;
    return value;
}

TEST_F(Observed, VcdReadBackByIndependentReadersMatchesTheBytes) {
    std::string error;
    ASSERT_TRUE(observe_trace_to(path("trace"), &error));
    ASSERT_TRUE(observe_vcd_to(path("dump.vcd"), &error));
    serve();
    known_sequence();
    observe_finish();

    std::string ours = read_file(path("dump.vcd"));
    // One value change or timestamp per line, after the definitions.
    std::string body = ours.substr(ours.find("$enddefinitions $end\n"));
    for (const std::string &line : lines_of(body)) {
        bool timestamp = line[0] == '#' && all_digits(line.substr(1));
        // The range from "!" to "*" is ten identifiers, enough for D0 to D7, refused and
        // connected.
        bool change = line.size() == 2 && (line[0] == '0' || line[0] == '1') && line[1] >= '!' &&
                      line[1] <= '*';
        bool keyword = line == "$enddefinitions $end" || line == "$dumpvars" || line == "$end";
        EXPECT_TRUE(timestamp || change || keyword) << line;
    }
    EXPECT_NE(ours.find("$timescale 1 us $end"), std::string::npos);

    std::vector<long long> times;
    // Trace times converted to microseconds are in the VCD's own unit, so they can be looked up in
    // it directly.
    std::vector<std::string> events = untimed(lines_of(read_file(path("trace"))), &times);
    std::string vcd = path("dump.vcd"), fst = path("dump.fst");
    // Each reader parses our file and writes its own VCD, which is what gets checked; run() also
    // fails the test if a tool rejects the file.
    std::map<std::string, std::string> readers = {
        {"sigrok", run(std::string(SIGROK_CLI) + " -I vcd -i " + vcd + " -O vcd")},
        {"gtkwave", run(std::string(VCD2FST) + " " + vcd + " " + fst + " >/dev/null && " + FST2VCD +
                        " " + fst)},
    };
    for (auto &[reader, text] : readers) {
        Changes changes = parse_vcd(text);
        std::vector<int> bytes;
        for (size_t i = 0; i < events.size(); i++) {
            // The line is already down at the time of the leave or stop event itself, and up from
            // the connect onwards.
            bool connected = events[i].find("event=leave") == std::string::npos &&
                             events[i].find("event=stop") == std::string::npos;
            EXPECT_EQ(value_at(changes, "connected", times[i]), connected)
                << reader << ": " << events[i];
            if (events[i].find("event=byte") == std::string::npos) continue;
            int value = std::stoi(field(events[i], "value"));
            bytes.push_back(value);
            for (int bit = 0; bit < 8; bit++)
                EXPECT_EQ(value_at(changes, "D" + std::to_string(bit), times[i]),
                          (value >> bit) & 1)
                    << reader << ": bit " << bit << " of " << events[i];
            // The signal follows the latest byte: it is 1 at the 4 and the 165, and back to 0 at
            // the accepted 0.
            EXPECT_EQ(value_at(changes, "refused", times[i]),
                      field(events[i], "motor") == "refused")
                << reader << ": " << events[i];
        }
        // The bytes known_sequence sent, each checked above at its recorded time.
        EXPECT_EQ(bytes, (std::vector<int>{1, 2, 1, 4, 165, 0})) << reader;
        // All signals start at 0.
        for (const char *signal : {"D0", "D7", "refused", "connected"})
            EXPECT_EQ(value_at(changes, signal, 0), 0) << reader << " " << signal;
    }
}
