// control_cases: a control-port client over real loopback sockets, and the table of commands
// with the shapes of their replies that the Linux program and the Windows build (under Wine)
// must both give.
#pragma once

#include <string>

#include "child_process.h"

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

// Empty when the reply has the shape; else a message saying how it differs.
std::string reply_mismatch(const ReplyCase &c, const std::string &reply);
