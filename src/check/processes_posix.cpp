// processes_posix: the private network, the simulator and the learner's program, and the end
// of both, on Linux. The program is untrusted: it runs in a process group of its own, its output is
// kept up to a cap, and the checker is the subreaper of everything it starts, so that a process the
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

bool checks_share_one_network(std::string *) {
    return false;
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

// Reads into the buffer, again where a signal interrupted the read.
static long read_again(int fd, char *buffer, size_t size) {
    for (;;) {
        ssize_t got = read(fd, buffer, size);
        if (got < 0 && errno == EINTR) continue;
        return long(got);
    }
}

// Copies what comes from `fd` into the file, up to `cap` bytes, and reads on past the cap so
// that the writer never blocks on a full pipe. With `remember`, the start is also kept for
// first_simulator_error_line.
static void keep_output_of(int fd, std::string path, size_t cap, bool remember) {
    keep_output([fd](char *buffer, size_t size) { return read_again(fd, buffer, size); }, path, cap,
                remember);
    close(fd);
}

// The first line the simulator wrote on standard error once it has ended, if it ends soon.
static std::string why_simulator_failed(pid_t pid) {
    for (int waited = 0; waited < 2000; waited += 20) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the reader's last copy
    return first_simulator_error_line();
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

// One byte of the simulator's standard output within timeout_ms: 1, 0 for none yet, -1 at
// its end.
static int read_announced_byte(int fd, char *c, int timeout_ms) {
    pollfd watched{fd, POLLIN, 0};
    if (poll(&watched, 1, timeout_ms) <= 0) return 0;
    return read(fd, c, 1) <= 0 ? -1 : 1;
}

bool start_simulator(const SimulatorStart &start, Simulator *sim, std::string *error) {
    std::vector<std::string> args = simulator_arguments(start);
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
    std::thread(keep_output_of, err[0], start.errors_path, OUTPUT_CAP, true).detach();
    int announced = out[0];
    auto read_byte = [announced](char *c, int timeout_ms) {
        return read_announced_byte(announced, c, timeout_ms);
    };
    if (!read_announcements(read_byte, start.port == 0, sim, error)) {
        close(out[0]);
        kill(sim->pid, SIGKILL);
        std::string why = why_simulator_failed(sim->pid);
        if (!why.empty()) *error += ": " + why;
        return false;
    }
    std::thread(keep_output_of, out[0], std::string(), OUTPUT_CAP, false).detach();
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
    std::thread(keep_output_of, out[0], out_path, OUTPUT_CAP, false).detach();
    std::thread(keep_output_of, err[0], err_path, OUTPUT_CAP, false).detach();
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

bool exited_with(int status, int exit_status) {
    return WIFEXITED(status) && WEXITSTATUS(status) == exit_status;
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

// ---- This program ----------------------------------------------------------------------------

const char *const EXECUTABLE_SUFFIX = "";
const char *const PATH_SEPARATORS = "/";

std::string own_folder() {
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return ".";
    path[length] = 0;
    std::string self = path;
    return self.substr(0, self.rfind('/'));
}

bool is_absolute_path(const std::string &path) {
    return !path.empty() && path[0] == '/';
}

void set_environment(const std::string &name, const std::string &value) {
    setenv(name.c_str(), value.c_str(), 1);
}

bool make_folder(const std::string &path) {
    std::string partial;
    for (size_t at = 0; at != std::string::npos;) {
        at = path.find('/', at + 1);
        partial = path.substr(0, at);
        if (!partial.empty()) mkdir(partial.c_str(), 0755);
    }
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string make_scratch_folder(std::string *error) {
    // Where the user keeps temporary files, as every program is asked to.
    const char *tmp = getenv("TMPDIR");
    std::string scratch = std::string(tmp && *tmp ? tmp : "/tmp") + "/clavimo-check-XXXXXX";
    if (mkdtemp(scratch.data())) return scratch;
    *error = std::string("cannot create a scratch folder in ") + (tmp && *tmp ? tmp : "/tmp") +
             ": " + strerror(errno);
    return "";
}

int usable_cores() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    return sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
}

bool output_is_terminal(FILE *stream) {
    return isatty(fileno(stream));
}

static void (*interrupt_handler)() = nullptr;

static sigset_t interrupt_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
    return set;
}

static void take_interrupts() {
    sigset_t set = interrupt_signals();
    int signal_number = 0;
    sigwait(&set, &signal_number);
    interrupt_handler();
}

void watch_interrupts(void (*on_interrupt)()) {
    interrupt_handler = on_interrupt;
    sigset_t set = interrupt_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    std::thread(take_interrupts).detach();
}

pid_t start_helper_check(const std::vector<std::string> &args) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    std::vector<char *> argv = c_strings(args);
    int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, STDOUT_FILENO);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

pid_t wait_helper_check(int *status) {
    return waitpid(-1, status, 0);
}

void end_helper_checks(const std::vector<pid_t> &checks) {
    for (pid_t pid : checks) kill(pid, SIGTERM);
    for (pid_t pid : checks) waitpid(pid, nullptr, 0);
}
