// The real program on Wayland, with no X server to fall back to: weston's X11 backend, nested in
// an X server of the test's own, is the compositor, and the program is told to use Wayland
// (SDL_VIDEODRIVER=wayland, no DISPLAY). Its window shows the image pixel for pixel, read back
// from weston's output window as the X11 tests read the program's own; and a compositor that
// goes away ends the program as a lost X display does: one line naming it, status 1, the output
// files written whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "loopback.h"
#include "run_outputs.h"
#include "xscreen.h"

namespace {

constexpr const char *WESTON_WINDOW = "Weston Compositor - screen0";
constexpr const char *SOCKET = "clavimo-test";

// Whether the picture shows whole and unchanged somewhere in the shot, as a compositor places a
// window where it likes.
bool shows_somewhere(const Screenshot &shot, const Picture &picture) {
    for (int oy = 0; oy + picture.height <= shot.height; oy++)
        for (int ox = 0; ox + picture.width <= shot.width; ox++) {
            bool same = true;
            for (int y = 0; y < picture.height && same; y++)
                for (int x = 0; x < picture.width && same; x++)
                    same = shot.at(ox + x, oy + y) == picture.at(x, y);
            if (same) return true;
        }
    return false;
}

class Wayland : public ::testing::Test {
protected:
    OwnXServer x;
    WindowInfo output;  // weston's window on the X server
    std::string runtime_dir;
    ChildProcess weston, program;
    int port = -1;
    // The environment the children are started with here, as the runner gave it, put back
    // for the tests after these.
    const char *const NAMES[4] = {"DISPLAY", "XDG_RUNTIME_DIR", "WAYLAND_DISPLAY",
                                  "SDL_VIDEODRIVER"};
    std::vector<std::pair<bool, std::string>> runner_environment;

    void SetUp() override {
        if (std::string(WESTON).empty()) GTEST_SKIP() << "no weston (scripts/install-deps.sh)";
        for (const char *name : NAMES) {
            const char *value = getenv(name);
            runner_environment.emplace_back(value != nullptr, value ? value : "");
        }
        start_compositor();
    }

    void TearDown() override {
        stop_child(&program);
        stop_compositor();
        if (!HasFailure()) discard_output(program);
        for (size_t i = 0; i < runner_environment.size(); i++) {
            if (runner_environment[i].first)
                setenv(NAMES[i], runner_environment[i].second.c_str(), 1);
            else
                unsetenv(NAMES[i]);
        }
    }

    void start_compositor() {
        ASSERT_TRUE(start_own_xserver("1024x768x24", &x)) << "no Xvfb";
        runtime_dir = make_temp_dir("clavimo-wayland");
        ASSERT_FALSE(runtime_dir.empty());
        // For the children: weston on the test's X server, the program on weston alone.
        setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
        setenv("DISPLAY", x.name.c_str(), 1);
        weston = start_child(WESTON, "weston",
                             {"--backend=x11-backend.so", std::string("--socket=") + SOCKET,
                              "--width=1024", "--height=768", "--idle-time=0"});
        ASSERT_TRUE(find_window(x.display, WESTON_WINDOW, 10000, &output))
            << read_file(weston.err_path);
        std::string socket = runtime_dir + "/" + SOCKET;
        for (int i = 0; i < 250 && !file_exists(socket); i++) usleep(20000);
        ASSERT_TRUE(file_exists(socket)) << read_file(weston.err_path);
    }

    void stop_compositor() {
        stop_child(&weston, 2000);
        stop_own_xserver(&x);
        if (!HasFailure()) discard_output(weston);
        if (!runtime_dir.empty()) std::system(("rm -rf " + runtime_dir).c_str());
        runtime_dir.clear();
    }

    void start(const std::vector<std::string> &args) {
        setenv("WAYLAND_DISPLAY", SOCKET, 1);
        setenv("SDL_VIDEODRIVER", "wayland", 1);
        unsetenv("DISPLAY");
        std::vector<std::string> all{"--port", "0"};
        all.insert(all.end(), args.begin(), args.end());
        program = start_child(CLAVIMO_BIN, "wayland", all);
        port = announced_port(program, "0.0.0.0", 10000);
        ASSERT_GT(port, 0) << read_file(program.err_path);
    }
};

TEST_F(Wayland, TheWindowShowsTheImagePixelForPixel) {
    std::string png = temp_path("wayland.png");
    ASSERT_NO_FATAL_FAILURE(start({"--screenshot", png}));
    EXPECT_TRUE(serve_and_leave(port, std::string("\x01\x02\x04\x08\xa5", 5)));
    kill(program.pid, SIGUSR1);
    Picture picture;
    for (int i = 0; i < 250 && !(decode_png(png, &picture) && picture.width == 768); i++)
        usleep(20000);
    ASSERT_EQ(picture.width, 768) << "no screenshot";
    // Weston draws its pointer where the X pointer is, by default the middle of its output and
    // so over the window once weston has heard of it: sent to the output's far corner instead.
    XWarpPointer(x.display, None, output.id, 0, 0, 0, 0, output.width - 1, output.height - 1);
    XFlush(x.display);
    EXPECT_TRUE(wait_for_screen(
        x.display, output, [&](const Screenshot &shot) { return shows_somewhere(shot, picture); },
        temp_path("wayland-output.ppm")))
        << "weston's output does not show the image";
    unlink(png.c_str());
}

struct LossCase {
    const char *what;
    int signal;
};

TEST_F(Wayland, ACompositorThatGoesAwayEndsAsALostDisplay) {
    const LossCase cases[] = {{"weston ended", SIGTERM}, {"weston killed", SIGKILL}};
    for (const LossCase &c : cases) {
        SCOPED_TRACE(c.what);
        if (weston.pid < 0) {
            ASSERT_NO_FATAL_FAILURE(start_compositor());
        }
        std::string stem = temp_path("wayland-lost"), state = stem + ".json", png = stem + ".png",
                    trace = stem + ".trace";
        ASSERT_NO_FATAL_FAILURE(start({"--state", state, "--screenshot", png, "--trace", trace}));
        EXPECT_TRUE(serve_and_leave(port, std::string("\x01\x02\x04", 3)));
        kill(weston.pid, c.signal);
        int status = wait_for_exit(&program, 5000);
        ASSERT_NE(status, -1) << "still running 5 s after the compositor went";
        EXPECT_EQ(exit_code(status), 1);
        std::vector<std::string> errors = lines_of(read_file(program.err_path));
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.back(),
                  std::string("Errore: connessione al display ") + SOCKET + " perduta");
        nlohmann::json written = nlohmann::json::parse(read_file(state), nullptr, false);
        ASSERT_TRUE(written.is_object()) << read_file(state);
        EXPECT_EQ(written.value("bytes", 0), 3);
        EXPECT_EQ(written.value("position", 0), 3);
        Picture picture;
        EXPECT_TRUE(decode_png(png, &picture));
        std::string lines = read_file(trace);
        EXPECT_NE(lines.find("event=leave"), std::string::npos) << lines;
        for (const std::string &path : {state, png, trace}) unlink(path.c_str());
        stop_compositor();
        if (!HasFailure()) discard_output(program);
    }
}

}  // namespace
