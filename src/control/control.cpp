// control: the control port's commands and clients, on one thread of their own.
//
// The observer's listener (on_event) runs on the thread of each event, so it does no more than
// copy the state, check the pending waits against it and copy the event's line into the
// watching clients' rings; it wakes the control thread only when a wait was met, a ring
// that was empty got a line or a ring became half full. The control thread answers, sends and
// reads, never waiting on a client: a client that does not read fills its ring, and the events that
// do not fit are counted and dropped.
#include "control.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "control_sockets.h"
#include "device_geometry.h"
#include "devices.h"
#include "observe.h"
#include "protocol.h"
#include "serve.h"

using Clock = std::chrono::steady_clock;

constexpr const char *GREETING = "clavimo-control 1";
constexpr int64_t DEFAULT_WAIT_MS = 10000;
constexpr int64_t LONGEST_WAIT_MS = 86400000;
constexpr int MAX_CONDITIONS = 16;
constexpr size_t EVENT_RING_BYTES = 256 * 1024;
// A client's unread commands and unsent replies stop growing here: past it the control thread
// neither reads from the client nor runs its next command until it has read the replies.
constexpr size_t INPUT_MAX = 64 * 1024;
constexpr size_t OUTPUT_MAX = 64 * 1024;
// Watched events are sent at most this often while they keep coming, so that a fast stream
// wakes the control thread a thousand times a second, not once for each byte.
constexpr auto EVENT_BATCH = std::chrono::milliseconds(1);
// A connection being closed waits this long for its peer to read the last reply.
constexpr auto CLOSING_GRACE = std::chrono::seconds(2);
constexpr int RESET_WAIT_MS = 500;

// ---- The state's keys, as the state line gives them and a wait compares them --------------

// A key that has no value now (last_byte before the first byte, floor between floors).
constexpr int64_t NONE = INT64_MIN;

enum class Kind { Number, NumberOrNone, Leds, Pins };

struct Key {
    const char *name;
    Kind kind;
    int64_t min, max;
    int64_t (*of)(const ObservedState &state);
};

static int64_t shown_value(const ObservedState &s) {
    return s.last_byte < 0 ? 0 : s.last_byte;
}

static int64_t floor_of(const ObservedState &s) {
    if (s.position % STEPS_PER_FLOOR != 0) return NONE;
    int64_t floor = s.position / STEPS_PER_FLOOR;
    return floor >= 0 && floor <= TOP_FLOOR ? floor : NONE;
}

// In the order of the state line.
static const Key KEYS[] = {
    {"last_byte", Kind::NumberOrNone, 0, 254,
     [](const ObservedState &s) { return s.last_byte < 0 ? NONE : int64_t(s.last_byte); }},
    {"leds", Kind::Leds, 0, 255, shown_value},
    {"lit_pins", Kind::Pins, 0, 255, shown_value},
    {"phase", Kind::Number, 0, 255, [](const ObservedState &s) { return int64_t(s.phase); }},
    {"position", Kind::Number, INT32_MIN, INT32_MAX,
     [](const ObservedState &s) { return int64_t(s.position); }},
    {"floor", Kind::NumberOrNone, 0, TOP_FLOOR, floor_of},
    {"error_shown", Kind::Number, 0, 1,
     [](const ObservedState &s) { return int64_t(s.refused > 0); }},
    {"refused", Kind::Number, 0, INT64_MAX, [](const ObservedState &s) { return s.refused; }},
    {"bytes", Kind::Number, 0, INT64_MAX, [](const ObservedState &s) { return s.bytes; }},
    {"clients", Kind::Number, 0, INT64_MAX, [](const ObservedState &s) { return s.clients; }},
    {"connected", Kind::Number, 0, 1, [](const ObservedState &s) { return int64_t(s.connected); }},
    {"stopped", Kind::Number, 0, 1, [](const ObservedState &s) { return int64_t(s.stopped); }},
};
constexpr int KEY_COUNT = int(sizeof KEYS / sizeof KEYS[0]);

