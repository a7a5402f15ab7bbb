// The control port of the real program, headless on free ports, over real loopback sockets:
// the replies of every command, waits met before, in passing and never, watching against the
// trace of the same run, slow and surplus control clients, resets between clients, malformed
// lines, the start options, and the port's reach.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "coil_stream.h"
#include "control_cases.h"
#include "devices.h"
#include "gfx.h"
#include "image.h"
#include "loopback.h"
#include "run_outputs.h"
#include "serve.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string test_name() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

int data_client(int port, std::string *greeting = nullptr) {
    return greeted_data_client(port, greeting);
}

// `count` steps forward from a fresh program's state.
std::string forward_steps(size_t count) {
    CoilStream stream = fresh_coil_stream();
    std::string bytes;
    append_steps(&stream, count, &bytes);
    return bytes;
}

class ControlPort : public ::testing::Test {
protected:
    ChildProcess program;
    int data_port = -1;
    int control_port = -1;

    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--headless", "--port", "0", "--control", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        program = start_child(CLAVIMO_BIN, test_name(), args, true);
        data_port = announced_port(program);
        control_port = announced_control_port(program);
        ASSERT_GT(data_port, 0) << read_file(program.err_path);
        ASSERT_GT(control_port, 0) << read_file(program.out_path);
    }

    void connect(ControlLink *link) {
        ASSERT_TRUE(control_connect(link, control_port)) << "no greeting";
    }

    // Streams the bytes as one client that then leaves with 255; all of them are shown then.
    void stream_and_leave(const std::string &bytes) {
        int sock = data_client(data_port);
        ASSERT_GE(sock, 0);
        ASSERT_TRUE(send_all(sock, bytes));
        ASSERT_TRUE(leave_with_restart(sock));
    }

    void TearDown() override {
        stop_child(&program);
        discard_output(program);
    }
};

// ---- Replies ---------------------------------------------------------------------------------

TEST_F(ControlPort, EachCommandRepliesInItsShape) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(reply_mismatches(control_port), std::vector<std::string>{});
}

TEST_F(ControlPort, QuitAndALineTooLongEndTheConnectionAfterTheReply) {
    ASSERT_NO_FATAL_FAILURE(start());
    struct {
        std::string line, reply;
    } cases[] = {
        {"quit", "OK"},
        {std::string(1025, 'a'), "FAIL line too long"},
        {std::string(1025, 'a') + "\r", "FAIL line too long"},
        {std::string(4000, 'x') + "\n", "FAIL line too long"},
        {std::string(1500, 'y'), "FAIL line too long"},  // no line end at all
    };
    for (const auto &c : cases) {
        ControlLink link;
        connect(&link);
        std::string text = c.line.back() == '\n' || c.line.size() == 1500 ? c.line : c.line + "\n";
        ASSERT_TRUE(control_send_text(&link, text));
        std::string line;
        EXPECT_TRUE(control_line(&link, &line)) << c.reply;
        EXPECT_EQ(line, c.reply);
        EXPECT_TRUE(control_closed(&link)) << c.reply;
        control_close(&link);
    }
    // The longest line is no error: it is a command like any other.
    ControlLink link;
    connect(&link);
    EXPECT_EQ(control_ask(&link, std::string(1024, 'b')),
              "FAIL unknown command: " + std::string(1024, 'b'));
}

// Several commands in one send: the replies come in their order, a wait holding back the
// ones after it.
TEST_F(ControlPort, RepliesComeInCommandOrder) {
    ASSERT_NO_FATAL_FAILURE(start());
    ControlLink link;
    connect(&link);
    auto asked = Clock::now();
    ASSERT_TRUE(control_send_text(&link, "help\nwait position=5 timeout=300\nstate\nbogus\n"));
    std::string line;
    ASSERT_TRUE(control_line(&link, &line));
    EXPECT_EQ(line.substr(0, 3), "OK ");
    ASSERT_TRUE(control_line(&link, &line));
    EXPECT_EQ(line, std::string("FAIL timeout ") + FRESH_STATE);
    double waited = seconds_since(asked);
    EXPECT_GE(waited, 0.3);
    EXPECT_LT(waited, 3.0);
    ASSERT_TRUE(control_line(&link, &line));
    EXPECT_EQ(line, std::string("OK ") + FRESH_STATE);
    ASSERT_TRUE(control_line(&link, &line));
    EXPECT_EQ(line, "FAIL unknown command: bogus");
}

