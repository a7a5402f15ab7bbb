// lifecycle: the output files, created at start-up and written on every way the program ends
// (serving stopped, window closed, time out, end signal) and on a snapshot request.
// Depends on the serving cycle's lock, so that the files never show half a byte.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    std::mutex writing;  // one writer at a time: snapshot requests, the end
    std::atomic<bool> ending{false};
    std::vector<std::string> created;
    std::string screenshot;
} L;

bool outputs_requested(const Options &options) {
    return !options.screenshot.empty() || !options.trace.empty() || !options.vcd.empty() ||
           !options.state.empty() || !options.gif.empty();
}

// Each output is created by its owner; the reason comes back naming the option.
static bool create_output(const std::string &path, const char *option,
                          bool (*create)(const std::string &, std::string *), std::string *error) {
    if (path.empty() || create(path, error)) return true;
    *error = std::string(option) + ": " + *error;
    return false;
}

static bool create_screenshot_file(const std::string &path, std::string *error) {
    if (!screenshots_available(error)) return false;
    FILE *file = fopen(path.c_str(), "wb");
    if (!file) {
        *error = "cannot create '" + path + "': " + strerror(errno);
        return false;
    }
    fclose(file);
    L.created.push_back(path);
    return true;
}

bool create_output_files(const Options &options, std::string *error) {
    bool ok = create_output(options.trace, "--trace", observe_trace_to, error) &&
              create_output(options.vcd, "--vcd", observe_vcd_to, error) &&
              create_output(options.state, "--state", observe_state_to, error) &&
              create_output(options.screenshot, "--screenshot", create_screenshot_file, error) &&
              create_output(options.gif, "--gif", gif_record_to, error);
    if (!ok) {
        remove_output_files();
        return false;
    }
    L.screenshot = options.screenshot;
    if (!options.gif.empty()) L.created.push_back(options.gif);
    return true;
}

// Only what is still an empty regular file: never a device such as /dev/null, never a file
// that something else has written meanwhile.
void remove_output_files() {
    observe_discard();
    for (const std::string &path : L.created) {
        struct stat info {};
        if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0)
            remove(path.c_str());
    }
    L.created.clear();
}

static void report_failure(const std::string &what) {
    diag_printf(DIAG_ERR, "clavimo: %s\n", what.c_str());
}

// With the writing lock held. At the end the trace and the VCD are completed too; before
// it they are only flushed.
static void write_files_now(bool at_end) {
    bool between_bytes = hold_between_bytes(BYTE_WAIT_MS);
    if (at_end) {
        observe_finish();
        gif_finish();
    } else {
        observe_write_state();
    }
    std::string error;
    if (!L.screenshot.empty() && !write_screenshot(L.screenshot, &error)) report_failure(error);
    if (between_bytes) release_between_bytes();
}

void write_snapshot_files() {
    std::lock_guard<std::mutex> hold(L.writing);
    if (!L.ending) write_files_now(false);
}

// Writing may block, say on a standard output nobody reads for "--trace -": the process
// ends anyway, with what could be written.
constexpr int END_WATCHDOG_S = 5;

static void end_even_if_blocked(int status) {
    std::thread([status] {
        std::this_thread::sleep_for(std::chrono::seconds(END_WATCHDOG_S));
        std::_Exit(status);
    }).detach();
}

void finish_program(int status) {
    if (L.ending.exchange(true))
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // the first caller ends it
    end_even_if_blocked(status);
    {
        std::lock_guard<std::mutex> hold(L.writing);
        write_files_now(true);
    }
    flush_standard_output_if_free();
    diag_drain(DIAG_END_DRAIN_MS);
}

void end_program(int status) {
    finish_program(status);
    // Not exit(): the window thread may still be running, and must not see its state torn down.
    std::_Exit(status);
}

void start_timeout(int seconds) {
    std::thread([seconds] {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        end_program(EXIT_TIMED_OUT);
    }).detach();
}
