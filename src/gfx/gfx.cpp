// gfx: drawing state and the BGI operations over the off-screen image.
// Depends on raster (the primitives). The window backend lives in window_sdl.cpp.
#include "gfx.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "image_probe.h"
#include "raster.h"

const Rgb PALETTE[16] = {
    {0, 0, 0},       {0, 0, 128},     {0, 128, 0},     {0, 128, 128},
    {128, 0, 0},     {128, 0, 128},   {128, 128, 0},   {192, 192, 192},
    {128, 128, 128}, {128, 128, 255}, {128, 255, 128}, {128, 255, 255},
    {255, 128, 128}, {255, 128, 255}, {255, 255, 0},   {255, 255, 255},
};

// The pixels, shared by the drawing thread and the window thread, sit behind `lock`; the
// two atomics let the window wake up and count changes without taking it. The drawing state
// (colours and fill) is the drawing thread's alone, so setting it takes no
// lock; the window thread writes it only in image_open, before initwindow returns.
static struct {
    std::mutex lock;
    std::vector<uint8_t> pixels;
    int width = 0;
    int height = 0;
    bool open = false;
    int colour = WHITE;
    int bkcolour = BLACK;
    int fill_colour = WHITE;
    int fill_pattern = SOLID_FILL;
    std::string failure = "no window was opened";
    std::atomic<uint64_t> changes{0};
    std::atomic<bool> notify_armed{true};
    void (*notify)() = nullptr;
} G;

// Written by the window thread once a frame, read by benchmarks; kept apart from the
// drawing lock so that reading it never delays a drawing operation.
static struct {
    std::mutex lock;
    PresentRecord last{0, 0, 0};
} presents;

static Canvas canvas() {
    return Canvas{G.pixels.data(), G.width, G.height};
}

static int valid_colour(int colour) {
    return colour >= 0 && colour < COLOUR_COUNT ? colour : WHITE;
}

bool image_open(int width, int height) {
    if (width <= 0 || height <= 0) return false;
    std::lock_guard<std::mutex> hold(G.lock);
    G.pixels.assign(size_t(width) * size_t(height), BLACK);
    G.width = width;
    G.height = height;
    G.colour = WHITE;
    G.bkcolour = BLACK;
    G.fill_colour = WHITE;
    G.fill_pattern = SOLID_FILL;
    G.open = true;
    return true;
}

bool image_is_open() {
    return G.open;
}
int image_width() {
    return G.width;
}
int image_height() {
    return G.height;
}

int image_pixel(int x, int y) {
    std::lock_guard<std::mutex> hold(G.lock);
    if (!G.open || x < 0 || y < 0 || x >= G.width || y >= G.height) return -1;
    return G.pixels[size_t(y) * size_t(G.width) + size_t(x)];
}

uint64_t image_snapshot(uint8_t *dst) {
    std::lock_guard<std::mutex> hold(G.lock);
    std::copy(G.pixels.begin(), G.pixels.end(), dst);
    return G.changes.load(std::memory_order_relaxed);
}

uint64_t image_change_count() {
    return G.changes.load(std::memory_order_acquire);
}

void image_on_change(void (*notify)()) {
    G.notify = notify;
}

void image_change_seen() {
    G.notify_armed.store(true, std::memory_order_release);
}

void image_presented(uint64_t changes, int64_t finished_ns) {
    std::lock_guard<std::mutex> hold(presents.lock);
    presents.last = {presents.last.frames + 1, changes, finished_ns};
}

PresentRecord image_last_present() {
    std::lock_guard<std::mutex> hold(presents.lock);
    return presents.last;
}

void image_set_failure(const char *reason) {
    G.failure = reason;
}

// Drawing with no window is a programming or platform fault the program cannot work around.
static void require_window() {
    if (G.open) return;
    fflush(stdout);
    fprintf(stderr,
            "Error: Drawing operation was attempted when there was no current window.\n%s\n",
            G.failure.c_str());
    exit(1);
}

// Under the lock, after an operation changed the pixels: only lock holders write the count,
// so a plain store does, and a snapshot's count is exactly what its pixels show.
static void count_change() {
    G.changes.store(G.changes.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// After the lock is released. Between presents the notice is disarmed: a plain load then
// saves the atomic exchange on every operation but the first.
static void notify_change() {
    if (G.notify && G.notify_armed.load(std::memory_order_relaxed) &&
        G.notify_armed.exchange(false, std::memory_order_acq_rel))
        G.notify();
}

void setbkcolor(int colour) {
    require_window();
    G.bkcolour = valid_colour(colour);
}

void cleardevice() {
    require_window();
    {
        std::lock_guard<std::mutex> hold(G.lock);
        raster_fill(canvas(), G.bkcolour);
        count_change();
    }
    notify_change();
}

int getmaxx() {
    require_window();
    return G.width - 1;
}

int getmaxy() {
    require_window();
    return G.height - 1;
}

void setcolor(int colour) {
    require_window();
    G.colour = valid_colour(colour);
}

void setfillstyle(int pattern, int colour) {
    require_window();
    G.fill_pattern = pattern;
    G.fill_colour = valid_colour(colour);
}

void outtextxy(int x, int y, const char *text) {
    require_window();
    if (!text) return;
    {
        std::lock_guard<std::mutex> hold(G.lock);
        raster_text(canvas(), x, y, text, G.colour, G.bkcolour);
        count_change();
    }
    notify_change();
}

void line(int x1, int y1, int x2, int y2) {
    require_window();
    {
        std::lock_guard<std::mutex> hold(G.lock);
        raster_line(canvas(), x1, y1, x2, y2, G.colour);
        count_change();
    }
    notify_change();
}

void circle(int x, int y, int radius) {
    require_window();
    {
        std::lock_guard<std::mutex> hold(G.lock);
        raster_circle(canvas(), x, y, radius, G.colour);
        count_change();
    }
    notify_change();
}

void fillellipse(int x, int y, int xradius, int yradius) {
    require_window();
    {
        std::lock_guard<std::mutex> hold(G.lock);
        // An empty fill shows the background; patterns other than solid are drawn solid.
        int fill = G.fill_pattern == EMPTY_FILL ? G.bkcolour : G.fill_colour;
        raster_fillellipse(canvas(), x, y, xradius, yradius, G.colour, fill);
        count_change();
    }
    notify_change();
}
