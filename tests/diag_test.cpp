// The diagnostics writer: messages in the perror and printf forms, streams that are closed,
// full or without a reader at start, the end of the process by a signal, and streams opened
// on a path (a FIFO nobody reads, a full device). diag_start cannot be undone, so every case
// that needs it runs in a child process of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "diag.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs body in a child whose standard output and error are the given descriptors (-1 leaves
// one as it is); the child ends with body's result as its status.
pid_t spawn(int out, int err, const std::function<int()> &body) {
    pid_t pid = fork();
    if (pid == 0) {
        if (out >= 0) dup2(out, 1);
        if (err >= 0) dup2(err, 2);
        _exit(body());
    }
    return pid;
}

int exit_status(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// Reads until the end of the stream, or until `enough` says so, or 5 s have passed.
std::string read_from(int fd, const std::function<bool(const std::string &)> &enough = nullptr) {
    std::string text;
    auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(5)) {
        if (enough && enough(text)) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, size_t(n));
    }
    return text;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
        lines.push_back(text.substr(from, end - from));
    return lines;
}

struct Pipe {
    int read_end = -1, write_end = -1;
    Pipe() {
        int ends[2];
        if (pipe(ends) == 0) read_end = ends[0], write_end = ends[1];
    }
    ~Pipe() {
        if (read_end >= 0) close(read_end);
        if (write_end >= 0) close(write_end);
    }
    void close_write() {
        close(write_end);
        write_end = -1;
    }
};

// A hundred bytes, numbered, so that order and losses can be read back.
void numbered_line(int i) {
    diag_printf(DIAG_OUT, "%06d %092d\n", i, 0);
}

// ---- Before diag_start: straight to the stream ---------------------------------------------

TEST(DiagBeforeStart, WritesEachFormAtOnceOnItsStream) {
    struct Case {
        const char *what;
        std::function<void()> call;
        bool on_error_stream;
        std::string expected;
    };
    const Case cases[] = {
        {"write", [] { diag_write(DIAG_OUT, "abc\n", 4); }, false, "abc\n"},
        {"printf", [] { diag_printf(DIAG_OUT, "%d-%s\n", -7, "x"); }, false, "-7-x\n"},
        {"perror",
         [] {
             errno = ECONNREFUSED;
             diag_perror("Errore  bind()");
         },
         true, "Errore  bind(): Connection refused\n"},
        {"perror, no message",
         [] {
             errno = ENOENT;
             diag_perror("");
         },
         true, "No such file or directory\n"},
        {"printf longer than a message loses its middle",
         [] { diag_printf(DIAG_ERR, "%s", std::string(5000, 'y').c_str()); }, true,
         std::string(300, 'y') + "..." + std::string(DIAG_MESSAGE_MAX - 1 - 303, 'y')},
        {"printf longer than a message keeps its reason and newline",
         [] {
             diag_printf(DIAG_ERR, "clavimo: cannot create '%s': %s\n",
                         std::string(4096, 'z').c_str(), "File name too long");
         },
         true,
         "clavimo: cannot create '" + std::string(300 - 24, 'z') + "..." +
             std::string(DIAG_MESSAGE_MAX - 1 - 303 - 22, 'z') + "': File name too long\n"},
        {"printf of exactly a message's room is whole",
         [] { diag_printf(DIAG_OUT, "%s\n", std::string(DIAG_MESSAGE_MAX - 2, 'w').c_str()); },
         false, std::string(DIAG_MESSAGE_MAX - 2, 'w') + "\n"},
    };
    for (const Case &c : cases) {
        if (c.on_error_stream)
            testing::internal::CaptureStderr();
        else
            testing::internal::CaptureStdout();
        c.call();
        std::string got = c.on_error_stream ? testing::internal::GetCapturedStderr()
                                            : testing::internal::GetCapturedStdout();
        EXPECT_EQ(got, c.expected) << c.what;
    }
    EXPECT_TRUE(diag_drain(0)) << "nothing is ever queued before diag_start";
}

// ---- After diag_start ----------------------------------------------------------------------

