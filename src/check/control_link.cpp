// control_link: the checker's side of the simulator's control port. Commands go over one
// connection at a time; a watching connection, read by a thread of its own from before the
// program starts, keeps every event the simulator reports, so that a step can look back at
// what already happened (bytes, LED changes, leaves).
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "check.h"

// ---- The system's sockets --------------------------------------------------------------------

// Winsock has the same calls under other names, wants its start-up once, and keeps its error
// apart from errno. A socket is an int here, as in the rest of the tree.
#ifdef _WIN32
constexpr int NEW_SOCKET_FLAGS = 0;
constexpr int SEND_FLAGS = 0;
static int poll_sockets(pollfd *watched, unsigned long count, int timeout_ms) {
    return WSAPoll(watched, count, timeout_ms);
}
static void close_tcp_socket(int sock) {
    closesocket(SOCKET(sock));
}
static std::string socket_error() {
    char text[256] = {};
    int code = WSAGetLastError();
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, DWORD(code),
                   0, text, sizeof text, nullptr);
    std::string reason = text;
    while (!reason.empty() &&
           (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.'))
        reason.pop_back();
    return reason.empty() ? "Winsock error " + std::to_string(code) : reason;
}
static void start_sockets() {
    static std::once_flag started;
    std::call_once(started, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}
#else
constexpr int NEW_SOCKET_FLAGS = SOCK_CLOEXEC;
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
static int poll_sockets(pollfd *watched, nfds_t count, int timeout_ms) {
    return poll(watched, count, timeout_ms);
}
static void close_tcp_socket(int sock) {
    close(sock);
}
static std::string socket_error() {
    return strerror(errno);
}
static void start_sockets() {}
#endif

static int open_tcp_socket() {
    start_sockets();
    return int(socket(AF_INET, SOCK_STREAM | NEW_SOCKET_FLAGS, 0));
}

// Free as the simulator binds it. On Linux with SO_REUSEADDR, so that the connections of a
// check just ended, waiting out their TIME_WAIT, do not count as a program holding the port;
// on Windows exclusively, as the simulator binds there (TIME_WAIT does not hold a port back
// on Windows, and SO_REUSEADDR would let this bind share a port another program listens on).
bool port_is_free(int port) {
    int sock = open_tcp_socket();
    if (sock < 0) return false;
    int on = 1;
#ifdef _WIN32
    setsockopt(SOCKET(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&on),
               sizeof on);
#else
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    bool free = bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close_tcp_socket(sock);
    return free;
}

static int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- Lines ---------------------------------------------------------------------------------

// The next line (without its end) of the connection, waiting at most timeout_ms; false on a
// time-out, an error or the end of the stream.
bool read_control_line(ControlLink *link, std::string *line, int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        size_t end = link->pending.find('\n');
        if (end != std::string::npos) {
            *line = link->pending.substr(0, end);
            if (!line->empty() && line->back() == '\r') line->pop_back();
            link->pending.erase(0, end + 1);
            return true;
        }
        int left = int(deadline - now_ms());
        if (left <= 0) return false;
        pollfd watched{};
        watched.fd = decltype(watched.fd)(link->fd);
        watched.events = POLLIN;
        int ready = poll_sockets(&watched, 1, left);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buffer[4096];
        long got = long(recv(link->fd, buffer, sizeof buffer, 0));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        link->pending.append(buffer, size_t(got));
    }
}

bool control_connect(int port, ControlLink *link, std::string *error) {
    link->fd = open_tcp_socket();
    if (link->fd < 0) {
        *error = "socket: " + socket_error();
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(link->fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one),
               sizeof one);
    std::string greeting;
    if (connect(link->fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        *error = "control port " + std::to_string(port) + ": " + socket_error();
    } else if (!read_control_line(link, &greeting, 5000) || greeting != "clavimo-control 1") {
        *error = "control port " + std::to_string(port) + ": no greeting";
    } else {
        return true;
    }
    control_close(link);
    return false;
}

void control_close(ControlLink *link) {
    if (link->fd >= 0) close_tcp_socket(link->fd);
    link->fd = -1;
    link->pending.clear();
}

bool control_send(ControlLink *link, const std::string &command) {
    std::string line = command + "\n";
    size_t sent = 0;
    while (sent < line.size()) {
        long n = long(send(link->fd, line.data() + sent, int(line.size() - sent), SEND_FLAGS));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += size_t(n);
    }
    return true;
}

bool control_command(ControlLink *link, const std::string &command, std::string *reply,
                     int timeout_ms) {
    return control_send(link, command) && read_control_line(link, reply, timeout_ms);
}

// ---- State lines ---------------------------------------------------------------------------

std::string state_value_of(const std::string &state_line, const std::string &key) {
    size_t at = 0;
    while (at < state_line.size()) {
        size_t end = state_line.find(' ', at);
        if (end == std::string::npos) end = state_line.size();
        std::string word = state_line.substr(at, end - at);
        if (word.compare(0, key.size() + 1, key + "=") == 0) return word.substr(key.size() + 1);
        at = end + 1;
    }
    return "";
}

// ---- The watching connection ---------------------------------------------------------------

static struct {
    std::mutex lock;
    std::vector<SimEvent> events;
    long long data_bytes = 0;
    bool dropped = false;
    bool ended = false;
} W;

// "t=MS client=N event=E key=value..." into an event; false for another line.
static bool parse_event(const std::string &line, SimEvent *event) {
    event->t_ms = atof(state_value_of(line, "t").c_str());
    event->client = atoi(state_value_of(line, "client").c_str());
    event->kind = state_value_of(line, "event");
    event->reason = state_value_of(line, "reason");
    std::string value = state_value_of(line, "value");
    event->value = value.empty() ? -1 : atoi(value.c_str());
    return !event->kind.empty();
}

static void watch_events(ControlLink link) {
    std::string line;
    for (;;) {
        if (!read_control_line(&link, &line, 3600 * 1000)) break;
        if (line.rfind("EVENT ", 0) != 0) continue;
        std::string text = line.substr(6);
        std::lock_guard<std::mutex> hold(W.lock);
        if (text.rfind("dropped=", 0) == 0) {
            W.dropped = true;
            continue;
        }
        SimEvent event;
        if (!parse_event(text, &event)) continue;
        if (event.kind == "byte") W.data_bytes++;
        W.events.push_back(event);
    }
    std::lock_guard<std::mutex> hold(W.lock);
    W.ended = true;
}

bool start_watching(int port, std::string *error) {
    ControlLink link;
    std::string reply;
    if (!control_connect(port, &link, error)) return false;
    if (!control_command(&link, "watch on", &reply, 5000) || reply != "OK") {
        *error = "control port: watch on: " + (reply.empty() ? "no reply" : reply);
        control_close(&link);
        return false;
    }
    std::thread(watch_events, link).detach();
    return true;
}

std::vector<SimEvent> events_so_far(bool *dropped) {
    std::lock_guard<std::mutex> hold(W.lock);
    if (dropped) *dropped = W.dropped;
    return W.events;
}

long long data_bytes_so_far() {
    std::lock_guard<std::mutex> hold(W.lock);
    return W.data_bytes;
}
