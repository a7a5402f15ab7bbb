// The control port's screenshot in the program's own process, against the lock a run of
// bytes is drawn under: a run is acted on byte by byte and drawn at its end, so a screenshot
// asked for meanwhile must wait for that end, or it would show less than the state it follows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "control.h"
#include "control_cases.h"
#include "serve.h"

namespace {

std::atomic<int> screenshots_taken{0};
std::atomic<bool> run_over{false};
std::atomic<bool> taken_during_run{false};

bool note_screenshot(const std::string &, std::string *) {
    if (!run_over) taken_during_run = true;
    ++screenshots_taken;
    return true;
}

TEST(ControlScreenshot, WaitsForTheRunOfBytesBeingDrawn) {
    std::string error;
    ASSERT_TRUE(control_start(0, note_screenshot, &error)) << error;
    ControlLink link;
    ASSERT_TRUE(control_connect(&link, control_port()));

    // As the showing thread holds it from a run's first byte to the end of its drawing.
    ASSERT_TRUE(hold_between_bytes(1000));
    std::string reply;
    std::thread asker([&] { reply = control_ask(&link, "screenshot /nowhere.png", 10000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(screenshots_taken.load(), 0) << "taken while the run was still being drawn";
    run_over = true;
    release_between_bytes();
    asker.join();
    EXPECT_EQ(reply, "OK /nowhere.png");
    EXPECT_EQ(screenshots_taken.load(), 1);
    EXPECT_FALSE(taken_during_run.load());

    // A run that never ends (a drawing stuck for half a second) is told, not waited out.
    ASSERT_TRUE(hold_between_bytes(1000));
    EXPECT_EQ(control_ask(&link, "screenshot /nowhere.png", 10000), "FAIL busy");
    release_between_bytes();
    EXPECT_EQ(screenshots_taken.load(), 1);
}

}  // namespace

// The control thread serves until the process ends, as in the program, which ends by _exit:
// the static destructors of a normal exit would take its connections from under it.
int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    int status = RUN_ALL_TESTS();
    fflush(nullptr);
    _exit(status);
}
