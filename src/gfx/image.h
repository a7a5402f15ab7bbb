// image: the off-screen image behind the window, for the window backend, tests and
// benchmarks. The devices never include this; they see only gfx.h.
#pragma once

#include <cstdint>

struct Rgb {
    uint8_t r, g, b;
};

// RGB value of each colour number.
extern const Rgb PALETTE[16];

// Opens the image without any window, in the state initwindow leaves (see gfx.h).
// Reopening resets it. Returns false for a size that is not positive.
bool image_open(int width, int height);
bool image_is_open();
int image_width();
int image_height();

// Colour number at (x, y), or -1 outside the image. Takes the drawing lock.
int image_pixel(int x, int y);
// Copies all width * height colour numbers into dst under the drawing lock, and returns the
// image's change count at that moment.
uint64_t image_snapshot(uint8_t *dst);
// Counts drawing operations that changed the image; never goes back.
uint64_t image_change_count();

// Called (on the drawing thread, outside the lock) after an operation changed the image,
// at most once until image_change_seen() re-arms it. Lets a window wake up without polling.
void image_on_change(void (*notify)());
void image_change_seen();

// Presents, for benchmarks: the window backend reports each one as it finishes, with the
// change count its image showed and the steady-clock time in nanoseconds.
struct PresentRecord {
    uint64_t frames;      // presents so far
    uint64_t changes;     // change count of the last present's image
    int64_t finished_ns;  // when the last present finished
};
void image_presented(uint64_t changes, int64_t finished_ns);
PresentRecord image_last_present();

// Why no window could be opened; printed by the first drawing operation without one.
void image_set_failure(const char *reason);
