// real_window: the real program in a real window, for tests that read its pixels back from the
// X server (in the display of DISPLAY); scene_checks.h says what the window must show.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "scene_checks.h"
#include "xscreen.h"

// Opens the display in SetUp (the test is skipped without one); start() starts the program
// (with options, if given) and finds its window. TearDown ends the program and keeps its
// output files only when the test failed.
class RealWindow : public ::testing::Test {
protected:
    Display *display = nullptr;
    ChildProcess program;
    WindowInfo window;

    void SetUp() override;
    void TearDown() override;
    void start(const std::vector<std::string> &args = {});
    // Finds the window of a program started otherwise.
    void find_program_window();
    // Waits until the screen shows what `shows` wants; saves the last screenshot (and fails the
    // test) if it never does.
    bool screen_shows(const std::function<bool(const Screenshot &)> &shows);
    // The picture is whole and the panels show the last byte shown.
    void expect_clean_screen(int last_value);
};
