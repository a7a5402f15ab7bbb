// window_sdl: the one window, presented from the off-screen image by a thread of its own.
// The only file that includes SDL. Depends on image.h for pixels and change notices; fulfils
// the backend contract of window.h.
//
// The window thread sleeps in SDL_WaitEvent. A drawing operation that changes the image posts
// one wake-up event (re-armed after each present), so an idle program costs nothing and a
// streaming client gets at most one present per frame interval.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diag.h"
#include "gfx.h"
#include "image.h"
#include "window.h"

constexpr int64_t FRAME_INTERVAL_NS = 16000000;

static int64_t now_ns() {
    auto since_epoch = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
}

static struct {
    Uint32 wake_event = 0;
    SDL_Window *window = nullptr;
    std::vector<uint8_t> frame;  // snapshot of the image, converted outside the drawing lock
    int64_t last_present_ns = 0;
    bool repaint_all = true;  // the surface holds nothing of ours yet
    bool ends_program = true;
    int scale = 1;
    void (*on_close)() = nullptr;                   // writes the outputs and ends the process
    void (*on_display_lost)(int status) = nullptr;  // the same, after the display went
} W;

// Start-up hand-shake: initwindow waits until the thread has the window or knows why not.
static struct {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    bool ok = false;
    std::string error;
} start;

static void post_wake() {
    SDL_Event e{};
    e.type = W.wake_event;
    SDL_PushEvent(&e);
}

// The main thread may be drawing: end without running destructors under it.
static void end_process() {
    if (W.on_close) W.on_close();
    diag_exit(0);
}

// Converts one rectangle of the frame (in image pixels, within what the surface shows) into
// the surface, each pixel as a scale x scale block.
static void convert(SDL_Surface *surface, const Uint32 *lut, const ImageRect &r) {
    int w = image_width();
    int n = W.scale, bytes = surface->format->BytesPerPixel;
    size_t left = size_t(r.x) * n * bytes, span = size_t(r.width) * n * bytes;
    for (int y = r.y; y < r.y + r.height; y++) {
        auto *row = (uint8_t *)surface->pixels + size_t(y) * n * surface->pitch;
        const uint8_t *src = &W.frame[size_t(y) * w];
        if (bytes == 4 && n == 1) {
            auto *dst = (Uint32 *)row;
            for (int x = r.x; x < r.x + r.width; x++) dst[x] = lut[src[x] & 15];
        } else {
            for (int x = r.x; x < r.x + r.width; x++)
                for (int k = 0; k < n; k++)
                    memcpy(row + (size_t(x) * n + k) * bytes, &lut[src[x] & 15], bytes);
        }
        // Scaled: the row's other lines are copies of the first.
        for (int k = 1; k < n; k++) memcpy(row + k * surface->pitch + left, row + left, span);
    }
}

// The part of r (image pixels) that the surface shows; empty when none.
static ImageRect on_surface(const SDL_Surface *surface, const ImageRect &r) {
    int shown_w = std::min(image_width(), surface->w / W.scale);
    int shown_h = std::min(image_height(), surface->h / W.scale);
    int x1 = std::min(r.x + r.width, shown_w), y1 = std::min(r.y + r.height, shown_h);
    return ImageRect{r.x, r.y, std::max(x1 - r.x, 0), std::max(y1 - r.y, 0)};
}

// Screens SDL has no window surface for (30-bit colour) are drawn through Xlib: the frame put
// as an image in the window's own pixel format. SDL gives such a window a DirectColor visual
// whose colour map it fills with a linear ramp, so a colour's pixel comes from the visual's
// masks as on a TrueColor screen. On a screen of colour maps (8-bit) that holds only while the
// window's map is installed, which nothing ensures: such screens are refused.
static struct {
    Display *display = nullptr;
    ::Window window = 0;
    GC gc = nullptr;
    XImage *image = nullptr;
    unsigned long pixels[16] = {};
} X;

static unsigned long channel_bits(unsigned long mask, uint8_t value) {
    if (mask == 0) return 0;
    int shift = __builtin_ctzl(mask);
    unsigned long top = mask >> shift;
    return ((value * top + 127) / 255) << shift;
}

static bool colour_pixels(const XWindowAttributes &a) {
    int kind = a.visual->c_class;
    int screen_kind = DefaultVisual(X.display, DefaultScreen(X.display))->c_class;
    if (!(kind == TrueColor || kind == DirectColor) || screen_kind != TrueColor) return false;
    for (int i = 0; i < 16; i++)
        X.pixels[i] = channel_bits(a.visual->red_mask, PALETTE[i].r) |
                      channel_bits(a.visual->green_mask, PALETTE[i].g) |
                      channel_bits(a.visual->blue_mask, PALETTE[i].b);
    return true;
}