TEST(DiagStarted, LinesAppearInOrderWithoutWaitingForAnEnd) {
    Pipe out;
    constexpr int LINES = 500;  // 50 kB: within what the queue holds, so none may be dropped
    pid_t child = spawn(out.write_end, -1, [] {
        diag_start();
        for (int i = 0; i < LINES; i++) numbered_line(i);
        pause();  // no drain, no flush, no exit: the writer alone must bring them out
        return 0;
    });
    out.close_write();
    std::string text =
        read_from(out.read_end, [](const std::string &t) { return lines_of(t).size() >= LINES; });
    kill(child, SIGKILL);
    exit_status(child);
    std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), size_t(LINES));
    for (int i = 0; i < LINES; i++) ASSERT_EQ(std::stoi(lines[i].substr(0, 6)), i);
}

// Nobody reads standard output: writing never waits for it, standard error still flows, the
// lines that did not fit are counted, and once a reader comes everything queued is written,
// then the count.
TEST(DiagStarted, FullStreamNeverBlocksTheCallerAndCountsWhatItDrops) {
    Pipe out, err;
    constexpr int LINES = 20000;  // 2 MB, far more than the pipe and the queue hold
    pid_t child = spawn(out.write_end, err.write_end, [] {
        diag_start();
        auto start = Clock::now();
        for (int i = 0; i < LINES; i++) numbered_line(i);
        long long us =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        bool drained_while_blocked = diag_drain(100);
        diag_printf(DIAG_ERR, "%lld %d\n", us, int(drained_while_blocked));
        return diag_drain(10000) ? 0 : 1;
    });
    out.close_write();
    err.close_write();

    std::string report =
        read_from(err.read_end, [](const std::string &t) { return t.find('\n') != t.npos; });
    long long us = -1;
    int drained_while_blocked = -1;
    ASSERT_EQ(sscanf(report.c_str(), "%lld %d", &us, &drained_while_blocked), 2)
        << "standard error did not flow while standard output was blocked";
    EXPECT_EQ(drained_while_blocked, 0);
    EXPECT_LT(us, 500000) << LINES << " messages on a blocked stream took " << us << " us";

    std::vector<std::string> lines = lines_of(read_from(out.read_end));
    EXPECT_EQ(WEXITSTATUS(exit_status(child)), 0) << "not drained once read";
    // Each time the queue ran empty after a loss, the count so far was reported.
    unsigned long long dropped = 0, reports = 0;
    size_t written = 0;
    int last = -1;
    for (const std::string &line : lines) {
        unsigned long long count = 0;
        if (sscanf(line.c_str(), "Attenzione: %llu messaggi diagnostici persi (flusso bloccato)",
                   &count) == 1) {
            dropped += count;
            reports++;
            continue;
        }
        ASSERT_EQ(line.size(), 99u) << "a line was cut: " << line;
        int number = std::stoi(line.substr(0, 6));
        ASSERT_GT(number, last) << "out of order";
        last = number;
        written++;
    }
    EXPECT_GE(reports, 1u);
    EXPECT_EQ(lines.back().rfind("Attenzione: ", 0), 0u) << "the last loss was not reported last";
    EXPECT_EQ(written + dropped, size_t(LINES));
    printf("%d messages in %lld us on a blocked stream; %zu written, %llu dropped\n", LINES, us,
           written, dropped);
}

// Standard descriptors as the program may find them at start. Each case checks in the child
// and returns 0 when the stream is safe to use.
TEST(DiagStarted, StreamsClosedOrWithoutReaderAtStartAreSafe) {
    struct Case {
        const char *what;
        int fd;            // the standard descriptor concerned
        bool reader_gone;  // a pipe whose reader has gone, instead of a closed descriptor
    };
    const Case cases[] = {
        {"standard input closed", 0, false},       {"standard output closed", 1, false},
        {"standard error closed", 2, false},       {"standard output's reader gone", 1, true},
        {"standard error's reader gone", 2, true},
    };
    for (const Case &c : cases) {
        pid_t child = spawn(-1, -1, [&c] {
            int quiet = open("/dev/null", O_WRONLY);
            for (int fd : {1, 2})
                if (fd != c.fd) dup2(quiet, fd);
            close(quiet);
            if (c.reader_gone) {
                int ends[2];
                if (pipe(ends) != 0) return 10;
                dup2(ends[1], c.fd);
                close(ends[0]);
                close(ends[1]);
            } else {
                close(c.fd);
            }
            diag_start();
            // The next descriptor opened must not take the stream's number.
            int next = socket(AF_INET, SOCK_STREAM, 0);
            if (next <= 2) return 11;
            if (!c.reader_gone) {
                char target[PATH_MAX] = {};
                std::string link = "/proc/self/fd/" + std::to_string(c.fd);
                if (readlink(link.c_str(), target, sizeof target - 1) < 0) return 12;
                if (std::string(target) != "/dev/null") return 13;
            }
            errno = EPIPE;
            diag_perror("perror");
            numbered_line(1);
            return diag_drain(2000) ? 0 : 14;
        });
        int status = exit_status(child);
        EXPECT_TRUE(WIFEXITED(status)) << c.what << ": ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.what;
    }
}

