// serve: one serving cycle of the wire protocol (see net.h for the table).
// Depends on the socket wrappers, the device interface and gfx for the first scene.
#include <cstdio>

#include "devices.h"
#include "gfx.h"
#include "net.h"
#include "observe.h"

bool scene_drawn = false;

void draw_first_scene() {
    cleardevice();
    draw_scene_texts();
    draw_parallel_port(0);
    draw_gpio_header();
    draw_motor_and_shaft();
    scene_drawn = true;
}

static void send_line(int client, int32_t value) {
    char text[16];
    int length = snprintf(text, sizeof text, "%d\n", int(value));
    send_bytes(client, text, length);
}

static void greet(int client) {
    send_line(client, current_phase);
    send_line(client, lift_drawn_at);
}

void show_byte(int value) {
    draw_parallel_port(value);
    show_gpio_outputs(value);
    step_motor(value);
}

// Opens the listening socket; -1 (after the pause) when the port could not be taken.
static int listen_for_client() {
    int listening = open_socket();
    if (listening < 0) return -1;
    if (!bind_socket(SERVER_PORT, listening) || !listen_socket(listening)) {
        pause_before_retry();
        return -1;
    }
    return listening;
}

static ServeOutcome end_cycle(int listening, int client, ServeOutcome outcome) {
    close_socket(listening);
    close_socket(client);
    return outcome;
}

// Why a client's cycle ends, from the receive that ended it.
static LeaveReason leave_reason(int received) {
    if (received < 0) return LeaveReason::Reset;
    if (received == 0) return LeaveReason::Closed;
    return LeaveReason::Restart;
}

ServeOutcome serve_client() {
    int listening = listen_for_client();
    if (listening < 0) return ServeOutcome::Restart;
    int client = accept_client(listening);
    if (client < 0) return end_cycle(listening, -1, ServeOutcome::Restart);

    if (!scene_drawn) draw_first_scene();
    greet(client);
    observe_connect();

    for (;;) {
        unsigned char byte = 0;
        int got = receive_bytes(client, &byte, 1);
        // A peer that has gone delivers nothing more: end as 255 does, or this would spin.
        if (got < 0) report_socket_error("Errore: ricezione dal client");
        if (got <= 0 || byte == BYTE_RESTART) {
            observe_leave(leave_reason(got));
            return end_cycle(listening, client, ServeOutcome::Restart);
        }
        observe_byte_coming(byte);
        show_byte(byte);
        observe_byte(byte);
        if (byte == BYTE_STOP) {
            observe_stop();
            // The listening socket goes too: later clients are refused at once, not left waiting.
            return end_cycle(listening, client, ServeOutcome::Stop);
        }
    }
}