// The same facts as the state file, which a snapshot request rewrites while serving goes on.
TEST_F(ControlPort, StateJsonIsTheStateFileAndConnected) {
    std::string state_file = temp_path("state.json");
    ASSERT_NO_FATAL_FAILURE(start({"--state", state_file}));
    int sock = data_client(data_port);
    ASSERT_GE(sock, 0);
    ASSERT_TRUE(send_all(sock, std::string("\x01\x02\x04\x03\x08", 5)));  // 3 is refused
    ControlLink link;
    connect(&link);
    ASSERT_EQ(control_ask(&link, "wait bytes=5"),
              "OK last_byte=8 leds=00001000 lit_pins=18 phase=8 position=4 floor=none "
              "error_shown=1 refused=1 bytes=5 clients=1 connected=1 stopped=0");
    std::string reply = control_ask(&link, "state json");
    ASSERT_EQ(reply.substr(0, 3), "OK ");
    nlohmann::json asked = nlohmann::json::parse(reply.substr(3));
    EXPECT_EQ(asked["connected"], true);
    asked.erase("connected");
    ASSERT_GT(program.pid, 0);
    kill(program.pid, SIGUSR1);
    nlohmann::json written;
    for (int i = 0; i < 500 && written["bytes"] != 5; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        written = nlohmann::json::parse(read_file(state_file), nullptr, false);
    }
    EXPECT_EQ(asked, written);
    close(sock);
    remove(state_file.c_str());
}

// ---- Waits -----------------------------------------------------------------------------------

TEST_F(ControlPort, AWaitMetBeforeItWasAskedAnswersAtOnce) {
    ASSERT_NO_FATAL_FAILURE(start());
    stream_and_leave(forward_steps(139));
    ControlLink link;
    connect(&link);
    std::string reply = control_ask(&link, "wait position=139 floor=1 timeout=0");
    EXPECT_TRUE(std::regex_search(reply, std::regex("^OK .* position=139 floor=1 .* bytes=139 "
                                                    "clients=1 connected=0 stopped=0$")))
        << reply;
}

// The stream goes through 139 and on to about 100,000 while the control client reads nothing:
// the reply is the state of the very byte that met the wait.
TEST_F(ControlPort, AWaitMetInPassingByAFastStreamGivesThatMomentsState) {
    ASSERT_NO_FATAL_FAILURE(start());
    ControlLink link;
    connect(&link);
    ASSERT_TRUE(control_send_text(&link, "wait position=139 timeout=60000\n"));
    // The control thread takes the wait in at once; this only keeps a loaded machine from
    // letting the stream pass first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string bytes = forward_steps(100000);
    stream_and_leave(bytes);
    std::string line;
    ASSERT_TRUE(control_line(&link, &line));
    std::string expected_leds;
    for (int bit = 7; bit >= 0; bit--) expected_leds += (bytes[138] >> bit) & 1 ? '1' : '0';
    EXPECT_TRUE(std::regex_search(
        line, std::regex("^OK last_byte=" + std::to_string(int(bytes[138])) + " leds=" +
                         expected_leds + " lit_pins=[0-9]+ phase=[1248] position=139 floor=1 " +
                         "error_shown=0 refused=0 bytes=139 clients=1 connected=1 stopped=0$")))
        << line;
    EXPECT_EQ(control_ask(&link, "wait position>=100000 connected=0 timeout=0").substr(0, 3),
              "OK ");
}

// ---- Watching --------------------------------------------------------------------------------

