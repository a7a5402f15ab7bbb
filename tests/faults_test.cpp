// Clients and surroundings that misbehave, against the real program in a real window: peers
// that vanish in every way a socket can, connections queued while a cycle ends, the port held
// by another process at start, and the window closed while a client streams. After each, the
// program must still serve, with the state the bytes it received must have left, and show a
// picture in the colours it draws with.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "coil_stream.h"
#include "loopback.h"
#include "protocol.h"
#include "real_window.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string BIND_FAILURE = "Errore  bind(): Address already in use";

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

using Faults = RealWindow;

enum class Leave { Reset, Close, HalfClose };

// How a client goes without a control byte, and what the next greeting must then say (known
// from the bytes: 1 taken up; 2 the first step, two positions; then one position a step).
struct Vanishing {
    const char *how;
    bool reads_greeting;
    std::string bytes;
    Leave leave;
    int times;
    const char *next_greeting;
};

TEST_F(Faults, VanishingClientsLeaveTheStateTheirBytesMade) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::string greeting;
    int sock = greeted_client(&greeting);
    ASSERT_GE(sock, 0);
    ASSERT_EQ(greeting, "0,0");
    int descriptors_before = descriptors_of(program.pid);
    ASSERT_TRUE(leave_with_restart(sock));

    const Vanishing cases[] = {
        {"resets before reading its greeting", false, "", Leave::Reset, 20, "0,0"},
        {"closes before reading its greeting", false, "", Leave::Close, 5, "0,0"},
        {"closes after sending", true, "\x01\x02", Leave::Close, 1, "2,2"},
        {"half-closes after sending", true, "\x04", Leave::HalfClose, 1, "4,3"},
        {"resets once its bytes are acknowledged", true, "\x08\x01", Leave::Reset, 1, "1,5"},
        {"sends refused values and resets", true, "\x01\x04\x03", Leave::Reset, 1, "1,5"},
    };
    for (const Vanishing &c : cases) {
        for (int i = 0; i < c.times; i++) {
            if (c.reads_greeting) {
                sock = greeted_client(&greeting);
            } else {
                auto start = Clock::now();
                while ((sock = connect_within(SERVER_PORT, 5000)) < 0 && ms_since(start) < 5000)
                    usleep(1000);
            }
            ASSERT_GE(sock, 0) << c.how;
            ASSERT_TRUE(send_all(sock, c.bytes)) << c.how;
            if (c.leave == Leave::HalfClose) {
                shutdown(sock, SHUT_WR);
                EXPECT_GE(bytes_until_closed(sock, 5000), 0) << c.how << ": never closed";
                close(sock);
            } else if (c.leave == Leave::Reset) {
                ASSERT_TRUE(all_acknowledged(sock)) << c.how;
                reset_connection(sock);
            } else {
                close(sock);
            }
        }
        sock = greeted_client(&greeting);
        ASSERT_GE(sock, 0) << "not served after a client that " << c.how;
        EXPECT_EQ(greeting, c.next_greeting) << "after a client that " << c.how;
        ASSERT_TRUE(leave_with_restart(sock));
    }

    sock = greeted_client(&greeting);
    ASSERT_GE(sock, 0);
    EXPECT_EQ(descriptors_of(program.pid), descriptors_before);
    close(sock);
    expect_clean_screen(3);
}

// A client streaming forward steps goes with a reset while the server is still drawing its
// bytes. Whatever part of the stream got through, the state is one the stream passes through.
TEST_F(Faults, ResetMidStreamLeavesAStateOfTheStream) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::string greeting;
    int sock = greeted_client(&greeting);
    ASSERT_GE(sock, 0);
    ASSERT_EQ(greeting, "0,0");
    // 1 taken up, then forward: after k >= 1 steps the phase is the coil k % 4 of the sequence,
    // at position k + 1.
    constexpr int STEPS = 30000;
    CoilStream forward = fresh_coil_stream();
    std::string stream;
    append_steps(&forward, 1 + STEPS, &stream);
    ASSERT_TRUE(send_all(sock, stream));
    usleep(50000);
    reset_connection(sock);

    sock = greeted_client(&greeting, 60000);
    ASSERT_GE(sock, 0) << "not served after the reset";
    int phase = std::stoi(greeting.substr(0, greeting.find(',')));
    int position = std::stoi(greeting.substr(greeting.find(',') + 1));
    ASSERT_GE(position, 2) << greeting;
    ASSERT_LE(position, STEPS + 1) << greeting;
    EXPECT_EQ(phase, COIL_SEQUENCE[(position - 1) % COIL_COUNT]) << greeting;
    printf("reset mid-stream: %d of %d steps were shown\n", position - 1, STEPS);

    // The next client goes on from there: a step back and one forward again.
    int back = COIL_SEQUENCE[(position + 2) % COIL_COUNT];
    ASSERT_TRUE(send_all(sock, std::string{char(back), char(phase)}));
    ASSERT_TRUE(leave_with_restart(sock));
    sock = greeted_client(&greeting);
    ASSERT_GE(sock, 0);
    EXPECT_EQ(greeting, std::to_string(phase) + "," + std::to_string(position));
    close(sock);
    expect_clean_screen(phase);
}

