/*
 * Forks a child that redirects its standard streams and executes the program, while the parent
 * keeps the pid and the output paths in a Child. Waiting and stopping both reap the process and
 * set pid to -1, so later calls on that Child return at once and can't signal a reused pid. A wait
 * that times out leaves pid set, and the process still has to be stopped.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

Child start_program(const std::string &path, const std::string &name) {
    return start_program_with(path, name, {});
}

Child start_program_with(const std::string &path, const std::string &name,
                         const std::vector<std::string> &args, bool no_display) {
    Child child;
    std::string dir = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    child.out_path = dir + "/clavimo-" + name + "-" + std::to_string(getpid()) + ".out";
    child.err_path = dir + "/clavimo-" + name + "-" + std::to_string(getpid()) + ".err";
    child.pid = fork();
    if (child.pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(child.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(child.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (no_display) {
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
        }
        std::vector<char *> argv{const_cast<char *>(path.c_str())};
        for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    return child;
}

int wait_for_exit(Child &child, int timeout_ms) {
    if (child.pid <= 0) return -1;
    for (int waited = 0;; waited += 10) {
        int status = 0;
        if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
            child.pid = -1;
            return status;
        }
        // Checked after the poll, so a timeout of 0 still polls once.
        if (waited >= timeout_ms) return -1;
        usleep(10000);
    }
}

void stop_program(Child &child) {
    if (child.pid <= 0) return;
    kill(child.pid, SIGKILL);
    waitpid(child.pid, nullptr, 0);
    child.pid = -1;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

long cpu_ticks_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name may itself hold spaces and parentheses, so the last one counts: in "12 (a) b) S 1",
    // two characters further on is S, field 3.
    size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) return -1;
    std::istringstream fields(stat.substr(name_end + 2));
    std::string field;
    long utime = 0, stime = 0;
    // After the name: state is field 3, utime field 14, stime field 15.
    for (int i = 3; i <= 15 && fields >> field; i++) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}
