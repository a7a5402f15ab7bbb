// The real program in a real window: pixels are read back from the X server.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "loopback.h"
#include "process.h"
#include "scene_checks.h"
#include "xscreen.h"

constexpr const char *TITLE = "Clavimo - Rondeth - 2016";
constexpr int PORT = 9999;

class RealWindow : public ::testing::Test {
protected:
    Display *display = nullptr;
    Child program;
    WindowInfo window;

    void SetUp() override {
        display = XOpenDisplay(nullptr);
        if (!display) GTEST_SKIP() << "no X display (run the suite through scripts/test.sh)";
        program = start_program(CLAVIMO_BIN,
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_TRUE(find_window(display, TITLE, 10000, &window)) << read_file(program.err_path);
    }

    void TearDown() override {
        stop_program(program);
        if (display) XCloseDisplay(display);
    }

    // Waits until the screen shows what `shows` wants; saves the last screenshot if it never does.
    bool screen_shows(const std::function<bool(const Screenshot &)> &shows) {
        std::string path = std::string("/tmp/clavimo-e2e-") +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".ppm";
        if (wait_for_screen(display, window, shows, path)) return true;
        ADD_FAILURE() << "screen never showed it; last screenshot in " << path;
        return false;
    }

    int greeted_client(std::string *phase, std::string *position) {
        int sock = connect_loopback(PORT, 10000);
        EXPECT_GE(sock, 0);
        EXPECT_TRUE(read_greeting(sock, *phase, *position));
        return sock;
    }
};

TEST_F(RealWindow, OpensGrayWithTheWaitingTextAndClosesWithStatusZero) {
    EXPECT_EQ(window.width, 768);
    EXPECT_EQ(window.height, 600);
    EXPECT_EQ(window.x, 0);
    EXPECT_EQ(window.y, 0);
    EXPECT_TRUE(screen_shows(waiting_text_shown));

    request_close(display, window);
    int status = wait_for_exit(program, 5000);
    ASSERT_NE(status, -1) << "still running after the close request";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(RealWindow, FirstClientIsGreetedAndSeesTheScene) {
    std::string phase, position;
    int sock = greeted_client(&phase, &position);
    EXPECT_EQ(phase, "0");
    EXPECT_EQ(position, "0");
    EXPECT_TRUE(screen_shows(first_scene_shown));
    send_all(sock, "\xff");
    EXPECT_TRUE(wait_for_close(sock, 5000));
    close(sock);

    // Closing while a client is connected ends the program just as well.
    sock = greeted_client(&phase, &position);
    request_close(display, window);
    int status = wait_for_exit(program, 5000);
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(sock);
}

TEST(NoDisplay, ReportsTheReasonAndFails) {
    std::string saved = getenv("DISPLAY") ? getenv("DISPLAY") : "";
    setenv("DISPLAY", ":4242", 1);  // nothing listens there
    Child program = start_program(CLAVIMO_BIN, "nodisplay");
    if (saved.empty())
        unsetenv("DISPLAY");
    else
        setenv("DISPLAY", saved.c_str(), 1);
    int status = wait_for_exit(program, 10000);
    stop_program(program);
    ASSERT_NE(status, -1) << "still running without a display";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_NE(read_file(program.err_path)
                  .find("Error: Drawing operation was attempted when there was no current window."),
              std::string::npos)
        << read_file(program.err_path);
}

TEST_F(RealWindow, EveryByteLightsBothPanels) {
    std::string phase, position;
    int sock = greeted_client(&phase, &position);
    EXPECT_TRUE(screen_shows([](const Screenshot &s) { return panels_show(s, 0); }));
    for (int value : {0x81, 0x60, 0xfe}) {
        ASSERT_TRUE(send_all(sock, std::string(1, char(value))));
        EXPECT_TRUE(screen_shows([value](const Screenshot &s) { return panels_show(s, value); }))
            << "value " << value;
    }
    send_all(sock, "\xff");
    close(sock);
}

TEST_F(RealWindow, FiftyStepsTurnTheRotorAQuarterAndRaiseTheCabin) {
    std::string phase, position;
    int sock = greeted_client(&phase, &position);
    ASSERT_EQ(phase + "," + position, "0,0");
    // Take up phase 1, then 50 forward steps: 2, 4, 8, 1, ...
    std::string bytes = "\x01";
    const char cycle[4] = {2, 4, 8, 1};
    for (int i = 0; i < 50; i++) bytes += cycle[i % 4];
    ASSERT_TRUE(send_all(sock, bytes));
    EXPECT_TRUE(screen_shows(fifty_steps_shown));
    send_all(sock, "\xff");
    EXPECT_TRUE(wait_for_close(sock, 5000));
    close(sock);

    sock = greeted_client(&phase, &position);
    EXPECT_EQ(phase + "," + position, "4,51");
    send_all(sock, "\xff");
    close(sock);
}

// The program's write calls so far (/proc/PID/io), its window's included.
long write_calls(pid_t pid) {
    std::string io = read_file("/proc/" + std::to_string(pid) + "/io");
    size_t at = io.find("syscw: ");
    return at == std::string::npos ? -1 : atol(io.c_str() + at + 7);
}

long lines_printed(const Child &program, const std::string &text) {
    std::string out = read_file(program.out_path);
    long found = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++found;
    return found;
}

// A refused byte's line comes out as soon as no byte is waiting, while the client still holds
// its connection; a burst of refused bytes comes out whole, in far fewer writes than lines.
TEST_F(RealWindow, RefusedBytesPrintEveryLineAtOnceWithoutAWriteEach) {
    const std::string text = "Errore: valore in input non valido!";
    constexpr long BURST = 4000;
    std::string phase, position;
    int sock = greeted_client(&phase, &position);
    ASSERT_TRUE(send_all(sock, std::string("\x01\x01", 2)));  // take-up, then the same coil
    auto printed_within = [&](long count) {
        for (int waited = 0; waited < 5000; waited += 10) {
            if (lines_printed(program, text) >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    EXPECT_TRUE(printed_within(1)) << read_file(program.out_path);

    long writes_before = write_calls(program.pid);
    ASSERT_GE(writes_before, 0);
    ASSERT_TRUE(send_all(sock, std::string(size_t(BURST), '\x04')));  // a coil skipped, each
    EXPECT_TRUE(printed_within(1 + BURST));
    long writes = write_calls(program.pid) - writes_before;
    EXPECT_EQ(lines_printed(program, text), 1 + BURST);
    // One write a line would be BURST writes; the window adds a few per frame.
    EXPECT_LT(writes, BURST / 10) << writes << " write calls for " << BURST << " lines";
    send_all(sock, "\xff");
    EXPECT_TRUE(wait_for_close(sock, 5000));
    close(sock);
}
