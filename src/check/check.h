// check: clavimo-check, which runs a learner's program against a fresh simulator and follows a
// task file, for one program or a whole class.
//
// | piece      | duty                                                                    |
// |------------|-------------------------------------------------------------------------|
// | task       | the task file (YAML, yaml-cpp) into a Task, or FILE:LINE:COLUMN: reason   |
// | numbers    | a number as clavimo-send reads it; a duration with its unit               |
// | control_link | the simulator's control port: commands, and the events it watches         |
// | processes  | the private network, the simulator and the program started and ended,     |
// |            | this program's own place, interrupts and helper checks; one file per      |
// |            | system (processes_posix.cpp: namespaces, process groups, a subreaper;     |
// |            | processes_win.cpp: Job Objects), the shared part in processes.cpp         |
// | picture    | a PNG's pixels: libspng on Linux, stb_image on Windows                    |
// | run        | one check: the steps, each a handler in a table, and the result           |
// | evidence   | result.json, JUnit XML, the class report                                  |
// | main       | the command line, one check or a class                                    |
#pragma once

#include <sys/types.h>  // pid_t, which MinGW has too: on Windows it holds the process id

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// ---- numbers ----
// A whole number as clavimo-send reads a byte, signed and wider: decimal (leading zeros stay
// decimal), 0x hex or 0b binary, an optional '-' in front. False unless all of `text` is one
// within [min, max].
bool parse_task_number(const std::string &text, long long min, long long max, long long *value);
// A duration with its unit: "500ms", "10s", "2min". False for anything else.
bool parse_duration(const std::string &text, int64_t *ms);

// ---- task ----
enum class StepKind {
    WaitClient,
    WaitState,
    ExpectState,
    WaitLeave,
    ExpectBytes,
    ExpectLed,
    ExpectExit,
    TakeScreenshot,
    Delay,
};

// One state key and the value it must have, written as the control port's state line writes
// it (numbers in decimal, 0/1 for booleans, "none", LEDs as eight bits D7..D0).
struct StateCondition {
    std::string key;
    std::string value;
};

enum class ByteMatch { Exactly, StartsWith, EndsWith, Contains };

constexpr int64_t NO_TIME = -1;

struct Step {
    StepKind kind = StepKind::Delay;
    std::string name;                        // empty: none given
    int line = 0;                            // where it starts in the task file, 1-based
    int64_t timeout_ms = NO_TIME;            // waits and expect-exit; NO_TIME: the default
    int64_t delay_ms = 0;                    // delay
    std::vector<StateCondition> conditions;  // wait-state, expect-state
    std::string leave_reason = "any";        // wait-leave: 255, closed, reset or any
    ByteMatch match = ByteMatch::Exactly;    // expect-bytes
    std::vector<uint8_t> bytes;
    int bit = 0;  // expect-led
    std::vector<int> states;
    int64_t interval_ms = NO_TIME;
    int64_t tolerance_ms = NO_TIME;
    int exit_status = 0;       // expect-exit
    std::string save_to;       // take-screenshot: relative to --out (or the current folder)
    std::string compare_with;  // relative to the task file; empty: none
};

constexpr int64_t DEFAULT_CHECK_TIMEOUT_MS = 60000;
constexpr long long DEFAULT_MAX_BYTES = 1000000;
constexpr int64_t DEFAULT_EXIT_TIMEOUT_MS = 10000;

struct Task {
    std::string path;
    std::string name;
    int64_t timeout_ms = DEFAULT_CHECK_TIMEOUT_MS;
    long long max_bytes = DEFAULT_MAX_BYTES;
    bool start_given = false;
    int32_t start_phase = 0;
    int32_t start_position = 0;
    std::vector<Step> steps;
};

// False with *error "FILE:LINE:COLUMN: message" (1-based) for a file that cannot be read or
// is not a task.
bool load_task(const std::string &path, Task *task, std::string *error);
// The step's kind as the task file writes it ("wait-state").
const char *step_kind_name(StepKind kind);

