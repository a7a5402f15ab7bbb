// processes: what starting and ending the simulator and the program takes on either system.
// Each system's file (processes_posix.cpp, processes_win.cpp) makes the processes and pipes;
// this one builds the simulator's command line, keeps their output up to its cap, and reads
// the simulator's announced ports.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "check.h"

std::vector<std::string> simulator_arguments(const SimulatorStart &start) {
    std::vector<std::string> args{start.path, "--headless", "--control",
                                  "0",        "--port",     std::to_string(start.port)};
    if (start.start_given) {
        args.insert(args.end(), {"--start-phase", std::to_string(start.phase), "--start-position",
                                 std::to_string(start.position)});
    }
    for (const auto &[option, path] : start.outputs) args.insert(args.end(), {option, path});
    return args;
}

// The start of the simulator's standard error, to say why it did not start.
static struct {
    std::mutex lock;
    std::string text;
} simulator_errors;
constexpr size_t ERRORS_KEPT = 4096;

void keep_output(const ReadSome &read_some, const std::string &path, size_t cap, bool remember) {
    FILE *file = path.empty() ? nullptr : fopen(path.c_str(), "wb");
    size_t kept = 0;
    char buffer[65536];
    for (;;) {
        long got = read_some(buffer, sizeof buffer);
        if (got <= 0) break;
        size_t take = std::min(size_t(got), cap - kept);
        if (file && take) fwrite(buffer, 1, take, file);
        kept += take;
        if (remember) {
            std::lock_guard<std::mutex> hold(simulator_errors.lock);
            size_t room = ERRORS_KEPT - std::min(ERRORS_KEPT, simulator_errors.text.size());
            simulator_errors.text.append(buffer, std::min(room, size_t(got)));
        }
    }
    if (file) fclose(file);
}

std::string first_simulator_error_line() {
    std::lock_guard<std::mutex> hold(simulator_errors.lock);
    return simulator_errors.text.substr(0, simulator_errors.text.find('\n'));
}

bool read_announcements(const ReadByte &read_byte, bool free_port, Simulator *sim,
                        std::string *error) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        size_t control = text.find("control on 127.0.0.1:");
        if (control != std::string::npos && text.find('\n', control) != std::string::npos) {
            sim->control_port = atoi(text.c_str() + control + strlen("control on 127.0.0.1:"));
            size_t listening = text.find("listening on ");
            if (free_port && listening != std::string::npos)
                sim->port = atoi(text.c_str() + text.find(':', listening) + 1);
            if (sim->control_port > 0 && sim->port > 0) return true;
            break;
        }
        char c = 0;
        int got = read_byte(&c, 100);
        if (got < 0) break;
        if (got > 0) text += c;
    }
    *error = "the simulator did not start";
    return false;
}
