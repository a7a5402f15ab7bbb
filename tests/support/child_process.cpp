/*
 * Runs programs as child processes for the tests, waits for or kills them, and reads their output
 * files and what Linux tells of them under /proc. A ChildProcess carries the pid and output paths
 * from start_child to the waiting and stopping functions, which set the pid to -1 once the child
 * is reaped. An exit status can be collected once, so wait_for_exit must come before child_running
 * or stop_child where the status matters.
 */
#include "child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

// A test runner may start the tests with end signals ignored (a script's background job,
// nohup), and an ignored signal stays ignored through fork and exec: the programs the tests
// start must find them as a terminal would leave them, so that a test that sends one sees the
// program's own answer. A test that wants one ignored sets that itself.
static const bool end_signals_as_from_a_terminal = [] {
    for (int signal_number : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) signal(signal_number, SIG_DFL);
    return true;
}();

std::string temp_dir() {
    const char *dir = getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset.
    return dir && *dir ? dir : "/tmp";
}

std::string make_temp_dir(const std::string &stem) {
    std::string pattern = temp_dir() + "/" + stem + ".XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so pattern then holds the real path; a
    // failure gives an empty string.
    return mkdtemp(&pattern[0]) ? pattern : std::string();
}

ChildProcess start_child(const std::string &path, const std::string &name,
                         const std::vector<std::string> &args, const ChildOptions &options) {
    ChildProcess child;
    // The pid is the test's own, so two children started under one name by the same process share
    // their files, and the later start truncates them.
    std::string stem = temp_dir() + "/clavimo-" + name + "-" + std::to_string(getpid());
    child.out_path = stem + ".out";
    child.err_path = stem + ".err";
    // Built before the fork: the child only calls what is safe in a threaded parent.
    std::vector<char *> argv{const_cast<char *>(path.c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t parent = getpid();
    child.pid = fork();
    if (child.pid == 0) {
        end_with_parent(parent);
        int in = open("/dev/null", O_RDONLY);
        int out = options.out >= 0
                      ? options.out
                      : open(child.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(child.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (options.no_display) {
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
        } else if (!options.display.empty()) {
            setenv("DISPLAY", options.display.c_str(), 1);
        }
        execv(path.c_str(), argv.data());
        // Reached only when execv fails; the parent then sees exit status 127.
        _exit(127);
    }
    return child;
}

void end_with_parent(pid_t parent) {
    // The setting survives execv. The parent's pid has to be taken before the fork, because an
    // orphan's getppid already names its new parent.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // the parent ended before the line above
}

// Returns the raw wait status, to be read with WIFEXITED and the like, or -1 on timeout. It polls
// before looking at the time: 0 ms means one poll, 25 ms means polls at 0, 10, 20 and 30.
int wait_for_exit(ChildProcess *child, int timeout_ms) {
    if (child->pid <= 0) return -1;
    for (int waited = 0;; waited += 10) {
        int status = 0;
        if (waitpid(child->pid, &status, WNOHANG) == child->pid) {
            child->pid = -1;
            return status;
        }
        if (waited >= timeout_ms) return -1;
        usleep(10000);
    }
}

// Reaps a child that has ended, and its status is lost.
bool child_running(ChildProcess *child) {
    return child->pid > 0 && wait_for_exit(child, 0) == -1;
}

void stop_child(ChildProcess *child, int grace_ms) {
    if (!child_running(child)) return;
    if (grace_ms > 0) {
        kill(child->pid, SIGTERM);
        if (wait_for_exit(child, grace_ms) != -1) return;
    }
    // SIGKILL cannot be caught or ignored, so the wait below needs no timeout.
    kill(child->pid, SIGKILL);
    waitpid(child->pid, nullptr, 0);
    child->pid = -1;
}

void discard_output(const ChildProcess &child) {
    if (!child.out_path.empty()) unlink(child.out_path.c_str());
    if (!child.err_path.empty()) unlink(child.err_path.c_str());
}

size_t fill_pipe(int write_end, char filler) {
    int flags = fcntl(write_end, F_GETFL);
    // Without O_NONBLOCK the write to a full pipe would block here for good. The old flags are put
    // back so that later writers do block.
    fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
    std::string bytes(4096, filler);
    size_t total = 0;
    for (ssize_t n; (n = write(write_end, bytes.data(), bytes.size())) > 0;) total += size_t(n);
    fcntl(write_end, F_SETFL, flags);
    return total;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

double cpu_seconds_of(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name may hold blanks; the fields after it are plain numbers.
    size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) return -1;
    // Skips the bracket and the blank after it, so the first field read is number 3.
    std::istringstream fields(stat.substr(name_end + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {  // fields 14 and 15: utime, stime
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

long status_kib(pid_t pid, const char *field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The colon stops a name from matching a longer one that begins with it. From "VmRSS:  1234
    // kB" atol skips the blanks and gives 1234.
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0) return atol(line.c_str() + key.size());
    return -1;
}

int descriptors_of(pid_t pid) {
    DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir) return -1;
    int n = 0;
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.') n++;
    closedir(dir);
    return n;
}

std::set<std::string> shared_objects_of(pid_t pid) {
    std::set<std::string> objects;
    std::istringstream maps(read_file("/proc/" + std::to_string(pid) + "/maps"));
    for (std::string line; std::getline(maps, line);) {
        size_t slash = line.rfind('/');
        // Searching from the last slash ignores a ".so" in a directory name. A library mapped in
        // several pieces is kept once by the set.
        if (slash == std::string::npos || line.find(".so", slash) == std::string::npos) continue;
        objects.insert(line.substr(slash + 1));
    }
    return objects;
}