static bool open_xlib_presenter(int width, int height) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(W.window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
    X.display = info.info.x11.display;
    X.window = info.info.x11.window;
    XWindowAttributes a;
    if (!XGetWindowAttributes(X.display, X.window, &a) || !colour_pixels(a)) return false;
    int w = width * W.scale, h = height * W.scale;
    X.image = XCreateImage(X.display, a.visual, unsigned(a.depth), ZPixmap, 0, nullptr, unsigned(w),
                           unsigned(h), 32, 0);
    if (!X.image) return false;
    X.image->data = (char *)calloc(size_t(X.image->bytes_per_line) * size_t(h), 1);
    X.gc = XCreateGC(X.display, X.window, 0, nullptr);
    return X.image->data && X.gc;
}

static void present_through_xlib(const ImageChanges &changes) {
    int w = image_width(), n = W.scale;
    for (int i = 0; i < changes.count; i++) {
        const ImageRect &r = changes.rects[i];
        for (int y = r.y; y < r.y + r.height; y++)
            for (int x = r.x; x < r.x + r.width; x++) {
                unsigned long pixel = X.pixels[W.frame[size_t(y) * w + x] & 15];
                for (int dy = 0; dy < n; dy++)
                    for (int dx = 0; dx < n; dx++)
                        XPutPixel(X.image, x * n + dx, y * n + dy, pixel);
            }
        XPutImage(X.display, X.window, X.gc, X.image, r.x * n, r.y * n, r.x * n, r.y * n,
                  unsigned(r.width * n), unsigned(r.height * n));
    }
    XFlush(X.display);
}

// Shows what changed since the last present, or everything after the window was (re)shown.
// False when the drawing did not let go of the image within a frame interval.
static bool present() {
    SDL_Surface *surface = X.image ? nullptr : SDL_GetWindowSurface(W.window);
    if (!surface && !X.image) return true;
    image_change_seen();  // re-arm first: a change made during the copy wakes us again
    int64_t started_ns = now_ns();
    ImageChanges changes;
    if (!image_take_changes(W.frame.data(), &changes, int(FRAME_INTERVAL_NS / 1000000))) {
        W.last_present_ns = now_ns();
        return false;
    }
    if (W.repaint_all) {
        changes.count = 1;
        changes.rects[0] = {0, 0, image_width(), image_height()};
        W.repaint_all = false;
    }
    if (X.image) {
        present_through_xlib(changes);
        W.last_present_ns = now_ns();
        image_presented(changes.changes, W.last_present_ns, W.last_present_ns - started_ns);
        return true;
    }
    Uint32 lut[16];
    for (int i = 0; i < 16; i++)
        lut[i] = SDL_MapRGB(surface->format, PALETTE[i].r, PALETTE[i].g, PALETTE[i].b);
    SDL_Rect shown[IMAGE_MAX_RECTS];
    int count = 0, n = W.scale;
    SDL_LockSurface(surface);
    for (int i = 0; i < changes.count; i++) {
        ImageRect r = on_surface(surface, changes.rects[i]);
        if (r.width <= 0 || r.height <= 0) continue;
        convert(surface, lut, r);
        shown[count++] = SDL_Rect{r.x * n, r.y * n, r.width * n, r.height * n};
    }
    SDL_UnlockSurface(surface);
    if (count > 0) SDL_UpdateWindowSurfaceRects(W.window, shown, count);
    W.last_present_ns = now_ns();
    image_presented(changes.changes, W.last_present_ns, W.last_present_ns - started_ns);
    return true;
}

static bool is_close_request(const SDL_Event &e) {
    return e.type == SDL_QUIT ||
           (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE);
}

// Handles one event; returns true when the window needs presenting.
static bool handle_event(const SDL_Event &e) {
    if (is_close_request(e) && W.ends_program) end_process();
    if (e.type == W.wake_event) return true;
    bool shown = e.type == SDL_WINDOWEVENT && (e.window.event == SDL_WINDOWEVENT_EXPOSED ||
                                               e.window.event == SDL_WINDOWEVENT_SHOWN);
    // The window system may have lost what was shown, or handed out a new surface.
    if (shown) W.repaint_all = true;
    return shown;
}

static void service_window() {
    bool pending = true;  // first frame
    for (;;) {
        SDL_Event e;
        if (!pending) {
            if (!SDL_WaitEvent(&e)) continue;
            pending = handle_event(e);
        }
        // Gather whatever else is queued, then hold the present back to the frame rate.
        while (SDL_PollEvent(&e)) pending |= handle_event(e);
        if (!pending) continue;
        // Events are waited for in whole milliseconds; the last part of a millisecond is slept,
        // so that the frame comes neither early nor up to a millisecond late.
        int64_t left_ns = W.last_present_ns + FRAME_INTERVAL_NS - now_ns();
        int whole_ms = int(left_ns / 1000000);
        if (whole_ms > 0 && SDL_WaitEventTimeout(&e, whole_ms)) {
            handle_event(e);
            continue;  // go round once more: more events may be queued, the wait resumes
        }
        left_ns = W.last_present_ns + FRAME_INTERVAL_NS - now_ns();
        if (left_ns > 0 && left_ns < 1000000)
            std::this_thread::sleep_for(std::chrono::nanoseconds(left_ns));
        if (left_ns >= 1000000) continue;  // woken early by the wait: wait the rest
        // Still pending if the image was held: tried again a frame interval later.
        pending = !present();
    }
}

