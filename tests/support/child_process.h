// child_process: programs started as children of a test or a benchmark, and what /proc says
// about a process.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

struct ChildProcess {
    pid_t pid = -1;        // -1 once it has ended and been reaped
    std::string out_path;  // its standard output and error, kept in files
    std::string err_path;
};

// In a child between fork and exec, with the test's own pid taken before the fork: the child
// is killed when the test process ends, however it ends (a failed ASSERT that returns early, a
// crash, ctest's timeout), so that no program is left running that holds a port, a display or
// ctest's output pipe. start_child does this itself.
void end_with_parent(pid_t parent);

// Where tests put their files: TMPDIR, or /tmp without one (the test command gives every run
// a folder of its own there).
std::string temp_dir();
// A new directory in temp_dir() named after stem; "" (with a failure to report) if none.
std::string make_temp_dir(const std::string &stem);

// Starts the program with the arguments, standard input from /dev/null, standard output and
// error to files in temp_dir() named after `name`, changed by the options.
struct ChildOptions {
    bool no_display = false;  // DISPLAY and WAYLAND_DISPLAY unset
    std::string display;      // else, when given, DISPLAY set to it
    int out = -1;             // when given, standard output to this descriptor, not out_path
};
ChildProcess start_child(const std::string &path, const std::string &name,
                         const std::vector<std::string> &args, const ChildOptions &options);
inline ChildProcess start_child(const std::string &path, const std::string &name,
                                const std::vector<std::string> &args = {},
                                bool no_display = false) {
    return start_child(path, name, args, ChildOptions{no_display, "", -1});
}
// Waits up to timeout_ms; returns the wait status, or -1 if it is still running.
int wait_for_exit(ChildProcess *child, int timeout_ms);
bool child_running(ChildProcess *child);
// Ends it if it still runs (SIGTERM, SIGKILL after grace_ms) and reaps it.
void stop_child(ChildProcess *child, int grace_ms = 0);
// Removes the files that hold its output, once nothing in them is needed.
void discard_output(const ChildProcess &child);

// Fills a pipe to the brim with `filler` bytes, so that the next write on it would block (or,
// for a writer queue, wait in the queue); how many bytes went in.
size_t fill_pipe(int write_end, char filler = 'x');

std::string read_file(const std::string &path);
std::vector<std::string> lines_of(const std::string &text);

// User plus system CPU time of a process, all its threads, in seconds; -1 if unreadable.
double cpu_seconds_of(pid_t pid);
// A "VmHWM"-style field of /proc/PID/status in KiB; -1 if absent.
long status_kib(pid_t pid, const char *field);
// Open descriptors of a process; -1 if unreadable.
int descriptors_of(pid_t pid);
// The file names of the shared objects a process has mapped (/proc/PID/maps), each once.
std::set<std::string> shared_objects_of(pid_t pid);