TEST_F(ControlPort, WatchSendsEachTraceLineOfTheSameRun) {
    std::string trace_file = temp_path("trace.txt");
    ASSERT_NO_FATAL_FAILURE(start({"--trace", trace_file}));
    ControlLink link;
    connect(&link);
    ASSERT_EQ(control_ask(&link, "watch on"), "OK");
    stream_and_leave(std::string("\x01\x02\x04\x03\x08\x04\x05", 7));  // 3 and 5 are refused
    int sock = data_client(data_port);
    ASSERT_GE(sock, 0);
    ASSERT_TRUE(send_all(sock, std::string("\x02\x00", 2)));  // the 0 stops serving
    std::vector<std::string> events;
    std::string line;
    while (control_line(&link, &line) && line.substr(0, 6) == "EVENT ") {
        events.push_back(line.substr(6));
        if (line.find(" event=stop") != std::string::npos) break;
    }
    ASSERT_EQ(exit_code(wait_for_exit(&program, 10000)), 0);
    std::vector<std::string> traced = lines_of(read_file(trace_file));
    EXPECT_EQ(events, traced);
    EXPECT_EQ(events.size(), 13u);  // two connects, nine bytes, a leave, a stop
    remove(trace_file.c_str());
}

// Streams `count` more steps of the stream as one client, which then leaves; the seconds it
// took from connecting to the server's close.
double stream_round(int data_port, CoilStream *stream, size_t count) {
    std::string bytes;
    append_steps(stream, count, &bytes);
    auto begun = Clock::now();
    int sock = data_client(data_port);
    if (sock < 0 || !send_all(sock, bytes) || !leave_with_restart(sock)) return -1;
    return seconds_since(begun);
}

// A round's bytes: 10^6, fewer where a sanitizer makes the program ten or more times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long long ROUND_BYTES = 50000;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr long long ROUND_BYTES = 50000;
#else
constexpr long long ROUND_BYTES = 1000000;
#endif
#else
constexpr long long ROUND_BYTES = 1000000;
#endif

// Rounds of ROUND_BYTES alternate between no control client and one made by `watcher` for the
// round; the ratio of the medians' throughputs, printed.
double watched_throughput_ratio(int data_port, const char *what,
                                const std::function<void(bool round_starts)> &watcher) {
    CoilStream stream = fresh_coil_stream();
    std::vector<double> alone, watched;
    for (int round = 0; round < 6; round++) {
        bool watching = round % 2 == 1;
        if (watching) watcher(true);
        double took = stream_round(data_port, &stream, ROUND_BYTES);
        if (watching) watcher(false);
        EXPECT_GT(took, 0);
        (watching ? watched : alone).push_back(took);
    }
    std::sort(alone.begin(), alone.end());
    std::sort(watched.begin(), watched.end());
    double ratio = alone[1] / watched[1];
    printf(
        "%lld bytes, medians of 3 alternating rounds: %.3f s (%.2f, %.2f) alone, %.3f s "
        "(%.2f, %.2f) with %s: throughput ratio %.2f\n",
        ROUND_BYTES, alone[1], alone[0], alone[2], watched[1], watched[0], watched[2], what, ratio);
    return ratio;
}