static void add_value(std::string &text, const Key &key, int64_t value) {
    if (key.kind == Kind::Leds) {
        for (int bit = 7; bit >= 0; bit--) text += (value >> bit) & 1 ? '1' : '0';
        return;
    }
    if (key.kind == Kind::Pins) {
        std::vector<int> pins;
        for (int bit = 0; bit < 8; bit++)
            if ((value >> bit) & 1) pins.push_back(OUTPUT_PINS[bit]);
        std::sort(pins.begin(), pins.end());
        for (size_t i = 0; i < pins.size(); i++) {
            if (i > 0) text += ',';
            text += std::to_string(pins[i]);
        }
        if (pins.empty()) text += "none";
        return;
    }
    text += value == NONE ? "none" : std::to_string(value);
}

static std::string state_line(const ObservedState &state) {
    std::string text;
    for (const Key &key : KEYS) {
        if (!text.empty()) text += ' ';
        text += key.name;
        text += '=';
        add_value(text, key, key.of(state));
    }
    return text;
}

static bool parse_number(std::string_view text, int64_t min, int64_t max, int64_t *value) {
    const char *end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, *value);
    return !text.empty() && error == std::errc() && stop == end && *value >= min && *value <= max;
}

// The pins' bits of the value they show; "none" is no pin.
static bool parse_pins(std::string_view text, int64_t *value) {
    *value = 0;
    if (text == "none") return true;
    for (;;) {
        size_t comma = text.find(',');
        int64_t pin = 0;
        if (!parse_number(text.substr(0, comma), 1, 40, &pin)) return false;
        const int *found = std::find(OUTPUT_PINS, OUTPUT_PINS + 8, int(pin));
        if (found == OUTPUT_PINS + 8) return false;
        *value |= int64_t(1) << (found - OUTPUT_PINS);
        if (comma == std::string_view::npos) return true;
        text.remove_prefix(comma + 1);
    }
}

static bool parse_value(const Key &key, std::string_view text, int64_t *value) {
    switch (key.kind) {
        case Kind::Leds:
            if (text.size() != 8 || text.find_first_not_of("01") != std::string_view::npos)
                return false;
            *value = 0;
            for (char c : text) *value = *value * 2 + (c - '0');
            return true;
        case Kind::Pins:
            return parse_pins(text, value);
        case Kind::NumberOrNone:
            if (text == "none") {
                *value = NONE;
                return true;
            }
            [[fallthrough]];
        case Kind::Number:
            return parse_number(text, key.min, key.max, value);
    }
    return false;
}

// ---- Conditions of a wait -------------------------------------------------------------------

enum class Op { Equal, NotEqual, AtLeast, AtMost };

struct Condition {
    int key;
    Op op;
    int64_t value;
};

static bool holds(const Condition &c, const ObservedState &state) {
    int64_t actual = KEYS[c.key].of(state);
    switch (c.op) {
        case Op::Equal:
            return actual == c.value;
        case Op::NotEqual:
            return actual != c.value;
        case Op::AtLeast:
            return actual != NONE && actual >= c.value;
        case Op::AtMost:
            return actual != NONE && actual <= c.value;
    }
    return false;
}

static int key_named(std::string_view name) {
    for (int k = 0; k < KEY_COUNT; k++)
        if (name == KEYS[k].name) return k;
    return -1;
}

// "key=value", "key!=value", "key>=value" or "key<=value"; the key's name and the value's text.
static bool split_condition(std::string_view word, std::string_view *name, Op *op,
                            std::string_view *value) {
    size_t at = word.find_first_of("!<>=");
    if (at == 0 || at == std::string_view::npos) return false;
    size_t value_at = at + 1;
    if (word[at] == '=') {
        *op = Op::Equal;
    } else if (at + 1 < word.size() && word[at + 1] == '=') {
        *op = word[at] == '!' ? Op::NotEqual : word[at] == '>' ? Op::AtLeast : Op::AtMost;
        value_at = at + 2;
    } else {
        return false;
    }
    *name = word.substr(0, at);
    *value = word.substr(value_at);
    return true;
}

static bool parse_condition(std::string_view word, Condition *c) {
    std::string_view name, text;
    if (!split_condition(word, &name, &c->op, &text)) return false;
    c->key = key_named(name);
    if (c->key < 0 || !parse_value(KEYS[c->key], text, &c->value)) return false;
    // Only equality for a key that has no order, or a value that is no number.
    bool ordered = c->op == Op::AtLeast || c->op == Op::AtMost;
    Kind kind = KEYS[c->key].kind;
    return !ordered || (c->value != NONE && kind != Kind::Leds && kind != Kind::Pins);
}