TEST_F(Faults, ClientsQueuedDuringACycleAreDroppedWhenItEnds) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::string greeting;
    int served = greeted_client(&greeting);
    ASSERT_GE(served, 0);
    ASSERT_EQ(greeting, "0,0");
    int queued[3];
    for (int &sock : queued) {
        sock = connect_within(SERVER_PORT, 5000);
        ASSERT_GE(sock, 0) << "the listening socket's queue did not take it";
    }
    usleep(100000);
    ASSERT_TRUE(send_all(served, "\x02"));
    ASSERT_TRUE(leave_with_restart(served));
    for (int sock : queued) {
        EXPECT_EQ(bytes_until_closed(sock, 5000), 0)
            << "a queued client was not dropped unanswered";
        close(sock);
    }

    int next = greeted_client(&greeting);
    ASSERT_GE(next, 0) << "nobody served after the queue was dropped";
    EXPECT_EQ(greeting, "2,0");
    ASSERT_TRUE(leave_with_restart(next));
    expect_clean_screen(2);
}

TEST_F(Faults, PortHeldAtStartIsRetriedQuietlyUntilFree) {
    int holder = hold_port(SERVER_PORT);
    ASSERT_GE(holder, 0) << "port 9999 busy before the test";

    ASSERT_NO_FATAL_FAILURE(start());
    constexpr int WAIT_MS = 4000;
    size_t lines_before = lines_of(read_file(program.err_path)).size();
    double cpu_before = cpu_seconds_of(program.pid);
    usleep(WAIT_MS * 1000);
    double cpu_seconds = cpu_seconds_of(program.pid) - cpu_before;
    std::vector<std::string> lines = lines_of(read_file(program.err_path));
    close(holder);

    size_t attempts = lines.size() - lines_before;
    EXPECT_GE(attempts, 3u) << "about one attempt a second";
    EXPECT_LE(attempts, 5u) << "about one attempt a second";
    for (const std::string &line : lines) EXPECT_EQ(line, BIND_FAILURE);
    EXPECT_LT(cpu_seconds, 0.05 * WAIT_MS / 1000) << "retrying should cost almost no CPU";
    printf("%zu attempts in %d ms, %.2f s of CPU\n", attempts, WAIT_MS, cpu_seconds);

    std::string greeting;
    int sock = greeted_client(&greeting, 5000);
    ASSERT_GE(sock, 0) << "not served once the port was free";
    EXPECT_EQ(greeting, "0,0");
    ASSERT_TRUE(leave_with_restart(sock));
    EXPECT_TRUE(screen_shows(drawn_colours_only));
}

TEST_F(Faults, ClosingTheWindowWhileAClientStreamsExitsWithStatusZero) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::string greeting;
    int sock = greeted_client(&greeting);
    ASSERT_GE(sock, 0);
    // Steps with a refused repeat now and then, so the program also writes its error text.
    std::string chunk;
    for (int k = 0; k < 4096; k++) {
        chunk += char(COIL_SEQUENCE[k % COIL_COUNT]);
        if (k % 64 == 0) chunk += char(COIL_SEQUENCE[k % COIL_COUNT]);
    }
    std::atomic<long long> sent{0};
    std::thread streamer([sock, &chunk, &sent] {
        auto start = Clock::now();
        while (ms_since(start) < 15000 && send_all(sock, chunk)) sent += long(chunk.size());
    });
    usleep(500000);
    auto asked = Clock::now();
    request_close(display, window);
    int status = wait_for_exit(&program, 5000);
    long long exit_ms = ms_since(asked);
    streamer.join();
    close(sock);
    ASSERT_NE(status, -1) << "still running 5 s after the close request";
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    printf("ended %lld ms after the close request; %lld bytes streamed\n", exit_ms, sent.load());
}

// Nobody reads the program's standard output (a pipe to a reader that stalls, a terminal
// stopped with Ctrl-S): once the pipe is full the main thread blocks writing the error text,
// and serving stalls with it. A close request must still end the program.
TEST_F(Faults, ClosingTheWindowWhileStandardOutputIsBlockedExits) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    program.err_path = temp_dir() + "/clavimo-faults-blocked-" + std::to_string(getpid()) + ".err";
    pid_t parent = getpid();
    program.pid = fork();
    if (program.pid == 0) {
        end_with_parent(parent);
        int err = open(program.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(ends[1], 1);
        dup2(err, 2);
        execl(CLAVIMO_BIN, CLAVIMO_BIN, (char *)nullptr);
        _exit(127);
    }
    close(ends[1]);
    ASSERT_NO_FATAL_FAILURE(find_program_window());
    std::string greeting;
    int sock = greeted_client(&greeting);
    ASSERT_GE(sock, 0);
    // 1 taken up, then 1 again and again: each one refused, each one printed.
    ASSERT_TRUE(send_all(sock, std::string(20000, '\x01')));
    usleep(1000000);
    request_close(display, window);
    int status = wait_for_exit(&program, 5000);
    close(sock);
    close(ends[0]);
    ASSERT_NE(status, -1) << "still running 5 s after the close request";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