// The watcher's events stop fitting, and are counted; the data port loses nothing and keeps
// its speed.
TEST_F(ControlPort, AWatcherThatNeverReadsLosesEventsNeverBytes) {
    ASSERT_NO_FATAL_FAILURE(start());
    ControlLink stuck;
    double ratio =
        watched_throughput_ratio(data_port, "a watcher that never reads", [&](bool round_starts) {
            if (!round_starts) return;
            control_close(&stuck);
            connect(&stuck);
            control_ask(&stuck, "watch on");
        });
    EXPECT_GT(ratio, 0.7);
    // Read what was queued; the next event that gets through comes after the count. Every
    // event of the last round is either there or counted: its connect, its bytes, its leave,
    // and the connect of the client after it.
    std::vector<std::string> lines;
    std::string line;
    while (control_line(&stuck, &line, 500)) lines.push_back(line);
    int sock = data_client(data_port);
    ASSERT_GE(sock, 0);
    while (control_line(&stuck, &line, 2000)) {
        lines.push_back(line);
        if (line.find("event=connect") != std::string::npos) break;
    }
    long long received = 0, dropped = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        std::smatch count;
        if (std::regex_match(lines[i], count, std::regex("EVENT dropped=([0-9]+)"))) {
            dropped += std::stoll(count[1]);
            ASSERT_LT(i + 1, lines.size()) << "no event after the count";
            EXPECT_EQ(lines[i + 1].compare(0, 8, "EVENT t="), 0) << lines[i + 1];
        } else {
            ASSERT_EQ(lines[i].compare(0, 8, "EVENT t="), 0) << lines[i];
            received++;
        }
    }
    // A round of 10^6 events is twenty times what the socket's buffers and the ring hold.
    EXPECT_TRUE(ROUND_BYTES < 1000000 || dropped > ROUND_BYTES / 10) << dropped;
    EXPECT_EQ(received + dropped, ROUND_BYTES + 3);
    ControlLink reader;
    connect(&reader);
    EXPECT_TRUE(std::regex_search(
        control_ask(&reader, "state"),
        std::regex(" bytes=" + std::to_string(6 * ROUND_BYTES) + " clients=7 connected=1 ")));
    close(sock);
}

// Events received until none came for a second, counted as they come, and the events the
// "EVENT dropped=N" lines among them count.
struct EventCount {
    long long received = 0, dropped = 0;
};

void count_events_until_quiet(int sock, EventCount *count) {
    static const std::string DROPPED = "EVENT dropped=";
    std::string text;
    char buffer[65536];
    pollfd fd{sock, POLLIN, 0};
    while (poll(&fd, 1, 1000) == 1) {
        long got = recv(sock, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        text.append(buffer, size_t(got));
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            if (text.compare(start, DROPPED.size(), DROPPED) == 0)
                count->dropped += atoll(text.c_str() + start + DROPPED.size());
            else
                count->received++;
        }
        text.erase(0, start);
    }
}

// The figure: one control client watching, and reading every event, against none.
TEST_F(ControlPort, AWatchingClientCostsLittleThroughput) {
    ASSERT_NO_FATAL_FAILURE(start());
    ControlLink watcher;
    std::thread reader;
    EventCount count;
    double ratio = watched_throughput_ratio(
        data_port, "a watcher reading every event", [&](bool round_starts) {
            if (round_starts) {
                connect(&watcher);
                control_ask(&watcher, "watch on");
                reader = std::thread([&] { count_events_until_quiet(watcher.sock, &count); });
            } else {
                reader.join();
                control_close(&watcher);
            }
        });
    printf("the watcher read %lld of the %lld events; %lld were dropped\n", count.received,
           3 * (ROUND_BYTES + 2), count.dropped);
    EXPECT_GT(ratio, 0.5);
    // Never more than came; fewer when a round's last events were dropped, since no later event
    // of that connection brings their count.
    EXPECT_LE(count.received + count.dropped, 3 * (ROUND_BYTES + 2));
    // On a loaded machine the test's own reader falls behind, and events are dropped instead.
    EXPECT_GT(count.received, 3000);
}

// ---- Connections -----------------------------------------------------------------------------

