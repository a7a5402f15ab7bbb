// check: clavimo-check, which runs a learner's program against a fresh simulator and follows a
// task file, for one program or a whole class.
//
// | piece      | duty                                                                    |
// |------------|-------------------------------------------------------------------------|
// | task       | the task file (YAML, yaml-cpp) into a Task, or FILE:LINE:COLUMN: reason   |
// | numbers    | a number as clavimo-send reads it; a duration with its unit               |
#pragma once

#include <cstdint>
#include <string>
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