// ---- What the listener and the control thread share ----------------------------------------

struct Wait {
    bool pending = false;
    bool met = false;
    int count = 0;
    Condition conditions[MAX_CONDITIONS];
    ObservedState met_state;
    Clock::time_point deadline;
};

static bool all_hold(const Wait &wait, const ObservedState &state) {
    for (int i = 0; i < wait.count; i++)
        if (!holds(wait.conditions[i], state)) return false;
    return true;
}

// One control client as the listener sees it. The ring holds the watched events' lines that
// the control thread has not yet taken.
struct Slot {
    bool in_use = false;
    bool watching = false;
    bool wake_on_event = false;  // the control thread took every line and waits for the next
    int64_t dropped = 0;
    Wait wait;
    size_t ring_start = 0, ring_length = 0;
    char ring[EVENT_RING_BYTES];
};

struct Shared {
    std::mutex lock;
    ObservedState latest;
    Slot slots[CONTROL_MAX_CLIENTS];
    bool wake_written = false;  // the control thread has a wake-up it has not drained
    int wake_write = -1;
};

// Never destroyed: events may come while the process ends.
static Shared &shared = *new Shared;

// The ring's next lines, taken for writing ahead of the next event: the control thread has
// read them, and the next event's copy would otherwise wait, at the observer's lock, for
// them to come back to this processor (a reading watcher cost a fourth of the throughput).
constexpr size_t PREPARED_BYTES = 256;

static void prepare_ring_lines(const Slot &slot) {
    size_t end = (slot.ring_start + slot.ring_length) % EVENT_RING_BYTES;
    for (size_t ahead = 0; ahead < PREPARED_BYTES; ahead += 64) {
        const char *line = slot.ring + (end + ahead) % EVENT_RING_BYTES;
#if defined(__x86_64__) || defined(__i386__)
        // The compiler's write prefetch is a read prefetch on x86 without -mprfchw.
        __asm__ volatile("prefetchw %0" : : "m"(*line));
#else
        __builtin_prefetch(line, 1);
#endif
    }
}

static void ring_put(Slot &slot, const char *text, size_t length) {
    size_t end = (slot.ring_start + slot.ring_length) % EVENT_RING_BYTES;
    size_t first = std::min(length, EVENT_RING_BYTES - end);
    memcpy(slot.ring + end, text, first);
    memcpy(slot.ring, text + first, length - first);
    slot.ring_length += length;
}

// "EVENT <line>", after "EVENT dropped=N" when lines were dropped before it; both or none.
static void queue_event(Slot &slot, const char *line, size_t length) {
    char dropped_line[40];
    size_t dropped_length = 0;
    if (slot.dropped > 0) {
        static const char PREFIX[] = "EVENT dropped=";
        memcpy(dropped_line, PREFIX, sizeof PREFIX - 1);
        char *end =
            std::to_chars(dropped_line + sizeof PREFIX - 1, dropped_line + 38, slot.dropped).ptr;
        *end++ = '\n';
        dropped_length = size_t(end - dropped_line);
    }
    if (EVENT_RING_BYTES - slot.ring_length < dropped_length + length + 7) {
        slot.dropped++;
        return;
    }
    ring_put(slot, dropped_line, dropped_length);
    ring_put(slot, "EVENT ", 6);
    ring_put(slot, line, length);
    ring_put(slot, "\n", 1);
    slot.dropped = 0;
    prepare_ring_lines(slot);
}

static void on_event(const char *line, size_t length, const ObservedState &state) {
    std::lock_guard<std::mutex> hold(shared.lock);
    shared.latest = state;
    bool wake = false;
    for (Slot &slot : shared.slots) {
        if (!slot.in_use) continue;
        Wait &wait = slot.wait;
        if (wait.pending && !wait.met && all_hold(wait, state)) {
            wait.met = true;
            wait.met_state = state;
            wake = true;
        }
        if (slot.watching && length > 0) {
            size_t before = slot.ring_length;
            queue_event(slot, line, length);
            // A fast stream fills the ring within a batch: half full, it is taken at once.
            bool half_full =
                before < EVENT_RING_BYTES / 2 && slot.ring_length >= EVENT_RING_BYTES / 2;
            wake = wake || slot.wake_on_event || half_full;
            slot.wake_on_event = false;
        }
    }
    if (wake && !shared.wake_written) {
        shared.wake_written = true;
        control_wake(shared.wake_write);
    }
}

