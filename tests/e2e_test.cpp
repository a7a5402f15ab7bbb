// The real program in a real window: pixels are read back from the X server.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "coil_stream.h"
#include "loopback.h"
#include "real_window.h"

// Connects and reads the greeting; the program may still be starting.
static int greeted(std::string *greeting) {
    int sock = greeted_client(greeting);
    EXPECT_GE(sock, 0) << "never greeted";
    return sock;
}

TEST_F(RealWindow, OpensGrayWithTheWaitingTextAndClosesWithStatusZero) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(window.width, 768);
    EXPECT_EQ(window.height, 600);
    EXPECT_EQ(window.x, 0);
    EXPECT_EQ(window.y, 0);
    EXPECT_TRUE(screen_shows(waiting_text_shown));

    request_close(display, window);
    int status = wait_for_exit(&program, 5000);
    ASSERT_NE(status, -1) << "still running after the close request";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(RealWindow, FirstClientIsGreetedAndSeesTheScene) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::string greeting;
    int sock = greeted(&greeting);
    EXPECT_EQ(greeting, "0,0");
    EXPECT_TRUE(screen_shows(first_scene_shown));
    send_all(sock, "\xff");
    EXPECT_TRUE(wait_for_close(sock, 5000));
    close(sock);

    // Closing while a client is connected ends the program just as well.
    sock = greeted(&greeting);
    request_close(display, window);
    int status = wait_for_exit(&program, 5000);
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(sock);
}

TEST(NoDisplay, ReportsTheReasonAndFails) {
    std::string saved = getenv("DISPLAY") ? getenv("DISPLAY") : "";
    setenv("DISPLAY", ":4242", 1);  // nothing listens there
    ChildProcess program = start_child(CLAVIMO_BIN, "nodisplay");
    if (saved.empty())
        unsetenv("DISPLAY");
    else
        setenv("DISPLAY", saved.c_str(), 1);
    int status = wait_for_exit(&program, 10000);
    stop_child(&program);
    ASSERT_NE(status, -1) << "still running without a display";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_NE(read_file(program.err_path)
                  .find("Error: Drawing operation was attempted when there was no current window."),
              std::string::npos)
        << read_file(program.err_path);
}

TEST_F(RealWindow, EveryByteLightsBothPanels) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::string greeting;
    int sock = greeted(&greeting);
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
    ASSERT_NO_FATAL_FAILURE(start());
    std::string greeting;
    int sock = greeted(&greeting);
    ASSERT_EQ(greeting, "0,0");
    // Take up phase 1, then 50 forward steps.
    CoilStream stream = fresh_coil_stream();
    std::string bytes;
    append_steps(&stream, 51, &bytes);
    ASSERT_TRUE(send_all(sock, bytes));
    EXPECT_TRUE(screen_shows(fifty_steps_shown));
    EXPECT_TRUE(leave_with_restart(sock));

    sock = greeted(&greeting);
    EXPECT_EQ(greeting, "4,51");
    send_all(sock, "\xff");
    close(sock);
}

// The program's write calls so far (/proc/PID/io), its window's included.
long write_calls(pid_t pid) {
    std::string io = read_file("/proc/" + std::to_string(pid) + "/io");
    size_t at = io.find("syscw: ");
    return at == std::string::npos ? -1 : atol(io.c_str() + at + 7);
}

long lines_printed(const ChildProcess &program, const std::string &text) {
    std::string out = read_file(program.out_path);
    long found = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++found;
    return found;
}

// A refused byte's line comes out as soon as no byte is waiting, while the client still holds
// its connection; a burst of refused bytes comes out whole, in far fewer writes than lines.
TEST_F(RealWindow, RefusedBytesPrintEveryLineAtOnceWithoutAWriteEach) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string text = "Errore: valore in input non valido!";
    constexpr long BURST = 4000;
    std::string greeting;
    int sock = greeted(&greeting);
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
