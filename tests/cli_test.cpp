// The command line of the real program, with no display at all: bad command lines, headless
// runs on free ports, the screenshot read back by libpng and compared with the image the
// same bytes draw here, the time-out and the slow device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "device_geometry.h"
#include "gfx.h"
#include "image.h"
#include "loopback.h"
#include "protocol.h"
#include "run_outputs.h"
#include "serve.h"
#include "texts.h"

struct Ended {
    int status = -1;
    std::string out, err;
};

static Ended run_to_end(const std::vector<std::string> &args, const std::string &name) {
    ChildProcess child = start_child(CLAVIMO_BIN, name, args, true);
    Ended ended;
    ended.status = wait_for_exit(&child, 10000);
    stop_child(&child);
    ended.out = read_file(child.out_path);
    ended.err = read_file(child.err_path);
    return ended;
}

// clavimo-send, as a user runs it; its exit status. Right after one client's end the
// simulator is between two cycles and refuses for a moment: --wait tries again, as a user's
// next client must.
static int send_tool(int port, const std::string &arguments) {
    std::string command = std::string(CLAVIMO_SEND) + " --wait 10 --port " + std::to_string(port) +
                          " " + arguments + " >/dev/null";
    int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What the program draws from a fresh start for these bytes: the waiting text, and once a
// client came, the scene and every byte.
static Picture drawn_here(const std::vector<int> &bytes, bool client_came) {
    reset_devices();
    scene_drawn = false;
    image_open(768, 600);
    setbkcolor(LIGHTGRAY);
    cleardevice();
    outtextxy(getmaxx() / 2 - 100, getmaxy() / 2 - 10, WAITING_TEXT);
    if (client_came) draw_first_scene();
    for (int byte : bytes) show_byte(byte);
    return picture_of_image();
}

static int differing_pixels(const Picture &a, const Picture &b) {
    if (a.width != b.width || a.height != b.height) return -1;
    int differ = 0;
    for (size_t i = 0; i < a.rgb.size(); i += 3)
        differ +=
            a.rgb[i] != b.rgb[i] || a.rgb[i + 1] != b.rgb[i + 1] || a.rgb[i + 2] != b.rgb[i + 2];
    return differ;
}

// ---- Command line --------------------------------------------------------------------------

TEST(CommandLine, BadOnesGiveOneLineNamingTheOptionAndStatusTwoWithoutAWindow) {
    struct Case {
        std::vector<std::string> args;
        std::string named;
    };
    const Case cases[] = {
        {{"--frobnicate"}, "--frobnicate"},
        {{"-x"}, "-x"},
        {{"--headless=1"}, "--headless takes no value"},
        {{"--port"}, "--port"},
        {{"--port", "70000"}, "--port"},
        {{"-p", "12x"}, "--port"},
        {{"--port", "-1"}, "--port"},
        {{"--listen", "300.1.1.1"}, "--listen"},
        {{"--listen", "10.255.255.1"}, "--listen"},  // no address of this machine
        {{"--listen", "224.0.0.1"}, "multicast"},
        {{"--listen", "239.255.255.250"}, "multicast"},
        {{"--listen", "255.255.255.255"}, "broadcast"},
        {{"--listen", "10.255.255.1", "--port", "5000"}, "--listen"},
        {{"--timeout", "0"}, "--timeout"},
        {{"--timeout", "86401"}, "--timeout"},
        {{"--scale", "9"}, "--scale"},
        {{"--scale", "0"}, "--scale"},
        {{"--slow", "10001"}, "--slow"},
        {{"--screenshot", "/nonexistent-clavimo-dir/shot.png"}, "--screenshot"},
        {{"--screenshot"}, "--screenshot"},
        {{"--state", "/nonexistent-clavimo-dir/state.json"}, "state"},
        {{"--trace", "/nonexistent-clavimo-dir/trace.txt"}, "trace"},
        {{"--vcd", "/nonexistent-clavimo-dir/dump.vcd"}, "VCD"},
        {{"stray"}, "stray"},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &arg : c.args) shown += arg + " ";
        SCOPED_TRACE(shown);
        // With no display, a program that tried to open its window would fail with status 1.
        Ended ended = run_to_end(c.args, "bad");
        EXPECT_EQ(exit_code(ended.status), 2);
        EXPECT_EQ(ended.out, "");
        EXPECT_EQ(ended.err.rfind("clavimo: ", 0), 0u) << ended.err;
        EXPECT_EQ(ended.err.find('\n'), ended.err.size() - 1) << "not one line: " << ended.err;
        EXPECT_NE(ended.err.find(c.named), std::string::npos) << ended.err;
    }
}