TEST_F(ControlPort, EightClientsAreServedAndANinthIsTurnedAway) {
    ASSERT_NO_FATAL_FAILURE(start());
    ControlLink links[8];
    for (ControlLink &link : links) connect(&link);
    EXPECT_EQ(what_a_client_too_many_is_told(control_port), "FAIL busy");
    for (ControlLink &link : links)
        EXPECT_EQ(control_ask(&link, "state"), std::string("OK ") + FRESH_STATE);
    // A place is free again once one has gone.
    ASSERT_EQ(control_ask(&links[3], "quit"), "OK");
    control_close(&links[3]);
    ControlLink ninth;
    std::string greeting;
    for (int i = 0; i < 200 && greeting != "clavimo-control 1"; i++) {
        control_close(&ninth);
        control_connect(&ninth, control_port, &greeting);
        if (greeting != "clavimo-control 1")
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(greeting, "clavimo-control 1");
}

// ---- Reset, start options and stop -------------------------------------------------------------

TEST_F(ControlPort, ResetWaitsForNoClientAndGivesTheFirstSceneAtThePosition) {
    ASSERT_NO_FATAL_FAILURE(start());
    ControlLink link;
    connect(&link);
    int sock = data_client(data_port);
    ASSERT_GE(sock, 0);
    ASSERT_TRUE(send_all(sock, std::string("\x01\x02\x03", 3)));
    ASSERT_EQ(control_ask(&link, "wait bytes=3").substr(0, 3), "OK ");
    EXPECT_EQ(control_ask(&link, "reset position=417"), "FAIL busy");
    ASSERT_TRUE(leave_with_restart(sock));
    ASSERT_EQ(control_ask(&link, "wait connected=0"),
              "OK last_byte=3 leds=00000011 "
              "lit_pins=11,15 phase=2 position=2 floor=none error_shown=1 refused=1 bytes=3 "
              "clients=1 connected=0 stopped=0");
    ASSERT_EQ(control_ask(&link, "reset phase=4 position=417"), "OK");
    EXPECT_EQ(control_ask(&link, "state"),
              "OK last_byte=none leds=00000000 lit_pins=none phase=4 position=417 floor=3 "
              "error_shown=0 refused=0 bytes=0 clients=0 connected=0 stopped=0");
    std::string shot = temp_path("reset.png");
    ASSERT_EQ(control_ask(&link, "screenshot " + shot), "OK " + shot);
    Picture taken, expected = first_scene_at(4, 417);
    ASSERT_TRUE(decode_png(shot, &taken));
    EXPECT_TRUE(taken.rgb == expected.rgb) << "not the first scene with the lift at 417";
    EXPECT_FALSE(taken.rgb == first_scene_at(0, 0).rgb);
    remove(shot.c_str());
    // The next client is greeted with both, and its first step is a single one.
    std::string greeting;
    sock = data_client(data_port, &greeting);
    ASSERT_GE(sock, 0);
    EXPECT_EQ(greeting, "4,417");
    ASSERT_TRUE(send_all(sock, std::string("\x08", 1)));
    EXPECT_EQ(control_ask(&link, "wait bytes=1").substr(0, 56),
              "OK last_byte=8 leds=00001000 lit_pins=18 phase=8 positio");
    EXPECT_EQ(control_ask(&link, "wait position=418 clients=1 timeout=2000").substr(0, 3), "OK ");
    close(sock);
}

TEST_F(ControlPort, TheStartOptionsSetWhatResetSets) {
    struct {
        std::vector<std::string> args;
        std::string greeting, state, first_step, position_after;
    } cases[] = {
        {{"--start-phase", "2", "--start-position", "-5"},
         "2,-5",
         "phase=2 position=-5 floor=none",
         "\x04",
         "position=-4"},
        {{"--start-position", "695"},
         "0,695",
         "phase=0 position=695 floor=5",
         "\x01\x02",
         "position=697"},
        {{"--start-phase", "8"}, "8,0", "phase=8 position=0 floor=0", "\x04", "position=-1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.greeting);
        ASSERT_NO_FATAL_FAILURE(start(c.args));
        ControlLink link;
        connect(&link);
        std::string state = control_ask(&link, "state");
        EXPECT_NE(state.find(c.state), std::string::npos) << state;
        std::string greeting;
        int sock = data_client(data_port, &greeting);
        ASSERT_GE(sock, 0);
        EXPECT_EQ(greeting, c.greeting);
        ASSERT_TRUE(send_all(sock, c.first_step));
        std::string after = control_ask(&link, "wait bytes=" + std::to_string(c.first_step.size()));
        EXPECT_NE(after.find(c.position_after), std::string::npos) << after;
        close(sock);
        stop_child(&program);
        discard_output(program);
    }
}

TEST_F(ControlPort, BadControlAndStartOptionsAreRefused) {
    int held = hold_port(0);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(held, (sockaddr *)&address, &length), 0);
    std::string taken = std::to_string(ntohs(address.sin_port));
    struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"--control", "65536"}, "--control: '65536' is not a port number"},
        {{"--control", "x"}, "--control: 'x' is not a port number"},
        {{"--control", taken}, "--control .*: bind: "},
        {{"--start-phase", "3"}, "--start-phase: '3' is not a coil pattern"},
        {{"--start-phase", "16"}, "--start-phase: '16' is not a coil pattern"},
        {{"--start-position", "2147483648"}, "--start-position: '2147483648' is not a step"},
        {{"--start-position", "1.5"}, "--start-position: '1.5' is not a step"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"--headless", "--port", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ChildProcess child = start_child(CLAVIMO_BIN, test_name(), args, true);
        EXPECT_EQ(exit_code(wait_for_exit(&child, 10000)), 2) << c.message;
        EXPECT_TRUE(std::regex_search(read_file(child.err_path), std::regex(c.message)))
            << read_file(child.err_path);
        stop_child(&child);
        discard_output(child);
    }
    close(held);
}

