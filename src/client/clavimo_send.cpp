// clavimo-send: a command-line client for the simulator. Connects, prints the greeting, sends
// bytes from the command line, standard input or a generator, and ends with 255.
// Depends on send_args for every decision and on BSD sockets (Winsock on Windows) for the rest.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "replay.h"
#include "send_args.h"

#ifndef CLAVIMO_VERSION
#define CLAVIMO_VERSION "unknown"
#endif

using Clock = std::chrono::steady_clock;

static const char USAGE_HEAD[] = R"(Usage: clavimo-send [OPTION]... [BYTE]...
  or:  clavimo-send [OPTION]... -
  or:  clavimo-send [OPTION]... --steps N | --floor K
  or:  clavimo-send [OPTION]... --replay FILE [--speed X]
Connect to the Clavimo simulator, print its greeting (the motor phase and the lift
position, one line each), send bytes, and end with 255 so that the next client can come.

A BYTE is 0 to 255 in decimal (leading zeros stay decimal), 0x hex or 0b binary.
With '-', BYTEs separated by blanks or line feeds are read from standard input, and
each is sent as soon as it is read. 0 (stop serving) and 255 (end this client) are
control bytes: the simulator reads nothing after them, so they can only come last;
reading standard input stops there. With no BYTE, only the greeting is printed.

Stepper generators (coil patterns 1, 2, 4, 8; forward is 1->2->4->8->1, lift up):
)";

static const char USAGE_GENERATORS[] =
    R"(When the coils are released (phase 0), the byte 1 goes first to take up the phase,
and the first step after it counts two positions; --floor allows for that.
The greeting cannot tell whether the next step counts two: if an earlier client took
up the phase and never stepped, the lift ends one position off; run the same --floor
again to correct it.

Replay of a trace written by the simulator's --trace (its connections, bytes and ends,
with the recorded time between them; lines that are no trace line are skipped):
)";

static const char USAGE_OPTIONS[] = R"(
Options:
)";

static const char USAGE_TAIL[] = R"(
Exit status:
  0  the bytes were sent; after a 0 or 255 the simulator ended the connection
  1  the greeted phase is not 0, 1, 2, 4 or 8, so the motor cannot step
  2  a bad option or argument, a bad number on standard input, or a --replay
     FILE that cannot be read, holds no trace line or a line that cannot be
     played (its number is named)
  3  no connection: refused, unreachable or unknown host
  4  no greeting or an unexpected one, or the connection was dropped or not ended

Examples:
  clavimo-send                      where is the lift?
  clavimo-send 0b10100101           light the LEDs weighted 128, 32, 4 and 1
  clavimo-send --floor 3 --delay 5  hoist the lift to the third floor
  echo 1 2 4 8 | clavimo-send -     four bytes from standard input
  clavimo-send 0                    stop the simulator serving for good
)";

// The option lines come from the option table, so a new option shows up here by itself.
static void print_usage() {
    fputs(USAGE_HEAD, stdout);
    fputs(usage_option_lines(OptionGroup::Generator).c_str(), stdout);
    fputs(USAGE_GENERATORS, stdout);
    fputs(usage_option_lines(OptionGroup::Replay).c_str(), stdout);
    fputs(USAGE_OPTIONS, stdout);
    fputs(usage_option_lines(OptionGroup::General).c_str(), stdout);
    fputs(USAGE_TAIL, stdout);
}

static void report(const std::string &message) {
    fprintf(stderr, "clavimo-send: %s\n", message.c_str());
}

// ---- The socket calls that differ between BSD sockets and Winsock ------------------------

