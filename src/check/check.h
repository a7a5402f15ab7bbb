// check: clavimo-check, which runs a learner's program against a fresh simulator and follows a
// task file, for one program or a whole class.
//
// | piece      | duty                                                                    |
// |------------|-------------------------------------------------------------------------|
// | task       | the task file (YAML, yaml-cpp) into a Task, or FILE:LINE:COLUMN: reason   |
// | numbers    | a number as clavimo-send reads it; a duration with its unit               |
// | control_link | the simulator's control port: commands, and the events it watches         |
// | processes  | the private network, the simulator and the program started and ended      |
// | run        | one check: the steps, each a handler in a table, and the result           |
// | evidence   | result.json, JUnit XML, the class report                                  |
// | main       | the command line, one check or a class                                    |
#pragma once

#include <sys/types.h>

#include <cstdint>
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

// False, with the reason, where no private network can be made.
bool enter_private_network(std::string *why_not);
bool port_is_free(int port);
void become_subreaper();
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
    int status = 0;  // wait status, once ended
};
bool start_program(const std::string &path, const std::vector<std::string> &args, int port,
                   const std::string &out_path, const std::string &err_path, Program *program,
                   std::string *error);
// Reaps the program's first process if it has ended.
bool program_has_ended(Program *program);
std::string describe_exit(int status);
// Kills the program's process group and whatever it left behind.
void end_program_tree();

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
// one, 9999 when it is free, else 0 with a note for programs that hard-code 9999. Before any
// thread starts: a process with threads cannot enter a user namespace.
int choose_port(std::string *note);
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
