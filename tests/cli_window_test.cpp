// The command line of the real program with its window: the output files on a snapshot
// signal, on the end signals and on a close request; the kept free port; the scaled window on
// X servers of its own, large enough for it and not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "loopback.h"
#include "real_window.h"
#include "run_outputs.h"
#include "scene_checks.h"
#include "xscreen.h"

static nlohmann::json json_in(const std::string &path) {
    return nlohmann::json::parse(read_file(path), nullptr, false);
}

// Waits until the file is a PNG that `accepts` takes; false after 5 s.
static bool png_becomes(const std::string &path, Picture *picture,
                        const std::function<bool(const Picture &)> &accepts) {
    for (int waited = 0; waited < 5000; waited += 20) {
        if (decode_png(path, picture) && accepts(*picture)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

static bool state_becomes(const std::string &path, const std::string &key, int value) {
    for (int waited = 0; waited < 5000; waited += 20) {
        nlohmann::json state = json_in(path);
        if (state.is_object() && state[key] == value) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The window shows the picture, each of its pixels as a scale x scale block.
static bool shows(const Screenshot &shot, const Picture &picture, int scale) {
    if (shot.width != picture.width * scale || shot.height != picture.height * scale) return false;
    for (int y = 0; y < shot.height; y++)
        for (int x = 0; x < shot.width; x++)
            if (shot.at(x, y) != picture.at(x / scale, y / scale)) return false;
    return true;
}

// The real window started with options, one of them --port 0: the port it announces.
class WindowRun : public RealWindow {
protected:
    int port = -1;

    void start(const std::vector<std::string> &args) {
        RealWindow::start(args);
        if (HasFatalFailure()) return;
        port = announced_port(program);
        ASSERT_GT(port, 0) << read_file(program.out_path);
    }
    // A client greeted and served these bytes and a 255: once it is closed, every byte was
    // drawn.
    void served(const std::string &bytes) { EXPECT_TRUE(serve_and_leave(port, bytes)); }
    std::string path(const char *name) {
        return temp_path(
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            name);
    }
};

TEST_F(WindowRun, SnapshotSignalWritesWhatTheWindowShowsWhileServingGoesOnEndSignalAllFiles) {
    std::string png = path("shot.png"), state = path("state.json");
    start({"--port", "0", "--screenshot", png, "--state", state});
    ASSERT_TRUE(state_becomes(state, "bytes", 0)) << "the state file is made at start-up";
    served(std::string("\x01\x02\x04", 3));

    kill(program.pid, SIGUSR1);
    ASSERT_TRUE(state_becomes(state, "bytes", 3)) << read_file(state);
    Picture picture;
    ASSERT_TRUE(png_becomes(png, &picture, [](const Picture &p) { return p.width == 768; }));
    EXPECT_TRUE(wait_for_screen(
        display, window, [&](const Screenshot &shot) { return shows(shot, picture, 1); },
        path("window.ppm")))
        << "the screenshot is not what the window shows";

    // Serving went on: the next client is greeted where the first one left.
    int sock = connect_retrying(port, 5000);
    std::string greeting;
    ASSERT_TRUE(read_greeting(sock, &greeting));
    EXPECT_EQ(greeting, "4,3");
    send_all(sock, "\x08\xff");
    EXPECT_TRUE(wait_for_close(sock, 5000));
    close(sock);

    kill(program.pid, SIGTERM);
    EXPECT_EQ(exit_code(wait_for_exit(&program, 5000)), 0);
    nlohmann::json written = json_in(state);
    EXPECT_EQ(written["bytes"], 4);
    EXPECT_EQ(written["clients"], 2);
    EXPECT_EQ(written["position"], 4);
    Picture last;
    ASSERT_TRUE(decode_png(png, &last));
    EXPECT_NE(last.rgb, picture.rgb) << "the byte after the snapshot is missing";
}

TEST_F(WindowRun, CloseRequestWritesEveryOutputFile) {
    std::string png = path("shot.png"), state = path("state.json"), trace = path("trace.txt"),
                vcd = path("dump.vcd");
    start({"--port", "0", "--screenshot", png, "--state", state, "--trace", trace, "--vcd", vcd});
    served(std::string("\x01\x02", 2));
    request_close(display, window);
    EXPECT_EQ(exit_code(wait_for_exit(&program, 5000)), 0);

    EXPECT_EQ(json_in(state)["position"], 2);
    std::string lines = read_file(trace);
    EXPECT_NE(lines.find("event=connect"), std::string::npos) << lines;
    EXPECT_NE(lines.find("value=2 "), std::string::npos) << lines;
    EXPECT_NE(read_file(vcd).find("$enddefinitions"), std::string::npos);
    Picture picture;
    ASSERT_TRUE(decode_png(png, &picture));
    EXPECT_EQ(picture.width, 768);
    EXPECT_EQ(picture.height, 600);
}

TEST_F(WindowRun, KeptFreePortRefusesAfterStopAndNoOneElseCanTakeIt) {
    start({"--port", "0"});
    // A client queued behind the first is dropped on its 255, as on the fixed port.
    int first = connect_retrying(port, 5000);
    std::string greeting;
    ASSERT_TRUE(read_greeting(first, &greeting));
    int queued = connect_within(port, 2000);
    ASSERT_GE(queued, 0);
    send_all(first, "\xff");
    EXPECT_TRUE(wait_for_close(first, 5000));
    EXPECT_FALSE(read_greeting(queued, &greeting, 2000));
    close(first);
    close(queued);

    int last = connect_retrying(port, 5000);
    ASSERT_TRUE(read_greeting(last, &greeting));
    send_all(last, std::string(1, '\0'));
    EXPECT_TRUE(wait_for_close(last, 5000));
    close(last);
    EXPECT_LT(connect_once(port), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    int other = hold_port(port);
    EXPECT_LT(other, 0) << "another program took the simulator's port";
    if (other >= 0) close(other);
    request_close(display, window);
    EXPECT_EQ(exit_code(wait_for_exit(&program, 5000)), 0);
}

TEST_F(WindowRun, TimeoutEndsTheWindowedRunWithStatusThreeAndItsFiles) {
    std::string state = path("state.json"), png = path("shot.png");
    start({"--port", "0", "--timeout", "1", "--state", state, "--screenshot", png});
    served(std::string("\x01\x02", 2));
    EXPECT_EQ(exit_code(wait_for_exit(&program, 5000)), 3);
    EXPECT_EQ(json_in(state)["position"], 2);
    Picture picture;
    EXPECT_TRUE(decode_png(png, &picture));
}

TEST_F(WindowRun, WithNoOptionTheEndSignalActsAsBefore) {
    program = start_child(CLAVIMO_BIN, "no-option");
    ASSERT_TRUE(find_window(display, WINDOW_TITLE, 10000, &window));
    kill(program.pid, SIGTERM);
    int status = wait_for_exit(&program, 5000);
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

struct ScaleCase {
    const char *screen;  // as Xvfb takes it
    int asked, shown;    // --scale, and the scale the window shows
};

// Each pixel a scale x scale block, the window that many times larger; a scale whose window
// would not fit the screen becomes the largest that does, and a line says so.
TEST(ScaledWindow, EachPixelABlockAtTheLargestScaleThatFits) {
    const ScaleCase cases[] = {
        {"2048x1536x24", 2, 2},
        {"1600x1280x24", 3, 2},
        {"1024x768x24", 2, 1},
    };
    for (const ScaleCase &c : cases) {
        SCOPED_TRACE(std::string(c.screen) + " --scale " + std::to_string(c.asked));
        OwnXServer x;
        ASSERT_TRUE(start_own_xserver(c.screen, &x)) << "Xvfb did not start";
        Display *display = x.display;
        std::string png = temp_path("scaled.png");
        // For the child only (this test opened its own), and put back for the tests after it.
        const char *runner_display = getenv("DISPLAY");
        std::string kept = runner_display ? runner_display : "";
        setenv("DISPLAY", x.name.c_str(), 1);
        ChildProcess program =
            start_child(CLAVIMO_BIN, "scaled",
                        {"--scale", std::to_string(c.asked), "--port", "0", "--screenshot", png});
        if (runner_display)
            setenv("DISPLAY", kept.c_str(), 1);
        else
            unsetenv("DISPLAY");
        WindowInfo window;
        ASSERT_TRUE(find_window(display, WINDOW_TITLE, 10000, &window))
            << read_file(program.err_path);
        EXPECT_EQ(window.width, 768 * c.shown);
        EXPECT_EQ(window.height, 600 * c.shown);
        int port = announced_port(program);
        int sock = connect_retrying(port, 5000);
        std::string greeting;
        ASSERT_TRUE(read_greeting(sock, &greeting));
        send_all(sock, std::string("\x01\x02\x04\x08\xa5\xff", 6));
        EXPECT_TRUE(wait_for_close(sock, 5000));  // every byte drawn
        kill(program.pid, SIGUSR1);
        Picture picture;
        ASSERT_TRUE(png_becomes(png, &picture, [](const Picture &p) { return p.width == 768; }));
        EXPECT_TRUE(wait_for_screen(
            display, window, [&](const Screenshot &shot) { return shows(shot, picture, c.shown); },
            temp_path("scaled.ppm")))
            << "the window is not the image in blocks of " << c.shown;
        close(sock);
        stop_child(&program);
        stop_own_xserver(&x);
        std::string said = read_file(program.err_path);
        if (c.shown == c.asked) {
            EXPECT_EQ(said, "");
        } else {
            EXPECT_NE(said.find("scale " + std::to_string(c.shown) + " is used\n"),
                      std::string::npos)
                << said;
            EXPECT_EQ(lines_of(said).size(), 1u) << said;
        }
        if (!HasFailure()) {
            discard_output(program);
            unlink(png.c_str());
        }
    }
}
