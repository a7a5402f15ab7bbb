// The Windows build end to end: clavimo.exe in a real Wine window on the X server, real
// clients on loopback, clavimo-send.exe and the C example as a learner would run them. The
// MinGW build runs this Linux program (cmake/windows-tests.cmake) with CLAVIMO_WINE64,
// CLAVIMO_EXE, CLAVIMO_SEND_EXE and CLAVIMO_EXAMPLE_EXE set, in a Wine prefix and a wineserver
// that scripts/test-windows.sh started in this network namespace. Streaming rates and descriptor
// counts are measured on Linux only: under Wine the program streams some 300 times slower.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>

#include "child_process.h"
#include "loopback.h"
#include "protocol.h"
#include "scene_checks.h"
#include "xscreen.h"
// After GoogleTest: Xlib defines Bool as a macro.
#include <X11/Xutil.h>

namespace {

// Wine's first window of a process takes a while: its desktop and drivers start with it.
constexpr int WINDOW_TIMEOUT_MS = 30000;

std::string setting(const char *name) {
    const char *value = getenv(name);
    return value ? value : "";
}

std::string test_name() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

ChildProcess start_under_wine(const std::string &exe, std::vector<std::string> args,
                              const std::string &name) {
    args.insert(args.begin(), exe);
    return start_child(setting("CLAVIMO_WINE64"), name, args);
}

bool exited_with(int status, int code) {
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// A loopback port nobody listens on: one the system just gave out and took back.
int unused_port() {
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bool ok = bind(sock, (sockaddr *)&address, sizeof address) == 0 &&
              getsockname(sock, (sockaddr *)&address, &length) == 0;
    close(sock);
    return ok ? ntohs(address.sin_port) : -1;
}

// The map state of the console window Wine's console host made for `exe` (its title is the
// program's Windows path), or -1 while there is none.
int console_map_state(Display *display, const std::string &exe) {
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    int state = -1;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return -1;
    std::string name = exe.substr(exe.rfind('/') + 1);
    for (unsigned int i = 0; i < count && state < 0; i++) {
        XClassHint hint{};
        char *title = nullptr;
        if (XGetClassHint(display, children[i], &hint)) {
            bool console = hint.res_name && std::string(hint.res_name) == "conhost.exe";
            XFree(hint.res_name);
            XFree(hint.res_class);
            XWindowAttributes attributes;
            if (console && XFetchName(display, children[i], &title) && title &&
                std::string(title).find(name) != std::string::npos &&
                XGetWindowAttributes(display, children[i], &attributes))
                state = attributes.map_state;
        }
        if (title) XFree(title);
    }
    if (children) XFree(children);
    return state;
}

// Polls the console's map state for up to 5 s until it is `wanted`; the last one seen.
int console_map_state_becomes(Display *display, const std::string &exe, int wanted) {
    int state = -1;
    for (int i = 0; i < 250 && state != wanted; i++) {
        state = console_map_state(display, exe);
        if (state != wanted) usleep(20000);
    }
    return state;
}

class WineWindow : public ::testing::Test {
protected:
    Display *display = nullptr;
    ChildProcess program;
    WindowInfo window;

    void SetUp() override {
        if (setting("CLAVIMO_WINE64").empty() || setting("CLAVIMO_EXE").empty())
            GTEST_SKIP() << "run through the Windows build's ctest (scripts/test-windows.sh)";
        // Wine destroys an ending program's windows while the tests look at them.
        XSetErrorHandler(ignore_x_error);
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr) << "no X display";
    }

    void TearDown() override {
        stop_child(&program);
        if (display) XCloseDisplay(display);
    }

    void start_simulator() {
        program = start_under_wine(setting("CLAVIMO_EXE"), {}, test_name());
        ASSERT_TRUE(find_window(display, WINDOW_TITLE, WINDOW_TIMEOUT_MS, &window))
            << read_file(program.err_path);
    }

    bool screen_shows(const std::function<bool(const Screenshot &)> &shows) {
        std::string path = temp_dir() + "/clavimo-wine-e2e-" + test_name() + ".ppm";
        if (wait_for_screen(display, window, shows, path)) return true;
        ADD_FAILURE() << "screen never showed it; last screenshot in " << path;
        return false;
    }

    // The user closes the window: the process ends at once with status 0.
    void close_and_expect_status_zero() {
        request_close(display, window);
        int status = wait_for_exit(&program, 10000);
        EXPECT_TRUE(exited_with(status, 0)) << "status " << status;
    }
};

TEST_F(WineWindow, OpensAtTheTopLeftWithTheWaitingTextAndClosesWithStatusZero) {
    start_simulator();
    // Wine draws its own frame around the drawing area when no window manager runs: the
    // outer corner at (0, 0) puts the drawing area just inside the border and the caption.
    EXPECT_EQ(window.width, 768);
    EXPECT_EQ(window.height, 600);
    EXPECT_GT(window.x, 0);
    EXPECT_LE(window.x, 8);
    EXPECT_GT(window.y, window.x);
    EXPECT_LE(window.y, 40);
    EXPECT_TRUE(screen_shows(waiting_text_shown));

    // Waiting for a client and showing an unchanged window costs no CPU: nothing polls.
    double before = cpu_seconds_of(program.pid);
    usleep(1000000);
    EXPECT_LE(cpu_seconds_of(program.pid) - before, 0.05) << "CPU seconds in 1 s idle";
    close_and_expect_status_zero();
}

TEST_F(WineWindow, ShowsEveryByteOnTheDevicesAndGreetsTheNextClient) {
    start_simulator();
    std::string greeting;
    int sock = greeted_client(&greeting, WINDOW_TIMEOUT_MS);
    ASSERT_GE(sock, 0);
    EXPECT_EQ(greeting, "0,0");
    EXPECT_TRUE(screen_shows(first_scene_shown));
    // Take up phase 1, then fifty forward steps: 2, 4, 8, 1, ... ending on 4.
    std::string bytes = "\x01";
    const char cycle[4] = {2, 4, 8, 1};
    for (int i = 0; i < 50; i++) bytes += cycle[i % 4];
    ASSERT_TRUE(send_all(sock, bytes));
    EXPECT_TRUE(screen_shows([](const Screenshot &s) {
        return fifty_steps_shown(s) && panels_show(s, 4) && drawn_colours_only(s);
    }));
    ASSERT_TRUE(send_all(sock, "\xff"));
    EXPECT_TRUE(wait_for_close(sock, 5000));
    close(sock);

    sock = greeted_client(&greeting, WINDOW_TIMEOUT_MS);
    EXPECT_EQ(greeting, "4,51");
    // Bytes the motor refuses still light the LEDs and pins.
    for (int value : {0x81, 0x60}) {
        ASSERT_TRUE(send_all(sock, std::string(1, char(value))));
        EXPECT_TRUE(screen_shows([value](const Screenshot &s) { return panels_show(s, value); }))
            << "value " << value;
    }
    close_and_expect_status_zero();  // with a client connected
    close(sock);
}

TEST_F(WineWindow, ZeroEndsServingAndLaterClientsAreRefused) {
    start_simulator();
    std::string greeting;
    int sock = greeted_client(&greeting, WINDOW_TIMEOUT_MS);
    ASSERT_GE(sock, 0);
    ASSERT_TRUE(send_all(sock, std::string(1, '\x08')));
    ASSERT_TRUE(send_all(sock, std::string(1, '\0')));
    EXPECT_TRUE(wait_for_close(sock, 5000));
    close(sock);
    EXPECT_TRUE(screen_shows([](const Screenshot &s) { return panels_show(s, 0); }));

    int later = connect_within(SERVER_PORT, 2000);
    EXPECT_LT(later, 0) << "a client was accepted after 0";
    EXPECT_EQ(errno, ECONNREFUSED);
    if (later >= 0) close(later);
    close_and_expect_status_zero();  // after serving has stopped
}

TEST_F(WineWindow, ReportsAPortTakenByAnotherProgramAndServesOnceItIsFree) {
    int holder = hold_port(SERVER_PORT);
    ASSERT_GE(holder, 0);
    start_simulator();
    // The bind fails in every cycle; the reason is the system's text, or its number where
    // Wine has none.
    const std::string expected = "Errore  bind(): ";
    bool reported = false;
    for (int i = 0; i < 100 && !reported; i++) {
        reported = read_file(program.err_path).rfind(expected, 0) == 0;
        if (!reported) usleep(100000);
    }
    close(holder);
    EXPECT_TRUE(reported) << read_file(program.err_path);
    // Binary streams: each report ends in "\n", not "\r\n".
    EXPECT_EQ(read_file(program.err_path).find('\r'), std::string::npos);

    std::string greeting;
    int sock = greeted_client(&greeting, WINDOW_TIMEOUT_MS);
    EXPECT_EQ(greeting, "0,0");
    if (sock >= 0) close(sock);
}

TEST_F(WineWindow, ClavimoSendExeBringsTheLiftToTheFirstFloor) {
    start_simulator();
    ChildProcess send =
        start_under_wine(setting("CLAVIMO_SEND_EXE"), {"--wait", "20", "--floor", "1"}, "send-exe");
    int status = wait_for_exit(&send, 60000);
    stop_child(&send);
    EXPECT_TRUE(exited_with(status, 0)) << read_file(send.err_path);
    EXPECT_EQ(read_file(send.out_path), "0\n0\n");  // binary streams: no "\r\n"

    std::string greeting;
    int sock = greeted_client(&greeting, WINDOW_TIMEOUT_MS);
    EXPECT_EQ(greeting.substr(greeting.find(',') + 1), "139");
    if (sock >= 0) close(sock);
}

TEST_F(WineWindow, TheCExampleBuiltForWindowsBringsTheLiftToTheFirstFloor) {
    // Refused: the reason is Winsock's error, not errno's (which Winsock never sets).
    ChildProcess refused = start_under_wine(setting("CLAVIMO_EXAMPLE_EXE"),
                                            {std::to_string(unused_port())}, "example-refused");
    int status = wait_for_exit(&refused, 60000);
    stop_child(&refused);
    EXPECT_TRUE(exited_with(status, 1)) << "status " << status;
    EXPECT_NE(read_file(refused.err_path).find("connect: Winsock error 10061"), std::string::npos)
        << read_file(refused.err_path);

    start_simulator();
    ChildProcess example = start_under_wine(setting("CLAVIMO_EXAMPLE_EXE"), {}, "example");
    status = wait_for_exit(&example, 60000);
    stop_child(&example);
    EXPECT_TRUE(exited_with(status, 0)) << read_file(example.err_path);
    EXPECT_NE(read_file(example.out_path).find("lift at 139"), std::string::npos)
        << read_file(example.out_path);
    std::string greeting;
    int sock = greeted_client(&greeting, WINDOW_TIMEOUT_MS);
    EXPECT_EQ(greeting, "4,139");
    if (sock >= 0) close(sock);
}

// Started from the desktop, a console program gets a console window of its own, which Wine's
// wineconsole makes too. The simulator hides it once its window is up; without a window
// (--headless) the console stays, since it is all the program shows.
TEST_F(WineWindow, HidesAConsoleWindowMadeForItAlone) {
    const std::string exe = setting("CLAVIMO_EXE");
    program = start_under_wine("wineconsole", {exe, "--headless"}, "console-headless");
    EXPECT_EQ(console_map_state_becomes(display, exe, IsViewable), IsViewable);
    std::string greeting;
    int sock = greeted_client(&greeting, WINDOW_TIMEOUT_MS);
    ASSERT_GE(sock, 0);
    ASSERT_TRUE(send_all(sock, std::string(1, '\0')));  // a headless run then ends
    EXPECT_TRUE(wait_for_close(sock, 5000));
    close(sock);
    int status = wait_for_exit(&program, 20000);
    EXPECT_TRUE(exited_with(status, 0)) << "status " << status;

    program = start_under_wine("wineconsole", {exe}, "console-window");
    ASSERT_TRUE(find_window(display, WINDOW_TITLE, WINDOW_TIMEOUT_MS, &window));
    EXPECT_EQ(console_map_state_becomes(display, exe, IsUnmapped), IsUnmapped);
    close_and_expect_status_zero();
}

// Ctrl+C reaches a Windows console program as a console control event (Wine turns SIGINT
// into one): the program writes its outputs and ends with status 0.
TEST(WineConsole, CtrlCWritesTheStateAndEndsWithStatusZero) {
    if (setting("CLAVIMO_WINE64").empty()) GTEST_SKIP() << "run through the Windows build's ctest";
    std::string state = temp_dir() + "/clavimo-wine-state-" + std::to_string(getpid()) + ".json";
    ChildProcess program =
        start_under_wine(setting("CLAVIMO_EXE"), {"--headless", "--state", "Z:" + state}, "ctrl-c");
    std::string greeting;
    int sock = greeted_client(&greeting, WINDOW_TIMEOUT_MS);
    ASSERT_GE(sock, 0) << read_file(program.err_path);
    ASSERT_TRUE(send_all(sock, "\x01\x02\xff"));
    EXPECT_TRUE(wait_for_close(sock, 5000));
    close(sock);
    kill(program.pid, SIGINT);
    int status = wait_for_exit(&program, 10000);
    stop_child(&program);
    EXPECT_TRUE(exited_with(status, 0)) << "status " << status;
    std::string written = read_file(state);
    EXPECT_NE(written.find("\"position\":2"), std::string::npos) << written;
    EXPECT_NE(written.find("\"lit_pins\":[15]"), std::string::npos) << written;
    remove(state.c_str());
}

// The help offers what this build does: --screenshot only where it is accepted, and the ways
// Windows has to end the program instead of signals.
TEST(WineConsole, HelpOffersWhatTheBuildAcceptsAndTheWindowsWaysToEnd) {
    if (setting("CLAVIMO_WINE64").empty()) GTEST_SKIP() << "run through the Windows build's ctest";
    ChildProcess help = start_under_wine(setting("CLAVIMO_EXE"), {"--help"}, "help");
    EXPECT_TRUE(exited_with(wait_for_exit(&help, 30000), 0));
    stop_child(&help);
    std::string text = read_file(help.out_path);
    for (const char *posix_only : {"SIGUSR1", "SIGINT", "SIGTERM"})
        EXPECT_EQ(text.find(posix_only), std::string::npos) << posix_only << " in:\n" << text;
    EXPECT_NE(text.find("Ctrl+C, Ctrl+Break and closing the console"), std::string::npos) << text;

    std::string shot = "/tmp/clavimo-wine-shot-" + std::to_string(getpid()) + ".png";
    ChildProcess tried = start_under_wine(
        setting("CLAVIMO_EXE"), {"--headless", "--timeout", "1", "--screenshot", "Z:" + shot},
        "screenshot");
    int status = wait_for_exit(&tried, 30000);
    stop_child(&tried);
    remove(shot.c_str());
    bool accepted = !exited_with(status, 2);
    EXPECT_EQ(text.find("--screenshot") != std::string::npos, accepted)
        << "status " << status << ", " << read_file(tried.err_path) << text;
}

// Arguments and file names pass in UTF-8 (the programs' manifest), so a folder named in any
// script holds the outputs, and a message names it as given.
TEST(WineFiles, AFolderWithNonLatinLettersHoldsTheOutputFiles) {
    if (setting("CLAVIMO_WINE64").empty()) GTEST_SKIP() << "run through the Windows build's ctest";
    setenv("LC_ALL", "C.UTF-8", 1);  // Wine reads the command line in the locale's encoding
    std::string folder = "/tmp/clavimo-wine-Ελληνικά-Кириллица-日本語-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
    std::string state = folder + "/état.json", trace = folder + "/ίχνος.txt";
    ChildProcess program = start_under_wine(
        setting("CLAVIMO_EXE"), {"--headless", "--state", "Z:" + state, "--trace", "Z:" + trace},
        "non-latin");
    std::string greeting;
    int sock = greeted_client(&greeting, WINDOW_TIMEOUT_MS);
    ASSERT_GE(sock, 0) << read_file(program.err_path);
    ASSERT_TRUE(send_all(sock, std::string("\x01\x02\x00", 3)));
    EXPECT_TRUE(wait_for_close(sock, 5000));
    close(sock);
    int status = wait_for_exit(&program, 20000);
    stop_child(&program);
    EXPECT_TRUE(exited_with(status, 0))
        << "status " << status << " " << read_file(program.err_path);
    EXPECT_NE(read_file(state).find("\"position\":2"), std::string::npos) << read_file(state);
    EXPECT_NE(read_file(trace).find("event=stop"), std::string::npos) << read_file(trace);

    std::string missing = folder + "/κανένα.trace";
    ChildProcess send =
        start_under_wine(setting("CLAVIMO_SEND_EXE"), {"--replay", missing}, "non-latin-send");
    EXPECT_TRUE(exited_with(wait_for_exit(&send, 30000), 2));
    stop_child(&send);
    EXPECT_NE(read_file(send.err_path).find("cannot read '" + missing + "'"), std::string::npos)
        << read_file(send.err_path);

    // A start refused at its last output takes back the empty files it made for the others.
    std::string made_trace = folder + "/κενό.txt", made_shot = folder + "/εικόνα.png";
    // Wine's SIGKILL after the message, as in WineNoWindow: such a run is tried once more.
    ChildProcess refused;
    int refused_status = -1;
    for (int run = 0; run < 2; run++) {
        refused = start_under_wine(setting("CLAVIMO_EXE"),
                                   {"--headless", "--trace", "Z:" + made_trace, "--screenshot",
                                    "Z:" + made_shot, "--gif", "Z:" + folder + "/λείπει/run.gif"},
                                   "non-latin-refused");
        refused_status = wait_for_exit(&refused, 30000);
        stop_child(&refused);
        if (!(refused_status != -1 && WIFSIGNALED(refused_status) &&
              WTERMSIG(refused_status) == SIGKILL))
            break;
        printf("Wine reported SIGKILL for the refused start %d; trying again\n", run + 1);
    }
    EXPECT_TRUE(exited_with(refused_status, 2))
        << "status " << refused_status << " " << read_file(refused.err_path);
    for (const std::string &made : {made_trace, made_shot}) {
        EXPECT_NE(access(made.c_str(), F_OK), 0) << made << " was left behind";
        remove(made.c_str());
    }
    remove(state.c_str());
    remove(trace.c_str());
    rmdir(folder.c_str());
}

TEST(WineNoWindow, ReportsTheReasonAndExitsWithStatusOne) {
    if (setting("CLAVIMO_WINE64").empty()) GTEST_SKIP() << "run through the Windows build's ctest";
    std::string saved = setting("DISPLAY");
    setenv("DISPLAY", ":4242", 1);  // nothing listens there: Wine can make no window
    ChildProcess program;
    int status = -1;
    // Under load Wine now and then reports the end of such a run as SIGKILL after the message
    // was printed (seen in 1 of 30 to 1 of 150 runs, never on an idle machine): one such run is
    // tried again, and the status of the second must be right.
    for (int run = 0; run < 2; run++) {
        program = start_under_wine(setting("CLAVIMO_EXE"), {}, "nowindow");
        status = wait_for_exit(&program, 30000);
        stop_child(&program);
        if (!(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) break;
        printf("Wine reported SIGKILL for run %d; trying again\n", run + 1);
    }
    setenv("DISPLAY", saved.c_str(), 1);
    EXPECT_TRUE(exited_with(status, 1)) << "status " << status;
    // The message, then the failed call with Windows' reason; Wine fails the window with no
    // error set, which is no "success".
    std::string reported = read_file(program.err_path);
    const std::string message =
        "Error: Drawing operation was attempted when there was no current window.\n";
    size_t at = reported.find(message);
    ASSERT_NE(at, std::string::npos) << reported;
    std::string reason = reported.substr(at + message.size());
    reason = reason.substr(0, reason.find('\n'));
    EXPECT_NE(reason.find(": "), std::string::npos) << reason;
    EXPECT_EQ(reason.find("Success"), std::string::npos) << reason;
}

}  // namespace
