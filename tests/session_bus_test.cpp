// Starting the real program where no session bus runs must start none: the whole run, traced
// with strace -f, makes no execve but the program's own (libdbus would otherwise run
// dbus-launch, whose dbus-daemon outlives the program).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "child_process.h"
#include "loopback.h"
#include "scene_checks.h"
#include "xscreen.h"

namespace {

// One client served, then the window closed: what a user's short session does.
void serve_once_and_close(Display *display) {
    WindowInfo window;
    ASSERT_TRUE(find_window(display, WINDOW_TITLE, 20000, &window));
    std::string greeting;
    int sock = greeted_client(&greeting);
    ASSERT_GE(sock, 0);
    EXPECT_TRUE(leave_with_restart(sock));
    request_close(display, window);
}

TEST(SessionBus, NoneIsStartedWhereNoneRuns) {
    Display *display = XOpenDisplay(nullptr);
    if (!display) GTEST_SKIP() << "no X display (run the suite through scripts/test.sh)";
    if (system("command -v strace >/dev/null && command -v dbus-launch >/dev/null") != 0)
        GTEST_SKIP() << "needs strace and dbus-launch (scripts/install-deps.sh installs them)";
    std::string trace = temp_dir() + "/clavimo-session-bus-" + std::to_string(getpid()) + ".trace";
    ChildProcess program;
    pid_t parent = getpid();
    program.pid = fork();
    if (program.pid == 0) {
        end_with_parent(parent);
        // A group of its own: strace and the program it traces are ended together, since a
        // killed strace lets its tracee run on.
        setpgid(0, 0);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        unsetenv("XDG_RUNTIME_DIR");
        int quiet = open("/dev/null", O_RDWR);
        for (int fd = 0; fd <= 2; fd++) dup2(quiet, fd);
        execlp("strace", "strace", "-f", "-qq", "-e", "trace=execve", "-o", trace.c_str(),
               CLAVIMO_BIN, (char *)nullptr);
        _exit(127);
    }
    setpgid(program.pid, program.pid);  // either side may run first
    serve_once_and_close(display);
    int status = wait_for_exit(&program, 5000);
    if (status == -1) kill(-program.pid, SIGKILL);
    stop_child(&program);
    XCloseDisplay(display);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    std::vector<std::string> calls;
    for (const std::string &line : lines_of(read_file(trace)))
        if (line.find("execve(") != std::string::npos) calls.push_back(line);
    ASSERT_GE(calls.size(), 1u) << "strace saw nothing";
    EXPECT_NE(calls[0].find(CLAVIMO_BIN), std::string::npos) << calls[0];
    for (size_t i = 1; i < calls.size(); i++) ADD_FAILURE() << "started: " << calls[i];
    unlink(trace.c_str());
}

}  // namespace