// ---- control_link ----
struct ControlLink {
    int fd = -1;
    std::string pending;  // read but not yet a whole line
};
// Connects to 127.0.0.1:port and reads the greeting.
bool control_connect(int port, ControlLink *link, std::string *error);
void control_close(ControlLink *link);
bool control_send(ControlLink *link, const std::string &command);
bool read_control_line(ControlLink *link, std::string *line, int timeout_ms);
// One command and its reply line.
bool control_command(ControlLink *link, const std::string &command, std::string *reply,
                     int timeout_ms);
// The value of `key` in a "key=value key=value" line; empty when absent.
std::string state_value_of(const std::string &state_line, const std::string &key);

// One event the simulator reported, as its trace line says it.
struct SimEvent {
    double t_ms = 0;  // since the simulator started
    int client = 0;
    std::string kind;    // connect, byte, leave, stop
    int value = -1;      // byte
    std::string reason;  // leave
};
// Opens a connection of its own that watches every event from now on, read by a thread.
bool start_watching(int port, std::string *error);
// Every event so far; *dropped tells whether the simulator had to drop some.
std::vector<SimEvent> events_so_far(bool *dropped = nullptr);
long long data_bytes_so_far();

// ---- processes ----
constexpr size_t OUTPUT_CAP = 1 << 20;  // of each output stream of the program

// False, with the reason, where no private network can be made (always on Windows).
bool enter_private_network(std::string *why_not);
// True, with the reason, where the checks this process starts share its network (Windows);
// false where each tries a private network of its own (Linux).
bool checks_share_one_network(std::string *why);
bool port_is_free(int port);
// Linux: orphans of the program come back to this process. Windows: nothing (a Job Object
// holds the program's tree).
void become_subreaper();
// PROGRAM as the system's shell would find it, on PATH (and with PATHEXT on Windows); false
// where it is missing or cannot be run.
bool find_program(const std::string &name, std::string *path);

struct SimulatorStart {
    std::string path;
    int port = 0;  // 0: a free one
    bool start_given = false;
    int32_t phase = 0, position = 0;
    std::vector<std::pair<std::string, std::string>> outputs;  // option, file
    std::string errors_path;                                   // its standard error
};
struct Simulator {
    pid_t pid = -1;
    int port = 0;
    int control_port = 0;
};
bool start_simulator(const SimulatorStart &start, Simulator *sim, std::string *error);
// Waits for its end; kills it after timeout_ms. Its wait status, or -1 if it was killed.
int wait_simulator(Simulator *sim, int timeout_ms);
void end_simulator_now();

struct Program {
    pid_t pid = -1;
    bool running = false;
    int status = 0;  // once ended: the wait status (Linux), the exit code (Windows)
};
bool start_program(const std::string &path, const std::vector<std::string> &args, int port,
                   const std::string &out_path, const std::string &err_path, Program *program,
                   std::string *error);
// Reaps the program's first process if it has ended.
bool program_has_ended(Program *program);
// True when `status` (of Program) is an end by itself with that exit status.
bool exited_with(int status, int exit_status);
std::string describe_exit(int status);
// Kills the program's whole tree, whatever it left behind.
void end_program_tree();

// Shared by both systems' files (processes.cpp).
std::vector<std::string> simulator_arguments(const SimulatorStart &start);
// Bytes read into the buffer; 0 at the end, negative on an error.
using ReadSome = std::function<long(char *buffer, size_t size)>;
// Copies what read_some gives into the file at path (none if empty), up to `cap` bytes, and
// reads on past the cap so that the writer never blocks on a full pipe. With `remember`, the
// start is kept for first_simulator_error_line.
void keep_output(const ReadSome &read_some, const std::string &path, size_t cap, bool remember);
std::string first_simulator_error_line();
// One byte within timeout_ms: 1, 0 for none yet, -1 at the end of the stream.
using ReadByte = std::function<int(char *c, int timeout_ms)>;
// Reads the simulator's standard output until "control on 127.0.0.1:PORT" (and, with
// free_port, the "listening on" line before it).
bool read_announcements(const ReadByte &read_byte, bool free_port, Simulator *sim,
                        std::string *error);