static ObservedState latest_state() {
    std::lock_guard<std::mutex> hold(shared.lock);
    return shared.latest;
}

// ---- The control thread's own view of each client --------------------------------------------

struct Connection {
    int sock = -1;
    std::string in, out;
    size_t out_sent = 0;
    bool closing = false;  // no more commands: what is queued is sent, then it ends
    bool sending_ended = false;
    bool stop_after_reply = false;
    Clock::time_point closing_since;
};

static Connection connections[CONTROL_MAX_CLIENTS];
static int listening = -1, wake_read = -1, bound_port = 0;
static ScreenshotWriter screenshot_writer = nullptr;
static bool batch_due = false;  // watched events were taken: the next batch in EVENT_BATCH
// For control_finish: rounds of the control thread, and whether the last one left nothing to
// send that a client's socket could take.
static std::atomic<uint64_t> rounds{0};
static std::atomic<bool> settled{true};

// With the shared lock held: the ring's lines go to the connection's output.
static void take_events(Connection &c, Slot &slot) {
    size_t first = std::min(slot.ring_length, EVENT_RING_BYTES - slot.ring_start);
    c.out.append(slot.ring + slot.ring_start, first);
    c.out.append(slot.ring, slot.ring_length - first);
    slot.ring_start = slot.ring_length = 0;
}

// After the events that came before it.
static void reply(int client, const std::string &text) {
    Connection &c = connections[client];
    {
        std::lock_guard<std::mutex> hold(shared.lock);
        take_events(c, shared.slots[client]);
    }
    c.out += text;
    c.out += '\n';
}

static void start_closing(Connection &c) {
    c.closing = true;
    c.closing_since = Clock::now();
}

static void close_connection(int client) {
    Connection &c = connections[client];
    control_close(c.sock);
    c = Connection();
    std::lock_guard<std::mutex> hold(shared.lock);
    Slot &slot = shared.slots[client];
    slot.in_use = slot.watching = slot.wait.pending = false;
    slot.ring_length = 0;
}

// ---- Commands ---------------------------------------------------------------------------------

using Words = std::vector<std::string_view>;

static std::string bad_argument(std::string_view what) {
    return "FAIL bad argument: " + std::string(what);
}

static std::string state_command(int, const Words &args, std::string_view) {
    if (args.size() > 1 || (args.size() == 1 && args[0] != "json")) return bad_argument(args[0]);
    ObservedState state = latest_state();
    if (args.empty()) return "OK " + state_line(state);
    return "OK " + state_json(state, true);
}

static std::string wait_command(int client, const Words &args, std::string_view) {
    Wait wait;
    int64_t timeout_ms = DEFAULT_WAIT_MS;
    for (std::string_view word : args) {
        if (word.substr(0, 8) == "timeout=") {
            if (!parse_number(word.substr(8), 0, LONGEST_WAIT_MS, &timeout_ms))
                return bad_argument(word);
        } else if (wait.count == MAX_CONDITIONS ||
                   !parse_condition(word, &wait.conditions[wait.count])) {
            return bad_argument(word);
        } else {
            wait.count++;
        }
    }
    if (wait.count == 0) return bad_argument("no condition");
    ObservedState now;
    {
        std::lock_guard<std::mutex> hold(shared.lock);
        now = shared.latest;
        if (!all_hold(wait, now)) {
            wait.pending = true;
            wait.deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
            shared.slots[client].wait = wait;
            return "";  // answered when it is met or times out
        }
    }
    return "OK " + state_line(now);
}

static std::string watch_command(int client, const Words &args, std::string_view) {
    if (args.empty()) return bad_argument("watch needs on or off");
    if (args.size() > 1) return bad_argument(args[1]);
    if (args[0] != "on" && args[0] != "off") return bad_argument(args[0]);
    bool on = args[0] == "on";
    Connection &c = connections[client];
    std::lock_guard<std::mutex> hold(shared.lock);
    Slot &slot = shared.slots[client];
    take_events(c, slot);
    slot.watching = slot.wake_on_event = on;
    slot.dropped = 0;
    return "OK";
}

