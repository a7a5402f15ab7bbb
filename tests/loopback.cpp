/*
 * Opens, drives and ends TCP connections on the loopback address for code that plays the client. A
 * caller gets a socket from one of the connect functions, takes off the two greeting lines, sends
 * bytes, then waits for the peer to close or resets the connection itself. Reads go through
 * read_byte, which takes an absolute deadline, so a call reading many bytes spends one time limit
 * on them together. Sockets handed out belong to the caller, and reset_connection closes the one
 * it is given.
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

#include <cerrno>
#include <chrono>
#include <thread>

static long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int connect_once(int port) {
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(sock, (sockaddr *)&addr, sizeof addr) == 0) return sock;
    // close may overwrite errno, and callers need the reason connect failed.
    int saved = errno;
    close(sock);
    errno = saved;
    return -1;
}

int connect_within(int port, int timeout_ms) {
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (sock < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int error = 0;
    if (connect(sock, (sockaddr *)&addr, sizeof addr) != 0) error = errno;
    if (error == EINPROGRESS) {
        pollfd p{sock, POLLOUT, 0};
        socklen_t length = sizeof error;
        // A result other than 1 means poll timed out or failed. Otherwise SO_ERROR overwrites
        // error with the outcome of the connect, 0 when it succeeded.
        if (poll(&p, 1, timeout_ms) != 1 ||
            getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = ETIMEDOUT;
    }
    if (error != 0) {
        close(sock);
        errno = error;
        return -1;
    }
    // The socket goes back to blocking, so send_all waits when the send buffer is full instead of
    // failing with EAGAIN.
    fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) & ~O_NONBLOCK);
    return sock;
}

bool all_acknowledged(int sock) {
    for (int i = 0; i < 25000; i++) {  // 200 us apart: up to 5 s for a slow, busy peer
        int unacknowledged = 0;
        if (ioctl(sock, SIOCOUTQ, &unacknowledged) != 0) return false;
        if (unacknowledged == 0) return true;
        usleep(200);
    }
    return false;
}

int connect_loopback(int port, int timeout_ms) {
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        int sock = connect_once(port);
        // The deadline is checked after the attempt, so one attempt is made even with a timeout of
        // 0.
        if (sock >= 0 || now_ms() > deadline) return sock;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Reads one byte, waiting at most until deadline; 1 on a byte, 0 on EOF, -1 on error/timeout.
static int read_byte(int sock, char &c, long long deadline) {
    pollfd p{sock, POLLIN, 0};
    int left = int(deadline - now_ms());
    // A deadline already past must not reach poll, which takes a negative timeout as no limit at
    // all.
    if (left < 0 || poll(&p, 1, left) == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    long got = recv(sock, &c, 1, 0);
    return got == 1 ? 1 : (got == 0 ? 0 : -1);
}

// Reading byte by byte leaves whatever follows the newline in the socket for the next call.
static bool read_line(int sock, std::string &line, long long deadline) {
    line.clear();
    char c;
    while (read_byte(sock, c, deadline) == 1) {
        if (c == '\n') return true;
        line += c;
    }
    return false;
}

bool read_greeting(int sock, std::string &phase, std::string &position, int timeout_ms) {
    long long deadline = now_ms() + timeout_ms;
    return read_line(sock, phase, deadline) && read_line(sock, position, deadline);
}

bool send_all(int sock, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would
        // end the whole test process.
        long n = send(sock, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

bool wait_for_close(int sock, int timeout_ms) {
    long long deadline = now_ms() + timeout_ms;
    char c;
    for (;;) {
        int r = read_byte(sock, c, deadline);
        if (r == 0) return true;
        if (r < 0) return errno == ECONNRESET || errno == EPIPE;
    }
}

void reset_connection(int sock) {
    // Lingering switched on with a time of 0 makes close drop unsent data and send the RST.
    linger hard{1, 0};
    setsockopt(sock, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(sock);
}

int hold_port(int port) {
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (holder < 0) return -1;
    int on = 1;  // connections of earlier tests may still sit in TIME_WAIT on the port
    setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    if (bind(holder, (sockaddr *)&addr, sizeof addr) == 0 && listen(holder, 1) == 0) return holder;
    close(holder);
    return -1;
}
