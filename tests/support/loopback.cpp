/*
 * Plays the client of the wire protocol over IPv4 loopback, from connecting through the greeting
 * and the sent bytes to the close, and probes or occupies ports. Waits for the peer mostly turn a
 * timeout into a deadline on one steady clock, so several steps can share a single allowance. A
 * connected socket is handed over in blocking mode and belongs to the caller, while a failed
 * attempt closes its own descriptor. The greeting has to be read before bytes_until_closed, which
 * would otherwise count it among the bytes received.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "protocol.h"

static long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

static sockaddr_in loopback_address(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

int connect_once(int port) {
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) return -1;
    sockaddr_in addr = loopback_address(port);
    if (connect(sock, (sockaddr *)&addr, sizeof addr) == 0) return sock;
    // close may overwrite errno, and the caller needs the reason connect failed.
    int saved = errno;
    close(sock);
    errno = saved;
    return -1;
}

int connect_within(int port, int timeout_ms) {
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (sock < 0) return -1;
    sockaddr_in addr = loopback_address(port);
    int error = 0;
    if (connect(sock, (sockaddr *)&addr, sizeof addr) != 0) error = errno;
    // A non-blocking connect is still under way here. poll reports the socket writable once the
    // attempt has ended either way, and SO_ERROR then replaces EINPROGRESS in error with the
    // outcome, 0 meaning connected.
    if (error == EINPROGRESS) {
        pollfd p{sock, POLLOUT, 0};
        socklen_t length = sizeof error;
        if (poll(&p, 1, timeout_ms) != 1 ||
            getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = ETIMEDOUT;
    }
    if (error != 0) {
        close(sock);
        errno = error;
        return -1;
    }
    // Blocking again: send_all takes EAGAIN for a failure, so a full send buffer must make it wait
    // instead.
    fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) & ~O_NONBLOCK);
    return sock;
}

int connect_retrying(int port, int timeout_ms) {
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        int sock = connect_once(port);
        // The deadline is checked after the attempt, so even a timeout of 0 tries once. Every kind
        // of failure is retried, not only a refusal.
        if (sock >= 0 || now_ms() > deadline) return sock;
        usleep(5000);
    }
}

// Reads one byte, waiting at most until deadline; 1 on a byte, 0 on EOF, -1 on error/timeout.
static int read_byte(int sock, char *c, long long deadline) {
    pollfd p{sock, POLLIN, 0};
    long long left = deadline - now_ms();
    if (left < 0 || poll(&p, 1, int(left)) == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    long got = recv(sock, c, 1, 0);
    return got == 1 ? 1 : (got == 0 ? 0 : -1);
}

// Taking one byte per recv leaves whatever follows the line feed in the socket for the next
// reader. The line feed is consumed but not stored.
static bool read_line(int sock, std::string *line, long long deadline) {
    line->clear();
    char c;
    while (read_byte(sock, &c, deadline) == 1) {
        if (c == '\n') return true;
        *line += c;
    }
    return false;
}

bool read_greeting(int sock, std::string *greeting, int timeout_ms) {
    // Both lines share this deadline; on failure *greeting keeps its old value.
    long long deadline = now_ms() + timeout_ms;
    std::string phase, position;
    if (!read_line(sock, &phase, deadline) || !read_line(sock, &position, deadline)) return false;
    *greeting = phase + "," + position;
    return true;
}

int greeted_client(std::string *greeting, int timeout_ms, long *dropped) {
    long long deadline = now_ms() + timeout_ms;
    int error = ETIMEDOUT;
    while (now_ms() < deadline) {
        int sock = connect_within(SERVER_PORT, 5000);
        if (sock < 0) {
            error = errno;
            // Only a refusal or a reset is worth another attempt. Other errors, a connect timeout
            // among them, end the loop at once and are reported through errno.
            if (error != ECONNREFUSED && error != ECONNRESET) break;
            if (error == ECONNRESET && dropped) ++*dropped;  // dropped before connect returned
            usleep(500);
            continue;
        }
        // A connection the server never answers is given up after a while, as clients must.
        long long left = std::clamp(deadline - now_ms(), 0LL, 5000LL);
        // The wait is the time left, capped at 5 s: with 8000 ms left the greeting gets 5000, with
        // 1200 left it gets 1200.
        if (read_greeting(sock, greeting, int(left))) return sock;
        error = errno;
        close(sock);
        if (dropped) ++*dropped;
    }
    errno = error;
    return -1;
}

bool send_all(int sock, const char *bytes, size_t length) {
    size_t done = 0;
    while (done < length) {
        // send may accept only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an EPIPE error, where SIGPIPE would end the test process.
        long n = send(sock, bytes + done, length - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

bool wait_for_close(int sock, int timeout_ms) {
    return bytes_until_closed(sock, timeout_ms) >= 0;
}

long bytes_until_closed(int sock, int timeout_ms) {
    long long deadline = now_ms() + timeout_ms;
    long received = 0;
    for (;;) {
        pollfd p{sock, POLLIN, 0};
        long long left = deadline - now_ms();
        if (left <= 0 || poll(&p, 1, int(left)) == 0) return -1;
        char buffer[256];
        long n = recv(sock, buffer, sizeof buffer, 0);
        if (n > 0) received += n;
        // An orderly end of stream and a reset both count as closed. An interrupted recv goes
        // round again under the same deadline.
        if (n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE))) return received;
        if (n < 0 && errno != EINTR) return -1;
    }
}

bool leave_with_restart(int sock) {
    const char restart = char(BYTE_RESTART);
    bool left = send_all(sock, &restart, 1) && wait_for_close(sock, 5000);
    // Closed whether or not the server answered, so the caller must not use sock again.
    close(sock);
    return left;
}

bool serve_and_leave(int port, const std::string &bytes) {
    int sock = connect_retrying(port, 5000);
    std::string greeting;
    // The chain stops at the first failure, so a socket of -1 is never read from. The closing 255
    // goes out in the same send_all as the bytes.
    bool served = sock >= 0 && read_greeting(sock, &greeting) && send_all(sock, bytes + "\xff") &&
                  wait_for_close(sock, 5000);
    if (sock >= 0) close(sock);
    return served;
}

bool all_acknowledged(int sock) {
    for (int i = 0; i < 25000; i++) {  // 200 us apart: up to 5 s for a slow, busy peer
        int unacknowledged = 0;
        // SIOCOUTQ gives the bytes still in the send queue, both unsent and sent but not
        // acknowledged.
        if (ioctl(sock, SIOCOUTQ, &unacknowledged) != 0) return false;
        if (unacknowledged == 0) return true;
        usleep(200);
    }
    return false;
}

void reset_connection(int sock) {
    // Lingering switched on with a time of 0 makes close drop unsent data and reset the
    // connection.
    linger hard{1, 0};
    setsockopt(sock, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(sock);
}

int hold_port(int port) {
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (holder < 0) return -1;
    int on = 1;  // connections of earlier tests may still sit in TIME_WAIT on the port
    setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The address stays zero, which is INADDR_ANY, so the port is taken on all IPv4 interfaces.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    // Listening matters as much as binding: Linux lets two sockets with SO_REUSEADDR bind the same
    // port as long as neither listens.
    if (bind(holder, (sockaddr *)&addr, sizeof addr) == 0 && listen(holder, 1) == 0) return holder;
    close(holder);
    return -1;
}

bool port_is_listening(int port) {
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            size_t colon = local.rfind(':');
            if (colon == std::string::npos || state != "0A") continue;  // 0A: LISTEN
            // The port follows the last colon in hexadecimal: 0100007F:1F90 gives 1F90, which is
            // 8080.
            if (strtol(local.c_str() + colon + 1, nullptr, 16) == port) return true;
        }
    }
    return false;
}
