// serving_thread: the program's serving cycles on a thread of this process, drawing into the
// window-less image, for tests of the serving cycle.
#pragma once

#include <atomic>
#include <thread>

struct ServingThread {
    std::thread thread;
    std::atomic<bool> stopped{false};  // the cycles have ended with Stop
};

// What the program's start-up leaves: the devices at rest, nothing observed, no scene drawn,
// and the waiting screen on the window-less image at 768 x 600.
bool open_waiting_image();
// Serves one cycle after another on a thread of its own until one ends with Stop.
void start_serving(ServingThread *server);
// Ends serving with the byte 0 if it still serves, and joins the thread. False if it had not
// ended within timeout_ms; the thread is then left running, detached.
bool stop_serving(ServingThread *server, int timeout_ms = 5000);
