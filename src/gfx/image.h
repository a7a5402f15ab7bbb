// image: the off-screen image behind the window, as a window backend sees it. The devices
// never include this; they see only gfx.h. What tests and benchmarks read back is in
// image_probe.h.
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
int image_width();
int image_height();

// Copies all width * height colour numbers into dst under the drawing lock, and returns the
// image's change count at that moment.
uint64_t image_snapshot(uint8_t *dst);

// Called (on the drawing thread, outside the lock) after an operation changed the image,
// at most once until image_change_seen() re-arms it. Lets a window wake up without polling.
void image_on_change(void (*notify)());
void image_change_seen();

// The backend reports each present as it finishes, with the change count its image showed
// and the steady-clock time in nanoseconds; benchmarks read it back (image_probe.h).
void image_presented(uint64_t changes, int64_t finished_ns);

// Why no window could be opened; printed by the first drawing operation without one.
void image_set_failure(const char *reason);
