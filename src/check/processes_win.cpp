// processes_win: the simulator and the learner's program on Windows, and the end of both.
// There is no private network: the simulator takes 9999 when it is free. Each process starts
// suspended, is put in a Job Object of its own that ends everything in it once its last handle
// closes (this process's, so also when this process dies), and only then runs: nothing it
// starts can leave the job, and ending the job ends the whole tree.
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "check.h"

static std::atomic<HANDLE> program_job{nullptr};
static std::atomic<HANDLE> simulator_job{nullptr};
static HANDLE program_process = nullptr;
static HANDLE simulator_process = nullptr;
// One start at a time: the pipe ends a start makes inheritable must reach its process only.
static std::mutex starting;

constexpr DWORD ENDED_BY_CHECK = 1;  // the exit code of a process the checker ended

// ---- Text ------------------------------------------------------------------------------------

static std::wstring wide(const std::string &text) {
    if (text.empty()) return L"";
    int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring result(size_t(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), result.data(), length);
    return result;
}

static std::string narrow(const std::wstring &text) {
    if (text.empty()) return "";
    int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr,
                                     nullptr);
    std::string result(size_t(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), result.data(), length, nullptr,
                        nullptr);
    return result;
}

static std::string system_error(const char *call) {
    DWORD code = GetLastError();
    char text[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   text, sizeof text, nullptr);
    std::string reason = text;
    while (!reason.empty() &&
           (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.'))
        reason.pop_back();
    return std::string(call) + ": " + (reason.empty() ? "error " + std::to_string(code) : reason);
}

static std::string lower(std::string text) {
    for (char &c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

// ---- The network and the program's file ------------------------------------------------------

bool enter_private_network(std::string *why_not) {
    *why_not = "Windows has no private network for a check";
    return false;
}

bool checks_share_one_network(std::string *why) {
    return !enter_private_network(why);
}

void become_subreaper() {}

static bool is_file(const std::string &path) {
    DWORD attributes = GetFileAttributesW(wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A batch file would run through cmd.exe, which reads its command line by other rules than the
// quoting here: an argument could become a command. Only programs are started.
static bool can_start(const std::string &path) {
    std::string name = lower(path);
    auto ends_with = [&](const char *end) {
        size_t n = strlen(end);
        return name.size() >= n && name.compare(name.size() - n, n, end) == 0;
    };
    return is_file(path) && !ends_with(".bat") && !ends_with(".cmd");
}

static std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find(separator, at);
        if (end == std::string::npos) end = text.size();
        if (end > at) parts.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

// The name as it is, then with each of PATHEXT's endings, as the command prompt tries them.
static bool find_with_endings(const std::string &candidate, std::string *path) {
    const char *pathext = getenv("PATHEXT");
    std::vector<std::string> endings{""};
    for (const std::string &e : split(pathext && *pathext ? pathext : ".COM;.EXE", ';'))
        endings.push_back(e);
    for (const std::string &ending : endings) {
        if (is_file(candidate + ending)) {
            *path = candidate + ending;
            return can_start(*path);
        }
    }
    return false;
}

// PROGRAM as the command prompt finds it: a name with a folder in it as it is, else in the
// current folder, then in each folder of PATH.
bool find_program(const std::string &name, std::string *path) {
    if (name.empty()) return false;
    if (name.find_first_of("/\\:") != std::string::npos) return find_with_endings(name, path);
    const char *search = getenv("PATH");
    std::vector<std::string> dirs{"."};
    for (const std::string &d : split(search ? search : "", ';')) dirs.push_back(d);
    for (const std::string &dir : dirs)
        if (find_with_endings(dir + "\\" + name, path)) return true;
    return false;
}

// ---- Starting --------------------------------------------------------------------------------

// This process's environment with CLAVIMO_HOST and CLAVIMO_PORT replaced (names are not case
// sensitive on Windows), as a block of NUL-ended entries.
static std::wstring environment_with(const std::vector<std::string> &more) {
    std::wstring block;
    wchar_t *all = GetEnvironmentStringsW();
    for (const wchar_t *entry = all; entry && *entry; entry += wcslen(entry) + 1) {
        std::string text = lower(narrow(entry));
        bool replaced = false;
        for (const std::string &m : more)
            replaced |= text.compare(0, m.find('=') + 1, lower(m), 0, m.find('=') + 1) == 0;
        if (!replaced) block.append(entry).push_back(L'\0');
    }
    if (all) FreeEnvironmentStringsW(all);
    for (const std::string &m : more) block.append(wide(m)).push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

static HANDLE job_that_ends_its_tree() {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

struct Pipe {
    HANDLE read = nullptr, write = nullptr;  // the write end is the inheritable one
};

static bool make_pipe(Pipe *pipe, std::string *error) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    if (!CreatePipe(&pipe->read, &pipe->write, &inherit, 0) ||
        !SetHandleInformation(pipe->read, HANDLE_FLAG_INHERIT, 0)) {
        *error = system_error("CreatePipe");
        return false;
    }
    return true;
}

static HANDLE null_device(DWORD access) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                       0, nullptr);
}

struct Started {
    HANDLE process = nullptr;
    HANDLE job = nullptr;
    DWORD id = 0;
};

// Starts the program suspended, with standard input from the null device and the two outputs
// given, in a job of its own (none for a helper check, job == false), and only then lets it
// run. An environment block of nullptr: this process's.
static bool spawn(const std::string &path, const std::vector<std::string> &args,
                  const std::wstring *environment, HANDLE out, HANDLE err, bool job,
                  Started *started, std::string *error) {
    std::wstring application = wide(path);
    std::wstring command_line = wide(windows_command_line(args));
    HANDLE in = null_device(GENERIC_READ);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION info{};
    DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP;
    void *block = environment ? const_cast<wchar_t *>(environment->c_str()) : nullptr;
    bool made = CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                               flags, block, nullptr, &startup, &info);
    if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
    if (!made) {
        *error = system_error("CreateProcess");
        return false;
    }
    started->job = job ? job_that_ends_its_tree() : nullptr;
    if (job && (!started->job || !AssignProcessToJobObject(started->job, info.hProcess))) {
        *error = system_error("AssignProcessToJobObject");
        TerminateProcess(info.hProcess, ENDED_BY_CHECK);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        if (started->job) CloseHandle(started->job);
        started->job = nullptr;
        return false;
    }
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    started->process = info.hProcess;
    started->id = info.dwProcessId;
    return true;
}

// Copies what comes from the pipe into the file, up to `cap` bytes, and reads on past the cap
// so that the writer never blocks on a full pipe.
static void keep_output_of(HANDLE pipe, std::string path, size_t cap, bool remember) {
    auto read_some = [pipe](char *buffer, size_t size) {
        DWORD got = 0;
        return ReadFile(pipe, buffer, DWORD(size), &got, nullptr) ? long(got) : -1L;
    };
    keep_output(read_some, path, cap, remember);
    CloseHandle(pipe);
}

// One byte of the simulator's standard output within timeout_ms. An anonymous pipe cannot be
// waited on, so it is looked at every 10 ms, only while the simulator starts.
static int read_announced_byte(HANDLE pipe, char *c, int timeout_ms) {
    for (int waited = 0;; waited += 10) {
        DWORD ready = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &ready, nullptr)) return -1;
        if (ready) {
            DWORD got = 0;
            return ReadFile(pipe, c, 1, &got, nullptr) && got == 1 ? 1 : -1;
        }
        if (waited >= timeout_ms) return 0;
        Sleep(10);
    }
}

// The first line the simulator wrote on standard error once it has ended, if it ends soon.
static std::string why_simulator_failed(HANDLE process) {
    WaitForSingleObject(process, 2000);
    Sleep(50);  // the reader's last copy
    return first_simulator_error_line();
}

// Starts it in a job of its own with its two outputs on pipes, whose read ends come back.
static bool spawn_with_pipes(const std::string &path, const std::vector<std::string> &args,
                             const std::wstring *environment, Started *started, HANDLE *out_read,
                             HANDLE *err_read, std::string *error) {
    Pipe out, err;
    bool ok = make_pipe(&out, error) && make_pipe(&err, error) &&
              spawn(path, args, environment, out.write, err.write, true, started, error);
    for (HANDLE end : {out.write, err.write})
        if (end) CloseHandle(end);
    if (!ok) {
        for (HANDLE end : {out.read, err.read})
            if (end) CloseHandle(end);
        return false;
    }
    *out_read = out.read;
    *err_read = err.read;
    return true;
}

bool start_simulator(const SimulatorStart &start, Simulator *sim, std::string *error) {
    std::lock_guard<std::mutex> hold(starting);
    Started started;
    HANDLE out = nullptr, err = nullptr;
    if (!spawn_with_pipes(start.path, simulator_arguments(start), nullptr, &started, &out, &err,
                          error))
        return false;
    simulator_process = started.process;
    simulator_job = started.job;
    sim->pid = pid_t(started.id);
    sim->port = start.port;
    std::thread(keep_output_of, err, start.errors_path, OUTPUT_CAP, true).detach();
    auto read_byte = [out](char *c, int timeout_ms) {
        return read_announced_byte(out, c, timeout_ms);
    };
    if (!read_announcements(read_byte, start.port == 0, sim, error)) {
        CloseHandle(out);
        TerminateJobObject(started.job, ENDED_BY_CHECK);
        std::string why = why_simulator_failed(started.process);
        if (!why.empty()) *error += ": " + why;
        return false;
    }
    std::thread(keep_output_of, out, std::string(), OUTPUT_CAP, false).detach();
    return true;
}

bool start_program(const std::string &path, const std::vector<std::string> &args, int port,
                   const std::string &out_path, const std::string &err_path, Program *program,
                   std::string *error) {
    std::lock_guard<std::mutex> hold(starting);
    std::wstring environment =
        environment_with({"CLAVIMO_HOST=127.0.0.1", "CLAVIMO_PORT=" + std::to_string(port)});
    Started started;
    HANDLE out = nullptr, err = nullptr;
    if (!spawn_with_pipes(path, args, &environment, &started, &out, &err, error)) return false;
    program_process = started.process;
    program_job = started.job;
    program->pid = pid_t(started.id);
    program->running = true;
    std::thread(keep_output_of, out, out_path, OUTPUT_CAP, false).detach();
    std::thread(keep_output_of, err, err_path, OUTPUT_CAP, false).detach();
    return true;
}

bool program_has_ended(Program *program) {
    if (!program->running) return true;
    if (WaitForSingleObject(program_process, 0) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    GetExitCodeProcess(program_process, &code);
    program->running = false;
    program->status = int(code);
    return true;
}

bool exited_with(int status, int exit_status) {
    return status == exit_status;
}

// Exit codes from 0xC0000000 are the system's for a crash (0xC0000005: an access violation).
std::string describe_exit(int status) {
    if (DWORD(status) >= 0xC0000000) {
        char text[48];
        snprintf(text, sizeof text, "ended by exception 0x%08lX",
                 static_cast<unsigned long>(DWORD(status)));
        return text;
    }
    return "status " + std::to_string(status);
}

// ---- Ending ----------------------------------------------------------------------------------

// Ends everything in the job and waits (a little) until nothing in it runs. Safe from the
// interrupt thread too.
static void end_job(HANDLE job) {
    if (!job) return;
    TerminateJobObject(job, ENDED_BY_CHECK);
    for (int waited = 0; waited < 5000; waited += 10) {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION counts{};
        if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &counts,
                                       sizeof counts, nullptr) ||
            counts.ActiveProcesses == 0)
            break;
        Sleep(10);
    }
}

void end_program_tree() {
    end_job(program_job);
}

void end_simulator_now() {
    HANDLE job = simulator_job;
    if (job) TerminateJobObject(job, ENDED_BY_CHECK);
}

int wait_simulator(Simulator *, int timeout_ms) {
    if (!simulator_process) return -1;
    if (WaitForSingleObject(simulator_process, DWORD(timeout_ms)) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(simulator_process, &code);
        return int(code);
    }
    end_job(simulator_job);
    return -1;
}

// ---- This program ----------------------------------------------------------------------------

const char *const EXECUTABLE_SUFFIX = ".exe";
const char *const PATH_SEPARATORS = "/\\";

std::string own_folder() {
    std::wstring path(32768, L'\0');
    DWORD length = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    if (length == 0 || length >= path.size()) return ".";
    std::string self = narrow(path.substr(0, length));
    size_t slash = self.find_last_of(PATH_SEPARATORS);
    return slash == std::string::npos ? "." : self.substr(0, slash);
}

// "C:\...", "C:/...", "\\server\..." and "\..." (the current drive's root).
bool is_absolute_path(const std::string &path) {
    if (path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/')) return true;
    return !path.empty() && (path[0] == '\\' || path[0] == '/');
}

// _putenv_s, not SetEnvironmentVariable: getenv reads the C runtime's copy.
void set_environment(const std::string &name, const std::string &value) {
    _putenv_s(name.c_str(), value.c_str());
}

bool make_folder(const std::string &path) {
    for (size_t at = 0; at != std::string::npos;) {
        at = path.find_first_of(PATH_SEPARATORS, at + 1);
        std::string partial = path.substr(0, at);
        if (!partial.empty() && partial.back() != ':')
            CreateDirectoryW(wide(partial).c_str(), nullptr);
    }
    DWORD attributes = GetFileAttributesW(wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string make_scratch_folder(std::string *error) {
    wchar_t temp[MAX_PATH + 1] = {};
    DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    std::string base = length ? narrow(std::wstring(temp, length)) : ".\\";
    for (unsigned attempt = 0; attempt < 100; attempt++) {
        std::string folder = base + "clavimo-check-" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(GetTickCount() + attempt);
        if (CreateDirectoryW(wide(folder).c_str(), nullptr)) return folder;
        if (GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    *error = "cannot create a scratch folder in " + base + ": " + system_error("CreateDirectory");
    return "";
}

int usable_cores() {
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) return 1;
    return std::max(std::popcount(uint64_t(process_mask)), 1);
}

bool output_is_terminal(FILE *stream) {
    return _isatty(_fileno(stream));
}

static void (*interrupt_handler)() = nullptr;

// Called on a thread of the system's; the handler ends the process.
static BOOL WINAPI take_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            interrupt_handler();
            return TRUE;
        default:
            return FALSE;
    }
}

void watch_interrupts(void (*on_interrupt)()) {
    interrupt_handler = on_interrupt;
    SetConsoleCtrlHandler(take_console_event, TRUE);
}

// The helper checks of a class by id, with their handles.
static std::mutex helpers_lock;
static std::map<pid_t, HANDLE> helpers;

pid_t start_helper_check(const std::vector<std::string> &args) {
    std::lock_guard<std::mutex> hold(starting);
    HANDLE quiet = null_device(GENERIC_WRITE);
    HANDLE err = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(), &err,
                    0, TRUE, DUPLICATE_SAME_ACCESS);
    Started started;
    std::string error;
    bool ok = spawn(args[0], args, nullptr, quiet, err, false, &started, &error);
    if (quiet != INVALID_HANDLE_VALUE) CloseHandle(quiet);
    if (err) CloseHandle(err);
    if (!ok) return -1;
    std::lock_guard<std::mutex> hold_helpers(helpers_lock);
    helpers[pid_t(started.id)] = started.process;
    return pid_t(started.id);
}

pid_t wait_helper_check(int *status) {
    for (;;) {
        std::vector<std::pair<pid_t, HANDLE>> all;
        {
            std::lock_guard<std::mutex> hold(helpers_lock);
            all.assign(helpers.begin(), helpers.end());
        }
        if (all.empty()) return -1;
        // WaitForMultipleObjects takes at most 64 handles: more are waited on 64 at a time,
        // a short while each.
        for (size_t from = 0; from < all.size(); from += MAXIMUM_WAIT_OBJECTS) {
            std::vector<HANDLE> batch;
            for (size_t i = from; i < all.size() && batch.size() < MAXIMUM_WAIT_OBJECTS; i++)
                batch.push_back(all[i].second);
            DWORD wait_ms = all.size() <= MAXIMUM_WAIT_OBJECTS ? INFINITE : 50;
            DWORD got = WaitForMultipleObjects(DWORD(batch.size()), batch.data(), FALSE, wait_ms);
            if (got >= WAIT_OBJECT_0 + batch.size()) continue;
            auto &[pid, process] = all[from + (got - WAIT_OBJECT_0)];
            DWORD code = 0;
            GetExitCodeProcess(process, &code);
            *status = int(code);
            CloseHandle(process);
            std::lock_guard<std::mutex> hold(helpers_lock);
            helpers.erase(pid);
            return pid;
        }
    }
}

// A helper ended at once leaves nothing behind: its program's and simulator's jobs close with
// it, and a job closed ends what is in it.
void end_helper_checks(const std::vector<pid_t> &checks) {
    std::lock_guard<std::mutex> hold(helpers_lock);
    for (pid_t pid : checks)
        if (helpers.count(pid)) TerminateProcess(helpers[pid], 2);
    for (pid_t pid : checks)
        if (helpers.count(pid)) WaitForSingleObject(helpers[pid], 5000);
}
