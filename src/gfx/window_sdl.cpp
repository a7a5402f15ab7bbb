// window_sdl: the one window, presented from the off-screen image by a thread of its own.
// The only file that includes SDL. Depends on image.h for pixels and change notices; fulfils
// the backend contract of window.h.
//
// The window thread sleeps until the window system sends an event or the drawing wakes it. A
// drawing operation that changes the image wakes it once (re-armed after each present), so an
// idle program costs nothing and a streaming client gets at most one present per frame
// interval. On X11 the wake-up is an eventfd that the thread polls beside the connection to the
// X server; elsewhere it is an SDL event.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    // On X11: the connection to the X server and the eventfd the drawing writes to wake the
    // thread. An SDL event would reach the thread only by way of the X server, which costs a
    // round trip through its scheduling (0.2 ms typical) before every present.
    int x_fd = -1;
    int wake_fd = -1;
    // Whether SDL may have events to hand out: always on the SDL path; on X11 once the
    // connection had something to read or the thread talked to the X server (a present reads
    // its replies, and the events that came with them, into Xlib's queue).
    bool events_maybe = true;
    SDL_Window *window = nullptr;
    wl_display *compositor = nullptr;  // on Wayland: the connection SDL reports the loss of
    std::string compositor_name;
    std::vector<uint8_t> frame;  // snapshot of the image, converted outside the drawing lock
    int64_t last_present_ns = 0;
    bool repaint_all = true;  // the surface holds nothing of ours yet
    bool destroyed = false;   // by another client: nothing is shown any more
    bool ends_program = true;
    int scale = 1;
    void (*on_close)() = nullptr;                   // writes the outputs and ends the process
    void (*on_display_lost)(int status) = nullptr;  // the same, after the display went
} W;

static void post_wake() {
    if (W.wake_fd >= 0) {
        uint64_t one = 1;
        // Only a full counter refuses it, and a full counter wakes the thread just the same.
        [[maybe_unused]] ssize_t written = write(W.wake_fd, &one, sizeof one);
        return;
    }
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
    if (W.destroyed) return true;
    // Re-armed first, even when there is nothing to show on: a change made during the copy, or
    // once SDL has a surface again, wakes the thread.
    image_change_seen();
    SDL_Surface *surface = X.image ? nullptr : SDL_GetWindowSurface(W.window);
    if (!surface && !X.image) return true;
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

// Another client (a window manager's destroy, xdotool windowclose) took the window away: it
// ends the program as a close request does.
static void window_destroyed() {
    W.destroyed = true;
    if (W.ends_program) end_process();
}

static bool destroys_the_window(const SDL_Event &e) {
    if (e.type != SDL_SYSWMEVENT || e.syswm.msg->subsystem != SDL_SYSWM_X11) return false;
    const XEvent &x = e.syswm.msg->msg.x11.event;
    return x.type == DestroyNotify && X.window && x.xdestroywindow.window == X.window;
}

// Xlib's own handler calls exit() on this thread: static destructors would free the image
// while the main thread draws into it, and flushing a blocked standard output would hang.
// The process ends here instead, with status 1: at once, or once the program's output files
// are written (which touches neither Xlib nor SDL).
[[noreturn]] static void end_on_lost_display(const char *name) {
    diag_printf(DIAG_ERR, "Errore: connessione al display %s perduta\n", name);
    if (W.on_display_lost) W.on_display_lost(1);
    diag_exit(1);
}

static int display_lost(Display *display) {
    end_on_lost_display(DisplayString(display));
}

// SDL's Wayland driver turns a failed connection (the compositor gone) into a quit request.
static bool compositor_lost(const SDL_Event &e) {
    return e.type == SDL_QUIT && W.compositor && wl_display_get_error(W.compositor) != 0;
}

// Handles one event; returns true when the window needs presenting.
static bool handle_event(const SDL_Event &e) {
    if (compositor_lost(e)) end_on_lost_display(W.compositor_name.c_str());
    if (is_close_request(e) && W.ends_program) end_process();
    if (destroys_the_window(e)) window_destroyed();
    if (e.type == W.wake_event) return true;
    bool shown = e.type == SDL_WINDOWEVENT && (e.window.event == SDL_WINDOWEVENT_EXPOSED ||
                                               e.window.event == SDL_WINDOWEVENT_SHOWN);
    // The window system may have lost what was shown, or handed out a new surface.
    if (shown) W.repaint_all = true;
    return shown;
}

// Sleeps until something is to be handled, at most timeout_ns (for ever when negative); true
// when the drawing woke the thread. Events of the window system are left for SDL_PollEvent,
// except on the SDL path, where the one that ended the wait is handled here.
static bool wait_for_events(int64_t timeout_ns) {
    if (W.wake_fd < 0) {
        SDL_Event e;
        if (timeout_ns < 0) return SDL_WaitEvent(&e) && handle_event(e);
        // Events are waited for in whole milliseconds; the last part of a millisecond is
        // slept, so that the frame comes neither early nor up to a millisecond late.
        int whole_ms = int(timeout_ns / 1000000);
        if (whole_ms > 0) return SDL_WaitEventTimeout(&e, whole_ms) && handle_event(e);
        std::this_thread::sleep_for(std::chrono::nanoseconds(timeout_ns));
        return false;
    }
    // SDL_PollEvent has read every event Xlib had queued, and nothing has talked to the X
    // server since: whatever comes next is on the connection.
    pollfd fds[2] = {{W.x_fd, POLLIN, 0}, {W.wake_fd, POLLIN, 0}};
    timespec timeout = {time_t(timeout_ns / 1000000000), long(timeout_ns % 1000000000)};
    if (ppoll(fds, 2, timeout_ns < 0 ? nullptr : &timeout, nullptr) <= 0) return false;
    if (fds[0].revents) W.events_maybe = true;
    if (!(fds[1].revents & POLLIN)) return false;
    uint64_t count;
    [[maybe_unused]] ssize_t got = read(W.wake_fd, &count, sizeof count);
    return true;
}

static void service_window() {
    bool pending = true;  // first frame
    for (;;) {
        // Asking SDL costs some 40 us (it pumps the X connection), which a wake-up alone spares.
        if (W.events_maybe) {
            SDL_Event e;
            while (SDL_PollEvent(&e)) pending |= handle_event(e);
            W.events_maybe = W.wake_fd < 0;
        }
        if (!pending) {
            pending = wait_for_events(-1);
            continue;
        }
        // Held back to the frame rate; a wait that ends early goes round once more.
        int64_t left_ns = W.last_present_ns + FRAME_INTERVAL_NS - now_ns();
        if (left_ns > 0) {
            wait_for_events(left_ns);
            continue;
        }
        // Still pending if the image was held: tried again a frame interval later.
        pending = !present();
        W.events_maybe = true;
    }
}

// The X server's connection and an eventfd for waking, when SDL runs on X11.
static void open_x11_wake() {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(W.window, &info) || info.subsystem != SDL_SYSWM_X11) return;
    X.display = info.info.x11.display;
    X.window = info.info.x11.window;
    W.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (W.wake_fd >= 0) W.x_fd = ConnectionNumber(info.info.x11.display);
}

