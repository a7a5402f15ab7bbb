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

// What changed since the last image_take_changes: at most IMAGE_MAX_RECTS rectangles, which
// may overlap; all of them together cover every pixel that an operation wrote. The whole image
// counts as changed once it is opened and after each cleardevice.
struct ImageRect {
    int x, y, width, height;
};
constexpr int IMAGE_MAX_RECTS = 8;
struct ImageChanges {
    uint64_t changes;  // the image's change count at that moment
    int count;
    ImageRect rects[IMAGE_MAX_RECTS];
};
// Under the drawing lock: copies the pixels of the changed rectangles into frame (a
// width * height image of colour numbers that the backend keeps, so that it equals the image
// once this returns), says which rectangles they were, and forgets them. Drawing waits no
// longer than these copies. False, with nothing taken, when the lock could not be had within
// wait_ms (an update that does not end): the backend tries again later instead of freezing.
bool image_take_changes(uint8_t *frame, ImageChanges *taken, int wait_ms);

// Called (on the drawing thread, outside the lock) after an operation changed the image,
// at most once until image_change_seen() re-arms it. Lets a window wake up without polling.
void image_on_change(void (*notify)());
void image_change_seen();

// The backend reports each present as it finishes, with the change count its image showed,
// the steady-clock time in nanoseconds, and how long the present took from taking the changes
// to handing the pixels to the platform; benchmarks read it back (image_probe.h).
void image_presented(uint64_t changes, int64_t finished_ns, int64_t took_ns);

// Why no window could be opened; printed by the first drawing operation without one.
void image_set_failure(const char *reason);