// This program itself: where it is, its folders, interrupts and the helper checks of a class.
extern const char *const EXECUTABLE_SUFFIX;  // "" or ".exe"
extern const char *const PATH_SEPARATORS;    // "/", or "/\\" on Windows
std::string own_folder();
bool is_absolute_path(const std::string &path);
// Sets a variable of this process's environment, which the processes it starts inherit.
void set_environment(const std::string &name, const std::string &value);
// The folder and those above it, as needed; false unless it is a folder then.
bool make_folder(const std::string &path);
// A fresh folder for temporary files where the user keeps them; empty with *error if none.
std::string make_scratch_folder(std::string *error);
// The processors this process may run on (taskset narrows them on Linux).
int usable_cores();
bool output_is_terminal(FILE *stream);
// From now on, Ctrl+C (Ctrl+Break, closing the console), a hang-up or a termination request
// runs on_interrupt on a thread of its own, once; it ends the process.
void watch_interrupts(void (*on_interrupt)());
// Another clavimo-check with these arguments (args[0] the program), its standard output on
// the null device; -1 if it cannot start.
pid_t start_helper_check(const std::vector<std::string> &args);
// Waits for the next helper check to end: its id and *status, or -1 when none runs.
pid_t wait_helper_check(int *status);
// Asks the helper checks to end (each ends its own program and simulator) and waits for them.
void end_helper_checks(const std::vector<pid_t> &checks);

// ---- Windows command lines ----
// One argument quoted for a Windows command line, so that the C runtime's and
// CommandLineToArgvW's rules read it back as it was: as it is when nothing needs quoting,
// else in quotes, with the backslashes before a quote doubled and the quote escaped.
std::string quote_windows_argument(const std::string &arg);
std::string windows_command_line(const std::vector<std::string> &args);

// ---- picture ----
// The PNG's pixels as RGB, three bytes each; false if it cannot be read.
bool decode_png(const std::string &path, std::vector<uint8_t> *rgb, uint32_t *width,
                uint32_t *height);

// ---- run ----
enum class Verdict { Pass, Fail, Error };

struct StepOutcome {
    bool reached = false;
    bool passed = false;
    std::string output;  // what was expected and seen
};

struct CheckResult {
    Verdict verdict = Verdict::Error;
    int failed_step = 0;     // 1-based; 0: none
    std::string step_label;  // "3 (up)" or "3 (wait-state)"
    std::string expected, seen;
    std::string reason;                // an error's
    std::string line;                  // PASS ... / FAIL ... / ERROR ...
    std::vector<std::string> details;  // what the simulator saw, for a terminal
    std::vector<StepOutcome> steps;
    double seconds = 0;
};

struct CheckRequest {
    Task task;
    std::vector<std::string> program;  // PROGRAM [ARG]..., before {port} is replaced
    std::string simulator;             // the clavimo program
    std::string out_dir;               // empty: no evidence kept
    int port = 9999;                   // the simulator's data port; 0: a free one
};
// Where the simulator will listen. Enters a private network (9999 is free there); without
// one, 9999 when it is free, else 0 with a note for programs that hard-code 9999; 0 without
// a note in a class's check that runs beside others (start_checks_side_by_side). Before any
// thread starts: a process with threads cannot enter a user namespace.
int choose_port(std::string *note);
// Where the checks of a class share one network (Windows), so that those started from now on
// take free ports, not 9999, which only one could have: the note that says so once, for the
// class. Empty where each check makes a private network of its own (Linux).
std::string start_checks_side_by_side();
CheckResult run_check(const CheckRequest &request);
// Ends the program's tree and the simulator at once, for an interrupted check.
void abandon_check();

// ---- evidence ----
void write_result_json(const std::string &path, const Task &task, const CheckResult &result);
void write_check_summary(const std::string &path, const CheckResult &result);
bool read_check_summary(const std::string &path, CheckResult *result);
struct LearnerResult {
    std::string learner;
    CheckResult result;
    std::string out_dir;  // relative to the report
};
void write_junit(const std::string &path, const Task &task, const std::vector<LearnerResult> &all);
void write_class_report(const std::string &dir, const Task &task,
                        const std::vector<LearnerResult> &all, const std::string &replay);
std::string csv_field(const std::string &text);