// The compositor's connection on Wayland, named as SDL found it, to tell its loss from a quit.
static void watch_compositor() {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(W.window, &info) || info.subsystem != SDL_SYSWM_WAYLAND) return;
    W.compositor = info.info.wl.display;
    const char *name = getenv("WAYLAND_DISPLAY");
    W.compositor_name = name && *name ? name : "wayland-0";
}

// Xlib's own handler prints the failed request and calls exit() on this thread, as for a lost
// display. A
// window that another client destroyed fails the next request that names it (a present, SDL's
// input set-up) before its DestroyNotify may be read: that ends the program as a close does.
// Other failures are left alone: SDL's requests on windows of other clients may fail as those
// windows go, and none of them is worth ending the program for.
static int x_error(Display *, XErrorEvent *error) {
    bool names_the_window = X.window && error->resourceid == X.window;
    if (names_the_window && (error->error_code == BadWindow || error->error_code == BadDrawable))
        window_destroyed();
    return 0;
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

// The room the screen gives the window: the first display's usable area, where the window
// opens, less what panels and docks take.
static int scale_for_screen(int width, int height) {
    SDL_Rect room;
    if (W.scale == 1 || SDL_GetDisplayUsableBounds(0, &room) != 0) return W.scale;
    return scale_that_fits(W.scale, width, height, room.w, room.h);
}

static void window_thread(int width, int height, std::string title, int left, int top) {
    // Named before SDL starts, so the threads it starts carry the name too: "top -H" and the
    // tests that count a thread's system calls tell the window's work from the byte path's.
    pthread_setname_np(pthread_self(), "window");
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");  // Ctrl-C in the terminal stays a plain kill
    std::string error;
    if (!start_video(&error)) {
        report_window_start(false, error);
        return;
    }
    // On X11 a window surface needs no GPU: without this SDL may load a GL stack (tens of MiB,
    // and a software rasteriser under a virtual display) just to copy our pixels. Wayland has
    // no surface of its own: SDL's is made through a renderer, which the hint would forbid.
    if (strcmp(SDL_GetCurrentVideoDriver(), "x11") == 0)
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    // After SDL's video start-up, which sets handlers of its own that end in Xlib's.
    XSetIOErrorHandler(display_lost);
    XSetErrorHandler(x_error);
    SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);  // to see the window's DestroyNotify
    W.scale = scale_for_screen(width, height);
    W.wake_event = SDL_RegisterEvents(1);
    W.window = SDL_CreateWindow(title.c_str(), left, top, width * W.scale, height * W.scale,
                                SDL_WINDOW_SHOWN);
    if (!W.window || W.wake_event == (Uint32)-1) {
        report_window_start(false, std::string("SDL_CreateWindow: ") + SDL_GetError());
        SDL_Quit();
        return;
    }
    // Some screens give no window surface (8-bit colour, 30-bit colour): Xlib draws on those of
    // 30 bits; on the others the program says so and ends, rather than serve a window that
    // stays one flat colour.
    if (!SDL_GetWindowSurface(W.window) && !open_xlib_presenter(width, height)) {
        std::string reason = std::string("SDL_GetWindowSurface: ") + SDL_GetError();
        report_window_start(false, reason + screen_depth(W.window));
        SDL_Quit();
        return;
    }
    open_x11_wake();
    watch_compositor();
    W.frame.assign(size_t(width) * height, 0);
    image_open(width, height);
    image_on_change(post_wake);
    report_window_start(true, "");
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
    return run_window_thread(window_thread, width, height, title, left, top);
}

// X11 and Wayland give a process no console window of its own.
void hide_console() {}

void idle_until_window_closes() {
    for (;;) pause();
}