#ifdef _WIN32
// Winsock never sets errno: its own error number, and the system's text for it.
static std::string system_reason() {
    int code = WSAGetLastError();
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, DWORD(code),
                   0, text, sizeof text, nullptr);
    std::string reason = text;
    while (!reason.empty() &&
           (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' '))
        reason.pop_back();
    return reason.empty() ? "Winsock error " + std::to_string(code) : reason;
}
static bool interrupted() {
    return false;  // no signal interrupts a Winsock call
}
static bool connection_refused() {
    return WSAGetLastError() == WSAECONNREFUSED;
}
static bool timed_out() {
    return WSAGetLastError() == WSAETIMEDOUT;
}
static void close_connection(int fd) {
    closesocket(SOCKET(fd));
}
static int wait_readable(int fd, int timeout_ms) {
    WSAPOLLFD p{SOCKET(fd), POLLRDNORM, 0};
    return WSAPoll(&p, 1, timeout_ms);
}
// select, not WSAPoll: WSAPoll does not report a connection that failed on older Windows.
static int connect_bounded(int fd, const sockaddr *address, int length, int timeout_ms) {
    SOCKET s = SOCKET(fd);
    u_long on = 1, off = 0;
    ioctlsocket(s, FIONBIO, &on);
    int result = connect(s, address, length);
    if (result != 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        int ready = select(0, nullptr, &writable, &failed, timeout_ms < 0 ? nullptr : &limit);
        int error = 0, size = sizeof error;
        if (ready == 0)
            error = WSAETIMEDOUT;
        else if (ready < 0)
            error = WSAGetLastError();
        else
            getsockopt(s, SOL_SOCKET, SO_ERROR, (char *)&error, &size);
        result = error == 0 ? 0 : -1;
        WSASetLastError(error);
    }
    int saved = WSAGetLastError();
    ioctlsocket(s, FIONBIO, &off);
    WSASetLastError(saved);
    return result;
}
constexpr int SEND_FLAGS = 0;  // Windows raises no signal for a peer that has gone

// The simulator never writes after its greeting: anything readable means it has gone.
static bool peer_has_closed(int fd) {
    if (wait_readable(fd, 0) <= 0) return false;
    char c = 0;
    return recv(SOCKET(fd), &c, 1, MSG_PEEK) <= 0;
}

// Plain "\n" line ends, as on the other platforms, and Winsock started.
static bool prepare_platform() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}
#else
static std::string system_reason() {
    return strerror(errno);
}
static bool interrupted() {
    return errno == EINTR;
}
static bool connection_refused() {
    return errno == ECONNREFUSED;
}
static bool timed_out() {
    return errno == ETIMEDOUT;
}
static int wait_writable(int fd, int timeout_ms) {
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do ready = poll(&p, 1, timeout_ms);
    while (ready < 0 && errno == EINTR);
    return ready;
}
static void close_connection(int fd) {
    close(fd);
}
static int wait_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms);
}
static int connect_bounded(int fd, const sockaddr *address, socklen_t length, int timeout_ms) {
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int result = connect(fd, address, length);
    if (result != 0 && errno == EINPROGRESS) {
        int ready = wait_writable(fd, timeout_ms);
        int error = 0;
        socklen_t size = sizeof error;
        if (ready == 0)
            error = ETIMEDOUT;
        else if (ready < 0)
            error = errno;
        else
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
        result = error == 0 ? 0 : -1;
        errno = error;
    }
    int saved = errno;
    fcntl(fd, F_SETFL, flags);
    errno = saved;
    return result;
}
// MSG_NOSIGNAL: a simulator that has gone must not end the tool with SIGPIPE.
constexpr int SEND_FLAGS = MSG_NOSIGNAL;

