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
#include "net.h"

// A byte is drawn in microseconds; one that takes longer is stuck, and the files are written
// without waiting for it.
constexpr int BYTE_WAIT_MS = 2000;

static struct {
    std::mutex writing;  // one writer at a time: snapshot requests, the end
    std::atomic<bool> ending{false};
    std::vector<std::string> created;
    std::string screenshot;
} L;

bool outputs_requested(const Options &options) {
    return !options.screenshot.empty();
}

static bool create_file(const std::string &path, const char *option, std::string *error) {
    FILE *file = fopen(path.c_str(), "wb");
    if (!file) {
        *error = std::string(option) + " " + path + ": " + strerror(errno);
        return false;
    }
    fclose(file);
    L.created.push_back(path);
    return true;
}

bool create_output_files(const Options &options, std::string *error) {
    bool ok = options.screenshot.empty() || create_file(options.screenshot, "--screenshot", error);
    if (!ok) {
        remove_output_files();
        return false;
    }
    L.screenshot = options.screenshot;
    return true;
}

// Only what is still an empty regular file: never a device such as /dev/null, never a file
// that something else has written meanwhile.
void remove_output_files() {
    for (const std::string &path : L.created) {
        struct stat info {};
        if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0)
            remove(path.c_str());
    }
    L.created.clear();
}

static void report_failure(const std::string &what) {
    fprintf(stderr, "clavimo: %s\n", what.c_str());
}

// With the writing lock held.
static void write_files_now() {
    bool between_bytes = hold_between_bytes(BYTE_WAIT_MS);
    std::string error;
    if (!L.screenshot.empty() && !write_screenshot(L.screenshot, &error)) report_failure(error);
    if (between_bytes) release_between_bytes();
}

void write_snapshot_files() {
    std::lock_guard<std::mutex> hold(L.writing);
    if (!L.ending) write_files_now();
}

// The main thread may be blocked writing to a standard output nobody reads, holding its lock:
// flush only when the lock is free.
static void flush_standard_output() {
    if (ftrylockfile(stdout) == 0) {
        fflush_unlocked(stdout);
        funlockfile(stdout);
    }
}

void end_program(int status) {
    if (L.ending.exchange(true))
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // the first caller ends it
    {
        std::lock_guard<std::mutex> hold(L.writing);
        write_files_now();
    }
    flush_standard_output();
    // Not exit(): the window thread may still be running, and must not see its state torn down.
    std::_Exit(status);
}

void start_timeout(int seconds) {
    std::thread([seconds] {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        end_program(EXIT_TIMED_OUT);
    }).detach();
}
