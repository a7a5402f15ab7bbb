// xscreen: what the X server shows, for end-to-end tests of the real window.
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct Screenshot {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> rgb;  // 0xRRGGBB, row by row
    uint32_t at(int x, int y) const { return rgb[size_t(y) * width + x]; }
};

struct WindowInfo {
    Window id = 0;
    int x = 0, y = 0;  // drawing area's top-left on the screen
    int width = 0, height = 0;
};

// An X error handler that lets every error pass (XSetErrorHandler), where a window may vanish
// under the test's feet and Xlib's default handler would end the test for it.
int ignore_x_error(Display *, XErrorEvent *);

// The top-level window with this exact title, waiting up to timeout_ms for it to be mapped.
bool find_window(Display *display, const std::string &title, int timeout_ms, WindowInfo *found);
// A screenshot of the window's drawing area, read from the screen (the root window).
Screenshot grab(Display *display, const WindowInfo &window);
// Asks the window to close the way a window manager does (WM_DELETE_WINDOW).
void request_close(Display *display, const WindowInfo &window);
// Takes screenshots for up to about 5 s until `shows` accepts one. When none does, saves the
// last one to failure_path (a PPM) and returns false.
bool wait_for_screen(Display *display, const WindowInfo &window,
                     const std::function<bool(const Screenshot &)> &shows,
                     const std::string &failure_path);
// Saves the screenshot as a binary PPM, for looking at a failure.
bool save_ppm(const Screenshot &shot, const std::string &path);

// An X server of the test's own: Xvfb on a free display number claimed with an X lock file
// (as scripts/with-xvfb.sh does: Xvfb makes none, and servers in different network
// namespaces would all take :0 and share its socket file and keymap), its output on
// /dev/null, with a connection to it open. It never resets: by default an X server resets
// whenever its last client leaves, and drops or never answers one connecting meanwhile.
struct OwnXServer {
    pid_t pid = -1;
    std::string name;  // ":N"
    Display *display = nullptr;
    std::string lock;  // the lock file claimed for the number, removed when it stops
};
// screen as Xvfb takes it, e.g. "1024x768x24". False (and nothing left running) when it did
// not start or took no connection within a few seconds.
bool start_own_xserver(const std::string &screen, OwnXServer *server);
// Closes the connection and ends the server; harmless on one that is already gone.
void stop_own_xserver(OwnXServer *server);
