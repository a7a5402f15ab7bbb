// window_module_test: the real program loads its window backend, and with it SDL and the
// display libraries, only when it opens a window: a --headless run maps none of them. Read
// from /proc/PID/maps of the running program, once it has announced its port (after the
// window, if any, is open).
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "child_process.h"
#include "run_outputs.h"

namespace {

bool maps_one_named(const std::set<std::string> &objects, const std::string &part) {
    for (const std::string &name : objects)
        if (name.find(part) != std::string::npos) return true;
    return false;
}

TEST(WindowModule, IsLoadedOnlyWithAWindow) {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "the windowed run needs DISPLAY";
    const char *video[] = {"clavimo-window-sdl", "libSDL2", "libX11", "libwayland-client",
                           "libxcb"};
    struct Case {
        const char *name;
        std::vector<std::string> args;
        bool no_display;
        bool window;
    };
    const Case cases[] = {
        {"headless", {"--headless", "--port", "0"}, true, false},
        {"headless with a display at hand", {"--headless", "--port", "0"}, false, false},
        {"windowed", {"--port", "0"}, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess program = start_child(CLAVIMO_BIN, "module", c.args, c.no_display);
        ASSERT_GT(announced_port(program), 0) << read_file(program.err_path);
        std::set<std::string> objects = shared_objects_of(program.pid);
        stop_child(&program, 1000);
        for (const char *library : video)
            EXPECT_EQ(maps_one_named(objects, library), c.window) << library;
        if (!c.window) {
            EXPECT_LT(objects.size(), 15u) << "shared objects mapped";
        }
        discard_output(program);
    }
}

}  // namespace
