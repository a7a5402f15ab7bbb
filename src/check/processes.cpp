// processes: the private network, the simulator and the learner's program, and the end of
// both. The program is untrusted: it runs in a process group of its own, its output is kept up
// to a cap, and the checker is the subreaper of everything it starts, so that a process the
// program left behind (even in a session of its own) comes back to the checker to be ended.
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "check.h"

static std::atomic<pid_t> program_group{-1};
static std::atomic<pid_t> simulator_pid{-1};

// ---- The private network -------------------------------------------------------------------

static bool write_text(const char *path, const std::string &text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok;
}

static bool loopback_up() {
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return false;
    ifreq request{};
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(sock, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ioctl(sock, SIOCSIFFLAGS, &request) == 0;
    close(sock);
    return ok;
}

// An unprivileged user namespace owning a fresh network namespace: this process is root
// there (mapped to its own user outside), which is what bringing loopback up takes.
bool enter_private_network(std::string *why_not) {
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
        write_text("/proc/self/setgroups", "deny");
        write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n");
        write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
    } else if (unshare(CLONE_NEWNET) != 0) {  // a container may forbid user namespaces only
        *why_not =
            std::string("no private network namespace can be made here (") + strerror(errno) + ")";
        return false;
    }
    if (loopback_up()) return true;
    *why_not = std::string("the private network's loopback cannot be brought up (") +
               strerror(errno) + ")";
    return false;
}

// Free as the simulator binds it: with SO_REUSEADDR, so that the connections of a check just
// ended, waiting out their TIME_WAIT, do not count as a program holding the port.
bool port_is_free(int port) {
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return false;
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    bool free = bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(sock);
    return free;
}

// ---- Starting --------------------------------------------------------------------------------

void become_subreaper() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

// PROGRAM as execvp would find it: a path with a slash as it is, else the first executable
// file of that name on PATH.
bool find_program(const std::string &name, std::string *path) {
    auto executable = [](const std::string &p) {
        struct stat info {};
        return stat(p.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(p.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos) {
        *path = name;
        return executable(name);
    }
    const char *search = getenv("PATH");
    std::string dirs = search ? search : "/usr/local/bin:/usr/bin:/bin";
    size_t at = 0;
    while (at <= dirs.size()) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(at, end - at);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (executable(candidate)) {
            *path = candidate;
            return true;
        }
        at = end + 1;
    }
    return false;
}

// The start of the simulator's standard error, to say why it did not start.
static struct {
    std::mutex lock;
    std::string text;
} simulator_errors;
constexpr size_t ERRORS_KEPT = 4096;

// Copies what comes from `fd` into the file, up to `cap` bytes, and reads on past the cap so
// that the writer never blocks on a full pipe. With `remember`, the start is also kept in
// simulator_errors.
static void keep_output(int fd, std::string path, size_t cap, bool remember) {
    FILE *file = path.empty() ? nullptr : fopen(path.c_str(), "wb");
    size_t kept = 0;
    char buffer[65536];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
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
    close(fd);
}

// The first line the simulator wrote on standard error once it has ended, if it ends soon.
static std::string why_simulator_failed(pid_t pid) {
    for (int waited = 0; waited < 2000; waited += 20) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the reader's last copy
    std::lock_guard<std::mutex> hold(simulator_errors.lock);
    return simulator_errors.text.substr(0, simulator_errors.text.find('\n'));
}

static std::vector<char *> c_strings(const std::vector<std::string> &words) {
    std::vector<char *> list;
    for (const std::string &w : words) list.push_back(const_cast<char *>(w.c_str()));
    list.push_back(nullptr);
    return list;
}

// Forks and execs, in a process group of its own, with standard input from /dev/null and the
// two output pipes given; the child ends with 127 if exec fails.
static pid_t spawn(const std::string &path, const std::vector<std::string> &args,
                   const std::vector<std::string> &environment, int out, int err) {
    std::vector<char *> argv = c_strings(args), envp = c_strings(environment);
    pid_t pid = fork();
    if (pid != 0) return pid;
    setpgid(0, 0);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
}

static std::vector<std::string> environment_with(const std::vector<std::string> &more) {
    std::vector<std::string> list;
    for (char **e = environ; *e; e++) {
        std::string entry = *e;
        bool replaced = false;
        for (const std::string &m : more)
            replaced |= entry.compare(0, m.find('=') + 1, m, 0, m.find('=') + 1) == 0;
        if (!replaced) list.push_back(entry);
    }
    list.insert(list.end(), more.begin(), more.end());
    return list;
}

// Reads the simulator's standard output until "control on 127.0.0.1:PORT" (and, with --port 0,
// the "listening on" line before it); the rest is read on by a thread and kept in out_path.
static bool read_announcements(int fd, bool free_port, Simulator *sim, std::string *error) {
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
        pollfd watched{fd, POLLIN, 0};
        if (poll(&watched, 1, 100) > 0) {
            ssize_t got = read(fd, &c, 1);
            if (got <= 0) break;
            text += c;
        }
    }
    *error = "the simulator did not start";
    return false;
}

