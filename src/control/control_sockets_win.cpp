// control_sockets_win: the control thread's sockets over Winsock and WSAPoll. Windows has no
// pipe that a poll takes, so the wake-up is a pair of loopback sockets connected to each
// other. The contract is in control_sockets.h.
#include <winsock2.h>
// winsock2.h first: windows.h would otherwise bring in the older winsock.h.
#include <windows.h>

#include <string>

#include "control_sockets.h"
#include "sockets.h"

static SOCKET handle(int sock) {
    return SOCKET(sock);
}

static std::string reason(const char *call) {
    return std::string(call) + ": " + socket_error_text(WSAGetLastError());
}

// Closes what it was given before it fails, keeping the failed call's error.
static int fail_closing(SOCKET sock, const char *call, std::string *error) {
    *error = reason(call);
    int saved = WSAGetLastError();
    closesocket(sock);
    WSASetLastError(saved);
    return -1;
}

static bool set_non_blocking(SOCKET sock) {
    u_long on = 1;
    return ioctlsocket(sock, FIONBIO, &on) == 0;
}

static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void control_thread_yields() {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

bool control_sockets_ready(std::string *error) {
    WSADATA data;
    int result = WSAStartup(MAKEWORD(2, 2), &data);
    if (result == 0) return true;
    *error = std::string("WSAStartup: ") + socket_error_text(result);
    return false;
}

// Listening, blocking or not; -1 with the reason.
static int listen_on_loopback(int port, int *bound, bool non_blocking, std::string *error) {
    SOCKET sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (sock == INVALID_SOCKET) {
        *error = reason("socket");
        return -1;
    }
    // Windows lets a second socket with SO_REUSEADDR take a bound port: this one is exclusive.
    BOOL on = TRUE;
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, (const char *)&on, sizeof on);
    sockaddr_in address = loopback(port);
    int length = sizeof address;
    if (bind(sock, (const sockaddr *)&address, sizeof address) != 0)
        return fail_closing(sock, "bind", error);
    if (listen(sock, 16) != 0) return fail_closing(sock, "listen", error);
    if (getsockname(sock, (sockaddr *)&address, &length) != 0)
        return fail_closing(sock, "getsockname", error);
    if (non_blocking && !set_non_blocking(sock)) return fail_closing(sock, "ioctlsocket", error);
    *bound = ntohs(address.sin_port);
    return int(sock);
}

int control_listen_loopback(int port, int *bound, std::string *error) {
    return listen_on_loopback(port, bound, true, error);
}

int control_accept(int listening) {
    SOCKET sock = accept(handle(listening), nullptr, nullptr);
    if (sock == INVALID_SOCKET) return -1;
    set_non_blocking(sock);
    return int(sock);
}

long control_receive(int sock, char *buffer, size_t size) {
    int got = recv(handle(sock), buffer, int(size), 0);
    if (got == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) return CONTROL_WOULD_WAIT;
    return got;
}

long control_send(int sock, const char *data, size_t length) {
    int sent = send(handle(sock), data, int(length), 0);
    if (sent == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) return CONTROL_WOULD_WAIT;
    return sent;
}

void control_end_sending(int sock) {
    shutdown(handle(sock), SD_SEND);
}

void control_close(int sock) {
    if (sock >= 0) closesocket(handle(sock));
}

// A listener on a free loopback port, a connection to it, and the accepted end; the accepted
// one is checked to be that very connection, not another program's that came first.
bool control_wake_pair(int *read_end, int *write_end, std::string *error) {
    int port = 0;
    int listening = listen_on_loopback(0, &port, false, error);
    if (listening < 0) return false;
    SOCKET writer = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in to = loopback(port), mine{}, peer{};
    int mine_length = sizeof mine, peer_length = sizeof peer;
    bool ok = writer != INVALID_SOCKET && connect(writer, (const sockaddr *)&to, sizeof to) == 0 &&
              getsockname(writer, (sockaddr *)&mine, &mine_length) == 0;
    SOCKET reader =
        ok ? accept(handle(listening), (sockaddr *)&peer, &peer_length) : INVALID_SOCKET;
    ok = reader != INVALID_SOCKET && peer.sin_port == mine.sin_port && set_non_blocking(reader) &&
         set_non_blocking(writer);
    if (!ok) *error = reason("wake-up sockets");
    closesocket(handle(listening));
    if (!ok) {
        if (reader != INVALID_SOCKET) closesocket(reader);
        if (writer != INVALID_SOCKET) closesocket(writer);
        return false;
    }
    *read_end = int(reader);
    *write_end = int(writer);
    return true;
}

// A full socket is a wake-up already due: the send may fail then.
void control_wake(int write_end) {
    char one = 1;
    send(handle(write_end), &one, 1, 0);
}

void control_drain(int read_end) {
    char sink[64];
    while (recv(handle(read_end), sink, sizeof sink, 0) > 0) {
    }
}

void control_poll(ControlPoll *entries, int count, int timeout_ms) {
    WSAPOLLFD fds[32];
    int n = count < 32 ? count : 32;
    for (int i = 0; i < n; i++) {
        short events = short((entries[i].want_read ? POLLRDNORM : 0) |
                             (entries[i].want_write ? POLLWRNORM : 0));
        fds[i] = {handle(entries[i].sock), events, 0};
    }
    int ready = WSAPoll(fds, ULONG(n), timeout_ms);
    for (int i = 0; i < n; i++) {
        short got = ready > 0 ? fds[i].revents : 0;
        entries[i].readable = (got & (POLLRDNORM | POLLHUP | POLLERR)) != 0 && entries[i].want_read;
        entries[i].writable = (got & (POLLWRNORM | POLLERR)) != 0 && entries[i].want_write;
    }
}
