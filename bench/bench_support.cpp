// bench_support: loopback client, byte streams, child processes, /proc and statistics.
#include "bench_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

constexpr int32_t TOP_FLOOR = 5 * 139;

int64_t now_ns() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

static int64_t deadline_after(int timeout_ms) {
    return now_ns() + int64_t(timeout_ms) * 1000000;
}

static int ms_left(int64_t deadline) {
    int64_t left = (deadline - now_ns()) / 1000000;
    return left < 0 ? -1 : int(left);
}

// ---- Client ----------------------------------------------------------------------------------

static int connect_once(int port) {
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(sock, (sockaddr *)&addr, sizeof addr) == 0) return sock;
    close(sock);
    return -1;
}

int connect_loopback(int port, int timeout_ms) {
    int64_t deadline = deadline_after(timeout_ms);
    for (;;) {
        int sock = connect_once(port);
        if (sock >= 0 || ms_left(deadline) < 0) return sock;
        sleep_ms(5);
    }
}

// 1 on a byte, 0 at the end of the stream, -1 on error or when the deadline passes.
static int read_byte(int sock, char *c, int64_t deadline) {
    pollfd p{sock, POLLIN, 0};
    int left = ms_left(deadline);
    if (left < 0 || poll(&p, 1, left) <= 0) return -1;
    long got = recv(sock, c, 1, 0);
    return got == 1 ? 1 : got == 0 ? 0 : -1;
}

static bool read_line(int sock, std::string *line, int64_t deadline) {
    line->clear();
    char c;
    while (read_byte(sock, &c, deadline) == 1) {
        if (c == '\n') return true;
        *line += c;
    }
    return false;
}

bool read_greeting(int sock, Greeting *greeting, int timeout_ms) {
    int64_t deadline = deadline_after(timeout_ms);
    std::string phase, position;
    if (!read_line(sock, &phase, deadline) || !read_line(sock, &position, deadline)) return false;
    greeting->phase = atoi(phase.c_str());
    greeting->position = int32_t(atol(position.c_str()));
    return true;
}

