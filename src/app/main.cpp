// clavimo: start-up and the main loop. Reads the command line, opens the window (or, headless,
// only the off-screen image), serves clients one cycle after another, and after the last one
// keeps the window up until the user closes it. With no option it does exactly that on port
// 9999 and nothing more.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app.h"
#include "control.h"
#include "devices.h"
#include "diag.h"
#include "gfx.h"
#include "image.h"
#include "serve.h"
#include "sockets.h"
#include "texts.h"
#include "window.h"

constexpr int WIDTH = 768, HEIGHT = 600;
// Long enough for the control port's last events to reach a client that reads them.
constexpr int CONTROL_FINISH_MS = 500;

[[noreturn]] static void refuse(const std::string &why) {
    diag_printf(DIAG_ERR, "clavimo: %s\n", why.c_str());
    remove_output_files();
    diag_exit(EXIT_BAD_COMMAND_LINE);
}

static Options read_command_line(int argc, char **argv) {
    Options options;
    std::string error;
    if (!parse_options(argc, argv, &options, &error)) refuse(error);
    if (options.help || options.version) {
        fputs(options.help ? usage_text().c_str() : version_text().c_str(), stdout);
        // Not exit(): the diagnostic writers run, and must not see their state torn down.
        diag_exit(fflush(stdout) == 0 ? 0 : 1);
    }
    return options;
}

// The listening options as given, for a message.
static std::string listening_options(const Options &options) {
    std::string port = options.port < 0 ? "" : "--port " + std::to_string(options.port);
    std::string listen = options.listen.empty() ? "" : "--listen " + options.listen;
    return port + (port.empty() || listen.empty() ? "" : " ") + listen;
}

// The address and port for every cycle; a free port is bound here, once, so that a bad
// address or a missing port is a start-up failure rather than a cycle retried for ever. So is
// a port or address given that no wait would make bindable; one in use may be freed, and the
// cycles retry it.
static void prepare_listening(const Options &options) {
    if (!options.listen.empty()) listen_address = options.listen_address;
    if (options.port > 0) listen_port = options.port;
    int unusable = options.listen.empty() ? 0 : check_listen_address(0);
    if (unusable) refuse("--listen " + options.listen + ": " + socket_error_text(unusable));
    if (options.port > 0 || !options.listen.empty()) {
        int error = check_listen_address(listen_port);
        if (bind_error_lasts(error))
            refuse(listening_options(options) + ": bind: " + socket_error_text(error));
    }
    if (options.port != 0) return;
    const char *call = "";
    if (open_kept_socket(&call) < 0)
        refuse(listening_options(options) + ": " + call + ": " +
               socket_error_text(last_socket_error()));
}

static void open_drawing_area(const Options &options) {
    if (options.headless) {
        image_open(WIDTH, HEIGHT);
        return;
    }
    window_set_scale(options.scale);
    window_on_close([] { end_program(0); });
    // The files are written on that end too; without any, it stays the plain end it was.
    if (outputs_requested(options)) window_on_display_lost(end_program);
    // The first drawing operation reports a window that did not open, and ends the program.
    if (initwindow(WIDTH, HEIGHT, WINDOW_TITLE, 0, 0, false, true) != 0) remove_output_files();
}

static void open_control_port(const Options &options) {
    std::string error;
    if (options.control_port >= 0 && !control_start(options.control_port, write_screenshot, &error))
        refuse("--control " + std::to_string(options.control_port) + ": " + error);
}

static void announce_ports(const Options &options) {
    if (options.port == 0)
        diag_printf(DIAG_OUT, "listening on %s:%d\n",
                    options.listen.empty() ? "0.0.0.0" : options.listen.c_str(), listen_port);
    if (options.control_port == 0)
        diag_printf(DIAG_OUT, "control on 127.0.0.1:%d\n", control_port());
}

int main(int argc, char **argv) {
    prepare_standard_streams();
    diag_start();
    const Options options = read_command_line(argc, argv);
    reset_devices_to(options.start_phase, options.start_position);
    std::string error;
    // Before the outputs start threads of their own (the trace's flusher), which must not take
    // an end signal either.
    if (outputs_requested(options))
        watch_end_requests();
    else
        diag_drain_on_end_signals();
    if (!create_output_files(options, &error)) refuse(error);
    prepare_listening(options);
    open_control_port(options);
    byte_pause_ms = options.slow_ms;
    open_drawing_area(options);
    prepare_serving();
    if (options.timeout_s > 0) start_timeout(options.timeout_s);
    if (!options.headless) hide_console();
    draw_waiting_screen();
    announce_ports(options);
    while (serve_client() == ServeOutcome::Restart) {
    }
    control_finish(CONTROL_FINISH_MS);
    win_fine();
    if (options.headless) end_program(0);
    idle_until_window_closes();
}
