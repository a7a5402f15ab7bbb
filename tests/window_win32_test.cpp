// The Win32 window backend (src/gfx/window_win32.cpp) in-process, in a real Wine window on the
// X server: how often it presents. The pixels it shows are checked from outside by
// wine_e2e_test.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "gfx.h"
#include "image_probe.h"

namespace {

uint64_t frames() {
    return image_last_present().frames;
}

// True once the window has shown the image's latest change, within timeout_ms.
bool shows_latest_change(int timeout_ms) {
    for (int waited = 0; waited <= timeout_ms; waited += 5) {
        if (image_last_present().changes == image_change_count()) return true;
        Sleep(5);
    }
    return false;
}

// A client streaming bytes changes the image far more often than a frame: the window shows at
// most one frame per 16 ms interval, keeps showing, and shows the last change once the stream
// stops. An unchanged image is not shown again: nothing polls.
TEST(Win32Window, PresentsAtMostOncePerFrameIntervalAndNothingWhenIdle) {
    ASSERT_EQ(initwindow(768, 600, "Win32Window test", 0, 0, false, false), 0);
    setbkcolor(LIGHTGRAY);
    cleardevice();
    ASSERT_TRUE(shows_latest_change(30000));  // Wine starts its desktop with the first window

    uint64_t idle_start = frames();
    Sleep(300);
    EXPECT_EQ(frames(), idle_start) << "presents of an unchanged image";

    uint64_t start = frames();
    int changes = 0;
    auto began = std::chrono::steady_clock::now();
    auto elapsed_ms = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - began)
            .count();
    };
    while (elapsed_ms() < 1000) {
        setcolor(changes % 2 ? RED : BLUE);
        line(10, 10 + changes % 500, 700, 10 + changes % 500);
        changes++;
        Sleep(1);
    }
    long long took_ms = elapsed_ms();
    uint64_t presented = frames() - start;
    EXPECT_GT(changes, 200);
    EXPECT_LE(presented, uint64_t(took_ms / 16 + 2))
        << changes << " changes in " << took_ms << " ms";
    EXPECT_GE(presented, 10u) << changes << " changes in " << took_ms << " ms";
    EXPECT_TRUE(shows_latest_change(200));
}

}  // namespace
