// gfx: drawing state and the BGI operations over the off-screen image.
// Depends on raster (the primitives). A window backend (window.h) presents the image.
#include "gfx.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "diag.h"
#include "image_probe.h"
#include "raster.h"
#include "timed_lock.h"

const Rgb PALETTE[16] = {
    {0, 0, 0},       {0, 0, 128},     {0, 128, 0},     {0, 128, 128},
    {128, 0, 0},     {128, 0, 128},   {128, 128, 0},   {192, 192, 192},
    {128, 128, 128}, {128, 128, 255}, {128, 255, 128}, {128, 255, 255},
    {255, 128, 128}, {255, 128, 255}, {255, 255, 0},   {255, 255, 255},
};

// The pixels sit behind `lock`, and so do the rectangles changed since the last present and
// the change count at the start of an update: two threads draw (the main thread the waiting
// screen and the first scene, the byte queue's thread each byte shown) and the window thread
// copies. The two atomics let the window wake up and count changes without taking the lock.
// The drawing state (colours, fill) takes no lock of its own: the serving cycle hands the
// drawing from one drawing thread to the other (the waiting screen before any client, then
// its between-bytes lock), and the window thread writes it only in image_open, before
// initwindow returns.
static struct {
    TimedLock lock;
    std::vector<uint8_t> pixels;
    // Read without the lock by threads that look at the image before it is open (the GIF
    // recorder, the control port): set last in image_open, so that one that sees the size
    // sees the pixels too.
    std::atomic<int> width{0};
    std::atomic<int> height{0};
    bool open = false;
    int colour = WHITE;
    int bkcolour = BLACK;
    int fill_colour = WHITE;
    int fill_pattern = SOLID_FILL;
    std::string failure = "no window was opened";
    std::atomic<uint64_t> changes{0};
    std::atomic<bool> notify_armed{true};
    void (*notify)() = nullptr;
    uint64_t clears = 0;
    uint64_t changes_at_update = 0;
    int dirty_count = 0;
    int last_grown = 0;  // the rectangle the last box went into
    int last_found = 0;  // the rectangle that last held a box already
    ImageRect dirty[IMAGE_MAX_RECTS];
} G;

// Written by the window thread once a frame, read by benchmarks; kept apart from the
// drawing lock so that reading it never delays a drawing operation.
static struct {
    std::mutex lock;
    PresentRecord last{0, 0, 0, 0};
} presents;

// Whether this thread is inside an update, and so already holds the lock: another thread's
// update is no reason for this one to draw without it.
static thread_local bool updating = false;

// Each operation holds the lock while it draws, unless its own thread's update already holds
// it for all of them.
struct OperationLock {
    OperationLock() {
        if (!updating) take_lock(&G.lock);
    }
    ~OperationLock() {
        if (!updating) release_lock(&G.lock);
    }
};

static Canvas canvas() {
    return Canvas{G.pixels.data(), G.width, G.height};
}

// ---- Changed rectangles ----------------------------------------------------------------------

static int64_t area(const ImageRect &r) {
    return int64_t(r.width) * r.height;
}

static ImageRect united(const ImageRect &a, const ImageRect &b) {
    int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    int x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
    return {x0, y0, x1 - x0, y1 - y0};
}

// Overlapping or edge to edge: one rectangle covers both at little or no extra cost.
static bool touching(const ImageRect &a, const ImageRect &b) {
    return a.x <= b.x + b.width && b.x <= a.x + a.width && a.y <= b.y + b.height &&
           b.y <= a.y + a.height;
}

static bool contains(const ImageRect &outer, const ImageRect &inner) {
    return outer.x <= inner.x && inner.x + inner.width <= outer.x + outer.width &&
           outer.y <= inner.y && inner.y + inner.height <= outer.y + outer.height;
}

static void note_changed(int64_t x0, int64_t y0, int64_t x1, int64_t y1);

