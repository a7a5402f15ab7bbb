// lifecycle: the output files, created at start-up and written on every way the program ends
// (serving stopped, window closed, time out, end signal) and on a snapshot request.
// Depends on the serving cycle's lock, so that the files never show half a byte.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "diag.h"
#include "gif.h"
#include "observe.h"
#include "serve.h"

// A byte is drawn in microseconds; one that takes longer is stuck, and the files are written
// without waiting for it.
constexpr int BYTE_WAIT_MS = 500;

static struct {
    // One writer at a time: start-up, snapshot requests, the end. Held by start-up too, since
    // an end signal may come while the files are still being created.
    std::mutex writing;
    std::atomic<bool> ending{false};
    std::atomic<bool> has_outputs{false};
    std::atomic<bool> output_failed{false};  // an output not written whole: EXIT_OUTPUT_FAILED
    std::vector<std::string> created;
    std::string screenshot;
} L;

bool outputs_requested(const Options &options) {
    return !options.screenshot.empty() || !options.trace.empty() || !options.vcd.empty() ||
           !options.state.empty() || !options.gif.empty();
}

// ---- Two outputs on one file ------------------------------------------------------------------

struct NamedOutput {
    const char *option;
    std::string path;
};

// "-" is the trace's standard output; the null device keeps nothing, so it may be named twice.
static bool same_file(const std::string &a, const std::string &b) {
    std::error_code failed;
#ifndef _WIN32
    const std::string one = a == "-" ? "/dev/stdout" : a, other = b == "-" ? "/dev/stdout" : b;
    if (std::filesystem::equivalent(one, "/dev/null", failed)) return false;
#else
    if (a == "-" || b == "-") return false;
    const std::string &one = a, &other = b;
#endif
    const std::filesystem::path first = path_of(one), second = path_of(other);
    if (std::filesystem::equivalent(first, second, failed)) return true;
    if (std::filesystem::exists(first, failed) || std::filesystem::exists(second, failed))
        return false;
    // Neither exists yet: the same path once the folders are resolved.
    return std::filesystem::weakly_canonical(std::filesystem::absolute(first), failed) ==
           std::filesystem::weakly_canonical(std::filesystem::absolute(second), failed);
}

static bool outputs_apart(const Options &options, std::string *error) {
    const NamedOutput outputs[] = {{"--trace", options.trace},
                                   {"--vcd", options.vcd},
                                   {"--state", options.state},
                                   {"--screenshot", options.screenshot},
                                   {"--gif", options.gif}};
    for (const NamedOutput &a : outputs)
        for (const NamedOutput *b = &a + 1; b != std::end(outputs); b++) {
            if (a.path.empty() || b->path.empty() || !same_file(a.path, b->path)) continue;
            *error = std::string(a.option) + " and " + b->option + " name the same file ('" +
                     a.path + "', '" + b->path + "'): one would overwrite the other";
            return false;
        }
    return true;
}

// ---- Creating and removing --------------------------------------------------------------------

// Each output is created by its owner; the reason comes back naming the option.
static bool create_output(const std::string &path, const char *option,
                          bool (*create)(const std::string &, std::string *), std::string *error) {
    if (path.empty() || create(path, error)) return true;
    *error = std::string(option) + ": " + *error;
    return false;
}

// Created empty now, so that a path that cannot take the image fails at start.
static bool create_screenshot_file(const std::string &path, std::string *error) {
    if (!check_whole_file_path(path, error)) return false;
    if (!write_whole_file(path, "")) {
        *error = "cannot create '" + path + "': " + strerror(errno);
        return false;
    }
    L.created.push_back(path);
    return true;
}

// Only what is still an empty regular file: never a device such as /dev/null, never a link the
// user named, never a file that something else has written meanwhile.
static void remove_created_files() {
    observe_discard();
    for (const std::string &path : L.created) {
        std::error_code failed;
        const std::filesystem::path file = path_of(path);
        bool regular = std::filesystem::symlink_status(file, failed).type() ==
                       std::filesystem::file_type::regular;
        if (regular && std::filesystem::file_size(file, failed) == 0 && !failed)
            std::filesystem::remove(file, failed);
    }
    L.created.clear();
}

bool create_output_files(const Options &options, std::string *error) {
    std::lock_guard<std::mutex> hold(L.writing);
    if (!outputs_apart(options, error)) return false;
    bool ok = create_output(options.trace, "--trace", observe_trace_to, error) &&
              create_output(options.vcd, "--vcd", observe_vcd_to, error) &&
              create_output(options.state, "--state", observe_state_to, error) &&
              create_output(options.screenshot, "--screenshot", create_screenshot_file, error) &&
              create_output(options.gif, "--gif", gif_record_to, error);
    if (!ok) {
        remove_created_files();
        return false;
    }
    L.screenshot = options.screenshot;
    if (!options.gif.empty()) L.created.push_back(options.gif);
    L.has_outputs = outputs_requested(options);
    return true;
}

void remove_output_files() {
    std::lock_guard<std::mutex> hold(L.writing);
    remove_created_files();
}

static void report_failure(const std::string &what) {
    diag_printf(DIAG_ERR, "clavimo: %s\n", what.c_str());
}

// With the writing lock held. At the end the trace and the VCD are completed too; before
// it they are only flushed.
static void write_files_now(bool at_end) {
    bool between_bytes = hold_between_bytes(BYTE_WAIT_MS);
    if (at_end) {
        if (!observe_finish()) L.output_failed = true;
        if (!gif_finish()) L.output_failed = true;
    } else {
        observe_write_state();
    }
    std::string error;
    if (!L.screenshot.empty() && !write_screenshot(L.screenshot, &error)) {
        report_failure("--screenshot " + L.screenshot + ": not written whole: " + error);
        if (at_end) L.output_failed = true;
    }
    if (between_bytes) release_between_bytes();
}

void write_snapshot_files() {
    std::lock_guard<std::mutex> hold(L.writing);
    if (!L.ending) write_files_now(false);
}

// Writing may block, say on a standard output nobody reads for "--trace -": the process
// ends anyway, with what could be written.
constexpr int END_WATCHDOG_S = 5;

// What could not be written by then is not whole.
static void end_even_if_blocked(int status) {
    std::thread([status] {
        std::this_thread::sleep_for(std::chrono::seconds(END_WATCHDOG_S));
        std::_Exit(L.has_outputs ? EXIT_OUTPUT_FAILED : status);
    }).detach();
}

int finish_program(int status) {
    if (L.ending.exchange(true))
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // the first caller ends it
    end_even_if_blocked(status);
    {
        std::lock_guard<std::mutex> hold(L.writing);
        write_files_now(true);
    }
    diag_drain(DIAG_END_DRAIN_MS);
    return L.output_failed ? EXIT_OUTPUT_FAILED : status;
}

void end_program(int status) {
    // Not exit(): the window thread may still be running, and must not see its state torn down.
    std::_Exit(finish_program(status));
}

void start_timeout(int seconds) {
    std::thread([seconds] {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        end_program(EXIT_TIMED_OUT);
    }).detach();
}
