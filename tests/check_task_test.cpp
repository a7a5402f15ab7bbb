// The task file reader: a whole task read into its steps with every default, numbers as
// clavimo-send reads them, and a table of bad files, each refused with its line and column.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "check.h"
#include "run_outputs.h"

// Writes the text under a temporary path and returns that path. The caller needs it to load the
// file, to build the expected message and to remove the file afterwards. Binary mode keeps each
// "\n" one byte on every platform, so the reader gets exactly the text in the test.
static std::string write_task(const std::string &name, const std::string &text) {
    std::string path = temp_path(name + ".yaml");
    FILE *file = fopen(path.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
    return path;
}

TEST(TaskFile, AWholeTaskWithEveryStepKindAndItsDefaults) {
    std::string path = write_task("whole", R"(name: Floor two
version: 1
limits: {timeout: 2min, max-bytes: 0x100}
start: {phase: 0b10, position: 0417}
steps:
  - wait-client: 10s
  - name: up
    wait-state: {position: 278, floor: 2, error_shown: false, leds: 0b101, lit_pins: [11, 15]}
  - expect-state: {refused: 0, last_byte: none}
  - wait-leave: {reason: 255}
  - expect-bytes: {ends-with: [0x02, 0b100, 255]}
  - expect-led: {bit: 0, states: [1, 0], interval: 500ms}
  - expect-exit:
  - take-screenshot: {save-to: end.png, compare-with: ref.png}
  - delay: 1500ms
)");
    Task task;
    std::string error;
    // The load must succeed before anything else is looked at; on failure the reader's own error
    // text is printed.
    ASSERT_TRUE(load_task(path, &task, &error)) << error;
    EXPECT_EQ(task.name, "Floor two");
    EXPECT_EQ(task.timeout_ms, 120000);
    // Hexadecimal works inside limits too: 0x100 is 256. The start phase below is binary, 0b10
    // giving 2.
    EXPECT_EQ(task.max_bytes, 256);
    EXPECT_TRUE(task.start_given);
    EXPECT_EQ(task.start_phase, 2);
    EXPECT_EQ(task.start_position, 417) << "leading zeros stay decimal";
    // Fatal on a mismatch, because the checks below index the steps up to 8.
    ASSERT_EQ(task.steps.size(), 9u);
    const Step &wait = task.steps[1];
    EXPECT_EQ(wait.kind, StepKind::WaitState);
    EXPECT_EQ(wait.name, "up");
    // A step's line is that of its list item, here the "- name: up" line, not the wait-state key
    // one line further down.
    EXPECT_EQ(wait.line, 7);
    EXPECT_EQ(wait.timeout_ms, NO_TIME) << "the rest of the limit";
    // Joining the conditions checks keys, normalised values and file order in one comparison:
    // false becomes 0, 0b101 becomes eight binary digits and the pin list becomes "11,15".
    std::string conditions;
    for (const StateCondition &c : wait.conditions) conditions += c.key + "=" + c.value + " ";
    EXPECT_EQ(conditions, "position=278 floor=2 error_shown=0 leds=00000101 lit_pins=11,15 ");
    EXPECT_EQ(task.steps[0].timeout_ms, 10000);
    EXPECT_EQ(task.steps[2].conditions.size(), 2u);
    // The reason is kept as text, since it can also be a word such as closed or any.
    EXPECT_EQ(task.steps[3].leave_reason, "255");
    EXPECT_EQ(task.steps[4].match, ByteMatch::EndsWith);
    EXPECT_EQ(task.steps[4].bytes, (std::vector<uint8_t>{2, 4, 255}));
    EXPECT_EQ(task.steps[5].interval_ms, 500);
    // The step gives no tolerance, so it is derived from the interval: 500 / 5 = 100.
    EXPECT_EQ(task.steps[5].tolerance_ms, 100) << "a fifth of the interval";
    EXPECT_EQ(task.steps[5].states, (std::vector<int>{1, 0}));
    // expect-exit has no value at all in the file, so both its time-out and its status 0 are
    // defaults.
    EXPECT_EQ(task.steps[6].timeout_ms, 10000);
    EXPECT_EQ(task.steps[6].exit_status, 0);
    EXPECT_EQ(task.steps[7].compare_with, "ref.png");
    EXPECT_EQ(task.steps[8].delay_ms, 1500);
    remove(path.c_str());
}

TEST(TaskFile, NumbersAndDurationsAreReadFromTheirText) {
    struct Case {
        const char *text;
        bool ok;
        long long value;
    } cases[] = {
        {"0", true, 0},       {"0010", true, 10},   {"0x1F", true, 31}, {"0b101", true, 5},
        {"-139", true, -139}, {"-0x10", true, -16}, {"+1", false, 0},   {"1.5", false, 0},
        {"0x", false, 0},     {"--1", false, 0},    {"", false, 0},     {"1e3", false, 0},
        {"0o17", false, 0},   {"0x-1", false, 0},
    };
    for (const Case &c : cases) {
        long long value = 0;
        // Every refused text here would fit -1000 to 1000 if it were read as a number (1e3 is just
        // 1000), so it is the form that is refused, not the size.
        EXPECT_EQ(parse_task_number(c.text, -1000, 1000, &value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
    long long value = 0;
    EXPECT_FALSE(parse_task_number("256", 0, 255, &value)) << "outside its range";
    struct Duration {
        const char *text;
        // Zero cannot mark a refusal, because "0s" is a valid duration.
        int64_t ms;  // -1: refused
    } durations[] = {{"500ms", 500}, {"10s", 10000}, {"2min", 120000}, {"0s", 0},    {"10", -1},
                     {"s", -1},      {"1.5s", -1},   {"-1s", -1},      {"10 s", -1}, {"5h", -1}};
    for (const Duration &d : durations) {
        int64_t ms = 0;
        // The sign of the expected time doubles as the expected result: 0 or more means accepted.
        EXPECT_EQ(parse_duration(d.text, &ms), d.ms >= 0) << d.text;
        if (d.ms >= 0) {
            EXPECT_EQ(ms, d.ms) << d.text;
        }
    }
}

TEST(TaskFile, BadFilesAreRefusedWithLineColumnAndReason) {
    const std::string head = "name: t\nversion: 1\nsteps:\n";
    struct Case {
        std::string text;
        // Compared in full, so a new task key, step kind or state key also changes the "known"
        // lists in these rows.
        std::string message;  // after "FILE:"
    } cases[] = {
        {"name: t\nsteps: [delay: 1s]\n", "1:1: the task needs 'version'"},
        {"name: t\nversion: 2\nsteps: [delay: 1s]\n", "2:10: version: '2' is not 1, the one known"},
        {"name: t\nversion: 1\nsteps: []\n", "3:8: steps must be a list of one step or more"},
        {"name: t\nversion: 1\ncolour: red\nsteps: [delay: 1s]\n",
         "3:1: unknown key 'colour' in the task (known: limits, name, start, steps, version)"},
        {head + "  - jump: 1s\n",
         "4:5: unknown step 'jump' (known: wait-client, wait-state, expect-state, wait-leave, "
         "expect-bytes, expect-led, expect-exit, take-screenshot, delay)"},
        {head + "  - delay: 10\n",
         "4:12: delay: '10' is not a duration with its unit (500ms, 10s, 2min)"},
        {head + "  - delay: 1s\n    wait-client: 2s\n", "5:5: one step per item: 'delay' already"},
        {head + "  - name: only a name\n",
         "4:5: a step needs a step key (wait-client, wait-state, "
         "expect-state, wait-leave, expect-bytes, expect-led, "
         "expect-exit, take-screenshot, delay)"},
        {head + "  - wait-state: {height: 3}\n",
         "4:18: unknown state key 'height' in wait-state (known: bytes, clients, connected, "
         "error_shown, floor, last_byte, leds, lit_pins, phase, position, refused, stopped)"},
        {head + "  - expect-state: {floor: 6}\n", "4:27: floor: '6' is not a number from 0 to 5"},
        {head + "  - expect-state: {error_shown: yes}\n",
         "4:33: error_shown: 'yes' is neither true nor false"},
        {head + "  - expect-bytes: {exactly: [1, 256]}\n",
         "4:33: a byte: '256' is not a number from 0 to 255"},
        {head + "  - expect-bytes: {exactly: [1], contains: [2]}\n",
         "4:19: expect-bytes takes one of exactly, starts-with, ends-with, contains"},
        {head + "  - expect-led: {states: [1, 0]}\n", "4:17: expect-led needs 'bit'"},
        {head + "  - expect-led: {bit: 8, states: [1]}\n",
         "4:23: bit: '8' is not a number from 0 to 7"},
        {head + "  - wait-leave: {reason: bye}\n",
         "4:26: reason: 'bye' is none of 255, closed, reset, any"},
        {head + "  - delay: 1s\n  - delay: 2s\n    delay: 3s\n", "6:5: 'delay' given twice"},
        {"name: t\nversion: 1\nsteps:\n  - delay: [1s\n", "5:1: end of sequence flow not found"},
        {"", "1:1: the task must be a map of keys"},
    };
    int i = 0;
    for (const Case &c : cases) {
        // The running number gives each case its own file name.
        std::string path = write_task("bad" + std::to_string(i++), c.text);
        // A new task and error for each case, so nothing left by an earlier row can satisfy this
        // one.
        Task task;
        std::string error;
        EXPECT_FALSE(load_task(path, &task, &error)) << c.text;
        EXPECT_EQ(error, path + ":" + c.message) << c.text;
        remove(path.c_str());
    }
    Task task;
    std::string error;
    // With no text to point into, a file that cannot be opened is reported at 1:1, followed by the
    // system's reason.
    EXPECT_FALSE(load_task("/nonexistent/task.yaml", &task, &error));
    EXPECT_EQ(error, "/nonexistent/task.yaml:1:1: cannot read the file: No such file or directory");
}