// Under the lock. Notes the box [x0, x1] x [y0, y1] (edges included, any coordinates) as
// changed. Within a frame, most operations draw again where earlier bytes already drew, and
// mostly in the rectangle the operation before them found: a box inside it needs nothing more.
[[gnu::always_inline]] static inline void mark_changed(int64_t x0, int64_t y0, int64_t x1,
                                                       int64_t y1) {
    const ImageRect &found = G.dirty[G.last_found];
    if (G.last_found < G.dirty_count && found.x <= x0 && x1 < int64_t(found.x) + found.width &&
        found.y <= y0 && y1 < int64_t(found.y) + found.height)
        return;
    note_changed(x0, y0, x1, y1);
}

// The list stays short: a box joins one it touches, and once the list is full, the one that
// grows least by taking it in.
[[gnu::noinline]] static void note_changed(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    x0 = std::max<int64_t>(x0, 0);
    y0 = std::max<int64_t>(y0, 0);
    x1 = std::min<int64_t>(x1, G.width - 1);
    y1 = std::min<int64_t>(y1, G.height - 1);
    if (x0 > x1 || y0 > y1) return;
    ImageRect box{int(x0), int(y0), int(x1 - x0 + 1), int(y1 - y0 + 1)};
    for (int i = 0; i < G.dirty_count; ++i)
        if (contains(G.dirty[i], box)) {
            G.last_found = i;
            return;
        }
    // Operations that follow one another mostly draw on the same device: try its box first.
    if (G.last_grown < G.dirty_count && touching(G.dirty[G.last_grown], box)) {
        G.dirty[G.last_grown] = united(G.dirty[G.last_grown], box);
        return;
    }
    for (int i = 0; i < G.dirty_count; ++i) {
        if (touching(G.dirty[i], box)) {
            G.dirty[i] = united(G.dirty[i], box);
            G.last_grown = i;
            return;
        }
    }
    if (G.dirty_count < IMAGE_MAX_RECTS) {
        G.last_grown = G.dirty_count;
        G.dirty[G.dirty_count++] = box;
        return;
    }
    int best = 0;
    int64_t least = INT64_MAX;
    for (int i = 0; i < G.dirty_count; ++i) {
        int64_t growth = area(united(G.dirty[i], box)) - area(G.dirty[i]);
        if (growth < least) least = growth, best = i;
    }
    G.dirty[best] = united(G.dirty[best], box);
    G.last_grown = best;
}

static void mark_all_changed() {
    G.dirty_count = 0;
    mark_changed(0, 0, G.width - 1, G.height - 1);
}

// ---- Sloped lines by their shape -------------------------------------------------------------
// The sloped lines the devices draw come back in a few shapes: the rotor bar in one of its
// 200 angles, each side of the cabin alike at every height. A shape is walked once and kept
// as the offsets of its pixels (raster_line_shape); drawing it again is a store per pixel. The
// store is fixed in size, so that no byte allocates: once it is full, it starts afresh.

constexpr int SHAPE_SLOTS = 1024;  // a power of two
constexpr int SHAPE_PROBES = 8;
constexpr int SHAPE_POOL = 1 << 15;  // pixel offsets of all kept shapes together

struct LineShape {
    int dx, dy, width;  // width 0: a free slot
    int first, count;   // the offsets, in the pool
};

static struct {
    LineShape slots[SHAPE_SLOTS];
    int32_t pool[SHAPE_POOL];
    int pool_used = 0;
} shapes;

static void forget_shapes() {
    for (LineShape &slot : shapes.slots) slot.width = 0;
    shapes.pool_used = 0;
}

static uint32_t shape_slot(int dx, int dy) {
    uint32_t key = uint32_t(dx) * 0x9E3779B1u + uint32_t(dy) * 0x85EBCA77u;
    key = (key ^ (key >> 15)) * 0x2C1B3C6Du;
    return key >> 22;  // SHAPE_SLOTS is 2^10
}
static_assert(SHAPE_SLOTS == 1 << 10);

