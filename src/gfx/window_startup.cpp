// window_startup: what both window backends do alike as the window opens: the hand-shake by
// which initwindow waits for the window thread, and the scale that fits the screen. Depends
// on image.h for the failure that the first drawing operation reports, and on diag.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "diag.h"
#include "image.h"
#include "window.h"

static struct {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    bool ok = false;
    std::string error;
} start;

int run_window_thread(WindowThread thread, int width, int height, const char *title, int left,
                      int top) {
    std::thread(thread, width, height, std::string(title ? title : ""), left, top).detach();
    std::unique_lock<std::mutex> hold(start.lock);
    start.done.wait(hold, [] { return start.finished; });
    if (!start.ok) {
        image_set_failure(start.error.c_str());
        return -1;
    }
    return 0;
}

void report_window_start(bool ok, const std::string &error) {
    std::lock_guard<std::mutex> hold(start.lock);
    start.finished = true;
    start.ok = ok;
    start.error = error;
    start.done.notify_all();
}

int scale_that_fits(int scale, int width, int height, int room_width, int room_height) {
    int fits = scale;
    while (fits > 1 && (width * fits > room_width || height * fits > room_height)) fits--;
    if (fits != scale)
        diag_printf(DIAG_ERR,
                    "clavimo: --scale %d: a window of %d x %d does not fit the screen's %d x %d; "
                    "scale %d is used\n",
                    scale, width * scale, height * scale, room_width, room_height, fits);
    return fits;
}
