// The real program on X servers started here, one for each case. It loses its X connection
// while a client streams (the X server killed, or the connection cut as a window manager's
// force-kill does): it must say so in one line naming the display and end at once with status
// 1, even with a standard output that nobody reads; asked for output files, it writes them
// whole first, showing what was drawn up to the loss. And on screens of depth 8, 16, 24 and 30
// it either draws or says at start why it cannot and ends with status 1, never serving a
// blank window.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "loopback.h"
#include "protocol.h"
#include "run_outputs.h"
#include "scene_checks.h"
#include "xscreen.h"

namespace {

using Clock = std::chrono::steady_clock;

// The real program on the X display `name`, its standard output on `out` when given.
ChildProcess start_on_display(const std::string &name, const char *what, int out,
                              const std::vector<std::string> &args = {}) {
    ChildOptions options;
    options.display = name;
    options.out = out;
    return start_child(CLAVIMO_BIN, what, args, options);
}

enum class Loss { ServerKilled, ConnectionKilled };

struct Case {
    const char *what;
    Loss loss;
    bool output_blocked;  // standard output a full pipe nobody reads, refused bytes streamed
    bool outputs;         // --state, --screenshot, --vcd and --trace given
};

struct OutputFiles {
    std::string state, screenshot, vcd, trace;
};

OutputFiles output_files() {
    std::string stem = temp_dir() + "/clavimo-display-loss-" + std::to_string(getpid());
    return {stem + ".json", stem + ".png", stem + ".vcd", stem + ".trace"};
}

// Whole files: the state of the bytes drawn before the loss, an image, a VCD and a trace that
// end with a whole line.
void expect_whole_files(const OutputFiles &f) {
    nlohmann::json state = nlohmann::json::parse(read_file(f.state), nullptr, false);
    ASSERT_TRUE(state.is_object()) << read_file(f.state);
    EXPECT_EQ(state.value("clients", 0), 1);
    EXPECT_GT(state.value("bytes", 0), 0);
    Picture picture;
    EXPECT_TRUE(decode_png(f.screenshot, &picture));
    EXPECT_EQ(picture.width, 768);
    EXPECT_EQ(picture.height, 600);
    std::vector<std::string> vcd = lines_of(read_file(f.vcd)), trace = lines_of(read_file(f.trace));
    ASSERT_FALSE(vcd.empty());
    EXPECT_EQ(vcd.back()[0], '#') << "a closing time, after the last change";
    EXPECT_EQ(read_file(f.vcd).back(), '\n');
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(read_file(f.trace).back(), '\n');
    EXPECT_NE(trace.back().find(" position="), std::string::npos) << trace.back();
    for (const std::string &path : {f.state, f.screenshot, f.vcd, f.trace}) unlink(path.c_str());
}

TEST(DisplayLoss, EndsWithOneLineNamingTheDisplayAndStatusOne) {
    XSetErrorHandler(ignore_x_error);  // the program takes its window with it
    const Case cases[] = {
        {"X server killed", Loss::ServerKilled, false, false},
        {"connection killed by the window manager", Loss::ConnectionKilled, false, false},
        {"X server killed, standard output blocked", Loss::ServerKilled, true, false},
        {"X server killed, output files, standard output blocked", Loss::ServerKilled, true, true},
    };
    const OutputFiles files = output_files();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        OwnXServer x;
        ASSERT_TRUE(start_own_xserver("1024x768x24", &x)) << "no Xvfb";
        const std::string &name = x.name;
        Display *display = x.display;

        int out[2] = {-1, -1};
        if (c.output_blocked) {
            ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
            fill_pipe(out[1]);
        }
        std::vector<std::string> args;
        if (c.outputs)
            args = {"--state", files.state, "--screenshot", files.screenshot,
                    "--vcd",   files.vcd,   "--trace",      files.trace};
        ChildProcess program =
            start_on_display(name, "display-loss", c.output_blocked ? out[1] : -1, args);
        if (out[1] >= 0) close(out[1]);
        WindowInfo window;
        ASSERT_TRUE(find_window(display, WINDOW_TITLE, 10000, &window));

        std::string greeting;
        int sock = greeted_client(&greeting);
        ASSERT_GE(sock, 0);
        // Steps forward, or the same coil again and again, each refused with its error text.
        std::string chunk;
        for (int k = 0; k < 4096; k++)
            chunk += c.output_blocked ? '\x01' : "\x01\x02\x04\x08"[k % 4];
        std::atomic<bool> streaming{true};
        std::thread streamer([&] {
            while (streaming && send_all(sock, chunk)) {
            }
        });
        usleep(300000);

        auto lost = Clock::now();
        if (c.loss == Loss::ServerKilled) {
            kill(x.pid, SIGKILL);
        } else {
            XKillClient(display, window.id);
            XSync(display, False);
        }
        int status = wait_for_exit(&program, 3000);
        long long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lost).count();
        streaming = false;
        shutdown(sock, SHUT_RDWR);
        streamer.join();
        close(sock);
        stop_child(&program);
        // A connection to a killed server is left as it is: closing it would be an I/O error.
        if (c.loss == Loss::ServerKilled) x.display = nullptr;
        stop_own_xserver(&x);  // SIGTERM lets it remove its lock and socket files
        if (out[0] >= 0) close(out[0]);

