// control_sockets: what the control thread needs of the system's sockets, one file per system
// (control_sockets_posix.cpp, control_sockets_win.cpp). A socket is an int, -1 for none; every
// socket here is non-blocking. A failure that is reported comes back as "call: reason".
#pragma once

#include <cstddef>
#include <string>

constexpr long CONTROL_WOULD_WAIT = -2;

// The socket library is ready for the calls below (Winsock's start-up; nothing on POSIX).
bool control_sockets_ready(std::string *error);
// Listening on 127.0.0.1:port (0: a free one); *bound gets the port. -1 with the reason.
int control_listen_loopback(int port, int *bound, std::string *error);
// A waiting connection, or -1 when none is waiting.
int control_accept(int listening);
// Bytes received, 0 for a peer that has gone, CONTROL_WOULD_WAIT, or -1 on an error.
long control_receive(int sock, char *buffer, size_t size);
// Bytes sent, CONTROL_WOULD_WAIT when none fit, or -1 on an error (the peer has gone).
long control_send(int sock, const char *data, size_t length);
// No more sending: the peer reads the end of the stream after what was sent.
void control_end_sending(int sock);
void control_close(int sock);

// A wake-up: another thread makes the read end readable; the control thread drains it.
bool control_wake_pair(int *read_end, int *write_end, std::string *error);
void control_wake(int write_end);
void control_drain(int read_end);

// The calling thread's priority lowered: with every processor busy, serving and drawing come
// first, and a watcher that reads fast then loses events rather than slow them down.
void control_thread_yields();

struct ControlPoll {
    int sock;
    bool want_read, want_write;
    bool readable, writable;  // set by control_poll; a hang-up or an error counts as readable
};
// Waits until one of the sockets is ready or timeout_ms passed (-1: no limit).
void control_poll(ControlPoll *entries, int count, int timeout_ms);
