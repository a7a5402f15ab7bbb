// The real program's end and snapshot signals, headless on a free port: an end request is not
// held back by snapshot requests that keep coming faster than their files are written, and an
// end signal that the parent ignored (a script's background job, nohup) stays ignored whether
// or not output files are asked for.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "run_outputs.h"

namespace {

using Clock = std::chrono::steady_clock;

// Started headless with these options after --port 0, once it announces its port.
ChildProcess start_headless(const char *name, const std::vector<std::string> &options) {
    std::vector<std::string> args{"--headless", "--port", "0"};
    args.insert(args.end(), options.begin(), options.end());
    ChildProcess program = start_child(CLAVIMO_BIN, name, args, true);
    EXPECT_GT(announced_port(program), 0) << read_file(program.err_path);
    return program;
}

// Ended, but not reaped: until it is, its pid cannot go to another process, so signals sent
// to it meanwhile reach nobody else.
bool ended_within(pid_t pid, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 5) {
        siginfo_t info{};
        if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(Signals, AnEndRequestGoesBeforeAFloodOfSnapshotRequests) {
    std::string state = temp_path("flood.json"), png = temp_path("flood.png");
    ChildProcess program = start_headless("flood", {"--state", state, "--screenshot", png});
    ASSERT_FALSE(HasFailure());
    const pid_t pid = program.pid;
    ASSERT_GT(pid, 0);
    // A snapshot request every half millisecond, kept up until the program has ended: each
    // PNG takes longer than that to write, so one is always waiting.
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        while (flooding && kill(pid, SIGUSR1) == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto asked = Clock::now();
    kill(pid, SIGTERM);
    bool ended = ended_within(pid, 5000);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
    flooding = false;
    flood.join();
    int status = wait_for_exit(&program, 5000);
    stop_child(&program);
    ASSERT_TRUE(ended) << "still running 5 s after SIGTERM, behind the snapshot requests";
    EXPECT_EQ(exit_code(status), 0);
    nlohmann::json written = nlohmann::json::parse(read_file(state), nullptr, false);
    EXPECT_TRUE(written.is_object()) << "the end wrote the state";
    printf("ended %lld ms after SIGTERM during the flood\n", (long long)ms);
    if (!HasFailure()) {
        discard_output(program);
        unlink(state.c_str());
        unlink(png.c_str());
    }
}

struct IgnoredCase {
    const char *what;
    int signal;
    std::vector<std::string> options;
};

TEST(Signals, AnEndSignalIgnoredByTheParentStaysIgnored) {
    std::string state = temp_path("ignored.json");
    const IgnoredCase cases[] = {
        {"SIGINT, no output option", SIGINT, {}},
        {"SIGINT, an output option", SIGINT, {"--state", state}},
        {"SIGHUP, an output option", SIGHUP, {"--state", state}},
    };
    for (const IgnoredCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Inherited through exec as a shell hands it to a background job.
        struct sigaction ignore {
        }, before{};
        ignore.sa_handler = SIG_IGN;
        sigaction(c.signal, &ignore, &before);
        ChildProcess program = start_headless("ignored", c.options);
        sigaction(c.signal, &before, nullptr);
        ASSERT_FALSE(HasFailure());
        ASSERT_GT(program.pid, 0);
        kill(program.pid, c.signal);
        EXPECT_EQ(wait_for_exit(&program, 500), -1) << "ended by a signal it was to ignore";
        if (program.pid > 0) kill(program.pid, SIGTERM);
        int status = wait_for_exit(&program, 5000);
        stop_child(&program);
        EXPECT_NE(status, -1) << "SIGTERM did not end it";
        if (!HasFailure()) discard_output(program);
        unlink(state.c_str());
    }
}

}  // namespace
