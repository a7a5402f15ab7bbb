/*
 * Ties one child program and one X connection to each test: start launches the program and locates
 * its window, and the screen checks then poll that window's pixels until they match or time runs
 * out.
 */
#include "real_window.h"

static std::string current_test_name() {
    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(test->test_suite_name()) + "." + test->name();
}

void RealWindow::SetUp() {
    display = XOpenDisplay(nullptr);
    if (!display) GTEST_SKIP() << "no X display (run the suite through scripts/test.sh)";
}

// GoogleTest also calls this after a skipped SetUp, when display is null and no program was
// started.
void RealWindow::TearDown() {
    stop_child(&program);
    if (display) XCloseDisplay(display);
    if (!HasFailure()) discard_output(program);
}

void RealWindow::start(const std::vector<std::string> &args) {
    program = start_child(CLAVIMO_BIN, current_test_name(), args);
    find_program_window();
}

void RealWindow::find_program_window() {
    // A fatal assertion returns from this function only, so the test body continues after start()
    // even when no window was found.
    ASSERT_TRUE(find_window(display, WINDOW_TITLE, 10000, &window)) << read_file(program.err_path);
}

bool RealWindow::screen_shows(const std::function<bool(const Screenshot &)> &shows) {
    std::string path = temp_dir() + "/clavimo-window-" + current_test_name() + ".ppm";
    if (wait_for_screen(display, window, shows, path)) return true;
    ADD_FAILURE() << "screen never showed it; last screenshot in " << path;
    return false;
}

void RealWindow::expect_clean_screen(int last_value) {
    EXPECT_TRUE(screen_shows([last_value](const Screenshot &s) {
        return drawn_colours_only(s) && panels_show(s, last_value);
    })) << "after the last byte "
        << last_value;
}
