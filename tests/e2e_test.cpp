// The real program in a real window: pixels are read back from the X server.
#include <dirent.h>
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
#include "texts.h"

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

// Write calls so far (/proc/PID/task/TID/io) of the program's threads other than the window's
// (window_sdl.cpp names its thread "window"; the threads SDL starts inherit the name): the
// serving thread and the diagnostics writer. The window writes to the X server every frame,
// and how many frames a burst spans depends on the machine's load; these threads' writes
// depend only on what was printed.
long byte_path_write_calls(pid_t pid) {
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (!dir) return -1;
    long sum = 0;
    int window_threads = 0;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::string task = tasks + "/" + entry->d_name;
        if (read_file(task + "/comm") == "window\n") {
            ++window_threads;
            continue;
        }
        std::string io = read_file(task + "/io");
        size_t at = io.find("syscw: ");
        if (at != std::string::npos) sum += atol(io.c_str() + at + 7);
    }
    closedir(dir);
    return window_threads > 0 ? sum : -1;  // no window thread found: the count would mean nothing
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
    const std::string text = INVALID_VALUE_TEXT;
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

    long writes_before = byte_path_write_calls(program.pid);
    ASSERT_GE(writes_before, 0) << "no thread named window";
    ASSERT_TRUE(send_all(sock, std::string(size_t(BURST), '\x04')));  // a coil skipped, each
    EXPECT_TRUE(printed_within(1 + BURST));
    long writes = byte_path_write_calls(program.pid) - writes_before;
    EXPECT_EQ(lines_printed(program, text), 1 + BURST);
    // One write a line would be BURST writes; the writer's wake-ups (every 1/16 of its queue)
    // and the flush after the burst make a handful.
    EXPECT_GT(writes, 0);
    EXPECT_LT(writes, BURST / 10) << writes << " write calls for " << BURST << " lines";
    send_all(sock, "\xff");
    EXPECT_TRUE(wait_for_close(sock, 5000));
    close(sock);
}
