// The real program with a standard output or error that is closed, whose reader has gone, or
// that nobody reads. Each run writes on both streams: bind messages while the port is held at
// start, then the error text of thousands of refused bytes. Serving and the window must not
// notice, and a close request must still end the program with status 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "child_process.h"
#include "loopback.h"
#include "protocol.h"
#include "scene_checks.h"
#include "xscreen.h"

namespace {

enum class Trouble { Closed, ReaderGone, NobodyReads };

struct Case {
    const char *what;
    int fd;
    Trouble trouble;
};

// Starts the program with the case's trouble on its descriptor; the other stream goes to
// /dev/null. *kept is the read end of a pipe nobody reads, to close after the run.
pid_t start_with(const Case &c, int *kept) {
    int ends[2] = {-1, -1};
    if (c.trouble != Trouble::Closed && pipe2(ends, O_CLOEXEC) != 0) return -1;
    if (c.trouble == Trouble::NobodyReads) fill_pipe(ends[1]);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        end_with_parent(parent);
        int quiet = open("/dev/null", O_RDWR);
        for (int fd = 0; fd <= 2; fd++) dup2(quiet, fd);
        if (c.trouble == Trouble::Closed)
            close(c.fd);
        else
            dup2(ends[1], c.fd);
        execl(CLAVIMO_BIN, CLAVIMO_BIN, (char *)nullptr);
        _exit(127);
    }
    if (ends[1] >= 0) close(ends[1]);
    if (c.trouble == Trouble::ReaderGone) close(ends[0]);
    *kept = c.trouble == Trouble::NobodyReads ? ends[0] : -1;
    return pid;
}

TEST(Streams, TroubleOnAStandardStreamNeitherStopsServingNorTheWindow) {
    XSetErrorHandler(ignore_x_error);  // a broken program's lost window is a failure to report
    Display *display = XOpenDisplay(nullptr);
    if (!display) GTEST_SKIP() << "no X display (run the suite through scripts/test.sh)";
    const Case cases[] = {
        {"standard output closed", 1, Trouble::Closed},
        {"standard error closed", 2, Trouble::Closed},
        {"standard output's reader gone", 1, Trouble::ReaderGone},
        {"standard error's reader gone", 2, Trouble::ReaderGone},
        {"standard output full, nobody reads", 1, Trouble::NobodyReads},
        {"standard error full, nobody reads", 2, Trouble::NobodyReads},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int holder = hold_port(SERVER_PORT);
        ASSERT_GE(holder, 0) << "port 9999 busy before the test";
        int kept = -1;
        ChildProcess program;
        program.pid = start_with(c, &kept);
        WindowInfo window;
        bool found = find_window(display, WINDOW_TITLE, 10000, &window);
        usleep(1200000);  // at least two bind messages
        close(holder);

        std::string greeting;
        int sock = found ? greeted_client(&greeting, 5000) : -1;
        EXPECT_GE(sock, 0) << "not served once the port was free";
        if (sock >= 0) {
            EXPECT_EQ(greeting, "0,0");
            // 1 taken up, then refused 3000 times, each time with the error text.
            EXPECT_TRUE(send_all(sock, std::string(3001, '\x01') + "\xff"));
            EXPECT_TRUE(wait_for_close(sock, 10000)) << "the refused bytes stalled serving";
            close(sock);
            sock = greeted_client(&greeting, 5000);
            EXPECT_GE(sock, 0) << "not served after the refused bytes";
            EXPECT_EQ(greeting, "1,0");
            if (sock >= 0) close(sock);
        }
        if (found) {
            EXPECT_TRUE(wait_for_screen(display, window, drawn_colours_only,
                                        temp_dir() + "/clavimo-streams-failure.ppm"))
                << "the window does not show the scene";
            request_close(display, window);
        }
        int status = wait_for_exit(&program, 3000);
        stop_child(&program);
        if (kept >= 0) close(kept);
        EXPECT_TRUE(found) << "no window";
        EXPECT_NE(status, -1) << "still running 3 s after the close request";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    XCloseDisplay(display);
}

}  // namespace