static std::string screenshot_command(int, const Words &args, std::string_view rest) {
    if (args.empty()) return bad_argument("no file");
    std::string path(rest), error;
    if (!screenshot_writer) return "FAIL screenshots are not available";
    // A run of bytes is drawn at its end: once the run is over, the image shows every byte
    // the state has counted so far, whatever this client has been told of them.
    if (!hold_between_bytes(RESET_WAIT_MS)) return "FAIL busy";
    release_between_bytes();
    if (!screenshot_writer(path, &error)) {
        std::replace(error.begin(), error.end(), '\n', ' ');
        return "FAIL cannot write '" + path + "': " + error;
    }
    return "OK " + path;
}

static bool is_phase(int64_t value) {
    return value == COIL_RELEASED || coil_index(int32_t(value)) != NOT_A_COIL;
}

// Between clients only: a client's bytes never meet a reset, and a greeting never half of one.
static std::string reset_command(int, const Words &args, std::string_view) {
    int64_t phase = COIL_RELEASED, position = 0;
    for (std::string_view word : args) {
        bool ok = false;
        if (word.substr(0, 6) == "phase=")
            ok = parse_number(word.substr(6), 0, 255, &phase) && is_phase(phase);
        else if (word.substr(0, 9) == "position=")
            ok = parse_number(word.substr(9), INT32_MIN, INT32_MAX, &position);
        if (!ok) return bad_argument(word);
    }
    if (!hold_between_bytes(RESET_WAIT_MS)) return "FAIL busy";
    if (latest_state().connected) {
        release_between_bytes();
        return "FAIL busy";
    }
    reset_devices_to(int32_t(phase), int32_t(position));
    if (scene_drawn) draw_first_scene();
    observe_restart();
    release_between_bytes();
    return "OK";
}

static std::string stop_command(int client, const Words &args, std::string_view) {
    if (!args.empty()) return bad_argument(args[0]);
    connections[client].stop_after_reply = true;
    return "OK";
}

static std::string help_command(int, const Words &args, std::string_view) {
    if (!args.empty()) return bad_argument(args[0]);
    return "OK state wait watch screenshot reset stop help quit";
}

static std::string quit_command(int client, const Words &args, std::string_view) {
    if (!args.empty()) return bad_argument(args[0]);
    start_closing(connections[client]);
    return "OK";
}

struct Command {
    const char *name;
    std::string (*run)(int client, const Words &args, std::string_view rest);
};

static const Command COMMANDS[] = {
    {"state", state_command}, {"wait", wait_command},
    {"watch", watch_command}, {"screenshot", screenshot_command},
    {"reset", reset_command}, {"stop", stop_command},
    {"help", help_command},   {"quit", quit_command},
};

static bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

static Words words_of(std::string_view line) {
    Words words;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && is_blank(line[at])) at++;
        size_t end = at;
        while (end < line.size() && !is_blank(line[end])) end++;
        if (end > at) words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

// The reply, or nothing for a wait that is answered later.
static std::string run_command(int client, std::string_view line) {
    Words words = words_of(line);
    if (words.empty()) return "FAIL empty line";
    std::string_view name = words[0];
    // What follows the command's name, for a file name that may hold blanks.
    std::string_view rest = line.substr(size_t(name.data() + name.size() - line.data()));
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && is_blank(rest.back())) rest.remove_suffix(1);
    words.erase(words.begin());
    for (const Command &command : COMMANDS)
        if (name == command.name) return command.run(client, words, rest);
    return "FAIL unknown command: " + std::string(name);
}

// ---- Reading, answering and sending -----------------------------------------------------------

static bool wait_pending(int client) {
    std::lock_guard<std::mutex> hold(shared.lock);
    return shared.slots[client].wait.pending;
}

