// window_sdl: the one window, presented from the off-screen image by a thread of its own.
// The only file that includes SDL. Depends on image.h for pixels and change notices; fulfils
// the backend contract of window.h.
//
// The window thread sleeps in SDL_WaitEvent. A drawing operation that changes the image posts
// one wake-up event (re-armed after each present), so an idle program costs nothing and a
// streaming client gets at most one present per frame interval.
#include <SDL.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gfx.h"
#include "image.h"
#include "window.h"

constexpr Uint32 FRAME_INTERVAL_MS = 16;

static struct {
    Uint32 wake_event = 0;
    SDL_Window *window = nullptr;
    std::vector<uint8_t> frame;  // snapshot of the image, converted outside the drawing lock
    Uint32 last_present = 0;
    bool ends_program = true;
    int scale = 1;
    void (*on_close)() = nullptr;  // writes the outputs and ends the process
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

// The main thread may be blocked writing to a standard output nobody reads, holding its
// lock: flush only when the lock is free, so that closing the window always ends the process.
static void end_process() {
    if (W.on_close) W.on_close();
    if (ftrylockfile(stdout) == 0) {
        fflush_unlocked(stdout);
        funlockfile(stdout);
    }
    _exit(0);
}

static void present() {
    SDL_Surface *surface = SDL_GetWindowSurface(W.window);
    if (!surface) return;
    image_change_seen();  // re-arm first: a change made during the copy wakes us again
    uint64_t shown = image_snapshot(W.frame.data());
    Uint32 lut[16];
    for (int i = 0; i < 16; i++)
        lut[i] = SDL_MapRGB(surface->format, PALETTE[i].r, PALETTE[i].g, PALETTE[i].b);
    SDL_LockSurface(surface);
    int w = image_width(), h = image_height();
    int n = W.scale, bytes = surface->format->BytesPerPixel;
    int shown_w = std::min(w, surface->w / n), shown_h = std::min(h, surface->h / n);
    for (int y = 0; y < shown_h; y++) {
        auto *row = (uint8_t *)surface->pixels + size_t(y) * n * surface->pitch;
        const uint8_t *src = &W.frame[size_t(y) * w];
        if (bytes == 4 && n == 1) {
            auto *dst = (Uint32 *)row;
            for (int x = 0; x < shown_w; x++) dst[x] = lut[src[x] & 15];
        } else {
            for (int x = 0; x < shown_w; x++)
                for (int k = 0; k < n; k++)
                    memcpy(row + (x * n + k) * bytes, &lut[src[x] & 15], bytes);
        }
        // Scaled: the row's other lines are copies of the first.
        for (int k = 1; k < n; k++)
            memcpy(row + k * surface->pitch, row, size_t(shown_w) * n * bytes);
    }
    SDL_UnlockSurface(surface);
    SDL_UpdateWindowSurface(W.window);
    W.last_present = SDL_GetTicks();
    auto finished = std::chrono::steady_clock::now().time_since_epoch();
    image_presented(shown, std::chrono::duration_cast<std::chrono::nanoseconds>(finished).count());
}

static bool is_close_request(const SDL_Event &e) {
    return e.type == SDL_QUIT ||
           (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE);
}

// Handles one event; returns true when the window needs presenting.
static bool handle_event(const SDL_Event &e) {
    if (is_close_request(e) && W.ends_program) end_process();
    if (e.type == W.wake_event) return true;
    return e.type == SDL_WINDOWEVENT &&
           (e.window.event == SDL_WINDOWEVENT_EXPOSED || e.window.event == SDL_WINDOWEVENT_SHOWN);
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
        Uint32 since = SDL_GetTicks() - W.last_present;
        if (since < FRAME_INTERVAL_MS && SDL_WaitEventTimeout(&e, FRAME_INTERVAL_MS - since)) {
            handle_event(e);
            continue;  // go round once more: more events may be queued, the wait resumes
        }
        present();
        pending = false;
    }
}

static void report_start(bool ok, const std::string &error) {
    std::lock_guard<std::mutex> hold(start.lock);
    start.finished = true;
    start.ok = ok;
    start.error = error;
    start.done.notify_all();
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

static void window_thread(int width, int height, std::string title, int left, int top) {
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");  // Ctrl-C in the terminal stays a plain kill
    // A window surface needs no GPU: without this SDL may load a GL stack (tens of MiB, and a
    // software rasteriser under a virtual display) just to copy our pixels.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    std::string error;
    if (!start_video(&error)) {
        report_start(false, error);
        return;
    }
    W.wake_event = SDL_RegisterEvents(1);
    W.window = SDL_CreateWindow(title.c_str(), left, top, width * W.scale, height * W.scale,
                                SDL_WINDOW_SHOWN);
    if (!W.window || W.wake_event == (Uint32)-1) {
        report_start(false, std::string("SDL_CreateWindow: ") + SDL_GetError());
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

int initwindow(int width, int height, const char *title, int left, int top, bool double_buffer,
               bool close_ends_program) {
    (void)double_buffer;  // every operation reaches the screen within a frame either way
    W.ends_program = close_ends_program;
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
