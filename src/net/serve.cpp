// serve: one serving cycle of the wire protocol (see serve.h for the table).
// Depends on the socket wrappers, the device interface and gfx for the two scenes, and on
// the byte queue: this thread receives the bytes, the queue's thread shows them (a byte that
// comes alone this thread shows itself), and each end of a client, a stop and a wait for the
// next byte come only once all are shown.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "byte_queue.h"
#include "devices.h"
#include "diag.h"
#include "gfx.h"
#include "observe.h"
#include "serve.h"
#include "sockets.h"
#include "texts.h"
#include "timed_lock.h"

// The receiving thread reads the pause for every byte while the drawing thread takes the lock
// for every run of bytes: on one cache line, each would keep taking the line from the other.
constexpr size_t CACHE_LINE = 64;

bool scene_drawn = false;
alignas(CACHE_LINE) int byte_pause_ms = 0;

static struct alignas(CACHE_LINE) { TimedLock lock; } between_bytes;

bool hold_between_bytes(int timeout_ms) {
    return take_lock_within(&between_bytes.lock, timeout_ms);
}

void release_between_bytes() {
    release_lock(&between_bytes.lock);
}

void draw_waiting_screen() {
    setbkcolor(LIGHTGRAY);
    cleardevice();
    outtextxy(getmaxx() / 2 - 100, getmaxy() / 2 - 10, WAITING_TEXT);
}

void draw_first_scene() {
    begin_update();
    cleardevice();
    draw_scene_texts();
    draw_parallel_port(0);
    draw_gpio_header();
    draw_motor_and_shaft();
    end_update();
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

// The value of the last byte acted on and not drawn yet; -1 while the image shows every byte.
static int value_to_draw = -1;

void act_on_byte(int value) {
    drive_stepper(value);
    value_to_draw = value;
}

// One update, so that the window shows all of a run or none of it, and is woken once.
void draw_bytes_acted_on() {
    if (value_to_draw < 0) return;
    begin_update();
    draw_parallel_port(value_to_draw);
    show_gpio_outputs(value_to_draw);
    draw_stepper();
    end_update();
    value_to_draw = -1;
}

void show_byte(int value) {
    act_on_byte(value);
    draw_bytes_acted_on();
}

// Opens the listening socket; -1 when it could not be had (the wrapper reported why).
static int listen_for_client() {
    if (port_kept()) return resume_kept_socket() ? kept_socket : -1;
    int listening = open_socket();
    if (listening < 0) return -1;
    if (!bind_socket(listen_port, listening) || !listen_socket(listening)) return -1;
    return listening;
}

// What stop_serving interrupts: the sockets the cycle waits on, registered before the cycle
// looks at the request, so that a stop is either seen or interrupts the wait.
static std::atomic<bool> stop_requested{false};
static std::mutex waited_lock;
static int waited_on[2] = {-1, -1};

static void waiting_on(int listening, int client) {
    std::lock_guard<std::mutex> hold(waited_lock);
    waited_on[0] = listening;
    waited_on[1] = client;
}

void stop_serving() {
    stop_requested = true;
    std::lock_guard<std::mutex> hold(waited_lock);
    interrupt_accept(waited_on[0]);
    interrupt_receive(waited_on[1]);
}

static ServeOutcome end_cycle(int listening, int client, ServeOutcome outcome) {
    waiting_on(-1, -1);
    diag_flush();  // the next wait is for a client, or for ever
    if (listening == kept_socket)
        pause_kept_socket();
    else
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

// Under the lock, so that an end from another thread never writes a half-drawn byte, and a
// reset between clients never comes between the greeting and the count.
// Counted before it is greeted: a client that has its greeting is in the outputs an end
// writes at once (a signal right after it), not only once this thread gets on.
static void welcome(int client) {
    take_lock(&between_bytes.lock);
    if (!scene_drawn) draw_first_scene();
    observe_connect();
    greet(client);
    release_lock(&between_bytes.lock);
}

static ServeOutcome stop_as_requested(int listening, int client) {
    wait_until_shown();
    observe_stop();
    return end_cycle(listening, client, ServeOutcome::Stop);
}

// On the showing thread, with the lock taken once for a run of bytes: an end from another
// thread still comes between two bytes, and waits at most a run (a few hundred microseconds).
// Each byte is acted on and observed in turn; the image shows the run at its end, where the
// lock is given back. The window and a GIF frame meanwhile show the image the last run left,
// a screenshot and an end wait for the lock, and a run's drawing costs about what one byte's
// does, however long the run.
static void act_on_and_observe_byte(int value) {
    observe_byte_coming(value);
    act_on_byte(value);
    observe_byte(value);
    report_refused_value();  // after the byte's trace line
    if (value == BYTE_STOP) observe_stop();
}

static void take_between_bytes() {
    take_lock(&between_bytes.lock);
}

static void draw_run_and_give_back() {
    draw_bytes_acted_on();
    release_lock(&between_bytes.lock);
}

// True when it paused.
static bool pause_after_byte() {
    if (byte_pause_ms <= 0) return false;
    wait_until_shown();
    std::this_thread::sleep_for(std::chrono::milliseconds(byte_pause_ms));
    return true;
}

// A step that failed (no descriptor free, the port taken) would mostly fail again at once:
// without a pause before the next cycle the loop would spin.
static ServeOutcome restart_after_pause() {
    pause_before_retry();
    return ServeOutcome::Restart;
}

void prepare_serving() {
    start_showing_bytes(act_on_and_observe_byte, take_between_bytes, draw_run_and_give_back);
}

ServeOutcome serve_client() {
    prepare_serving();
    int listening = listen_for_client();
    if (listening >= 0) waiting_on(listening, -1);
    if (stop_requested) return stop_as_requested(listening, -1);
    if (listening < 0) return restart_after_pause();
    int client = accept_client(listening);
    if (stop_requested) return stop_as_requested(listening, client);
    if (client < 0) {
        end_cycle(listening, -1, ServeOutcome::Restart);
        return restart_after_pause();
    }
    waiting_on(listening, client);
    if (stop_requested) return stop_as_requested(listening, client);
    welcome(client);

    bool waited = false;  // before this byte, for it or in a pause: every byte before it shown
    for (;;) {
        unsigned char byte = 0;
        int got = receive_waiting_byte(client, &byte);
        if (got == RECEIVE_WOULD_WAIT) {
            // No byte is waiting: what the bytes so far printed is due now, before the wait.
            // (Refused bytes queue their lines without waking the writer, so that while bytes
            // keep coming the lines go out together and no thread makes a write call.)
            wait_until_shown();
            diag_flush();
            got = receive_bytes(client, &byte, 1);
            waited = true;
        }
        // A peer that has gone delivers nothing more: end as 255 does, or this would spin.
        // The next client's greeting tells where the bytes so far have left the devices.
        if (got <= 0 || byte == BYTE_RESTART || stop_requested) {
            if (stop_requested) return stop_as_requested(listening, client);
            wait_until_shown();
            observe_leave(leave_reason(got));
            return end_cycle(listening, client, ServeOutcome::Restart);
        }
        // A byte that comes alone is shown here, sparing the drawer's wake-up; a stream is
        // handed over.
        if (waited)
            show_or_queue_byte(byte);
        else
            queue_byte(byte);
        // The listening socket goes too: later clients are refused at once, not left waiting.
        if (byte == BYTE_STOP) {
            wait_until_shown();
            return end_cycle(listening, client, ServeOutcome::Stop);
        }
        waited = pause_after_byte();
    }
}
