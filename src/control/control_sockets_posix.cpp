// control_sockets_posix: the control thread's sockets over BSD sockets and poll; the wake-up
// is a pipe. The contract is in control_sockets.h.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "control_sockets.h"

// Wraps the POSIX calls so that the caller sees one set of results: a descriptor or byte count,
// -1, or CONTROL_WOULD_WAIT. The sockets and both pipe ends are created non-blocking, which leaves
// control_poll as the place to sleep; a byte from control_wake ends that sleep when the pipe's
// read end is among the entries. No state is kept between calls, and the caller owns the
// descriptors it is given. Failure texts come from errno, so reason must run before another call
// can change it.
static std::string reason(const char *call) {
    return std::string(call) + ": " + strerror(errno);
}

// Closes what it was given before it fails, keeping the failed call's errno.
static int fail_closing(int sock, const char *call, std::string *error) {
    *error = reason(call);
    int saved = errno;
    close(sock);
    errno = saved;
    return -1;
}

// Linux's nice value is a thread's own.
void control_thread_yields() {
    setpriority(PRIO_PROCESS, id_t(gettid()), 10);
}

bool control_sockets_ready(std::string *) {
    return true;
}

int control_listen_loopback(int port, int *bound, std::string *error) {
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        *error = reason("socket");
        return -1;
    }
    int on = 1;
    // Lets a restarted program bind the same port while connections of the previous run linger in
    // TIME_WAIT.
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(sock, (const sockaddr *)&address, sizeof address) < 0)
        return fail_closing(sock, "bind", error);
    if (listen(sock, 16) < 0) return fail_closing(sock, "listen", error);
    // With port 0 the kernel picks the port during bind, so the number is read back from the
    // socket.
    socklen_t length = sizeof address;
    if (getsockname(sock, (sockaddr *)&address, &length) < 0)
        return fail_closing(sock, "getsockname", error);
    *bound = ntohs(address.sin_port);
    return sock;
}

int control_accept(int listening) {
    int sock;
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so the flags
    // are given again.
    do sock = accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    while (sock < 0 && errno == EINTR);
    return sock;
}

long control_receive(int sock, char *buffer, size_t size) {
    long got;
    do got = recv(sock, buffer, size, 0);
    while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return CONTROL_WOULD_WAIT;
    return got;
}

// MSG_NOSIGNAL: a client that has gone must not end the simulator with SIGPIPE.
long control_send(int sock, const char *data, size_t length) {
    long sent;
    // May take only part of the data: the count returned tells the caller where to resume.
    do sent = send(sock, data, length, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return CONTROL_WOULD_WAIT;
    return sent;
}

void control_end_sending(int sock) {
    shutdown(sock, SHUT_WR);
}

void control_close(int sock) {
    if (sock >= 0) close(sock);
}

bool control_wake_pair(int *read_end, int *write_end, std::string *error) {
    int ends[2];
    if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) < 0) {
        *error = reason("pipe");
        return false;
    }
    *read_end = ends[0];
    *write_end = ends[1];
    return true;
}

// A full pipe is a wake-up already due: the write may fail then.
void control_wake(int write_end) {
    char one = 1;
    [[maybe_unused]] ssize_t written = write(write_end, &one, 1);
}

void control_drain(int read_end) {
    char sink[64];
    // Ends once the empty pipe fails with EAGAIN, so several wake-ups collapse into one; a
    // blocking read end would hang here.
    while (read(read_end, sink, sizeof sink) > 0) {
    }
}

void control_poll(ControlPoll *entries, int count, int timeout_ms) {
    pollfd fds[32];
    int n = count < 32 ? count : 32;
    for (int i = 0; i < n; i++) {
        short events =
            short((entries[i].want_read ? POLLIN : 0) | (entries[i].want_write ? POLLOUT : 0));
        fds[i] = {entries[i].sock, events, 0};
    }
    int ready;
    do ready = poll(fds, nfds_t(n), timeout_ms);
    while (ready < 0 && errno == EINTR);
    for (int i = 0; i < n; i++) {
        short got = ready > 0 ? fds[i].revents : 0;
        // poll reports POLLHUP and POLLERR unasked. With want_read alone, a lone POLLHUP gives
        // readable true and writable false, and the next control_receive meets the end or the
        // error.
        entries[i].readable = (got & (POLLIN | POLLHUP | POLLERR)) != 0 && entries[i].want_read;
        entries[i].writable = (got & (POLLOUT | POLLERR)) != 0 && entries[i].want_write;
    }
}