// The simulator never writes after its greeting: anything readable means it has gone.
static bool peer_has_closed(int fd) {
    char c = 0;
    ssize_t got = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

static bool prepare_platform() {
    return true;
}
#endif

struct Link {
    int fd = -1;
    std::string peer;  // "host:port", for messages
    int timeout_s = 5;
};

// ---- Socket helpers --------------------------------------------------------------------------

static int milliseconds_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// -1 forever, else the milliseconds left; 0 once the deadline has passed.
static int poll_timeout(bool forever, Clock::time_point deadline) {
    return forever ? -1 : milliseconds_left(deadline);
}

// Why a connection attempt failed: the host is unknown, or the simulator did not take the
// connection (refused, reset, or no answer in time while its queue is full), which may change.
enum class ConnectFailure { None, UnknownHost, NotServed };

// The simulator listens on IPv4 only, so only IPv4 addresses are tried. Each attempt is bounded
// by the timeout: a server whose queue is full lets a connection request go unanswered, and a
// blocking connect would then wait for minutes.
static int connect_to(const std::string &host, int port, int timeout_s, ConnectFailure *failure,
                      std::string *error) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    int status = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (status != 0) {
        *failure = ConnectFailure::UnknownHost;
        *error = "cannot find host " + host + ": " + gai_strerror(status);
        return -1;
    }
    std::string peer = host + ":" + std::to_string(port);
    int timeout_ms = timeout_s == 0 ? -1 : timeout_s * 1000;
    int fd = -1;
    for (addrinfo *a = found; a && fd < 0; a = a->ai_next) {
        fd = int(socket(a->ai_family, a->ai_socktype, a->ai_protocol));
        if (fd < 0) continue;
        if (connect_bounded(fd, a->ai_addr, a->ai_addrlen, timeout_ms) == 0) break;
        *failure = ConnectFailure::NotServed;
        if (timed_out())
            *error = "cannot connect to " + peer + " within " + std::to_string(timeout_s) +
                     " s: its queue may be full (too many clients waiting)";
        else
            *error = "cannot connect to " + peer + ": " + system_reason() +
                     (connection_refused()
                          ? " (is the simulator running? after a 0 it serves no more clients)"
                          : "");
        close_connection(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    if (fd >= 0) *failure = ConnectFailure::None;
    return fd;
}

enum class GreetingRead { Complete, ClosedBeforeAny, Closed, TimedOut };

// Reads up to the second line feed; the simulator sends nothing else, so nothing is lost.
static GreetingRead read_greeting(const Link &link, std::string *text) {
    const bool forever = link.timeout_s == 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(link.timeout_s);
    int lines = 0;
    while (lines < 2 && text->size() < 64) {
        int ready = wait_readable(link.fd, poll_timeout(forever, deadline));
        if (ready < 0 && interrupted()) continue;
        if (ready == 0) return GreetingRead::TimedOut;
        char c = 0;
        int got = int(recv(link.fd, &c, 1, 0));
        if (got < 0 && interrupted()) continue;
        if (got <= 0) return text->empty() ? GreetingRead::ClosedBeforeAny : GreetingRead::Closed;
        text->push_back(c);
        if (c == '\n') lines++;
    }
    return GreetingRead::Complete;
}

static bool send_byte(const Link &link, uint8_t byte) {
    if (peer_has_closed(link.fd)) {
        report(link.peer + " closed the connection before the byte " + std::to_string(byte));
        return false;
    }
    for (;;) {
        int sent = int(send(link.fd, (const char *)&byte, 1, SEND_FLAGS));
        if (sent == 1) return true;
        if (sent < 0 && interrupted()) continue;
        report("sending " + std::to_string(byte) + " to " + link.peer + ": " + system_reason() +
               " (the simulator closed the connection)");
        return false;
    }
}

// After 0 or 255 the simulator closes its side; seeing that tells that every byte was read.
static bool wait_for_close(const Link &link) {
    const bool forever = link.timeout_s == 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(link.timeout_s);
    for (;;) {
        int ready = wait_readable(link.fd, poll_timeout(forever, deadline));
        if (ready < 0 && interrupted()) continue;
        if (ready == 0) {
            report(link.peer + " did not end the connection within " +
                   std::to_string(link.timeout_s) + " s after the control byte");
            return false;
        }
        char c = 0;
        int got = int(recv(link.fd, &c, 1, 0));
        if (got <= 0 && !(got < 0 && interrupted())) return true;
    }
}

// ---- The session -----------------------------------------------------------------------------

static int report_greeting_failure(const Link &link, GreetingRead result) {
    if (result == GreetingRead::TimedOut)
        report("no greeting from " + link.peer + " within " + std::to_string(link.timeout_s) +
               " s: another client may be connected (one at a time)");
    else
        report(link.peer + " closed the connection before its greeting was complete");
    return EXIT_CLOSED_EARLY;
}

// Connects and reads the greeting. Until the --wait deadline it tries again on every outcome
// that means "not served yet": refused (not started, or between two cycles), reset or left
// unanswered (its queue full), dropped from the queue of a listening socket that was closed, or
// no greeting in time (another client is served). Each wait within an attempt is bounded by
// --timeout.
static int connect_and_greet(const SendOptions &options, Link *link, std::string *greeting) {
    link->peer = options.host + ":" + std::to_string(options.port);
    link->timeout_s = options.timeout_s;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(options.wait_s);
    for (;;) {
        ConnectFailure failure = ConnectFailure::None;
        std::string error;
        link->fd = connect_to(options.host, options.port, options.timeout_s, &failure, &error);
        bool may_retry = Clock::now() < deadline;
        if (link->fd < 0 && (failure == ConnectFailure::UnknownHost || !may_retry)) {
            report(error);
            return EXIT_NO_CONNECTION;
        }
        if (link->fd >= 0) {
            greeting->clear();
            GreetingRead result = read_greeting(*link, greeting);
            if (result == GreetingRead::Complete) return EXIT_OK;
            close_connection(link->fd);
            link->fd = -1;
            if (!may_retry || Clock::now() >= deadline)
                return report_greeting_failure(*link, result);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

static void pause_between_bytes(const SendOptions &options, bool first) {
    if (!first && options.delay_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(options.delay_ms));
}

static bool send_all(const Link &link, const SendOptions &options,
                     const std::vector<uint8_t> &bytes, int *last_sent) {
    for (size_t i = 0; i < bytes.size(); i++) {
        pause_between_bytes(options, i == 0);
        if (!send_byte(link, bytes[i])) return false;
        *last_sent = bytes[i];
    }
    return true;
}

// Each number goes out as soon as it is read, so a person can type bytes one line at a time.
static int send_standard_input(const Link &link, const SendOptions &options, int *last_sent) {
    std::string token;
    bool first = true;
    while (std::cin >> token) {
        uint8_t byte = 0;
        if (!parse_byte(token, &byte)) {
            report("standard input: '" + token +
                   "' is not a byte: write 0..255 as decimal, 0x hex or 0b binary");
            return EXIT_BAD_ARGUMENT;
        }
        pause_between_bytes(options, first);
        first = false;
        if (!send_byte(link, byte)) return EXIT_CLOSED_EARLY;
        *last_sent = byte;
        if (is_control_byte(byte)) break;
    }
    return EXIT_OK;
}

static int send_requested_bytes(const Link &link, const SendOptions &options,
                                const Greeting &greeting, int *last_sent) {
    if (options.source == ByteSource::Stdin) return send_standard_input(link, options, last_sent);
    std::vector<uint8_t> bytes = options.bytes;
    if (options.source == ByteSource::Steps || options.source == ByteSource::Floor) {
        std::string error;
        if (!generate_moves(options, greeting, &bytes, &error)) {
            report(error);
            return EXIT_CANNOT_STEP;
        }
    }
    return send_all(link, options, bytes, last_sent) ? EXIT_OK : EXIT_CLOSED_EARLY;
}

static int first_failure(int status, int later) {
    return status != EXIT_OK ? status : later;
}

// Ends the connection as asked, even after a refused request, so that the simulator is ready
// for the next client; the first failure decides the exit status.
static int end_connection(const Link &link, const SendOptions &options, int status, int last_sent) {
    if (status == EXIT_CLOSED_EARLY) return status;  // nothing left to end
    bool control_sent = last_sent >= 0 && is_control_byte(static_cast<uint8_t>(last_sent));
    if (!control_sent && options.restart_at_end) {
        if (!send_byte(link, BYTE_RESTART)) return first_failure(status, EXIT_CLOSED_EARLY);
        control_sent = true;
    }
    if (control_sent && !wait_for_close(link)) return first_failure(status, EXIT_CLOSED_EARLY);
    return status;
}

// Connects, reads the greeting and prints it.
static int open_session(const SendOptions &options, Link *link, Greeting *greeting) {
    std::string text;
    int status = connect_and_greet(options, link, &text);
    if (status != EXIT_OK) return status;
    if (!parse_greeting(text, greeting)) {
        report(link->peer +
               " sent an unexpected greeting (not two decimal lines): is it the "
               "Clavimo simulator?");
        close_connection(link->fd);
        link->fd = -1;
        return EXIT_CLOSED_EARLY;
    }
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
    return EXIT_OK;
}

static int run_session(const SendOptions &options) {
    Link link;
    Greeting greeting;
    int status = open_session(options, &link, &greeting);
    if (status != EXIT_OK) return status;
    int last_sent = -1;
    status = send_requested_bytes(link, options, greeting, &last_sent);
    status = end_connection(link, options, status, last_sent);
    close_connection(link.fd);
    return status;
}

// ---- Replay ----------------------------------------------------------------------------------

// After the first client the simulator is between two serving cycles, not absent: a refused
// connection there is retried at least this long.
constexpr int RECONNECT_GRACE_S = 5;

static void sleep_until_due(Clock::time_point start, int64_t time_us, double speed) {
    std::chrono::duration<double, std::micro> after(static_cast<double>(time_us) / speed);
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(after));
}

// A wait this long is told, so that a replay that seems stuck is seen to be waiting.
constexpr double LONG_WAIT_S = 60;

static void tell_if_long_wait(const ReplayStep &step, int64_t previous_us, double speed) {
    double gap_s = double(step.time_us - previous_us) / 1e6;
    if (gap_s / speed < LONG_WAIT_S) return;
    char text[200];
    snprintf(text, sizeof text,
             "line %d: the trace waits %.3f s before this event; waiting %.0f s at --speed %g",
             step.line, gap_s, gap_s / speed, speed);
    report(text);
}

static void close_link(Link *link) {
    if (link->fd >= 0) close_connection(link->fd);
    link->fd = -1;
}

// The replay goes on either way, but its ending is then not the recorded one.
static void warn_if_elsewhere(const ReplayStep &step, const Greeting &greeting) {
    std::string greeted = std::to_string(greeting.phase) + "/" + std::to_string(greeting.position);
    if (step.greeting.empty() || step.greeting == greeted) return;
    report("warning: greeted with " + greeted + " where the trace recorded " + step.greeting +
           ": the simulator is not in the recorded state");
}

static int replay_step(const ReplayStep &step, const SendOptions &options, Link *link) {
    switch (step.action) {
        case ReplayAction::Connect: {
            Greeting greeting;
            int status = open_session(options, link, &greeting);
            if (status == EXIT_OK) warn_if_elsewhere(step, greeting);
            return status;
        }
        case ReplayAction::Send:
            return send_byte(*link, step.value) ? EXIT_OK : EXIT_CLOSED_EARLY;
        case ReplayAction::SendRestart:
            if (!send_byte(*link, BYTE_RESTART)) return EXIT_CLOSED_EARLY;
            [[fallthrough]];
        case ReplayAction::AwaitEnd: {
            bool ended = wait_for_close(*link);
            close_link(link);
            return ended ? EXIT_OK : EXIT_CLOSED_EARLY;
        }
        case ReplayAction::Close:
            close_link(link);
            return EXIT_OK;
    }
    return EXIT_OK;
}

// The whole file is read and checked before the first connection.
static int run_replay(const SendOptions &options) {
    std::vector<ReplayStep> steps;
    std::string error;
    if (!load_trace(options.replay_path, &steps, &error)) {
        report(error);
        return EXIT_BAD_ARGUMENT;
    }
    double speed = options.speed > 0 ? options.speed : 1.0;
    SendOptions reconnect = options;
    reconnect.wait_s = std::max(options.wait_s, RECONNECT_GRACE_S);
    Link link;
    bool connected_before = false;
    Clock::time_point start = Clock::now();
    int64_t previous_us = 0;
    for (const ReplayStep &step : steps) {
        tell_if_long_wait(step, previous_us, speed);
        previous_us = step.time_us;
        sleep_until_due(start, step.time_us, speed);
        int status = replay_step(step, connected_before ? reconnect : options, &link);
        if (status != EXIT_OK) {
            close_link(&link);
            return status;
        }
        connected_before = connected_before || step.action == ReplayAction::Connect;
    }
    close_link(&link);  // a trace that ends with a client still connected
    return EXIT_OK;
}

int main(int argc, char **argv) {
    SendOptions options;
    std::string error;
    if (!parse_send_args(std::vector<std::string>(argv + 1, argv + argc), &options, &error)) {
        report(error);
        fprintf(stderr, "Try 'clavimo-send --help' for more information.\n");
        return EXIT_BAD_ARGUMENT;
    }
    if (options.help) {
        print_usage();
        return EXIT_OK;
    }
    if (options.version) {
        printf("clavimo-send %s\n", CLAVIMO_VERSION);
        return EXIT_OK;
    }
    if (!prepare_platform()) {
        report("the socket library did not start: " + system_reason());
        return EXIT_NO_CONNECTION;
    }
    if (options.source == ByteSource::Replay) return run_replay(options);
    return run_session(options);
}
