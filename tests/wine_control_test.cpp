// The control port of the Windows build: clavimo.exe headless under Wine, on free ports,
// asked over real loopback sockets. The same table of replies as on Linux (control_cases.cpp),
// a wait met in passing, a stop with a client connected, the ninth client, and the PNG
// screenshots that the Windows build now writes. The MinGW build runs this Linux program
// (cmake/windows-tests.cmake) with CLAVIMO_WINE64 and CLAVIMO_EXE set.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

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

// Wine starts its own processes with the first program: the first line takes a while.
constexpr int START_TIMEOUT_MS = 30000;

std::string setting(const char *name) {
    const char *value = getenv(name);
    return value ? value : "";
}

std::string test_name() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

class WineControl : public ::testing::Test {
protected:
    ChildProcess program;
    int data_port = -1;
    int control_port = -1;

    void SetUp() override {
        if (setting("CLAVIMO_WINE64").empty() || setting("CLAVIMO_EXE").empty())
            GTEST_SKIP() << "run through the Windows build's ctest (scripts/test-windows.sh)";
    }

    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {
            setting("CLAVIMO_EXE"), "--headless", "--port", "0", "--control", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        program = start_child(setting("CLAVIMO_WINE64"), test_name(), args);
        data_port = announced_port(program, "0.0.0.0", START_TIMEOUT_MS);
        control_port = announced_control_port(program, START_TIMEOUT_MS);
        ASSERT_GT(data_port, 0) << read_file(program.err_path);
        ASSERT_GT(control_port, 0) << read_file(program.out_path);
    }

    void connect(ControlLink *link) {
        ASSERT_TRUE(control_connect(link, control_port)) << "no greeting";
    }

    int data_client() { return greeted_data_client(data_port, nullptr, START_TIMEOUT_MS); }

    void TearDown() override {
        stop_child(&program);
        discard_output(program);
    }
};

TEST_F(WineControl, EachCommandRepliesInItsShape) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(reply_mismatches(control_port), std::vector<std::string>{});
}

TEST_F(WineControl, AWaitMetInPassingAndAStopWithAClientConnected) {
    ASSERT_NO_FATAL_FAILURE(start());
    ControlLink link, watcher;
    connect(&link);
    connect(&watcher);
    ASSERT_EQ(control_ask(&watcher, "watch on"), "OK");
    ASSERT_TRUE(control_send_text(&link, "wait position=139 timeout=60000\n"));
    usleep(300000);  // the wait in before the stream, on a loaded machine too
    CoilStream stream = fresh_coil_stream();
    std::string bytes;
    append_steps(&stream, 2000, &bytes);
    int sock = data_client();
    ASSERT_GE(sock, 0);
    ASSERT_TRUE(send_all(sock, bytes));
    std::string line;
    ASSERT_TRUE(control_line(&link, &line, 30000));
    EXPECT_TRUE(std::regex_search(line, std::regex("^OK .* position=139 floor=1 .* bytes=139 "
                                                   "clients=1 connected=1 stopped=0$")))
        << line;
    ASSERT_EQ(control_ask(&link, "wait bytes=2000 timeout=30000").substr(0, 3), "OK ");
    EXPECT_EQ(control_ask(&link, "stop"), "OK");
    // The watcher's last event is the stop; the data client is closed and the program ends.
    std::string last;
    while (control_line(&watcher, &line, 5000)) last = line;
    EXPECT_TRUE(std::regex_match(last, std::regex("EVENT t=[0-9.]+ client=1 event=stop"))) << last;
    EXPECT_TRUE(wait_for_close(sock, 10000));
    close(sock);
    EXPECT_EQ(exit_code(wait_for_exit(&program, 20000)), 0);
}

TEST_F(WineControl, ANinthClientIsTurnedAway) {
    ASSERT_NO_FATAL_FAILURE(start());
    ControlLink links[8];
    for (ControlLink &link : links) connect(&link);
    EXPECT_EQ(what_a_client_too_many_is_told(control_port), "FAIL busy");
}

// The Windows build writes PNG screenshots: on the control port after a reset, and at the end.
TEST_F(WineControl, ScreenshotsAfterAResetAndAtTheEnd) {
    std::string at_end = temp_path("wine-end.png"), after_reset = temp_path("wine-reset.png");
    ASSERT_NO_FATAL_FAILURE(start({"--screenshot", at_end}));
    int sock = data_client();
    ASSERT_GE(sock, 0);
    ASSERT_TRUE(leave_with_restart(sock));
    ControlLink link;
    connect(&link);
    ASSERT_EQ(control_ask(&link, "wait connected=0 clients=1"),
              std::string("OK ") +
                  "last_byte=none leds=00000000 lit_pins=none phase=0 "
                  "position=0 floor=0 error_shown=0 refused=0 bytes=0 "
                  "clients=1 connected=0 stopped=0");
    ASSERT_EQ(control_ask(&link, "reset phase=4 position=417"), "OK");
    ASSERT_EQ(control_ask(&link, "screenshot " + after_reset), "OK " + after_reset);
    Picture taken;
    ASSERT_TRUE(decode_png(after_reset, &taken));
    Picture expected = first_scene_at(4, 417);
    EXPECT_TRUE(taken.rgb == expected.rgb) << "not the first scene with the lift at 417";
    EXPECT_EQ(control_ask(&link, "stop"), "OK");
    EXPECT_EQ(exit_code(wait_for_exit(&program, 20000)), 0);
    Picture written;
    ASSERT_TRUE(decode_png(at_end, &written));
    EXPECT_TRUE(written.rgb == expected.rgb);
    remove(at_end.c_str());
    remove(after_reset.c_str());
}

}  // namespace
