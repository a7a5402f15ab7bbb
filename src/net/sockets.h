// sockets: the socket wrappers, one socket call each, and where serving listens.
//
// A socket is an int, -1 for none. A call that a signal interrupts is made again, in the
// wrapper. What each does when its call fails:
// | wrapper                        | on failure                                              |
// |--------------------------------|---------------------------------------------------------|
// | open_socket, accept_client     | reports "message: system reason" (report_socket_error),  |
// |                                | returns -1                                              |
// | bind_socket, listen_socket     | reports, closes the socket it was given, returns false  |
// | receive_bytes,                 | reports, returns the call's negative result; the cycle  |
// | receive_waiting_byte           | closes the connection                                   |
// | send_bytes                     | returns the call's result, unreported: a peer that has  |
// |                                | gone shows at the next receive, which reports it        |
// | close_socket, interrupt_accept,| nothing (a socket is closed once, by its owner)         |
// | interrupt_receive              |                                                         |
// | win_inizio, win_fine           | print the platform's code on standard output (Windows)  |
// | check_listen_address,          | return the error to the start-up, which reports it      |
// | open_kept_socket               |                                                         |
// | pause_/resume_kept_socket      | resume reports as the wrappers it calls                 |
// Every report goes through report_socket_error, and so through the diagnostics writer.
#pragma once

#include <cstdint>

#include "protocol.h"

constexpr int LISTEN_BACKLOG = 5;

// The build lists exactly one file of wrappers: sockets.cpp (BSD sockets) or sockets_win.cpp
// (Winsock).

// Socket library start-up and release: nothing to do on POSIX, WSAStartup and WSACleanup
// on Windows.
void win_inizio();
void win_fine();

int open_socket();
void close_socket(int sock);
// From another thread, to end a wait on the socket: accept on a listening socket returns a
// connection made to it from this machine for the purpose; receive on a connected one finds
// the end of the stream, now and from then on. The socket stays open.
void interrupt_accept(int listening);
void interrupt_receive(int client);
// Binds to the port on listen_address (all local addresses unless the command line narrows it).
bool bind_socket(int port, int sock);
bool listen_socket(int sock);
// The accepted connection probes a peer that stays silent: after KEEPALIVE_IDLE_S seconds,
// then every KEEPALIVE_INTERVAL_S; when KEEPALIVE_PROBES go unanswered the next receive fails,
// so a peer whose machine or network has gone ends its cycle as a reset one does.
constexpr int KEEPALIVE_IDLE_S = 10;
constexpr int KEEPALIVE_INTERVAL_S = 5;
constexpr int KEEPALIVE_PROBES = 3;
int accept_client(int listening);
int receive_bytes(int sock, unsigned char *buffer, int count);
// One byte if one has already arrived, without waiting: as receive_bytes (1, 0 for a peer
// that has gone, -1 on an error), or RECEIVE_WOULD_WAIT when none is there yet.
constexpr int RECEIVE_WOULD_WAIT = -2;
int receive_waiting_byte(int sock, unsigned char *byte);
int send_bytes(int sock, const char *data, int length);
// Writes "message: reason" on standard error for the last failed socket call.
void report_socket_error(const char *message);
// The last failed socket call's error number (errno; WSAGetLastError on Windows, where
// socket calls leave errno alone), and the system's text for such a number.
int last_socket_error();
const char *socket_error_text(int code);
// A port that cannot be bound stays so for a while; retrying without a pause would spin.
void pause_before_retry();

// Where serving listens: SERVER_PORT on all local IPv4 addresses unless set otherwise before
// the first cycle. listen_address is an IPv4 address in network byte order.
extern uint32_t listen_address;
extern int listen_port;
// 0 when listen_address can be bound now on the port (a trial bind; port 0: a free one), else
// the error number (last_socket_error).
int check_listen_address(int port);
// A bind error that waiting cannot cure: no permission for the port, or an address that is
// not this machine's. Others (the port in use) may pass, so serving retries them.
bool bind_error_lasts(int code);

// A port of the system's choosing, held for the whole run: one socket bound once and kept
// from cycle to cycle, so that no other program can take the port while a cycle ends.
// Returns the port, listening, or -1 with the failed call in *error (last_socket_error tells
// why).
int open_kept_socket(const char **error);
// The socket open_kept_socket made, or -1 between cycles where it cannot be kept open.
extern int kept_socket;
// True once open_kept_socket succeeded: the serving cycles use that socket, not a fresh one.
bool port_kept();
// Ends a cycle on the kept socket: clients queued or connecting meanwhile are refused, as when
// a listening socket is closed, but the port stays bound.
void pause_kept_socket();
bool resume_kept_socket();