static void report_start(bool ok, const std::string &error) {
    std::lock_guard<std::mutex> hold(start.lock);
    start.finished = true;
    start.ok = ok;
    start.error = error;
    start.done.notify_all();
}

// Xlib's own handler calls exit() on this thread: static destructors would free the image
// while the main thread draws into it, and flushing a blocked standard output would hang.
// The process ends here instead, with status 1: at once, or once the program's output files
// are written (which touches neither Xlib nor SDL).
static int display_lost(Display *display) {
    diag_printf(DIAG_ERR, "Errore: connessione al display %s perduta\n", DisplayString(display));
    if (W.on_display_lost) W.on_display_lost(1);
    diag_exit(1);
}

// Only drivers that put a window on a user's screen: left to itself SDL falls back to an
// off-screen driver when there is no display, and the program would serve an invisible window.
static bool start_video(std::string *error) {
    if (SDL_Init(0) != 0) {
        *error = std::string("SDL_Init: ") + SDL_GetError();
        return false;
    }
    const char *chosen = SDL_getenv("SDL_VIDEODRIVER");
    if (chosen && *chosen) {
        if (SDL_VideoInit(nullptr) == 0) return true;
        *error = std::string("SDL_VideoInit(") + chosen + "): " + SDL_GetError();
        return false;
    }
    for (const char *driver : {"x11", "wayland"}) {
        if (SDL_VideoInit(driver) == 0) return true;
        *error += std::string(error->empty() ? "" : "; ") + driver + ": " + SDL_GetError();
    }
    return false;
}

// SDL knows no pixel format for such screens: the X server tells the depth.
static std::string screen_depth(SDL_Window *window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return "";
    Display *display = info.info.x11.display;
    return " (screen depth " + std::to_string(DefaultDepth(display, DefaultScreen(display))) + ")";
}

static void window_thread(int width, int height, std::string title, int left, int top) {
    // Named before SDL starts, so the threads it starts carry the name too: "top -H" and the
    // tests that count a thread's system calls tell the window's work from the byte path's.
    pthread_setname_np(pthread_self(), "window");
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");  // Ctrl-C in the terminal stays a plain kill
    // A window surface needs no GPU: without this SDL may load a GL stack (tens of MiB, and a
    // software rasteriser under a virtual display) just to copy our pixels.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    std::string error;
    if (!start_video(&error)) {
        report_start(false, error);
        return;
    }
    // After SDL's video start-up, which sets a handler of its own that ends in Xlib's.
    XSetIOErrorHandler(display_lost);
    W.wake_event = SDL_RegisterEvents(1);
    W.window = SDL_CreateWindow(title.c_str(), left, top, width * W.scale, height * W.scale,
                                SDL_WINDOW_SHOWN);
    if (!W.window || W.wake_event == (Uint32)-1) {
        report_start(false, std::string("SDL_CreateWindow: ") + SDL_GetError());
        SDL_Quit();
        return;
    }
    // Some screens give no window surface (8-bit colour, 30-bit colour): Xlib draws on those of
    // 30 bits; on the others the program says so and ends, rather than serve a window that
    // stays one flat colour.
    if (!SDL_GetWindowSurface(W.window) && !open_xlib_presenter(width, height)) {
        std::string reason = std::string("SDL_GetWindowSurface: ") + SDL_GetError();
        report_start(false, reason + screen_depth(W.window));
        SDL_Quit();
        return;
    }
    W.frame.assign(size_t(width) * height, 0);
    image_open(width, height);
    image_on_change(post_wake);
    report_start(true, "");
    service_window();
}

void window_set_scale(int scale) {
    W.scale = scale >= 1 && scale <= 4 ? scale : 1;
}

void window_on_close(void (*end)()) {
    W.on_close = end;
}

void window_on_display_lost(void (*end)(int status)) {
    W.on_display_lost = end;
}

// Where no session bus runs, libdbus (which SDL loads) starts one through dbus-launch, and
// that daemon outlives the program. The simulator needs no bus: when none can be found, an
// address that names no bus makes libdbus give up instead. Set before the window thread, so
// that no other thread reads the environment meanwhile.
static void never_start_a_session_bus() {
    if (getenv("DBUS_SESSION_BUS_ADDRESS")) return;
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && access((std::string(runtime) + "/bus").c_str(), F_OK) == 0) return;
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 0);
}

int initwindow(int width, int height, const char *title, int left, int top, bool double_buffer,
               bool close_ends_program) {
    (void)double_buffer;  // every operation reaches the screen within a frame either way
    W.ends_program = close_ends_program;
    never_start_a_session_bus();
    std::thread(window_thread, width, height, std::string(title ? title : ""), left, top).detach();
    std::unique_lock<std::mutex> hold(start.lock);
    start.done.wait(hold, [] { return start.finished; });
    if (!start.ok) {
        image_set_failure(start.error.c_str());
        return -1;
    }
    return 0;
}

// X11 and Wayland give a process no console window of its own.
void hide_console() {}

void idle_until_window_closes() {
    for (;;) pause();
}