// The lowest port that needs a privilege to bind, 0 when every port is free to bind here.
static int privileged_port() {
    std::string start = read_file("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    return atoi(start.c_str()) > 1 ? 1 : 0;
}

static int port_of(int sock) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(sock, (sockaddr *)&address, &length);
    return ntohs(address.sin_port);
}

// A port that needs a privilege the program lacks is refused at once; one that another
// program holds may be given back, so the program keeps trying it as it always did.
TEST(CommandLine, AGivenPortThatCanNeverBeBoundEndsWithStatusTwoOneInUseIsRetried) {
    int port = privileged_port();
    if (port == 0) GTEST_SKIP() << "every port may be bound here";
    std::vector<std::string> args = {"--headless", "--port", std::to_string(port)};
    std::string program = CLAVIMO_BIN;
    if (geteuid() == 0) {  // root runs it without the privilege to bind such a port
        args.insert(args.begin(), {"--bounding-set=-net_bind_service", program});
        program = "/usr/bin/setpriv";
    }
    ChildProcess denied = start_child(program, "denied", args, true);
    EXPECT_EQ(exit_code(wait_for_exit(&denied, 5000)), 2);
    std::string err = read_file(denied.err_path);
    EXPECT_EQ(err, "clavimo: --port " + std::to_string(port) + ": bind: Permission denied\n");
    stop_child(&denied);

    int held = hold_port(0);
    ASSERT_GE(held, 0);
    ChildProcess waiting = start_child(
        CLAVIMO_BIN, "in-use", {"--headless", "--port", std::to_string(port_of(held))}, true);
    EXPECT_EQ(wait_for_exit(&waiting, 2500), -1) << read_file(waiting.err_path);
    EXPECT_NE(read_file(waiting.err_path).find("bind"), std::string::npos);
    stop_child(&waiting);
    close(held);
}