TEST_F(ControlPort, StopEndsServingAsTheByteZeroDoes) {
    for (bool client_connected : {false, true}) {
        SCOPED_TRACE(client_connected ? "a client connected" : "no client");
        ASSERT_NO_FATAL_FAILURE(start());
        int sock = client_connected ? data_client(data_port) : -1;
        ASSERT_TRUE(!client_connected || sock >= 0);
        ControlLink link, watcher;
        connect(&link);
        connect(&watcher);
        ASSERT_EQ(control_ask(&watcher, "watch on"), "OK");
        EXPECT_EQ(control_ask(&link, "stop"), "OK");
        std::string line;
        ASSERT_TRUE(control_line(&watcher, &line));
        EXPECT_TRUE(std::regex_match(line, std::regex("EVENT t=[0-9.]+ client=[01] event=stop")))
            << line;
        EXPECT_EQ(exit_code(wait_for_exit(&program, 10000)), 0);
        EXPECT_TRUE(!client_connected || wait_for_close(sock, 5000));
        if (sock >= 0) close(sock);
        discard_output(program);
    }
}

// ---- Bad input ---------------------------------------------------------------------------------

// A line of random bytes, or a command name followed by them; a wait never waits.
std::string random_line(std::mt19937 &random) {
    static const char *const NAMES[] = {"state", "watch", "help", "wait timeout=0", "state json"};
    std::string line;
    if (random() % 2) line = std::string(NAMES[random() % 5]) + " ";
    size_t length = random() % (random() % 8 == 0 ? 1000 : 40);
    for (size_t i = 0; i < length; i++) {
        char c = char(random() % 256);
        if (c == '\n') c = ' ';
        if (random() % 4 == 0) c = "=<>!, 0123456789"[random() % 16];
        line += c;
    }
    return line.substr(0, 1024);
}

TEST_F(ControlPort, RandomLinesEachGetAReplyWhileServingGoesOn) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::string bytes = forward_steps(200000);
    std::thread streamer([&] { stream_and_leave(bytes); });
    std::mt19937 random(20270102);
    ControlLink link;
    connect(&link);
    int replies = 0;
    for (int i = 0; i < 3000; i++) {
        std::string line = random_line(random), reply = control_ask(&link, line);
        bool shaped =
            reply == "OK" || reply.compare(0, 3, "OK ") == 0 || reply.compare(0, 5, "FAIL ") == 0;
        EXPECT_TRUE(shaped) << "'" << line << "' gave '" << reply << "'";
        if (!shaped) break;
        replies++;
    }
    EXPECT_EQ(replies, 3000);
    streamer.join();
    ControlLink after;
    connect(&after);
    EXPECT_EQ(control_ask(&after, "wait bytes=200000 connected=0 timeout=5000").substr(0, 3),
              "OK ");
}

