// image_probe: what tests and benchmarks read back from the off-screen image. A window
// backend needs none of it (see image.h).
#pragma once

#include <cstdint>

#include "image.h"

// Colour number at (x, y), or -1 outside the image. Takes the drawing lock.
int image_pixel(int x, int y);
// Counts drawing operations that changed the image; never goes back.
uint64_t image_change_count();

// The last present the window backend reported (image_presented).
struct PresentRecord {
    uint64_t frames;      // presents so far
    uint64_t changes;     // change count of the last present's image
    int64_t finished_ns;  // when the last present finished
    int64_t took_ns;      // how long it took
};
PresentRecord image_last_present();

// Set, every sloped line is walked pixel by pixel, none drawn from a kept shape: for comparing
// the two, image for image.
extern bool draw_lines_by_walk;