TEST(CommandLine, HelpListsEveryOptionAndTheExitStatusesVersionItsNumber) {
    Ended help = run_to_end({"--help"}, "help");
    EXPECT_EQ(exit_code(help.status), 0);
    EXPECT_EQ(help.err, "");
    for (const char *option :
         {"-p, --port N", "--listen ADDR", "--headless", "--timeout S", "--screenshot FILE",
          "--trace FILE", "--vcd FILE", "--state FILE", "--scale N", "--slow MS", "-h, --help",
          "-V, --version", "Exit status", "listening on ADDR:PORT"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    for (const char *status : {"  0  ", "  1  ", "  2  ", "  3  "})
        EXPECT_NE(help.out.find(status), std::string::npos) << status;

    Ended version = run_to_end({"-V"}, "version");
    EXPECT_EQ(exit_code(version.status), 0);
    EXPECT_EQ(version.out.rfind("clavimo ", 0), 0u) << version.out;
    EXPECT_EQ(version.out.find('\n'), version.out.size() - 1);
}

TEST(CommandLine, AProgramThatCannotStartLeavesNoOutputFileBehind) {
    std::string png = temp_path("never.png"), state = temp_path("never.json"),
                trace = temp_path("never.trace"), vcd = temp_path("never.vcd");
    Ended ended = run_to_end(
        {"--port", "0", "--screenshot", png, "--state", state, "--trace", trace, "--vcd", vcd},
        "no-display");
    EXPECT_EQ(exit_code(ended.status), 1) << ended.err;  // no display, no window
    EXPECT_EQ(ended.out, "") << "announced a port it never served";
    for (const std::string &path : {png, state, trace, vcd})
        EXPECT_FALSE(file_exists(path)) << path;

    // One output that cannot be created: those created before it go too.
    ended = run_to_end({"--headless", "--port", "0", "--state", state, "--trace", trace,
                        "--screenshot", "/nonexistent-clavimo-dir/shot.png"},
                       "one-bad");
    EXPECT_EQ(exit_code(ended.status), 2) << ended.err;
    for (const std::string &path : {state, trace}) EXPECT_FALSE(file_exists(path)) << path;

    // Nor is a device given as an output ever removed.
    ended = run_to_end({"--headless", "--port", "0", "--state", "/dev/null", "--screenshot",
                        "/dev/null", "--vcd", "/nonexistent-clavimo-dir/dump.vcd"},
                       "device");
    EXPECT_EQ(exit_code(ended.status), 2) << ended.err;
    EXPECT_TRUE(file_exists("/dev/null"));
}

// ---- Headless ------------------------------------------------------------------------------

TEST(Headless, ServesWithNoDisplayEndsOnZeroAndItsScreenshotIsTheImage) {
    std::string png = temp_path("floor2.png"), state = temp_path("floor2.json");
    ChildProcess sim =
        start_child(CLAVIMO_BIN, "headless",
                    {"--headless", "--port", "0", "--screenshot", png, "--state", state}, true);
    int port = announced_port(sim);
    ASSERT_GT(port, 0) << read_file(sim.out_path) << read_file(sim.err_path);
    EXPECT_TRUE(file_exists(png)) << "not created at start-up";
    EXPECT_EQ(send_tool(port, "--floor 2"), 0);
    EXPECT_EQ(send_tool(port, "0"), 0);
    int status = wait_for_exit(&sim, 5000);
    stop_child(&sim);
    EXPECT_EQ(exit_code(status), 0) << read_file(sim.err_path);

    // What clavimo-send sends for floor 2 from a fresh start: the take-up 1, then forward
    // coils until position 278; then the 0.
    std::vector<int> bytes{1};
    int32_t coil = 1;
    for (int step = 0; step < 277; step++) bytes.push_back(coil = next_coil(coil, 1));
    bytes.push_back(0);
    Picture expected = drawn_here(bytes, true);
    ASSERT_EQ(lift_drawn_at, 278) << "the expectation is not floor 2";
    Picture shot;
    ASSERT_TRUE(decode_png(png, &shot));
    EXPECT_EQ(differing_pixels(shot, expected), 0);

    nlohmann::json written = nlohmann::json::parse(read_file(state), nullptr, false);
    ASSERT_TRUE(written.is_object()) << read_file(state);
    EXPECT_EQ(written["phase"], 0) << "the 0 releases the coils";
    EXPECT_EQ(written["position"], 278);
    EXPECT_EQ(written["stopped"], true);
    EXPECT_EQ(written["last_byte"], 0);
    remove(png.c_str());
    remove(state.c_str());
}

TEST(Headless, TwoOnFreePortsRunSideBySide) {
    ChildProcess a = start_child(CLAVIMO_BIN, "side-a", {"--headless", "--port", "0"}, true);
    ChildProcess b = start_child(CLAVIMO_BIN, "side-b", {"--headless", "--port", "0"}, true);
    int port_a = announced_port(a), port_b = announced_port(b);
    ASSERT_GT(port_a, 0);
    ASSERT_GT(port_b, 0);
    EXPECT_NE(port_a, port_b);

    // Both serve at the same time, each its own devices.
    int sa = connect_retrying(port_a, 5000), sb = connect_retrying(port_b, 5000);
    std::string greeting;
    ASSERT_TRUE(read_greeting(sa, &greeting));
    ASSERT_TRUE(read_greeting(sb, &greeting));
    EXPECT_TRUE(send_all(sa, std::string("\x01\x02\x04\xff", 4)));
    EXPECT_TRUE(send_all(sb, std::string("\x01\xff", 2)));
    EXPECT_TRUE(wait_for_close(sa, 5000));
    EXPECT_TRUE(wait_for_close(sb, 5000));
    close(sa);
    close(sb);

    struct Expect {
        int port;
        const char *greeting;
    };
    for (Expect e : {Expect{port_a, "4,3"}, Expect{port_b, "1,0"}}) {
        int sock = connect_retrying(e.port, 5000);
        ASSERT_TRUE(read_greeting(sock, &greeting));
        EXPECT_EQ(greeting, e.greeting);
        send_all(sock, std::string(1, '\0'));
        wait_for_close(sock, 5000);
        close(sock);
    }
    EXPECT_EQ(exit_code(wait_for_exit(&a, 5000)), 0);
    EXPECT_EQ(exit_code(wait_for_exit(&b, 5000)), 0);
    stop_child(&a);
    stop_child(&b);
}

TEST(Headless, ListensOnTheGivenAddressOnly) {
    ChildProcess sim = start_child(CLAVIMO_BIN, "listen",
                                   {"--headless", "--port", "0", "--listen", "127.0.0.2"}, true);
    int port = announced_port(sim, "127.0.0.2");
    ASSERT_GT(port, 0) << read_file(sim.out_path);
    EXPECT_LT(connect_once(port), 0) << "served on 127.0.0.1 too";  // connect_once: 127.0.0.1
    std::string command =
        std::string(CLAVIMO_SEND) + " --host 127.0.0.2 --port " + std::to_string(port) + " 0";
    EXPECT_EQ(system((command + " >/dev/null").c_str()), 0);
    EXPECT_EQ(exit_code(wait_for_exit(&sim, 5000)), 0);
    stop_child(&sim);
}

TEST(Headless, TimeoutEndsWithStatusThreeAfterWritingTheScreenshot) {
    std::string png = temp_path("timeout.png");
    auto started = std::chrono::steady_clock::now();
    // A free port: a unit test runs beside the tests that serve on 9999.
    Ended ended =
        run_to_end({"--headless", "--port", "0", "--timeout", "1", "--screenshot", png}, "timeout");
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(exit_code(ended.status), 3) << ended.err;
    EXPECT_GE(seconds, 1.0);
    Picture shot;
    ASSERT_TRUE(decode_png(png, &shot));
    EXPECT_EQ(differing_pixels(shot, drawn_here({}, false)), 0) << "not the waiting screen";
    remove(png.c_str());
}

TEST(Headless, SlowDeviceHoldsEachByteBeforeReadingTheNext) {
    ChildProcess sim =
        start_child(CLAVIMO_BIN, "slow", {"--headless", "--port", "0", "--slow", "50"}, true);
    int port = announced_port(sim);
    ASSERT_GT(port, 0);
    int sock = connect_retrying(port, 5000);
    std::string greeting;
    ASSERT_TRUE(read_greeting(sock, &greeting));
    auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(send_all(sock, std::string("\x01\x02\x04\x08\x01\x02\x04\x08\x01\x02\xff", 11)));
    ASSERT_TRUE(wait_for_close(sock, 5000));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    close(sock);
    EXPECT_GE(seconds, 0.45);

    sock = connect_retrying(port, 5000);
    ASSERT_TRUE(read_greeting(sock, &greeting));
    EXPECT_EQ(greeting.substr(greeting.find(',') + 1), "10") << "every byte was still shown";
    send_all(sock, std::string(1, '\0'));
    close(sock);
    EXPECT_EQ(exit_code(wait_for_exit(&sim, 5000)), 0);
    stop_child(&sim);
}

// A standard output that nobody reads: once the pipe is full, the refused bytes' error texts
// (and the trace, when it goes there too) could block the serving thread in the middle of a
// byte. Serving goes on to the next client, every end still ends, and the state file is still
// complete.
TEST(Headless, EndsWithItsFilesWhileStandardOutputIsBlocked) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int signal;            // 0: none, the time-out ends it
        int status;            // 128 + N: ended by signal N
        bool trace_on_output;  // --trace -
    };
    const Case cases[] = {
        {"sigterm", {}, SIGTERM, 0, false},
        {"sigint", {}, SIGINT, 0, false},
        {"sighup, the terminal closed", {}, SIGHUP, 128 + SIGHUP, false},
        {"timeout", {"--timeout", "2"}, 0, 3, false},
        {"sigterm, trace on standard output", {}, SIGTERM, 0, true},
        {"timeout, trace on standard output", {"--timeout", "2"}, 0, 3, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string state = temp_path(std::string("blocked-") + c.name + ".json"),
                    trace = temp_path(std::string("blocked-") + c.name + ".trace");
        // The trace file has a flushing thread of its own, which must not take the signal.
        std::vector<std::string> args{"--headless", "--port", "0", "--state", state, "--trace"};
        args.push_back(c.trace_on_output ? "-" : trace);
        args.insert(args.end(), c.args.begin(), c.args.end());
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid == 0) {
            end_with_parent(parent);
            dup2(ends[1], 1);
            std::vector<char *> argv{const_cast<char *>(CLAVIMO_BIN)};
            for (std::string &arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            execv(CLAVIMO_BIN, argv.data());
            _exit(127);
        }
        close(ends[1]);
        char line[64] = {};
        ASSERT_GT(read(ends[0], line, sizeof line - 1), 0);  // the one line read, then no more
        int port = 0;
        ASSERT_EQ(sscanf(line, "listening on 0.0.0.0:%d", &port), 1) << line;
        int sock = connect_retrying(port, 5000);
        std::string greeting;
        ASSERT_TRUE(read_greeting(sock, &greeting));
        // 1 taken up, then 1 again and again: each one refused, each one printed.
        send_all(sock, std::string(20000, '\x01') + '\xff');
        EXPECT_TRUE(wait_for_close(sock, 5000)) << "serving stopped on the full pipe";
        close(sock);
        sock = connect_retrying(port, 5000);
        EXPECT_TRUE(read_greeting(sock, &greeting)) << "the next client is not served";
        if (c.signal) kill(pid, c.signal);
        int status = 0, waited = 0;
        while (waitpid(pid, &status, WNOHANG) == 0 && waited < 10000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            waited += 10;
        }
        if (waited >= 10000) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "still running 10 s after the end";
        }
        close(sock);
        close(ends[0]);
        EXPECT_EQ(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : exit_code(status), c.status);
        nlohmann::json written = nlohmann::json::parse(read_file(state), nullptr, false);
        EXPECT_TRUE(written.is_object()) << read_file(state);
        EXPECT_EQ(written.value("refused", 0), 19999) << "the refused bytes are not in the state";
        EXPECT_EQ(written.value("clients", 0), 2);
        if (!c.trace_on_output) {
            EXPECT_NE(read_file(trace).find("event=connect"), std::string::npos);
        }
        remove(state.c_str());
        remove(trace.c_str());
    }
}
