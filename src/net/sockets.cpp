// sockets: thin wrappers over BSD sockets, one call each; the contract is in sockets.h.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "diag.h"
#include "sockets.h"

// Filled by bind_socket: listen_address on the requested port.
static sockaddr_in server_address;

uint32_t listen_address = htonl(INADDR_ANY);
int listen_port = SERVER_PORT;
int kept_socket = -1;
static int kept_port = 0;

// perror reads errno, which every BSD socket call sets.
void report_socket_error(const char *message) {
    diag_perror(message);
}

int last_socket_error() {
    return errno;
}

const char *socket_error_text(int code) {
    return strerror(code);
}

// A signal that interrupts a blocking call is no failure of it: the call is made again.
template <typename Call>
static long unless_interrupted(Call call) {
    long result;
    do result = long(call());
    while (result < 0 && errno == EINTR);
    return result;
}

void pause_before_retry() {
    usleep(1000000);
}

void win_inizio() {}
void win_fine() {}

int open_socket() {
    win_inizio();
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        report_socket_error("errore nella creazione della socket");
        return -1;
    }
    // A client that left with 255 leaves its connection in TIME_WAIT; without this the next
    // cycle could not bind the port again for about a minute.
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return sock;
}

void close_socket(int sock) {
    if (sock >= 0) close(sock);
}

// A connection to the socket's own address (loopback for all addresses), within a second:
// one waiting in the listening queue is all accept needs, whether or not it is still open.
void interrupt_accept(int listening) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (listening < 0 || getsockname(listening, (sockaddr *)&address, &length) < 0) return;
    if (address.sin_addr.s_addr == htonl(INADDR_ANY))
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return;
    timeval limit{1, 0};
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    unless_interrupted([&] { return connect(sock, (const sockaddr *)&address, sizeof address); });
    close(sock);
}

void interrupt_receive(int client) {
    if (client >= 0) shutdown(client, SHUT_RD);
}

bool bind_socket(int port, int sock) {
    server_address = {};
    server_address.sin_family = AF_INET;
    server_address.sin_port = htons(uint16_t(port));
    server_address.sin_addr.s_addr = listen_address;
    if (bind(sock, (const sockaddr *)&server_address, sizeof server_address) < 0) {
        report_socket_error("Errore  bind()");
        close_socket(sock);
        return false;
    }
    return true;
}

bool listen_socket(int sock) {
    if (listen(sock, LISTEN_BACKLOG) < 0) {
        report_socket_error("Errore: listen( sock, 5 )");
        close_socket(sock);
        return false;
    }
    return true;
}

static void probe_silent_peer(int sock) {
    int on = 1, idle = KEEPALIVE_IDLE_S, interval = KEEPALIVE_INTERVAL_S, probes = KEEPALIVE_PROBES;
    setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

int accept_client(int listening) {
    int client = int(unless_interrupted([&] { return accept(listening, nullptr, nullptr); }));
    if (client < 0) {
        report_socket_error("Errore: accept()");
        return -1;
    }
    probe_silent_peer(client);
    return client;
}

int receive_bytes(int sock, unsigned char *buffer, int count) {
    long got = unless_interrupted([&] { return recv(sock, buffer, size_t(count), 0); });
    if (got < 0) report_socket_error("Errore: ricezione dal client");
    return int(got);
}

int receive_waiting_byte(int sock, unsigned char *byte) {
    long got = unless_interrupted([&] { return recv(sock, byte, 1, MSG_DONTWAIT); });
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return RECEIVE_WOULD_WAIT;
    if (got < 0) report_socket_error("Errore: ricezione dal client");
    return int(got);
}

// MSG_NOSIGNAL: a client that has already gone must not end the simulator with SIGPIPE.
int send_bytes(int sock, const char *data, int length) {
    return int(unless_interrupted([&] { return send(sock, data, size_t(length), MSG_NOSIGNAL); }));
}

static void set_address_reuse(int sock, bool on) {
    int value = on ? 1 : 0;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &value, sizeof value);
}

// Port 0 picks a free port, but a socket bound that way gives its port back when it stops
// listening. So a probe socket finds the port and the kept socket binds it by number; both
// allow address reuse, which lets the second bind while the probe does not listen.
static int bind_free_port(int sock, const char **error) {
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = listen_address;
    set_address_reuse(probe, true);
    bool found = probe >= 0 && bind(probe, (const sockaddr *)&address, sizeof address) == 0 &&
                 getsockname(probe, (sockaddr *)&address, &length) == 0;
    bool bound = found && bind(sock, (const sockaddr *)&address, sizeof address) == 0;
    int saved = errno;
    if (probe >= 0) close(probe);
    errno = saved;
    if (!bound) {
        *error = found ? "bind" : "bind (probe)";
        return -1;
    }
    return ntohs(address.sin_port);
}

int check_listen_address(int port) {
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    if (probe < 0) return errno;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = listen_address;
    int result = bind(probe, (const sockaddr *)&address, sizeof address) == 0 ? 0 : errno;
    close(probe);
    return result;
}

bool bind_error_lasts(int code) {
    return code == EACCES || code == EADDRNOTAVAIL;
}

int open_kept_socket(const char **error) {
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        *error = "socket";
        return -1;
    }
    set_address_reuse(sock, true);
    int port = bind_free_port(sock, error);
    if (port < 0 || listen(sock, LISTEN_BACKLOG) < 0) {
        if (port >= 0) *error = "listen";
        int saved = errno;
        close(sock);
        errno = saved;
        return -1;
    }
    kept_socket = sock;
    kept_port = port;
    listen_port = port;
    return port;
}

bool port_kept() {
    return kept_port > 0;
}

// Linux: shutdown() takes a listening socket out of the listening state, resetting the queued
// connections, and leaves it bound. While it does not listen, address reuse stays off, so that
// nobody else can bind the port; it is back on before listening again, or the connections left
// in TIME_WAIT by earlier cycles would keep the port "in use" for the socket itself.
// Elsewhere the socket is closed and bound anew: another program could take the port meanwhile.
void pause_kept_socket() {
    if (kept_socket < 0) return;
#ifdef __linux__
    shutdown(kept_socket, SHUT_RDWR);
    set_address_reuse(kept_socket, false);
#else
    close_socket(kept_socket);
    kept_socket = -1;
#endif
}

bool resume_kept_socket() {
    if (kept_socket < 0) {
        int sock = open_socket();
        if (sock < 0 || !bind_socket(kept_port, sock)) return false;
        kept_socket = sock;
    }
    set_address_reuse(kept_socket, true);
    if (listen_socket(kept_socket)) return true;
    kept_socket = -1;  // closed by the wrapper: the next cycle binds the port anew
    return false;
}
