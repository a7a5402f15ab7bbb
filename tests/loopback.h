// loopback: the client side of the wire protocol, for tests over real sockets.
#pragma once

#include <string>

// Connects to 127.0.0.1:port, retrying until timeout_ms has passed; -1 if it never succeeds.
int connect_loopback(int port, int timeout_ms);
// One attempt; -1 with errno set (ECONNREFUSED when nobody listens).
int connect_once(int port);
// One attempt that gives up after timeout_ms: a server that has stopped accepting lets its
// queue fill, and a blocking connect would then wait for minutes. -1 with errno set.
int connect_within(int port, int timeout_ms);
// Waits (up to 5 s) until the peer has acknowledged every byte sent: from then on
// a reset cannot discard them, since acknowledged bytes reach the server before the reset does.
bool all_acknowledged(int sock);
// Reads the two greeting lines. Returns false if the server closed or timeout_ms passed.
bool read_greeting(int sock, std::string &phase, std::string &position, int timeout_ms = 5000);
bool send_all(int sock, const std::string &bytes);
// Waits until the server closes the connection (EOF or reset); false on timeout.
bool wait_for_close(int sock, int timeout_ms);
// Binds and listens on the port as another program would, to keep the server off it; the
// descriptor is close-on-exec so a started program does not inherit it. -1 if that fails.
int hold_port(int port);
// Closes with an RST instead of a FIN.
void reset_connection(int sock);
