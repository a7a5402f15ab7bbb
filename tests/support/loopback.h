// loopback: the client side of the wire protocol over real sockets on 127.0.0.1, for tests and
// benchmarks. A socket is an int, -1 for none (with errno set); every wait has a timeout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// One attempt; -1 with errno set (ECONNREFUSED when nobody listens).
int connect_once(int port);
// One attempt that gives up after timeout_ms: a server that has stopped accepting lets its
// queue fill, and a blocking connect would then wait for minutes.
int connect_within(int port, int timeout_ms);
// Attempts again until one succeeds or timeout_ms has passed.
int connect_retrying(int port, int timeout_ms);

// Reads the two greeting lines as "phase,position", e.g. "4,139". False if the server closed
// the connection or timeout_ms passed first.
bool read_greeting(int sock, std::string *greeting, int timeout_ms = 5000);
// Connects to the simulator's port and reads the greeting, for up to timeout_ms: connects again
// while nobody listens (still starting, or between two cycles) and when the server drops,
// unanswered, a connection that was queued as a cycle ended (counted in *dropped). -1 if never
// greeted, errno telling the last failure.
int greeted_client(std::string *greeting, int timeout_ms = 10000, long *dropped = nullptr);

bool send_all(int sock, const char *bytes, size_t length);
inline bool send_all(int sock, const std::string &bytes) {
    return send_all(sock, bytes.data(), bytes.size());
}
// Waits until the server closes the connection (end of stream or reset); false on timeout.
bool wait_for_close(int sock, int timeout_ms);
// Bytes received until the server closes or resets the connection; -1 on timeout.
long bytes_until_closed(int sock, int timeout_ms);
// Sends 255, waits until the server has closed, and closes the socket.
bool leave_with_restart(int sock);
// A client on the port, greeted, that sends the bytes and a 255 and waits (up to 5 s each)
// until the server closes: once it has, every byte was drawn.
bool serve_and_leave(int port, const std::string &bytes);
// Waits (up to 5 s) until the peer has acknowledged every byte sent: from then on a reset
// cannot discard them, since acknowledged bytes reach the server before the reset does.
bool all_acknowledged(int sock);
// Closes with an RST instead of a FIN.
void reset_connection(int sock);

// Binds and listens on the port as another program would, to keep the server off it; the
// descriptor is close-on-exec so a started program does not inherit it. -1 if that fails.
int hold_port(int port);
// Whether something listens on this TCP port (read from /proc/net/tcp, without connecting).
bool port_is_listening(int port);