// False when the client's socket is full.
static bool send_queued(int client) {
    Connection &c = connections[client];
    while (c.out_sent < c.out.size()) {
        long sent = control_send(c.sock, c.out.data() + c.out_sent, c.out.size() - c.out_sent);
        if (sent == CONTROL_WOULD_WAIT) return false;
        if (sent < 0) {
            close_connection(client);
            return true;
        }
        c.out_sent += size_t(sent);
    }
    c.out.clear();
    c.out_sent = 0;
    return true;
}

static size_t unsent(const Connection &c) {
    return c.out.size() - c.out_sent;
}

// Commands in order, one at a time: a wait holds back the commands after it.
static void run_lines(int client) {
    Connection &c = connections[client];
    while (c.sock >= 0 && !c.closing && unsent(c) < OUTPUT_MAX && !wait_pending(client)) {
        size_t end = c.in.find('\n');
        size_t length = end == std::string::npos ? c.in.size() : end;
        if (length > 0 && end != std::string::npos && c.in[length - 1] == '\r') length--;
        if (length > CONTROL_LINE_MAX) {
            reply(client, "FAIL line too long");
            start_closing(c);
            return;
        }
        if (end == std::string::npos) return;
        std::string line = c.in.substr(0, length);
        c.in.erase(0, end + 1);
        std::string answer = run_command(client, line);
        if (!answer.empty()) reply(client, answer);
        if (c.stop_after_reply) {
            // The reply is on its way before serving ends, and with it perhaps the program.
            c.stop_after_reply = false;
            send_queued(client);
            stop_serving();
        }
    }
}

static void read_from(int client) {
    Connection &c = connections[client];
    char buffer[4096];
    long got = control_receive(c.sock, buffer, sizeof buffer);
    if (got == CONTROL_WOULD_WAIT) return;
    if (got <= 0) {
        close_connection(client);
        return;
    }
    if (!c.closing) c.in.append(buffer, size_t(got));  // a closing one's input is dropped
}

// A met or timed-out wait answered, and the watched events taken while the output has room.
static void answer_from_shared(int client, Clock::time_point now) {
    Connection &c = connections[client];
    std::string answer;
    {
        std::lock_guard<std::mutex> hold(shared.lock);
        Slot &slot = shared.slots[client];
        Wait &wait = slot.wait;
        if (wait.pending && (wait.met || now >= wait.deadline)) {
            answer = wait.met ? "OK " + state_line(wait.met_state)
                              : "FAIL timeout " + state_line(shared.latest);
            wait.pending = false;
        }
        if (slot.ring_length > 0 && unsent(c) < OUTPUT_MAX) {
            take_events(c, slot);
            batch_due = true;
        } else if (slot.watching && slot.ring_length == 0) {
            // Nothing came during the last batch: the next line wakes the control thread.
            slot.wake_on_event = true;
        }
    }
    if (!answer.empty()) {
        c.out += answer;
        c.out += '\n';
    }
}

// A closing connection ends once its peer has read the last reply and closed too, or after
// the grace: closing at once, with input unread, would reset it and lose that reply.
static void finish_closing(int client, Clock::time_point now) {
    Connection &c = connections[client];
    if (c.sock < 0 || !c.closing || unsent(c) > 0) return;
    if (!c.sending_ended) {
        control_end_sending(c.sock);
        c.sending_ended = true;
    }
    if (now - c.closing_since >= CLOSING_GRACE) close_connection(client);
}

static void accept_client() {
    int sock = control_accept(listening);
    if (sock < 0) return;
    for (int client = 0; client < CONTROL_MAX_CLIENTS; client++) {
        Connection &c = connections[client];
        if (c.sock >= 0) continue;
        c = Connection();
        c.sock = sock;
        {
            std::lock_guard<std::mutex> hold(shared.lock);
            Slot &slot = shared.slots[client];
            slot.in_use = true;
            slot.watching = slot.wake_on_event = slot.wait.pending = false;
            slot.dropped = 0;
            slot.ring_start = slot.ring_length = 0;
        }
        c.out = std::string(GREETING) + "\n";
        send_queued(client);
        return;
    }
    static const char BUSY[] = "FAIL busy\n";
    control_send(sock, BUSY, sizeof BUSY - 1);
    control_close(sock);
}

