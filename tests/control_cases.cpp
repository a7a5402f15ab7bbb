/*
 * Plays the client side of the control port's line protocol and checks a running program's replies
 * against a table of expected shapes. Received bytes collect in the link's buffer, and
 * control_line cuts them into lines; the greeting check, control_ask and control_closed all read
 * through it, so a line taken by one is gone for the others. A link is connected first, then
 * asked, then closed by its user, since nothing closes it on destruction. The last two functions
 * serve the data port's side: one gets a greeted client, the other draws the picture a screenshot
 * is compared with.
 */
#include "control_cases.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include "devices.h"
#include "gfx.h"
#include "image.h"
#include "loopback.h"
#include "serve.h"

int announced_control_port(const ChildProcess &child, int timeout_ms) {
    const std::string prefix = "control on 127.0.0.1:";
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        for (const std::string &line : lines_of(read_file(child.out_path)))
            if (line.compare(0, prefix.size(), prefix) == 0)
                return atoi(line.c_str() + prefix.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// A socket the link already holds is not closed here, so control_close comes first when a link is
// used again. *greeting is set to whatever first line came, even a refusal, and after a failure
// the socket may still be open for control_close.
bool control_connect(ControlLink *link, int port, std::string *greeting) {
    link->sock = connect_within(port, 5000);
    // Bytes left from an earlier connection would otherwise be read as this one's greeting.
    link->buffered.clear();
    std::string line;
    if (link->sock < 0 || !control_line(link, &line)) return false;
    if (greeting) *greeting = line;
    return line == "clavimo-control 1";
}

void control_close(ControlLink *link) {
    if (link->sock >= 0) close(link->sock);
    // Makes a second close harmless, as the descriptor's number may by then belong to another
    // socket.
    link->sock = -1;
}

bool control_line(ControlLink *link, std::string *line, int timeout_ms) {
    // One deadline for the whole call, so bytes that trickle in without a newline do not extend
    // it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // The buffer is searched before polling because one recv may bring several lines: after
        // "OK\nFAIL busy\n" the second call must answer from the buffer, as the socket may have
        // nothing more to give.
        size_t end = link->buffered.find('\n');
        if (end != std::string::npos) {
            *line = link->buffered.substr(0, end);
            link->buffered.erase(0, end + 1);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        pollfd fd{link->sock, POLLIN, 0};
        // The check on left comes first because poll takes a negative timeout as no limit. On a
        // timeout the part of a line received so far stays in the buffer for the next call.
        if (left <= 0 || poll(&fd, 1, int(left)) <= 0) return false;
        char buffer[65536];
        long got = recv(link->sock, buffer, sizeof buffer, 0);
        if (got <= 0) {
            *line = link->buffered;
            return false;
        }
        link->buffered.append(buffer, size_t(got));
    }
}

bool control_send_text(ControlLink *link, const std::string &text) {
    return send_all(link->sock, text);
}

// Replies carry no mark of their command, so a reply still unread from an earlier command would be
// taken for this one's. Events passed over on the way are lost to the caller, and each of them
// starts timeout_ms anew.
std::string control_ask(ControlLink *link, const std::string &command, int timeout_ms) {
    if (!control_send_text(link, command + "\n")) return "(not sent)";
    std::string line;
    while (control_line(link, &line, timeout_ms))
        if (line.compare(0, 6, "EVENT ") != 0) return line;
    return "(no reply)";
}

// Reading lines until control_line fails leaves open whether the time ran out or the connection
// ended. The poll without waiting tells them apart: a silent open connection gives 0, while an
// ended one is readable and its recv gives 0 or an error.
bool control_closed(ControlLink *link, int timeout_ms) {
    std::string line;
    while (control_line(link, &line, timeout_ms)) {
    }
    pollfd fd{link->sock, POLLIN, 0};
    char byte;
    return poll(&fd, 1, 0) == 1 && recv(link->sock, &byte, 1, MSG_DONTWAIT) <= 0;
}

// Connects without control_connect, since the first line expected here is a refusal and not the
// greeting. If no connection was made, poll ignores the negative descriptor and the result is "(no
// line) (not closed)".
std::string what_a_client_too_many_is_told(int control_port) {
    ControlLink link;
    link.sock = connect_within(control_port, 5000);
    std::string line;
    if (link.sock < 0 || !control_line(&link, &line)) line = "(no line)";
    if (!control_closed(&link)) line += " (not closed)";
    control_close(&link);
    return line;
}

// A macro, so that the compiler can join it to the literals around it in the table. It holds no
// character special to a regular expression and thus matches itself.
#define FRESH                                                                              \
    "last_byte=none leds=00000000 lit_pins=none phase=0 position=0 floor=0 error_shown=0 " \
    "refused=0 bytes=0 clients=0 connected=0 stopped=0"

// Without the "OK " or "FAIL timeout " that precedes it in a reply.
const char *const FRESH_STATE = FRESH;

// Every key and every rule of the values has a row; the shapes say the whole reply.
const ReplyCase REPLY_CASES[] = {
    {"help", "^OK state wait watch screenshot reset stop help quit$"},
    {"help me", "^FAIL bad argument: me$"},
    {"state", "^OK " FRESH "$"},
    {"state\r", "^OK " FRESH "$"},
    {" \tstate  ", "^OK " FRESH "$"},
    {"state json",
     R"(^OK \{"last_byte":null,"leds":\[false,false,false,false,false,false,false,false\],)"
     R"("lit_pins":\[\],"phase":0,"position":0,"error_shown":false,"refused":0,"bytes":0,)"
     R"("clients":0,"stopped":false,"connected":false\}$)"},
    {"state xml", "^FAIL bad argument: xml$"},
    {"", "^FAIL empty line$"},
    {" \t ", "^FAIL empty line$"},
    {"\r", "^FAIL empty line$"},
    {"bogus", "^FAIL unknown command: bogus$"},
    {"STATE", "^FAIL unknown command: STATE$"},
    {"\x01\x7f\xff", "^FAIL unknown command: \x01\x7f\xff$"},
    {"wait", "^FAIL bad argument: no condition$"},
    {"wait timeout=5", "^FAIL bad argument: no condition$"},
    {"wait position=0", "^OK " FRESH "$"},
    {"wait last_byte=none leds=00000000 lit_pins=none phase=0 position<=0 floor>=0 "
     "error_shown=0 refused<=0 bytes=0 clients!=1 connected=0 stopped=0",
     "^OK " FRESH "$"},
    {"wait position=1 timeout=0", "^FAIL timeout " FRESH "$"},
    {"wait floor!=0 timeout=1", "^FAIL timeout " FRESH "$"},
    {"wait last_byte>=0 timeout=0", "^FAIL timeout " FRESH "$"},
    {"wait last_byte<=254 timeout=0", "^FAIL timeout " FRESH "$"},
    {"wait lit_pins=37,11 timeout=0", "^FAIL timeout " FRESH "$"},
    {"wait position=1 timeout=86400001", "^FAIL bad argument: timeout=86400001$"},
    {"wait position=1 timeout=-1", "^FAIL bad argument: timeout=-1$"},
    {"wait position=1 timeout>=5", "^FAIL bad argument: timeout>=5$"},
    {"wait speed=3", "^FAIL bad argument: speed=3$"},
    {"wait phase=3x", "^FAIL bad argument: phase=3x$"},
    {"wait phase=256", "^FAIL bad argument: phase=256$"},
    {"wait last_byte=255", "^FAIL bad argument: last_byte=255$"},
    {"wait position=2147483648", "^FAIL bad argument: position=2147483648$"},
    {"wait position=-2147483648 timeout=0", "^FAIL timeout " FRESH "$"},
    {"wait floor=6", "^FAIL bad argument: floor=6$"},
    {"wait floor>=none", "^FAIL bad argument: floor>=none$"},
    {"wait leds>=00000001", "^FAIL bad argument: leds>=00000001$"},
    {"wait leds=0000000", "^FAIL bad argument: leds=0000000$"},
    {"wait leds=0000000x", "^FAIL bad argument: leds=0000000x$"},
    {"wait lit_pins=12", "^FAIL bad argument: lit_pins=12$"},
    {"wait lit_pins=11,", "^FAIL bad argument: lit_pins=11,$"},
    {"wait error_shown=2", "^FAIL bad argument: error_shown=2$"},
    {"wait bytes=-1", "^FAIL bad argument: bytes=-1$"},
    {"wait =3", "^FAIL bad argument: =3$"},
    {"wait position", "^FAIL bad argument: position$"},
    {"wait position>3", "^FAIL bad argument: position>3$"},
    {"wait position==3", "^FAIL bad argument: position==3$"},
    {"watch", "^FAIL bad argument: watch needs on or off$"},
    {"watch maybe", "^FAIL bad argument: maybe$"},
    {"watch on off", "^FAIL bad argument: off$"},
    {"watch on", "^OK$"},
    {"watch off", "^OK$"},
    {"reset phase=3", "^FAIL bad argument: phase=3$"},
    {"reset position=x", "^FAIL bad argument: position=x$"},
    {"reset position=2147483648", "^FAIL bad argument: position=2147483648$"},
    {"reset speed=1", "^FAIL bad argument: speed=1$"},
    {"reset", "^OK$"},
    {"reset phase=0 position=0", "^OK$"},
    {"stop now", "^FAIL bad argument: now$"},
    {"screenshot", "^FAIL bad argument: no file$"},
    {"screenshot /no-such-directory/shot.png",
     "^FAIL cannot write '/no-such-directory/shot.png': .+$"},
    {"quit now", "^FAIL bad argument: now$"},
    {"quit", "^OK$"},
};
// Counted here, where the array's bound is known; the header declares it without one.
const int REPLY_CASE_COUNT = int(sizeof REPLY_CASES / sizeof REPLY_CASES[0]);

// The rows run in table order against one program, so a row must leave the state as the later ones
// expect it: the resets that succeed go to phase 0 and position 0.
std::vector<std::string> reply_mismatches(int control_port) {
    std::vector<std::string> mismatches;
    for (int i = 0; i < REPLY_CASE_COUNT; i++) {
        const ReplyCase &c = REPLY_CASES[i];
        ControlLink link;
        std::string reply =
            control_connect(&link, control_port) ? control_ask(&link, c.command) : "(no greeting)";
        // The search accepts a match anywhere in the reply; it is the ^ and $ in each shape that
        // make it cover the whole.
        if (!std::regex_search(reply, std::regex(c.shape)))
            mismatches.push_back("'" + std::string(c.command) + "' gave '" + reply +
                                 "', not the shape " + c.shape);
        // Links left open would use up the port's eight places, and later rows would be turned
        // away.
        control_close(&link);
    }
    return mismatches;
}

// The deadline is checked only before an attempt, so the last one may run past timeout_ms. The
// returned socket is the caller's to close; one that connected but got no greeting is closed
// before the next try.
int greeted_data_client(int port, std::string *greeting, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        int sock = connect_within(port, 2000);
        std::string got;
        if (sock >= 0 && read_greeting(sock, &got, 2000)) {
            if (greeting) *greeting = got;
            return sock;
        }
        if (sock >= 0) close(sock);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// Draws in the calling process, changing its own devices and image and not those of a child
// program. The devices are set before the scene is drawn from them, and the background colour
// before cleardevice, which fills the image with it.
Picture first_scene_at(int32_t phase, int32_t position) {
    reset_devices_to(phase, position);
    image_open(768, 600);
    setbkcolor(LIGHTGRAY);
    cleardevice();
    draw_first_scene();
    return picture_of_image();
}
