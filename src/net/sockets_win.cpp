// sockets_win: the socket wrappers over Windows Sockets, one call each; the contract is in
// sockets.h (a socket is the invalid socket narrowed to an int, -1). Winsock calls are not
// interrupted by signals, so none is repeated.
#include <winsock2.h>
// winsock2.h first: windows.h would otherwise bring in the older winsock.h.
#include <mstcpip.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "diag.h"
#include "sockets.h"

// Filled by bind_socket: listen_address on the requested port.
static sockaddr_in server_address;

uint32_t listen_address = htonl(INADDR_ANY);
int listen_port = SERVER_PORT;
int kept_socket = -1;
static int kept_port = 0;

static SOCKET handle(int sock) {
    return SOCKET(sock);
}

static int narrow(SOCKET sock) {
    return sock == INVALID_SOCKET ? -1 : int(sock);
}

int last_socket_error() {
    return WSAGetLastError();
}

// The system's text for a Winsock error, in its own language, and its number where the
// system has none (Wine has none for some, 10048 among them). The text is given in the code
// page of the console when there is one: a console shows the OEM code page, in which an
// accented letter of the ANSI one is another letter. Like strerror, the text lasts until the
// next call.
const char *socket_error_text(int code) {
    static char text[1024];  // room for a UTF-8 console's three bytes a character
    wchar_t wide[256];
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, DWORD(code), 0, wide, 256, nullptr);
    while (length > 0 && wcschr(L"\r\n ", wide[length - 1])) length--;
    UINT page = GetConsoleOutputCP();
    int written = length == 0 ? 0
                              : WideCharToMultiByte(page ? page : CP_ACP, 0, wide, int(length),
                                                    text, sizeof text - 1, nullptr, nullptr);
    if (written <= 0)
        snprintf(text, sizeof text, "Winsock error %d", code);
    else
        text[written] = '\0';
    return text;
}

// Winsock never sets errno, so perror would print an unrelated reason.
void report_socket_error(const char *message) {
    diag_printf(DIAG_ERR, "%s: %s\n", message, socket_error_text(WSAGetLastError()));
}

void pause_before_retry() {
    Sleep(1000);
}

void win_inizio() {
    WSADATA data;
    int result = WSAStartup(MAKEWORD(1, 1), &data);
    if (result != 0) {
        diag_printf(DIAG_OUT, "Attenzione, win_inizio() : esito [%d]=", result);
    }
}