// Whether the connection has nothing left to send that its socket could take.
static bool serve_connection(int client, bool readable, Clock::time_point now) {
    const Connection &c = connections[client];
    if (readable) read_from(client);
    if (c.sock >= 0) run_lines(client);
    // Sent first, so that the output has room for the watched events.
    if (c.sock >= 0) send_queued(client);
    if (c.sock < 0) return true;
    answer_from_shared(client, now);
    run_lines(client);  // those a wait held back
    bool socket_full = c.sock >= 0 && !send_queued(client);
    if (c.sock < 0) return true;
    finish_closing(client, now);
    // Events left in the ring while the output has room again are taken in the next batch.
    std::lock_guard<std::mutex> hold(shared.lock);
    size_t left = shared.slots[client].ring_length;
    if (left > 0 && unsent(c) < OUTPUT_MAX) batch_due = true;
    return socket_full || (left == 0 && unsent(c) == 0);
}

// Until the nearest wait's deadline, closing grace or batch of events; -1 for none.
static int next_timeout_ms(Clock::time_point now) {
    Clock::time_point nearest = Clock::time_point::max();
    if (batch_due) nearest = now + EVENT_BATCH;
    {
        std::lock_guard<std::mutex> hold(shared.lock);
        for (int client = 0; client < CONTROL_MAX_CLIENTS; client++) {
            const Wait &wait = shared.slots[client].wait;
            if (connections[client].sock >= 0 && wait.pending)
                nearest = std::min(nearest, wait.met ? now : wait.deadline);
        }
    }
    for (const Connection &c : connections)
        if (c.sock >= 0 && c.closing) nearest = std::min(nearest, c.closing_since + CLOSING_GRACE);
    if (nearest == Clock::time_point::max()) return -1;
    if (nearest <= now) return 0;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(nearest - now).count();
    return int(std::min<int64_t>(wait, INT_MAX));
}

[[noreturn]] static void control_loop() {
    control_thread_yields();
    for (;;) {
        ControlPoll polls[2 + CONTROL_MAX_CLIENTS];
        int polled[CONTROL_MAX_CLIENTS];
        int count = 0;
        polls[count++] = {listening, true, false, false, false};
        polls[count++] = {wake_read, true, false, false, false};
        for (int client = 0; client < CONTROL_MAX_CLIENTS; client++) {
            Connection &c = connections[client];
            polled[client] = -1;
            if (c.sock < 0) continue;
            polled[client] = count;
            polls[count++] = {c.sock, c.closing || c.in.size() < INPUT_MAX, unsent(c) > 0, false,
                              false};
        }
        control_poll(polls, count, next_timeout_ms(Clock::now()));
        if (polls[1].readable) {
            control_drain(wake_read);
            std::lock_guard<std::mutex> hold(shared.lock);
            shared.wake_written = false;
        }
        batch_due = false;
        Clock::time_point now = Clock::now();
        bool all_settled = true;
        for (int client = 0; client < CONTROL_MAX_CLIENTS; client++) {
            bool readable = polled[client] >= 0 && polls[polled[client]].readable;
            all_settled = serve_connection(client, readable, now) && all_settled;
        }
        if (polls[0].readable) accept_client();
        settled = all_settled;
        rounds++;
    }
}

// ---- Start ----------------------------------------------------------------------------------

bool control_start(int port, ScreenshotWriter screenshot, std::string *error) {
    if (!control_sockets_ready(error)) return false;
    listening = control_listen_loopback(port, &bound_port, error);
    if (listening < 0) return false;
    if (!control_wake_pair(&wake_read, &shared.wake_write, error)) {
        control_close(listening);
        return false;
    }
    screenshot_writer = screenshot;
    observe_listen(on_event);
    std::thread(control_loop).detach();
    return true;
}

int control_port() {
    return bound_port;
}

static void wake_control_thread() {
    std::lock_guard<std::mutex> hold(shared.lock);
    if (!shared.wake_written) control_wake(shared.wake_write);
    shared.wake_written = true;
}

// A round that began before the first wake-up may not have taken the last events: the rounds
// after it settle it, each woken as the one before ends.
void control_finish(int timeout_ms) {
    if (listening < 0) return;
    uint64_t seen = rounds, woken_at = rounds;
    wake_control_thread();
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline && !(rounds >= seen + 2 && settled)) {
        if (rounds > woken_at) {
            woken_at = rounds;
            wake_control_thread();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
