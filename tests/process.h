// process: start the real program as a child and watch it end.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct Child {
    pid_t pid = -1;
    std::string out_path;  // its standard output and error, kept in files
    std::string err_path;
};

// Starts the program with no arguments, standard input from /dev/null.
Child start_program(const std::string &path, const std::string &name);
// The same with arguments; with no_display, DISPLAY and WAYLAND_DISPLAY are unset for it.
Child start_program_with(const std::string &path, const std::string &name,
                         const std::vector<std::string> &args, bool no_display = false);
// Waits up to timeout_ms; returns the wait status, or -1 if it is still running.
int wait_for_exit(Child &child, int timeout_ms);
// Ends it with SIGKILL if it still runs, and reaps it.
void stop_program(Child &child);
std::string read_file(const std::string &path);
// User plus system CPU time of the process so far, in clock ticks (sysconf(_SC_CLK_TCK) a
// second); -1 when it cannot be read.
long cpu_ticks_of(pid_t pid);