// Every place taken, one client watching and one waiting: idle, the program sleeps.
TEST_F(ControlPort, AnIdlePortCostsNoProcessorTime) {
    ASSERT_NO_FATAL_FAILURE(start());
    ControlLink links[8];
    for (ControlLink &link : links) connect(&link);
    ASSERT_EQ(control_ask(&links[0], "watch on"), "OK");
    ASSERT_TRUE(control_send_text(&links[1], "wait position=1 timeout=5000\n"));
    int sock = data_client(data_port);
    ASSERT_GE(sock, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double before = cpu_seconds_of(program.pid);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double used = cpu_seconds_of(program.pid) - before;
    printf("processor time in 2 s idle: %.3f s\n", used);
    EXPECT_LT(used, 0.02);
    close(sock);
}

// ---- Figures -----------------------------------------------------------------------------------

// How soon a wait is answered after the byte that meets it, sent by a client one at a time.
TEST_F(ControlPort, AWaitIsAnsweredSoonAfterTheByteThatMeetsIt) {
    ASSERT_NO_FATAL_FAILURE(start());
    ControlLink link, barrier;
    connect(&link);
    connect(&barrier);
    int sock = data_client(data_port);
    ASSERT_GE(sock, 0);
    CoilStream stream = fresh_coil_stream();
    std::vector<double> latencies;
    for (int i = 1; i <= 400; i++) {
        ASSERT_TRUE(control_send_text(&link, "wait bytes=" + std::to_string(i) + "\n"));
        // Mostly the wait is in before the byte then; when it is not, the byte has met it
        // before it was asked, and the reply comes all the same.
        ASSERT_EQ(control_ask(&barrier, "help").substr(0, 3), "OK ");
        unsigned char byte = next_step(&stream);
        auto sent = Clock::now();
        ASSERT_TRUE(send_all(sock, (const char *)&byte, 1));
        std::string line;
        ASSERT_TRUE(control_line(&link, &line));
        latencies.push_back(seconds_since(sent) * 1e6);
        ASSERT_NE(line.find(" bytes=" + std::to_string(i) + " "), std::string::npos) << line;
    }
    std::sort(latencies.begin(), latencies.end());
    double p50 = latencies[latencies.size() / 2], p99 = latencies[latencies.size() * 99 / 100];
    printf("wait reply after the byte that meets it: p50 %.0f us, p99 %.0f us (%zu bytes)\n", p50,
           p99, latencies.size());
    EXPECT_LT(p50, 20000);
    close(sock);
}

// ---- Reach -------------------------------------------------------------------------------------

// In a network namespace of its own, with a pair of virtual Ethernet interfaces: the data port
// answers on the interface's address, the control port only on loopback. Runs in a child process,
// which tells the outcome by its exit code.
int check_reach_in_own_namespace() {
    if (unshare(CLONE_NEWNET) != 0) return 77;
    if (system("ip link set lo up && ip link add clavimo0 type veth peer name clavimo1 && "
               "ip addr add 10.213.7.1/24 dev clavimo0 && ip link set clavimo0 up && "
               "ip link set clavimo1 up") != 0)
        return 77;
    ChildProcess child =
        start_child(CLAVIMO_BIN, "reach", {"--headless", "--port", "0", "--control", "0"}, true);
    int data = announced_port(child), control = announced_control_port(child);
    auto reaches = [](const char *address, int port) {
        int sock = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, address, &to.sin_addr);
        bool connected = connect(sock, (const sockaddr *)&to, sizeof to) == 0;
        close(sock);
        return connected;
    };
    int outcome = data <= 0 || control <= 0        ? 2
                  : !reaches("10.213.7.1", data)   ? 3
                  : reaches("10.213.7.1", control) ? 4
                  : !reaches("127.0.0.1", control) ? 5
                                                   : 0;
    stop_child(&child);
    discard_output(child);
    return outcome;
}

TEST(ControlPortReach, OnlyLoopbackReachesTheControlPort) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(check_reach_in_own_namespace());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace of its own (not root?)";
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "2: no ports announced, 3: data port unreachable on the dummy address, 4: control "
           "port reachable there, 5: control port unreachable on loopback";
}

}  // namespace