        ASSERT_NE(status, -1) << "still running 3 s after the display was lost";
        EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 1);
        std::string errors = read_file(program.err_path);
        EXPECT_EQ(errors, "Errore: connessione al display " + name + " perduta\n");
        discard_output(program);
        if (c.outputs) expect_whole_files(files);
        printf("%s: ended %lld ms after the loss\n", c.what, ms);
    }
}

// A 16-bit screen rounds the colours, so the scene is known by its three of them: gray, white
// and the red of the cabin floor at the ground; a blank window has one.
bool three_colours_shown(const Screenshot &s) {
    std::vector<uint32_t> seen;
    for (uint32_t rgb : s.rgb)
        if (std::find(seen.begin(), seen.end(), rgb) == seen.end() && seen.size() < 3)
            seen.push_back(rgb);
    return seen.size() >= 3;
}

struct DepthCase {
    int depth;
    bool draws;  // else: the reason naming the depth, status 1
};

TEST(ScreenDepth, DrawsOrSaysWhyNotAtStart) {
    const DepthCase cases[] = {{8, false}, {16, true}, {24, true}, {30, true}};
    for (const DepthCase &c : cases) {
        SCOPED_TRACE("depth " + std::to_string(c.depth));
        OwnXServer x;
        ASSERT_TRUE(start_own_xserver("1024x768x" + std::to_string(c.depth), &x)) << "no Xvfb";
        const std::string &name = x.name;
        Display *display = x.display;
        ChildProcess program = start_on_display(name, "depth", -1);
        if (c.draws) {
            WindowInfo window;
            ASSERT_TRUE(find_window(display, WINDOW_TITLE, 10000, &window));
            std::string greeting;
            int sock = greeted_client(&greeting);
            EXPECT_GE(sock, 0);
            if (sock >= 0) {
                EXPECT_TRUE(leave_with_restart(sock));
            }
            EXPECT_TRUE(wait_for_screen(display, window, three_colours_shown,
                                        temp_dir() + "/clavimo-depth-failure.ppm"))
                << "the window does not show the scene";
            request_close(display, window);
        }
        int status = wait_for_exit(&program, 5000);
        stop_child(&program);
        stop_own_xserver(&x);
        std::string errors = read_file(program.err_path);
        discard_output(program);
        ASSERT_NE(status, -1) << "still running";
        EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), c.draws ? 0 : 1) << errors;
        if (!c.draws) {
            EXPECT_NE(errors.find("(screen depth " + std::to_string(c.depth) + ")"),
                      std::string::npos)
                << errors;
        }
    }
}

}  // namespace