bool send_all(int sock, const char *bytes, size_t length) {
    size_t done = 0;
    while (done < length) {
        long n = send(sock, bytes + done, length - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

bool wait_for_close(int sock, int timeout_ms) {
    int64_t deadline = deadline_after(timeout_ms);
    char c;
    for (;;) {
        int r = read_byte(sock, &c, deadline);
        if (r == 0) return true;
        if (r < 0) return errno == ECONNRESET;
    }
}

double stream_round(int port, size_t count, Pattern pattern, int timeout_ms) {
    int sock = connect_loopback(port, timeout_ms);
    if (sock < 0) {
        fprintf(stderr, "no server on port %d\n", port);
        return -1;
    }
    Greeting greeting;
    double rate = -1;
    if (!read_greeting(sock, &greeting, timeout_ms) || !stream_can_step(greeting)) {
        fprintf(stderr, "no greeting that can step on port %d\n", port);
    } else {
        ByteStream stream = stream_after(greeting, pattern);
        std::string bytes;
        append_bytes(&stream, count, &bytes);
        bytes.push_back(char(255));
        int64_t start = now_ns();
        if (send_all(sock, bytes.data(), bytes.size()) && wait_for_close(sock, timeout_ms))
            rate = double(count) / (double(now_ns() - start) / 1e9);
        else
            fprintf(stderr, "port %d did not take the stream in time\n", port);
    }
    close(sock);
    return rate;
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
            if (strtol(local.c_str() + colon + 1, nullptr, 16) == port) return true;
        }
    }
    return false;
}

// ---- Byte streams ----------------------------------------------------------------------------

static bool is_coil(int phase) {
    return phase == 1 || phase == 2 || phase == 4 || phase == 8;
}

bool stream_can_step(const Greeting &greeting) {
    return greeting.phase == 0 || is_coil(greeting.phase);
}

ByteStream stream_after(const Greeting &greeting, Pattern pattern) {
    return ByteStream{pattern, greeting.phase, greeting.position,
                      pattern == Pattern::Backward ? -1 : 1, 0};
}

static int coil_after(int phase, int direction) {
    if (direction > 0) return phase == 8 ? 1 : phase * 2;
    return phase == 1 ? 8 : phase / 2;
}

unsigned char next_byte(ByteStream *s) {
    if (s->phase == 0) {  // taking up the phase moves nothing
        s->phase = 1;
        return 1;
    }
    if (s->pattern == Pattern::Refused) {
        ++s->sent;
        return (unsigned char)(s->sent % 2 ? coil_after(coil_after(s->phase, 1), 1) : s->phase);
    }
    if (s->pattern == Pattern::Shuttle) {
        if (s->position >= TOP_FLOOR) s->direction = -1;
        if (s->position <= 0) s->direction = 1;
    }
    s->phase = coil_after(s->phase, s->direction);
    s->position += s->direction;
    return (unsigned char)s->phase;
}

void append_bytes(ByteStream *stream, size_t count, std::string *out) {
    out->reserve(out->size() + count);
    for (size_t i = 0; i < count; ++i) out->push_back(char(next_byte(stream)));
}

const char *pattern_name(Pattern pattern) {
    switch (pattern) {
        case Pattern::Forward:
            return "forward";
        case Pattern::Shuttle:
            return "shuttle";
        case Pattern::Backward:
            return "backward";
        default:
            return "refused";
    }
}

// ---- Child processes -------------------------------------------------------------------------

Child start_child(const std::string &path, const std::vector<std::string> &args,
                  const std::string &name) {
    Child child;
    const char *dir = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    child.out_path =
        std::string(dir) + "/clavimo-bench-" + name + "-" + std::to_string(getpid()) + ".log";
    std::vector<char *> argv{const_cast<char *>(path.c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    child.pid = fork();
    if (child.pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(child.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    return child;
}

bool child_running(Child *child) {
    if (child->pid <= 0) return false;
    if (waitpid(child->pid, nullptr, WNOHANG) == child->pid) {
        child->pid = -1;
        return false;
    }
    return true;
}

int announced_port(const Child &child, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        std::string out = read_text_file(child.out_path);
        unsigned a, b, c, d;
        int port = 0;
        if (sscanf(out.c_str(), "listening on %u.%u.%u.%u:%d", &a, &b, &c, &d, &port) == 5)
            return port;
        sleep_ms(10);
    }
    return -1;
}

void stop_child(Child *child) {
    if (!child_running(child)) return;
    kill(child->pid, SIGTERM);
    for (int waited = 0; waited < 1000 && child_running(child); waited += 10) sleep_ms(10);
    if (child->pid > 0) {
        kill(child->pid, SIGKILL);
        waitpid(child->pid, nullptr, 0);
        child->pid = -1;
    }
}

void discard_output(const Child &child) {
    unlink(child.out_path.c_str());
}

std::string read_text_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---- /proc -----------------------------------------------------------------------------------

double process_cpu_seconds(pid_t pid) {
    std::string stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name may hold blanks; the fields after it are plain numbers.
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close_paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {  // fields 14 and 15: utime, stime
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

long status_kib(pid_t pid, const char *field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0) return atol(line.c_str() + key.size());
    return -1;
}

// ---- Statistics ------------------------------------------------------------------------------

double median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    size_t rank = size_t(std::ceil(p / 100.0 * double(values.size())));
    return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

bool simulator_can_start() {
    if (!getenv("DISPLAY")) {
        fprintf(stderr,
                "needs an X display for the simulator's window (bench/run.sh starts one)\n");
        return false;
    }
    if (port_is_listening(SIMULATOR_PORT)) {
        fprintf(stderr, "port %d is taken by another program\n", SIMULATOR_PORT);
        return false;
    }
    return true;
}
