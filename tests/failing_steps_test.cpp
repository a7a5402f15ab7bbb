// Serving cycles whose steps fail: no descriptor left for the socket or for the accepted
// connection, the port held by another program. Each failure must be reported in the perror
// form about once a second, at almost no CPU, and never spin. And the served connection
// probes a silent peer, so that one whose machine has gone cannot hold the simulator.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gfx.h"
#include "image.h"
#include "loopback.h"
#include "protocol.h"
#include "serve.h"
#include "serving_thread.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class Failing { Socket, Accept, Bind };

struct Case {
    const char *what;
    Failing failing;
    const char *line;  // every line written on standard error meanwhile
};

// User plus system CPU time of the process so far, in seconds.
double cpu_seconds_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; i++)
        if (i == 14 || i == 15) ticks += std::stol(field);
    return double(ticks) / double(sysconf(_SC_CLK_TCK));
}

// Serving cycles for ever, with standard error on err and at most `spare` descriptors free.
pid_t serve_in_child(int err, int spare) {
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err, 2);
        if (!image_open(768, 600)) _exit(10);
        // As the program does at its start: the sanitizers' checks need a descriptor of their
        // own when a thread starts, and there would be none left.
        prepare_serving();
        int lowest_free = dup(0);
        close(lowest_free);
        if (spare >= 0) {
            rlimit limit{rlim_t(lowest_free + spare), rlim_t(lowest_free + spare)};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(11);
        }
        for (;;) serve_client();
    }
    return pid;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string read_available(int fd) {
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    return text;
}

TEST(FailingSteps, EachFailureIsReportedAboutOnceASecondWithoutSpinning) {
    const Case cases[] = {
        {"no descriptor for the socket", Failing::Socket,
         "errore nella creazione della socket: Too many open files"},
        {"no descriptor for the accepted connection", Failing::Accept,
         "Errore: accept(): Too many open files"},
        {"the port held by another program", Failing::Bind,
         "Errore  bind(): Address already in use"},
    };
    constexpr int WATCH_MS = 2500;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int holder = c.failing == Failing::Bind ? hold_port(SERVER_PORT) : -1;
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
        int spare = c.failing == Failing::Socket ? 0 : c.failing == Failing::Accept ? 1 : -1;
        pid_t server = serve_in_child(ends[1], spare);
        close(ends[1]);

        // Clients keep coming, so that a cycle that has its socket reaches accept.
        auto start = Clock::now();
        double cpu_before = cpu_seconds_of(server);
        while (Clock::now() - start < std::chrono::milliseconds(WATCH_MS)) {
            int sock = connect_within(SERVER_PORT, 100);
            usleep(100000);
            if (sock >= 0) close(sock);
        }
        double cpu = cpu_seconds_of(server) - cpu_before;
        std::vector<std::string> lines = lines_of(read_available(ends[0]));
        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
        close(ends[0]);
        if (holder >= 0) close(holder);

        EXPECT_GE(lines.size(), 2u) << "about one report a second";
        EXPECT_LE(lines.size(), 4u) << "about one report a second";
        for (const std::string &line : lines) EXPECT_EQ(line, c.line);
        EXPECT_LT(cpu, 0.05 * WATCH_MS / 1000) << "retrying should cost almost no CPU";
        printf("%s: %zu reports in %d ms, %.2f s of CPU\n", c.what, lines.size(), WATCH_MS, cpu);
    }
}

// The descriptor of this process's end of the connection whose other end is `peer`.
int server_end_of(int peer) {
    sockaddr_in local{}, remote{};
    socklen_t length = sizeof local;
    getsockname(peer, (sockaddr *)&local, &length);
    DIR *dir = opendir("/proc/self/fd");
    int found = -1;
    while (dirent *entry = dir ? readdir(dir) : nullptr) {
        int fd = atoi(entry->d_name);
        length = sizeof remote;
        if (fd == peer || getpeername(fd, (sockaddr *)&remote, &length) != 0) continue;
        if (remote.sin_port == local.sin_port && remote.sin_addr.s_addr == local.sin_addr.s_addr)
            found = fd;
    }
    if (dir) closedir(dir);
    return found;
}

int option(int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    getsockopt(fd, level, name, &value, &length);
    return value;
}

TEST(ServedConnection, ProbesAPeerThatStaysSilent) {
    ASSERT_TRUE(open_waiting_image());
    ServingThread server;
    start_serving(&server);
    std::string greeting;
    int sock = greeted_client(&greeting, 5000);
    ASSERT_GE(sock, 0);
    int served = server_end_of(sock);
    ASSERT_GE(served, 0);
    EXPECT_EQ(option(served, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(served, IPPROTO_TCP, TCP_KEEPIDLE), 10) << "seconds of silence";
    EXPECT_EQ(option(served, IPPROTO_TCP, TCP_KEEPINTVL), 5) << "seconds between probes";
    EXPECT_EQ(option(served, IPPROTO_TCP, TCP_KEEPCNT), 3) << "unanswered probes";
    send_all(sock, std::string(1, '\0'));
    wait_for_close(sock, 5000);
    close(sock);
    EXPECT_TRUE(stop_serving(&server));
    EXPECT_TRUE(server.stopped);
}

}  // namespace