void win_fine() {
    int result = WSACleanup();
    if (result != 0) {
        diag_printf(DIAG_OUT, "Attenzione, win_fine() : esito [%d]=", result);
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

// A connection to the socket's own address (loopback for all addresses): one waiting in the
// listening queue is all accept needs, whether or not it is still open.
void interrupt_accept(int listening) {
    sockaddr_in address{};
    int length = sizeof address;
    if (listening < 0 || getsockname(handle(listening), (sockaddr *)&address, &length) != 0) return;
    if (address.sin_addr.s_addr == htonl(INADDR_ANY))
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SOCKET sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (sock == INVALID_SOCKET) return;
    connect(sock, (const sockaddr *)&address, sizeof address);
    closesocket(sock);
}

// A receive already waiting does not see the shutdown: its I/O is cancelled.
void interrupt_receive(int client) {
    if (client < 0) return;
    shutdown(handle(client), SD_RECEIVE);
    CancelIoEx(reinterpret_cast<HANDLE>(handle(client)), nullptr);
}

bool bind_socket(int port, int sock) {
    server_address = {};
    server_address.sin_family = AF_INET;
    server_address.sin_port = htons(u_short(port));
    server_address.sin_addr.s_addr = listen_address;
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

// Windows sets the number of unanswered probes itself (ten), so a vanished peer takes longer
// to be noticed here than elsewhere.
static void probe_silent_peer(SOCKET sock) {
    tcp_keepalive settings{1, KEEPALIVE_IDLE_S * 1000UL, KEEPALIVE_INTERVAL_S * 1000UL};
    DWORD returned = 0;
    WSAIoctl(sock, SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0, &returned, nullptr,
             nullptr);
}

int accept_client(int listening) {
    SOCKET client = accept(handle(listening), nullptr, nullptr);
    if (client == INVALID_SOCKET) {
        report_socket_error("Errore: accept()");
        return -1;
    }
    probe_silent_peer(client);
    // Winsock has no per-call non-blocking receive: the connection is non-blocking throughout,
    // so that a receive with nothing there returns at once. One call a byte instead of two
    // (asking how much has arrived first): under Wine, where each is a trip through the
    // wineserver, that serves about half as many bytes again a second.
    u_long non_blocking = 1;
    ioctlsocket(client, FIONBIO, &non_blocking);
    return narrow(client);
}

static bool wait_until_readable(SOCKET sock) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(sock, &readable);
    return select(0, &readable, nullptr, nullptr, nullptr) != SOCKET_ERROR;
}

// A receive that interrupt_receive cancelled or shut finds the end of the stream, as on Linux;
// any other failure is reported.
static int received(int got) {
    int error = WSAGetLastError();
    if (got < 0 && (error == WSA_OPERATION_ABORTED || error == WSAESHUTDOWN)) return 0;
    if (got < 0) report_socket_error("Errore: ricezione dal client");
    return got;
}

// On the non-blocking connection a receive that would wait waits in select instead.
int receive_bytes(int sock, unsigned char *buffer, int count) {
    int got;
    while ((got = recv(handle(sock), (char *)buffer, count, 0)) < 0 &&
           WSAGetLastError() == WSAEWOULDBLOCK)
        if (!wait_until_readable(handle(sock))) break;
    return received(got);
}

int receive_waiting_byte(int sock, unsigned char *byte) {
    int got = recv(handle(sock), (char *)byte, 1, 0);
    if (got < 0 && WSAGetLastError() == WSAEWOULDBLOCK) return RECEIVE_WOULD_WAIT;
    return received(got);
}

// Windows raises no signal for a peer that has gone, so no flag is needed. The greeting, all
// that is sent, is far smaller than the send buffer, so the non-blocking connection takes it
// whole.
int send_bytes(int sock, const char *data, int length) {
    return send(handle(sock), data, length, 0);
}

static sockaddr_in listen_address_on(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(u_short(port));
    address.sin_addr.s_addr = listen_address;
    return address;
}

int check_listen_address(int port) {
    win_inizio();
    SOCKET probe = socket(AF_INET, SOCK_STREAM, 0);
    if (probe == INVALID_SOCKET) return WSAGetLastError();
    sockaddr_in address = listen_address_on(port);
    bool bound = bind(probe, (const sockaddr *)&address, sizeof address) == 0;
    int result = bound ? 0 : WSAGetLastError();
    closesocket(probe);
    return result;
}

// WSAEACCES: a port another program holds for itself, or one the system keeps out of use.
bool bind_error_lasts(int code) {
    return code == WSAEACCES || code == WSAEADDRNOTAVAIL;
}

// Windows keeps the port a socket bound to port 0 was given for as long as the socket lives,
// and without address reuse nobody else can bind it meanwhile.
int open_kept_socket(const char **error) {
    win_inizio();
    SOCKET sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock == INVALID_SOCKET) {
        *error = "socket";
        return -1;
    }
    sockaddr_in address = listen_address_on(0);
    int length = sizeof address;
    *error = "bind";
    bool ok = bind(sock, (const sockaddr *)&address, sizeof address) == 0 &&
              getsockname(sock, (sockaddr *)&address, &length) == 0;
    if (ok) *error = "listen";
    ok = ok && listen(sock, LISTEN_BACKLOG) == 0;
    if (!ok) {
        int saved = WSAGetLastError();
        closesocket(sock);
        WSASetLastError(saved);
        return -1;
    }
    kept_socket = narrow(sock);
    kept_port = ntohs(address.sin_port);
    listen_port = kept_port;
    return kept_port;
}

bool port_kept() {
    return kept_port > 0;
}

// A listening socket cannot stop listening on Windows: it is closed and bound anew by port
// number, and another program could take the port meanwhile.
void pause_kept_socket() {
    close_socket(kept_socket);
    kept_socket = -1;
}

bool resume_kept_socket() {
    if (kept_socket < 0) {
        int sock = open_socket();
        if (sock < 0 || !bind_socket(kept_port, sock)) return false;
        kept_socket = sock;
    }
    if (listen_socket(kept_socket)) return true;
    kept_socket = -1;  // closed by the wrapper: the next cycle binds the port anew
    return false;
}