// Ended by a signal while messages are still queued: they are all written first, and the
// process still ends by that signal.
TEST(DiagStarted, EndingSignalWritesEverythingQueuedFirst) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        Pipe out, err;
        ASSERT_GT(fill_pipe(out.write_end, '\n'), 0u);  // what comes next waits in the queue
        constexpr int LINES = 500;                      // 50 kB: all of it fits in the queue
        pid_t child = spawn(out.write_end, err.write_end, [sig]() -> int {
            signal(sig, SIG_DFL);  // whatever the test runner left
            diag_start();
            diag_drain_on_end_signals();
            for (int i = 0; i < LINES; i++) numbered_line(i);
            diag_write(DIAG_ERR, "queued\n", 7);
            sleep(10);
            return 0;
        });
        out.close_write();
        err.close_write();
        ASSERT_NE(read_from(err.read_end, [](const std::string &t) { return !t.empty(); }), "");
        kill(child, sig);
        std::vector<std::string> lines;
        for (const std::string &line : lines_of(read_from(out.read_end)))
            if (!line.empty()) lines.push_back(line);
        int status = exit_status(child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig)
            << strsignal(sig) << ": status " << status;
        ASSERT_EQ(lines.size(), size_t(LINES)) << strsignal(sig);
        EXPECT_EQ(std::stoi(lines.back().substr(0, 6)), LINES - 1);
    }
}

}  // namespace

// ---- Streams opened on a path --------------------------------------------------------------

// A FIFO nobody reads is opened at once and never holds the caller up; what it cannot take is
// told as not whole within the wait given. A full device tells its errno; a FIFO whose reader
// reads takes everything.
TEST(DiagOpened, StreamsOnAPathNeverWaitAndTellWhetherTheyTookItAll) {
    struct Case {
        const char *what;
        const char *path;  // "fifo": a FIFO made for the case
        bool read;         // a reader that reads everything
        int lines;         // of 100 bytes; the queue holds about 10,000, a pipe 650
        bool whole;
        int failure;
    };
    const Case cases[] = {
        {"a FIFO nobody reads", "fifo", false, 20000, false, 0},
        {"a FIFO read to the end", "fifo", true, 5000, true, 0},
        {"a full device", "/dev/full", false, 5000, false, ENOSPC},
    };
    for (const Case &c : cases) {
        std::string folder = make_temp_dir("diag_test");
        ASSERT_FALSE(folder.empty());
        std::string path = c.path == std::string("fifo") ? folder + "/fifo" : c.path;
        if (path != c.path) {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        }
        pid_t reader = c.read ? spawn(-1, -1,
                                      [&path] {
                                          int fd = open(path.c_str(), O_RDONLY);
                                          char buffer[65536];
                                          while (read(fd, buffer, sizeof buffer) > 0) {
                                          }
                                          return 0;
                                      })
                              : -1;
        pid_t child = spawn(-1, -1, [&path, &c] {
            DiagStream stream = DIAG_OUT;
            auto start = Clock::now();
            if (!diag_open_stream(path.c_str(), &stream)) return 10;
            for (int i = 0; i < c.lines; i++) diag_printf(stream, "%06d %092d\n", i, 0);
            if (Clock::now() - start > std::chrono::seconds(1)) return 11;
            int failure = -1;
            bool whole = diag_stream_whole(stream, c.whole ? 5000 : 300, &failure);
            if (!c.whole && Clock::now() - start > std::chrono::seconds(2)) return 12;
            if (whole != c.whole) return 13;
            return failure == c.failure ? 0 : 14;
        });
        EXPECT_EQ(exit_status(child), 0) << c.what;
        if (reader > 0) {
            kill(reader, SIGKILL);
            exit_status(reader);
        }
        unlink((std::string(folder) + "/fifo").c_str());
        rmdir(folder.c_str());
    }
}
