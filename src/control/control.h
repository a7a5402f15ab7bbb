// control: the live control port, a line protocol on 127.0.0.1 that reads, waits on, watches
// and resets the simulator while a program drives it (docs/control.md has the commands).
//
// | piece                      | duty                                                       |
// |----------------------------|------------------------------------------------------------|
// | control.cpp                | the commands, the clients' lines, the control thread       |
// | control_sockets_<system>   | non-blocking loopback sockets, the poll and the wake-up    |
//
// One thread serves every control client. It learns of each event through the observer's
// listener, which only copies the state, checks the pending waits and queues the event's
// line for the watching clients: serving and drawing never wait on a control client.
// Depends on observe (the events and the state), net (stopping serving, the lock between
// bytes, the first scene) and the devices (a reset).
#pragma once

#include <string>

constexpr int CONTROL_MAX_CLIENTS = 8;
constexpr size_t CONTROL_LINE_MAX = 1024;

// Writes the window's image as a PNG; the program's own, handed in by the start-up.
using ScreenshotWriter = bool (*)(const std::string &path, std::string *error);

// At start-up, once the devices stand where serving starts: listens on 127.0.0.1:port (0: a
// free one) and starts the control thread. False with a one-line reason.
bool control_start(int port, ScreenshotWriter screenshot, std::string *error);
// The port it listens on, once started.
int control_port();
// Once serving has ended, before the program may end: waits up to timeout_ms until every
// event so far has been sent to the clients that watch it, or sits in a client's full socket.
void control_finish(int timeout_ms);
