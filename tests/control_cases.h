// control_cases: a control-port client over real loopback sockets, and the table of commands
// with the shapes of their replies that the Linux program and the Windows build (under Wine)
// must both give.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "child_process.h"
#include "run_outputs.h"

struct ControlLink {
    int sock = -1;
    std::string buffered;  // received, not yet read as lines
};

// The port of the "control on 127.0.0.1:PORT" line on the child's standard output; -1 if it
// does not come within timeout_ms.
int announced_control_port(const ChildProcess &child, int timeout_ms = 10000);

// Connected and greeted ("clavimo-control 1"); false otherwise.
bool control_connect(ControlLink *link, int port, std::string *greeting = nullptr);
void control_close(ControlLink *link);
// The next line without its line end; false when none came within timeout_ms or the
// connection ended (*line then holds what came of a last line).
bool control_line(ControlLink *link, std::string *line, int timeout_ms = 5000);
bool control_send_text(ControlLink *link, const std::string &text);
// Sends the command and a newline, and returns the next line that is no event ("EVENT ...");
// "(no reply)" when none came.
std::string control_ask(ControlLink *link, const std::string &command, int timeout_ms = 5000);
// True when the server closed the connection (after any lines still to read).
bool control_closed(ControlLink *link, int timeout_ms = 5000);

// With every place taken: what a further client is told before the port closes the
// connection; "(no line)" or "(not closed)" when it is not so.
std::string what_a_client_too_many_is_told(int control_port);

// A command and the shape (an ECMAScript regular expression) its reply must have, asked of a
// program just started with no client yet, each on a connection of its own.
struct ReplyCase {
    const char *command;
    const char *shape;
};
extern const ReplyCase REPLY_CASES[];
extern const int REPLY_CASE_COUNT;
// The state line of such a program, as "state" gives it.
extern const char *const FRESH_STATE;

// Asks every case, each on a connection of its own; a message for each reply that has not its
// case's shape (none when all have).
std::vector<std::string> reply_mismatches(int control_port);

// A client of the data port, greeted ("phase,position" in *greeting): connects again while
// the program is between two cycles. -1 if none was greeted within timeout_ms.
int greeted_data_client(int port, std::string *greeting = nullptr, int timeout_ms = 10000);
// What the program draws for its first scene with the devices set there, drawn here.
Picture first_scene_at(int32_t phase, int32_t position);
