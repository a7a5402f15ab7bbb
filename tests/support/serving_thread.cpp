#include "serving_thread.h"

#include <unistd.h>

#include <string>

#include "device_geometry.h"
#include "image.h"
#include "loopback.h"
#include "observe.h"
#include "protocol.h"
#include "serve.h"

bool open_waiting_image() {
    // Whatever an earlier test of this process left: the tests run in any order.
    reset_devices();
    observe_reset();
    scene_drawn = false;
    if (!image_open(768, 600)) return false;
    draw_waiting_screen();
    return true;
}

void start_serving(ServingThread *server) {
    server->stopped = false;
    server->thread = std::thread([server] {
        while (serve_client() == ServeOutcome::Restart) {
        }
        server->stopped = true;
    });
}

// Sends 0 to the cycle that serves now; false if none greeted within a moment.
static bool send_stop() {
    int sock = connect_within(SERVER_PORT, 100);
    std::string greeting;
    bool greeted = sock >= 0 && read_greeting(sock, &greeting, 1000);
    if (greeted && send_all(sock, std::string(1, char(BYTE_STOP)))) wait_for_close(sock, 1000);
    if (sock >= 0) close(sock);
    return greeted;
}

bool stop_serving(ServingThread *server, int timeout_ms) {
    if (!server->thread.joinable()) return true;
    // A test that has sent its own 0 may get here just before the cycles have ended: asks
    // again only while they still serve.
    bool sent = false;
    for (int waited = 0; waited < timeout_ms && !server->stopped; waited += 10) {
        if (!sent) sent = send_stop();
        usleep(10000);
    }
    if (!server->stopped) {
        server->thread.detach();
        return false;
    }
    server->thread.join();
    return true;
}
