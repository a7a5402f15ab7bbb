// sockets: thin wrappers over BSD sockets, one call each.
// Contract: a socket or -1; a failure reported once as "message: reason" on standard error;
// a wrapper that fails closes the socket it was given.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "net.h"

// Filled by bind_socket: all local IPv4 addresses on the requested port.
static sockaddr_in server_address;

// perror reads errno, which every BSD socket call sets.
void report_socket_error(const char *message) {
    perror(message);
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

bool bind_socket(int port, int sock) {
    server_address = {};
    server_address.sin_family = AF_INET;
    server_address.sin_port = htons(uint16_t(port));
    server_address.sin_addr.s_addr = htonl(INADDR_ANY);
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

int accept_client(int listening) {
    int client;
    do client = accept(listening, nullptr, nullptr);
    while (client < 0 && errno == EINTR);
    return client;
}

int receive_bytes(int sock, unsigned char *buffer, int count) {
    long got;
    do got = recv(sock, buffer, size_t(count), 0);
    while (got < 0 && errno == EINTR);
    return int(got);
}

// MSG_NOSIGNAL: a client that has already gone must not end the simulator with SIGPIPE.
int send_bytes(int sock, const char *data, int length) {
    long sent;
    do sent = send(sock, data, size_t(length), MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return int(sent);
}