// Under the lock. The kept shape of the line from (0, 0) to (dx, dy), walked now if need be;
// null for a shape that is not kept (horizontal, vertical, too long, or its slots taken).
static const LineShape *line_shape(int dx, int dy) {
    uint32_t first = shape_slot(dx, dy);
    for (uint32_t probe = 0; probe < SHAPE_PROBES; ++probe) {
        LineShape &slot = shapes.slots[(first + probe) % SHAPE_SLOTS];
        if (slot.width == G.width && slot.dx == dx && slot.dy == dy) return &slot;
        if (slot.width != 0) continue;
        int count = raster_line_shape(canvas(), dx, dy, shapes.pool + shapes.pool_used,
                                      SHAPE_POOL - shapes.pool_used);
        if (count < 0) {
            // No room left (or no shape to keep): the next shape finds the store empty.
            if (dx != 0 && dy != 0) forget_shapes();
            return nullptr;
        }
        slot = {dx, dy, G.width, shapes.pool_used, count};
        shapes.pool_used += count;
        return &slot;
    }
    return nullptr;
}

static bool on_canvas(int64_t x1, int64_t y1, int64_t x2, int64_t y2) {
    return std::min(x1, x2) >= 0 && std::max(x1, x2) < G.width && std::min(y1, y2) >= 0 &&
           std::max(y1, y2) < G.height;
}

bool draw_lines_by_walk = false;

// Under the lock: draws the line by its kept shape, or says it cannot.
static bool line_by_shape(int x1, int y1, int x2, int y2, int colour) {
    if (draw_lines_by_walk || x1 == x2 || y1 == y2 || !on_canvas(x1, y1, x2, y2)) return false;
    const LineShape *shape = line_shape(x2 - x1, y2 - y1);
    if (!shape) return false;
    raster_put_shape(canvas(), x1, y1, shapes.pool + shape->first, shape->count, colour);
    return true;
}

// ---- Recording ------------------------------------------------------------------------------
// While a change is recorded (see the end of this file), line and circle draw on one of two
// pictures off the image, and every other operation spoils the recording instead of drawing.

constexpr int RECORD_AREA = 1 << 15;  // pixels of the largest box recorded

static struct {
    bool on = false;
    bool failed = false;  // an operation that cannot be recorded, or one that left the box
    int left = 0, top = 0, width = 0, height = 0;
    int drawing = 0;  // 0: the picture before, 1: the one after
    uint8_t pictures[2][RECORD_AREA];
} recording;

static Canvas recorded_picture() {
    return Canvas{recording.pictures[recording.drawing], recording.width, recording.height};
}

static bool inside_recorded_box(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    return x0 >= recording.left && y0 >= recording.top &&
           x1 < int64_t(recording.left) + recording.width &&
           y1 < int64_t(recording.top) + recording.height;
}

// Operations other than line and circle spoil a recording instead of drawing.
static bool spoils_recording() {
    if (recording.on) recording.failed = true;
    return recording.on;
}

static void record_line(int x1, int y1, int x2, int y2) {
    if (!inside_recorded_box(std::min(x1, x2), std::min(y1, y2), std::max(x1, x2),
                             std::max(y1, y2))) {
        recording.failed = true;
        return;
    }
    raster_line(recorded_picture(), x1 - recording.left, y1 - recording.top, x2 - recording.left,
                y2 - recording.top, G.colour);
}

static void record_circle(int x, int y, int radius) {
    int64_t r = std::abs(int64_t(radius));
    if (!inside_recorded_box(x - r, y - r, x + r, y + r)) {
        recording.failed = true;
        return;
    }
    raster_circle(recorded_picture(), x - recording.left, y - recording.top, radius, G.colour);
}

static int valid_colour(int colour) {
    return colour >= 0 && colour < COLOUR_COUNT ? colour : WHITE;
}

bool image_open(int width, int height) {
    if (width <= 0 || height <= 0) return false;
    OperationLock hold;
    G.pixels.assign(size_t(width) * size_t(height), BLACK);
    G.width = width;
    G.height = height;
    G.colour = WHITE;
    G.bkcolour = BLACK;
    G.fill_colour = WHITE;
    G.fill_pattern = SOLID_FILL;
    G.open = true;
    G.clears++;
    mark_all_changed();
    return true;
}

int image_width() {
    return G.width;
}
int image_height() {
    return G.height;
}

