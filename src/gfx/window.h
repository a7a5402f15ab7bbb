// window: the contract of a window backend, and the process duties that come with it.
// The build lists exactly one backend: window_sdl.cpp (X11 or Wayland through SDL2) or
// window_win32.cpp (Win32 GDI), with window_startup.cpp, which both share. A backend calls
// only image.h and the start-up below; nothing else sees it.
//
// A window backend:
// 1. opens, in initwindow (gfx.h), a window whose drawing area is exactly width x height,
//    outer top-left corner at (left, top), the title in its caption, not resizable, serviced
//    by a thread of its own; initwindow returns only once that thread has the window or
//    knows why not;
// 2. on success, before initwindow returns, calls image_open(width, height) and
//    image_on_change(wake), and returns 0;
// 3. on failure calls image_set_failure(reason) and returns -1: the first drawing operation
//    then prints the no-window message and ends the process with status 1;
// 4. in wake (run on the drawing thread, outside the drawing lock) only posts a wake-up to
//    the window thread: it neither draws nor waits;
// 5. on a wake-up calls image_change_seen() first, then image_take_changes() into a frame of
//    its own (width x height colour numbers, kept from one present to the next), converts and
//    shows only the rectangles it names, at most once per frame interval (later wake-ups
//    within the interval join that present), and reports it with image_presented(); if the
//    image stays held (take_changes fails), it tries again a frame interval later; between
//    wake-ups its thread sleeps in the platform's event wait, never polling;
// 6. repaints the whole window from that frame when the platform asks (expose, paint);
// 7. on a close request, and when another client destroys the window where one can, calls
//    the function given to window_on_close, if any (it writes the program's output files and
//    ends the process), else ends the process at once with status 0, whatever the main thread
//    is doing, without waiting on a stream the main thread may hold;
// 8. shows each image pixel as a scale x scale block, the window that many times larger; a
//    scale whose window would not fit the screen becomes the largest that does, with a line
//    that says so (scale_that_fits);
// 9. where the connection to the display can be lost: says so in one line naming the display,
//    then calls the function given to window_on_display_lost, if any (it writes the output
//    files and ends the process with that status), else ends the process at once with status
//    1, in either case without running destructors under the main thread;
// 10. provides the process duties below, which the program's start-up calls.
#pragma once

#include <string>

// Hides the console window where the platform made one for the process alone; the standard
// streams stay connected (their line ends: prepare_standard_streams, app.h).
void hide_console();

// Keeps the process and its window alive until the window is closed (which ends the process).
[[noreturn]] void idle_until_window_closes();

// Settings made before initwindow. Scale: 1 to 4 (1 when out of range); the image keeps its
// size, only the window shows it larger.
void window_set_scale(int scale);
// Run on the window thread for a close request instead of the plain end of the process.
void window_on_close(void (*end)());
// Run on the window thread, with status 1, when the display is lost (the X server gone)
// instead of the plain end of the process. It must not use the window.
void window_on_display_lost(void (*end)(int status));

// ---- Shared by the backends (window_startup.cpp) ----
// The window thread: opens the window, calls report_window_start, then services the window.
using WindowThread = void (*)(int width, int height, std::string title, int left, int top);
// Starts the window thread and waits for its report; 0 on success, else -1 with the reason
// set for the first drawing operation (image_set_failure).
int run_window_thread(WindowThread thread, int width, int height, const char *title, int left,
                      int top);
void report_window_start(bool ok, const std::string &error);
// The largest scale up to `scale` at which a width x height image fits the room the screen
// gives the drawing area; says so in one line when that is less than asked for.
int scale_that_fits(int scale, int width, int height, int room_width, int room_height);
