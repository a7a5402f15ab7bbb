// sockets_win: the socket wrappers over Windows Sockets, one call each.
// Contract as in sockets.cpp: a socket or -1 (the invalid socket narrowed to an int); a
// failure reported once as "message: reason" on standard error; a wrapper that fails closes
// the socket it was given.
#include <winsock2.h>
// winsock2.h first: windows.h would otherwise bring in the older winsock.h.
#include <windows.h>

#include <cstdio>
#include <string>

#include "net.h"

// Filled by bind_socket: all local IPv4 addresses on the requested port.
static sockaddr_in server_address;

static SOCKET handle(int sock) {
    return SOCKET(sock);
}

static int narrow(SOCKET sock) {
    return sock == INVALID_SOCKET ? -1 : int(sock);
}

// Winsock never sets errno, so perror would print an unrelated reason: the system's text for
// the Winsock error instead, and its number where the system has no text.
static std::string winsock_reason(int code) {
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, DWORD(code),
                   0, text, sizeof text, nullptr);
    std::string reason = text;
    while (!reason.empty() &&
           (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' '))
        reason.pop_back();
    return reason.empty() ? "Winsock error " + std::to_string(code) : reason;
}

void report_socket_error(const char *message) {
    int code = WSAGetLastError();
    fprintf(stderr, "%s: %s\n", message, winsock_reason(code).c_str());
}

void pause_before_retry() {
    Sleep(1000);
}

void win_inizio() {
    WSADATA data;
    int result = WSAStartup(MAKEWORD(1, 1), &data);
    if (result != 0) {
        printf("Attenzione, win_inizio() : esito [%d]=", result);
        fflush(stdout);
    }
}

void win_fine() {
    int result = WSACleanup();
    if (result != 0) {
        printf("Attenzione, win_fine() : esito [%d]=", result);
        fflush(stdout);
    }
}

// No SO_REUSEADDR here: on Windows it would let a second program bind a port in use, and a
// port whose last connection lingers in TIME_WAIT can be bound again without it.
int open_socket() {
    win_inizio();
    SOCKET sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock == INVALID_SOCKET) {
        report_socket_error("errore nella creazione della socket");
        return -1;
    }
    return narrow(sock);
}

void close_socket(int sock) {
    if (sock >= 0) closesocket(handle(sock));
}

bool bind_socket(int port, int sock) {
    server_address = {};
    server_address.sin_family = AF_INET;
    server_address.sin_port = htons(u_short(port));
    server_address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(handle(sock), (const sockaddr *)&server_address, sizeof server_address) ==
        SOCKET_ERROR) {
        report_socket_error("Errore  bind()");
        close_socket(sock);
        return false;
    }
    return true;
}

bool listen_socket(int sock) {
    if (listen(handle(sock), LISTEN_BACKLOG) == SOCKET_ERROR) {
        report_socket_error("Errore: listen( sock, 5 )");
        close_socket(sock);
        return false;
    }
    return true;
}

int accept_client(int listening) {
    return narrow(accept(handle(listening), nullptr, nullptr));
}

int receive_bytes(int sock, unsigned char *buffer, int count) {
    return recv(handle(sock), (char *)buffer, count, 0);
}

// Windows raises no signal for a peer that has gone, so no flag is needed.
int send_bytes(int sock, const char *data, int length) {
    return send(handle(sock), data, length, 0);
}