int image_pixel(int x, int y) {
    OperationLock hold;
    if (!G.open || x < 0 || y < 0 || x >= G.width || y >= G.height) return -1;
    return G.pixels[size_t(y) * size_t(G.width) + size_t(x)];
}

uint64_t image_snapshot(uint8_t *dst) {
    OperationLock hold;
    std::copy(G.pixels.begin(), G.pixels.end(), dst);
    return G.changes.load(std::memory_order_relaxed);
}

bool image_take_changes(uint8_t *frame, ImageChanges *taken, int wait_ms) {
    if (!take_lock_within(&G.lock, wait_ms)) return false;
    taken->changes = G.changes.load(std::memory_order_relaxed);
    taken->count = G.dirty_count;
    for (int i = 0; i < G.dirty_count; ++i) {
        const ImageRect &r = G.dirty[i];
        taken->rects[i] = r;
        for (int y = r.y; y < r.y + r.height; ++y) {
            size_t at = size_t(y) * size_t(G.width) + size_t(r.x);
            memcpy(frame + at, G.pixels.data() + at, size_t(r.width));
        }
    }
    G.dirty_count = 0;
    release_lock(&G.lock);
    return true;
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

void image_presented(uint64_t changes, int64_t finished_ns, int64_t took_ns) {
    std::lock_guard<std::mutex> hold(presents.lock);
    presents.last = {presents.last.frames + 1, changes, finished_ns, took_ns};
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
    diag_printf(DIAG_ERR,
                "Error: Drawing operation was attempted when there was no current window.\n%s\n",
                G.failure.c_str());
    diag_exit(1);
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

// Inside an update the window is woken once, by end_update.
static void operation_done() {
    if (!updating) notify_change();
}

void begin_update() {
    require_window();
    if (updating) return;
    take_lock(&G.lock);
    updating = true;
    G.changes_at_update = G.changes.load(std::memory_order_relaxed);
}

void end_update() {
    if (!updating) return;
    bool changed = G.changes.load(std::memory_order_relaxed) != G.changes_at_update;
    updating = false;
    release_lock(&G.lock);
    if (changed) notify_change();
}

uint64_t clear_count() {
    return G.clears;
}

void setbkcolor(int colour) {
    require_window();
    G.bkcolour = valid_colour(colour);
}

void cleardevice() {
    require_window();
    if (spoils_recording()) return;
    {
        OperationLock hold;
        raster_fill(canvas(), G.bkcolour);
        G.clears++;
        mark_all_changed();
        count_change();
    }
    operation_done();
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
    if (spoils_recording() || !text) return;
    {
        OperationLock hold;
        raster_text(canvas(), x, y, text, G.colour, G.bkcolour);
        int64_t width = int64_t(FONT_WIDTH) * int64_t(strlen(text));
        mark_changed(x, y, x + width - 1, int64_t(y) + FONT_HEIGHT - 1);
        count_change();
    }
    operation_done();
}

void line(int x1, int y1, int x2, int y2) {
    require_window();
    if (recording.on) return record_line(x1, y1, x2, y2);
    {
        OperationLock hold;
        if (!line_by_shape(x1, y1, x2, y2, G.colour))
            raster_line(canvas(), x1, y1, x2, y2, G.colour);
        mark_changed(std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2));
        count_change();
    }
    operation_done();
}

void line_moved(int x1, int y1, int x2, int y2, int dy, int erase_colour) {
    require_window();
    if (spoils_recording()) return;
    {
        OperationLock hold;
        int erase = valid_colour(erase_colour);
        int64_t y1_moved = int64_t(y1) + dy, y2_moved = int64_t(y2) + dy;
        if (on_canvas(x1, y1_moved, x2, y2_moved) && line_by_shape(x1, y1, x2, y2, erase))
            line_by_shape(x1, int(y1_moved), x2, int(y2_moved), G.colour);
        else
            raster_line_moved(canvas(), x1, y1, x2, y2, dy, erase, G.colour);
        int64_t top = std::min(y1, y2), bottom = std::max(y1, y2);
        mark_changed(std::min(x1, x2), std::min(top, top + dy), std::max(x1, x2),
                     std::max(bottom, bottom + dy));
        count_change();
    }
    operation_done();
}

void circle(int x, int y, int radius) {
    require_window();
    if (recording.on) return record_circle(x, y, radius);
    {
        OperationLock hold;
        raster_circle(canvas(), x, y, radius, G.colour);
        int64_t r = std::abs(int64_t(radius));
        mark_changed(x - r, y - r, x + r, y + r);
        count_change();
    }
    operation_done();
}

void circle_rows(int x, int y, int radius, int top, int bottom) {
    require_window();
    if (spoils_recording()) return;
    {
        OperationLock hold;
        raster_circle_rows(canvas(), x, y, radius, G.colour, top, bottom);
        int64_t r = std::abs(int64_t(radius));
        mark_changed(x - r, std::max<int64_t>(y - r, top), x + r, std::min<int64_t>(y + r, bottom));
        count_change();
    }
    operation_done();
}

// An empty fill shows the background; patterns other than solid are drawn solid.
static int fill_shown() {
    return G.fill_pattern == EMPTY_FILL ? G.bkcolour : G.fill_colour;
}

using FilledEllipseRaster = void (*)(Canvas, int, int, int, int, int, int);

static void filled_ellipse(FilledEllipseRaster raster, int x, int y, int xradius, int yradius) {
    require_window();
    if (spoils_recording()) return;
    {
        OperationLock hold;
        raster(canvas(), x, y, xradius, yradius, G.colour, fill_shown());
        int64_t rx = std::abs(int64_t(xradius)), ry = std::abs(int64_t(yradius));
        mark_changed(x - rx, y - ry, x + rx, y + ry);
        count_change();
    }
    operation_done();
}

void fillellipse(int x, int y, int xradius, int yradius) {
    filled_ellipse(raster_fillellipse, x, y, xradius, yradius);
}

void fillellipse_inside(int x, int y, int xradius, int yradius) {
    filled_ellipse(raster_fillellipse_inside, x, y, xradius, yradius);
}

void refill_lamps(const Lamp *lamps, int count, int radius) {
    require_window();
    if (spoils_recording() || count <= 0) return;
    {
        OperationLock hold;
        const Canvas image = canvas();
        int left = lamps[0].x, top = lamps[0].y, right = left, bottom = top;
        for (const Lamp *lamp = lamps; lamp < lamps + count; ++lamp) {
            raster_fillellipse_inside(image, lamp->x, lamp->y, radius, radius, G.colour,
                                      valid_colour(lamp->colour));
            left = std::min(left, lamp->x);
            top = std::min(top, lamp->y);
            right = std::max(right, lamp->x);
            bottom = std::max(bottom, lamp->y);
        }
        int64_t r = std::abs(int64_t(radius));
        mark_changed(left - r, top - r, right + r, bottom + r);
        count_change();
    }
    operation_done();
}

int getcolor() {
    require_window();
    return G.colour;
}

// ---- Changes recorded once ------------------------------------------------------------------
// Two pictures are drawn on boxes of their own, off the image, and compared; the pixels that
// differ are kept as offsets on the image, grouped by their colour before and after, in a
// fixed store that starts afresh when full, as the shapes' does.

constexpr int CHANGE_SLOTS = 1024;  // a power of two
constexpr int CHANGE_PROBES = 8;
constexpr int CHANGE_POOL = 1 << 16;  // pixel offsets of all kept changes together
constexpr int CHANGE_GROUPS = 12;     // kinds of piece one change may hold

// The pieces of a change that look alike: single pixels and runs of one colour before and one
// after, or two pixels side by side with their two colours before and after.
struct ChangeGroup {
    uint8_t width;  // 1: pixels and runs, 2: pairs
    uint8_t before[2], after[2];
    int pixels, runs;  // pixels (or pairs), then runs, in the pool
};

// The groups of a change as it is recorded, before it is kept.
struct ChangeGroups {
    int count;
    ChangeGroup group[CHANGE_GROUPS];
};

struct KeptChange {
    uint64_t key;
    int image_width, image_height;  // width 0: a free slot; height -1: one forgotten
    int box_width, box_height;
    int first;                // its first entry in the pool
    int first_group, groups;  // its groups in the store of groups
};

constexpr int CHANGE_GROUP_POOL = 1 << 12;

static struct {
    KeptChange slots[CHANGE_SLOTS];
    ChangeGroup groups[CHANGE_GROUP_POOL];
    int groups_used = 0;
    int32_t pool[CHANGE_POOL];
    int pool_used = 0;
} changes;

static uint32_t change_slot(uint64_t key) {
    key = (key ^ (key >> 31)) * 0x9E3779B97F4A7C15u;
    return uint32_t(key >> 54);  // CHANGE_SLOTS is 2^10
}
static_assert(CHANGE_SLOTS == 1 << 10);

static KeptChange *kept_change(uint64_t key) {
    uint32_t first = change_slot(key);
    for (uint32_t probe = 0; probe < CHANGE_PROBES; ++probe) {
        KeptChange &slot = changes.slots[(first + probe) % CHANGE_SLOTS];
        if (slot.image_width == 0) return nullptr;
        if (slot.key == key && slot.image_width == G.width && slot.image_height == G.height)
            return &slot;
    }
    return nullptr;
}

static KeptChange *free_change_slot(uint64_t key) {
    uint32_t first = change_slot(key);
    for (uint32_t probe = 0; probe < CHANGE_PROBES; ++probe) {
        KeptChange &slot = changes.slots[(first + probe) % CHANGE_SLOTS];
        if (slot.image_width == 0 || slot.key == key) return &slot;
    }
    return nullptr;
}

static void forget_changes() {
    for (KeptChange &slot : changes.slots) slot.image_width = 0;
    changes.pool_used = 0;
    changes.groups_used = 0;
}

// The group of the piece `width` pixels wide at `before` and `after`, added when `add` and
// there is room; -1 otherwise. Pairs take at most half the groups: past that, their pixels go
// alone, and the rest stays for single colours.
static int group_of(ChangeGroups *change, int width, const uint8_t *before, const uint8_t *after,
                    bool add) {
    int pair_groups = 0;
    for (int g = 0; g < change->count; ++g) {
        const ChangeGroup &group = change->group[g];
        if (group.width == width && !memcmp(group.before, before, size_t(width)) &&
            !memcmp(group.after, after, size_t(width)))
            return g;
        pair_groups += group.width == 2;
    }
    if (!add || change->count == CHANGE_GROUPS || (width == 2 && pair_groups == CHANGE_GROUPS / 2))
        return -1;
    ChangeGroup &group = change->group[change->count];
    group = {uint8_t(width), {before[0], before[width - 1]}, {after[0], after[width - 1]}, 0, 0};
    return change->count++;
}

// Stretches this long of one colour before and one after are kept as runs, filled by a few
// word stores; shorter ones as pairs of pixels, one store each, and a last pixel alone.
constexpr int RUN_MIN = 8;

// Each piece of the rows' differing pixels, row after row: take(group, x, y, length), x and
// y in the box, length the run's or 1 for a pixel or a pair. False beyond CHANGE_GROUPS kinds.
template <typename Take>
static bool each_piece(ChangeGroups *change, bool add, Take take) {
    for (int y = 0; y < recording.height; ++y) {
        const uint8_t *before = recording.pictures[0] + y * recording.width;
        const uint8_t *after = recording.pictures[1] + y * recording.width;
        for (int x = 0; x < recording.width;) {
            if (before[x] == after[x]) {
                ++x;
                continue;
            }
            int same = 1;
            while (x + same < recording.width && before[x + same] == before[x] &&
                   after[x + same] == after[x])
                ++same;
            int width =
                same < RUN_MIN && x + 1 < recording.width && before[x + 1] != after[x + 1] ? 2 : 1;
            int g = group_of(change, width, before + x, after + x, add);
            if (g < 0 && width == 2) g = group_of(change, width = 1, before + x, after + x, add);
            if (g < 0) return false;
            int length = width == 1 && same >= RUN_MIN ? same : 1;
            take(g, x, y, length);
            x += width == 2 ? 2 : length;
        }
    }
    return true;
}

static int entries_of(const ChangeGroup &group) {
    return group.pixels + 2 * group.runs;
}

// How many pixels, pairs and runs each group has; false beyond CHANGE_GROUPS kinds.
static bool group_differences(ChangeGroups *change) {
    change->count = 0;
    return each_piece(change, true, [&](int g, int, int, int length) {
        if (length >= RUN_MIN)
            change->group[g].runs++;
        else
            change->group[g].pixels++;
    });
}

// Each group's entries from `first`, group after group: the offsets on the image of its
// pixels or pairs, then its runs as offset and length.
static void keep_differences(ChangeGroups *change, int first) {
    int piece_at[CHANGE_GROUPS], run_at[CHANGE_GROUPS];
    for (int g = 0, next = first; g < change->count; next += entries_of(change->group[g++])) {
        piece_at[g] = next;
        run_at[g] = next + change->group[g].pixels;
    }
    each_piece(change, false, [&](int g, int x, int y, int length) {
        int32_t offset = int32_t(y * G.width + x);
        if (length >= RUN_MIN) {
            changes.pool[run_at[g]++] = offset;
            changes.pool[run_at[g]++] = length;
        } else {
            changes.pool[piece_at[g]++] = offset;
        }
    });
}

void begin_recording(int left, int top, int right, int bottom, int background) {
    require_window();
    OperationLock hold;
    int64_t width = int64_t(right) - left + 1, height = int64_t(bottom) - top + 1;
    recording.on = true;
    recording.failed = width <= 0 || height <= 0 || width * height > RECORD_AREA;
    if (recording.failed) return;
    recording.left = left;
    recording.top = top;
    recording.width = int(width);
    recording.height = int(height);
    recording.drawing = 0;
    for (uint8_t *picture : recording.pictures)
        memset(picture, valid_colour(background), size_t(width * height));
}

void record_after() {
    recording.drawing = 1;
}

bool end_recording(uint64_t key) {
    require_window();
    OperationLock hold;
    recording.on = false;
    // A change kept earlier under the key is not what the caller drew now: forgotten.
    if (KeptChange *earlier = kept_change(key)) earlier->image_height = -1;
    ChangeGroups found{};
    if (recording.failed || !group_differences(&found)) return false;
    int total = 0;
    for (int g = 0; g < found.count; ++g) total += entries_of(found.group[g]);
    if (total > CHANGE_POOL) return false;
    KeptChange *slot = free_change_slot(key);
    if (!slot || changes.pool_used + total > CHANGE_POOL ||
        changes.groups_used + found.count > CHANGE_GROUP_POOL) {
        forget_changes();
        slot = free_change_slot(key);
    }
    *slot = {key,
             G.width,
             G.height,
             recording.width,
             recording.height,
             changes.pool_used,
             changes.groups_used,
             found.count};
    std::copy(found.group, found.group + found.count, changes.groups + changes.groups_used);
    changes.groups_used += found.count;
    keep_differences(&found, changes.pool_used);
    changes.pool_used += total;
    return true;
}

bool draw_change(uint64_t key, int left, int top, bool backward) {
    require_window();
    {
        OperationLock hold;
        const KeptChange *change = kept_change(key);
        if (!change || left < 0 || top < 0 || int64_t(left) + change->box_width > G.width ||
            int64_t(top) + change->box_height > G.height)
            return false;
        const Canvas image = canvas();
        const int32_t *entries = changes.pool + change->first;
        const ChangeGroup *groups = changes.groups + change->first_group;
        for (const ChangeGroup *group = groups; group < groups + change->groups; ++group) {
            const uint8_t *colours = backward ? group->before : group->after;
            if (group->width == 2) {
                raster_put_pairs(image, left, top, entries, group->pixels, colours);
            } else {
                if (group->pixels)
                    raster_put_shape(image, left, top, entries, group->pixels, colours[0]);
                if (group->runs)
                    raster_put_runs(image, left, top, entries + group->pixels, group->runs,
                                    colours[0]);
            }
            entries += entries_of(*group);
        }
        mark_changed(left, top, int64_t(left) + change->box_width - 1,
                     int64_t(top) + change->box_height - 1);
        count_change();
    }
    operation_done();
    return true;
}