bool start_simulator(const SimulatorStart &start, Simulator *sim, std::string *error) {
    std::vector<std::string> args{start.path, "--headless", "--control",
                                  "0",        "--port",     std::to_string(start.port)};
    if (start.start_given) {
        args.insert(args.end(), {"--start-phase", std::to_string(start.phase), "--start-position",
                                 std::to_string(start.position)});
    }
    for (const auto &[option, path] : start.outputs) args.insert(args.end(), {option, path});
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    sim->pid = spawn(start.path, args, environment_with({}), out[1], err[1]);
    close(out[1]);
    close(err[1]);
    if (sim->pid < 0) {
        *error = std::string("fork: ") + strerror(errno);
        return false;
    }
    simulator_pid = sim->pid;
    sim->port = start.port;
    std::thread(keep_output, err[0], start.errors_path, OUTPUT_CAP, true).detach();
    if (!read_announcements(out[0], start.port == 0, sim, error)) {
        close(out[0]);
        kill(sim->pid, SIGKILL);
        std::string why = why_simulator_failed(sim->pid);
        if (!why.empty()) *error += ": " + why;
        return false;
    }
    std::thread(keep_output, out[0], std::string(), OUTPUT_CAP, false).detach();
    return true;
}

bool start_program(const std::string &path, const std::vector<std::string> &args, int port,
                   const std::string &out_path, const std::string &err_path, Program *program,
                   std::string *error) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    std::vector<std::string> environment =
        environment_with({"CLAVIMO_HOST=127.0.0.1", "CLAVIMO_PORT=" + std::to_string(port)});
    program->pid = spawn(path, args, environment, out[1], err[1]);
    close(out[1]);
    close(err[1]);
    if (program->pid < 0) {
        *error = std::string("fork: ") + strerror(errno);
        return false;
    }
    // Also here, so that the group exists before anything could signal it.
    setpgid(program->pid, program->pid);
    program_group = program->pid;
    program->running = true;
    std::thread(keep_output, out[0], out_path, OUTPUT_CAP, false).detach();
    std::thread(keep_output, err[0], err_path, OUTPUT_CAP, false).detach();
    return true;
}

bool program_has_ended(Program *program) {
    if (!program->running) return true;
    int status = 0;
    pid_t got = waitpid(program->pid, &status, WNOHANG);
    if (got != program->pid) return false;
    program->running = false;
    program->status = status;
    return true;
}

std::string describe_exit(int status) {
    if (WIFEXITED(status)) return "status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const char *name = sigabbrev_np(WTERMSIG(status));
        return std::string("ended by signal ") + (name ? std::string("SIG") + name : "?");
    }
    return "an unknown end";
}

// ---- Ending ----------------------------------------------------------------------------------

// The children of this process other than the simulator, from /proc.
static std::vector<pid_t> stray_children() {
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    if (!proc) return found;
    pid_t self = getpid();
    while (dirent *entry = readdir(proc)) {
        pid_t pid = atoi(entry->d_name);
        if (pid <= 0 || pid == simulator_pid) continue;
        std::string path = std::string("/proc/") + entry->d_name + "/stat";
        FILE *file = fopen(path.c_str(), "r");
        if (!file) continue;
        char line[512] = {};
        size_t got = fread(line, 1, sizeof line - 1, file);
        fclose(file);
        line[got] = 0;
        const char *close_paren = strrchr(line, ')');
        int parent = 0;
        char state = 0;
        if (close_paren && sscanf(close_paren + 1, " %c %d", &state, &parent) == 2 &&
            parent == self)
            found.push_back(pid);
    }
    closedir(proc);
    return found;
}

// Safe from the interrupt thread too: signals and waits only.
void end_program_tree() {
    pid_t group = program_group;
    if (group > 0) kill(-group, SIGKILL);
    // What left the group comes back to this subreaper as its parent dies; a few rounds take
    // grandchildren too.
    for (int round = 0; round < 50; round++) {
        std::vector<pid_t> strays = stray_children();
        if (strays.empty()) break;
        for (pid_t pid : strays) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
}

void end_simulator_now() {
    pid_t pid = simulator_pid;
    if (pid > 0) kill(pid, SIGKILL);
}

int wait_simulator(Simulator *sim, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        int status = 0;
        if (waitpid(sim->pid, &status, WNOHANG) == sim->pid) {
            simulator_pid = -1;
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(sim->pid, SIGKILL);
    int status = 0;
    waitpid(sim->pid, &status, 0);
    simulator_pid = -1;
    return -1;
}
