// task: the task file, YAML read by yaml-cpp, into a Task. Every number is read from the
// scalar's own text (parse_task_number), whatever YAML would make of it; every key that is not
// known is refused, with the line and column where it stands.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "check.h"

// The first fault found, as "LINE:COLUMN: message"; the reader stops at it.
static std::string fault;

// Stores the place and the message in `fault` and returns false, so that a reader can report and
// give up in one statement, `return refuse(...)`. Each call overwrites the last, so a caller must
// pass a false straight up for the first fault to be the one reported.
static bool refuse(const YAML::Mark &mark, const std::string &message) {
    // An empty document's node has no place: the file's start.
    int line = std::max(mark.line, 0), column = std::max(mark.column, 0);
    fault = std::to_string(line + 1) + ":" + std::to_string(column + 1) + ": " + message;
    return false;
}
static bool refuse(const YAML::Node &node, const std::string &message) {
    return refuse(node.Mark(), message);
}

// ---- Scalars -------------------------------------------------------------------------------

static bool read_text(const YAML::Node &node, const char *what, std::string *text) {
    // A key with nothing after it holds a null node, which is no scalar, so it is refused here. A
    // quoted empty string is a scalar and passes as empty text; a reader that cannot use that has
    // to test for it.
    if (!node.IsScalar()) return refuse(node, std::string(what) + " must be a single value");
    *text = node.Scalar();
    return true;
}

static bool read_number(const YAML::Node &node, const char *what, long long min, long long max,
                        long long *value) {
    std::string text;
    if (!read_text(node, what, &text)) return false;
    if (parse_task_number(text, min, max, value)) return true;
    return refuse(node, std::string(what) + ": '" + text + "' is not a number from " +
                            std::to_string(min) + " to " + std::to_string(max));
}

// The cast to int loses nothing only while min and max themselves fit an int. The widest range
// asked for here is INT32_MIN to INT32_MAX, for `position`.
static bool read_int(const YAML::Node &node, const char *what, long long min, long long max,
                     int *value) {
    long long number = 0;
    if (!read_number(node, what, min, max, &number)) return false;
    *value = int(number);
    return true;
}

static bool read_duration(const YAML::Node &node, const char *what, int64_t *ms) {
    std::string text;
    if (!read_text(node, what, &text)) return false;
    if (parse_duration(text, ms)) return true;
    return refuse(node, std::string(what) + ": '" + text +
                            "' is not a duration with its unit (500ms, 10s, 2min)");
}

static bool read_bool(const YAML::Node &node, const char *what, bool *value) {
    std::string text;
    if (!read_text(node, what, &text)) return false;
    // The scalar's text is compared as it stands, so other YAML spellings such as yes, on or True
    // are refused.
    if (text == "true" || text == "false") {
        *value = text == "true";
        return true;
    }
    return refuse(node, std::string(what) + ": '" + text + "' is neither true nor false");
}

// ---- Maps ----------------------------------------------------------------------------------

// The map's entries by key, each key once; false for a node that is no map, for a key that
// is not in `known` (when given) and for a key given twice.
using Entries = std::map<std::string, YAML::Node>;

static bool read_map(const YAML::Node &node, const char *what, const std::set<std::string> &known,
                     Entries *entries) {
    // A null node is no map either: `limits:` with nothing under it is refused. A step that may
    // stand without a value has to ask is_none before it calls read_map.
    if (!node.IsMap()) return refuse(node, std::string(what) + " must be a map of keys");
    for (const auto &entry : node) {
        const YAML::Node &key = entry.first;
        if (!key.IsScalar()) return refuse(key, "a key must be a single word");
        const std::string &word = key.Scalar();
        if (!known.empty() && !known.count(word)) {
            std::string list;
            // The set is sorted, so the message lists the keys alphabetically: "max-bytes,
            // timeout" for limits.
            for (const std::string &k : known) list += (list.empty() ? "" : ", ") + k;
            return refuse(key, "unknown key '" + word + "' in " + what + " (known: " + list + ")");
        }
        // The loop meets both pairs of a repeated key, and the second is refused at its own place.
        // `entries` has to come in empty, or a key left in it would be taken for a repeat.
        if (entries->count(word)) return refuse(key, "'" + word + "' given twice");
        (*entries)[word] = entry.second;
    }
    return true;
}

// A missing key has no place of its own, so the fault points at the map that lacks it. Callers ask
// this before they write entries[key], since operator[] on a missing key would quietly add an
// empty node.
static bool need(const Entries &entries, const YAML::Node &map, const char *key, const char *what) {
    if (entries.count(key)) return true;
    return refuse(map, std::string(what) + " needs '" + key + "'");
}

// ---- State conditions ----------------------------------------------------------------------

enum class ValueKind { Count, Signed, ByteOrNone, FloorOrNone, Flag, Leds, Pins };

// The kind decides in state_value both which values are accepted and the text they become. A key
// added here is accepted and listed in the messages at once; a new kind needs its own case there.
static const std::map<std::string, ValueKind> STATE_KEYS = {
    {"last_byte", ValueKind::ByteOrNone}, {"leds", ValueKind::Leds},
    {"lit_pins", ValueKind::Pins},        {"phase", ValueKind::Signed},
    {"position", ValueKind::Signed},      {"floor", ValueKind::FloorOrNone},
    {"error_shown", ValueKind::Flag},     {"refused", ValueKind::Count},
    {"bytes", ValueKind::Count},          {"clients", ValueKind::Count},
    {"connected", ValueKind::Flag},       {"stopped", ValueKind::Flag},
};

// An empty value and YAML's ~ count as none just like the word itself, so `wait-client:` with
// nothing after it is a complete step.
static bool is_none(const YAML::Node &node) {
    return node.IsNull() || (node.IsScalar() && node.Scalar() == "none");
}

// Checks a value by its kind and turns it into one text form for the condition: decimal for a
// number, 1 or 0 for a flag, eight binary digits for leds, a comma-separated list for pins. Plain
// numbers leave the switch by break and are written at the end; the other forms return from their
// own case.
static bool state_value(const std::string &key, ValueKind kind, const YAML::Node &node,
                        std::string *value) {
    long long number = 0;
    bool flag = false;
    const char *what = key.c_str();
    switch (kind) {
        case ValueKind::Count:
            if (!read_number(node, what, 0, INT64_MAX, &number)) return false;
            break;
        case ValueKind::Signed:
            if (!read_number(node, what, INT32_MIN, INT32_MAX, &number)) return false;
            break;
        case ValueKind::ByteOrNone:
        case ValueKind::FloorOrNone:
            if (is_none(node)) {
                *value = "none";
                return true;
            }
            // The two kinds differ only in the upper bound: 255 for a byte, 5 for a floor.
            if (!read_number(node, what, 0, kind == ValueKind::ByteOrNone ? 255 : 5, &number))
                return false;
            break;
        case ValueKind::Flag:
            if (!read_bool(node, what, &flag)) return false;
            *value = flag ? "1" : "0";
            return true;
        case ValueKind::Leds:
            if (!read_number(node, what, 0, 255, &number)) return false;
            value->clear();
            // The highest bit comes first and leading zeros stay, so the text is eight digits
            // long: 165 becomes "10100101" and 5 becomes "00000101".
            for (int bit = 7; bit >= 0; bit--) *value += (number >> bit & 1) ? '1' : '0';
            return true;
        case ValueKind::Pins:
            if (is_none(node)) {
                *value = "none";
                return true;
            }
            if (!node.IsSequence()) return refuse(node, key + " must be a list of pins, or none");
            value->clear();
            for (const YAML::Node &pin : node) {
                // Pins are kept in the order written, neither sorted nor merged: [12, 11] becomes
                // "12,11". An empty list ends up as "none", the same as the word.
                if (!read_number(pin, what, 1, 40, &number)) return false;
                *value += (value->empty() ? "" : ",") + std::to_string(number);
            }
            if (value->empty()) *value = "none";
            return true;
    }
    *value = std::to_string(number);
    return true;
}

// Every entry of the map but `timeout` is a state condition.
static bool read_conditions(const YAML::Node &map, const char *what, Step *step) {
    // Walks the node rather than the Entries, which hold no key nodes: the key's node supplies the
    // line and column of an unknown key.
    for (const auto &entry : map) {
        // Scalar() is taken without a check, because read_map has already refused a key that is no
        // scalar. Callers must run read_map first.
        const std::string &key = entry.first.Scalar();
        if (key == "timeout") continue;
        auto known = STATE_KEYS.find(key);
        if (known == STATE_KEYS.end()) {
            std::string list;
            for (const auto &k : STATE_KEYS) list += (list.empty() ? "" : ", ") + k.first;
            return refuse(entry.first,
                          "unknown state key '" + key + "' in " + what + " (known: " + list + ")");
        }
        StateCondition condition{key, ""};
        if (!state_value(key, known->second, entry.second, &condition.value)) return false;
        step->conditions.push_back(condition);
    }
    // A map that holds nothing but `timeout` ends here. This goes for expect-state too, whose own
    // refusal of a timeout comes only after this one.
    if (step->conditions.empty()) return refuse(map, std::string(what) + " needs a state key");
    return true;
}

// ---- Steps ---------------------------------------------------------------------------------

static bool read_timeout(const Entries &entries, const char *what, Step *step) {
    // Without the key, step->timeout_ms keeps the value it had. A reader with a default of its
    // own, such as read_expect_exit, must therefore set it before this call.
    auto timeout = entries.find("timeout");
    return timeout == entries.end() || read_duration(timeout->second, what, &step->timeout_ms);
}

static bool read_wait_client(const YAML::Node &node, Step *step) {
    return is_none(node) || read_duration(node, "wait-client", &step->timeout_ms);
}

// There is no is_none test here, so a delay without a duration is refused by read_text.
static bool read_delay(const YAML::Node &node, Step *step) {
    return read_duration(node, "delay", &step->delay_ms);
}

// Unknown keys here are reported by read_conditions, with the list of state keys.
static bool read_wait_state(const YAML::Node &node, Step *step) {
    // Filled only so that read_timeout can look up `timeout`; the conditions themselves are read
    // from the node.
    Entries entries;
    return read_map(node, "wait-state", {}, &entries) &&
           read_conditions(node, "wait-state", step) &&
           read_timeout(entries, "wait-state timeout", step);
}

static bool read_expect_state(const YAML::Node &node, Step *step) {
    Entries entries;
    return read_map(node, "expect-state", {}, &entries) &&
           read_conditions(node, "expect-state", step) &&
           (!entries.count("timeout") ||
            refuse(node, "expect-state looks at one moment: it takes no timeout"));
}

static bool read_wait_leave(const YAML::Node &node, Step *step) {
    Entries entries;
    // With no value, or with none, `entries` stays empty: both lookups below find nothing and the
    // step is accepted without a reason or timeout of its own.
    if (!is_none(node) && !read_map(node, "wait-leave", {"reason", "timeout"}, &entries))
        return false;
    auto reason = entries.find("reason");
    if (reason != entries.end()) {
        if (!read_text(reason->second, "reason", &step->leave_reason)) return false;
        const std::string &r = step->leave_reason;
        // The reason is compared and kept as text, not as a number, so 0xff is refused although it
        // equals 255.
        if (r != "255" && r != "closed" && r != "reset" && r != "any")
            return refuse(reason->second, "reason: '" + r + "' is none of 255, closed, reset, any");
    }
    return read_timeout(entries, "wait-leave timeout", step);
}

static bool read_expect_bytes(const YAML::Node &node, Step *step) {
    static const std::map<std::string, ByteMatch> MATCHES = {
        {"exactly", ByteMatch::Exactly},
        {"starts-with", ByteMatch::StartsWith},
        {"ends-with", ByteMatch::EndsWith},
        {"contains", ByteMatch::Contains},
    };
    Entries entries;
    if (!read_map(node, "expect-bytes", {"exactly", "starts-with", "ends-with", "contains"},
                  &entries))
        return false;
    // Refuses an empty map as well as one with two or more ways to match, so begin() below is the
    // one entry there is.
    if (entries.size() != 1)
        return refuse(node, "expect-bytes takes one of exactly, starts-with, ends-with, contains");
    const auto &[how, list] = *entries.begin();
    // at() throws for a name it does not hold. read_map has let through only the four names given
    // to it above, so that list and MATCHES must be changed together.
    step->match = MATCHES.at(how);
    if (!list.IsSequence()) return refuse(list, how + " must be a list of bytes");
    // An empty list is accepted and leaves step->bytes empty.
    for (const YAML::Node &item : list) {
        int byte = 0;
        if (!read_int(item, "a byte", 0, 255, &byte)) return false;
        step->bytes.push_back(uint8_t(byte));
    }
    return true;
}

// The `need` calls come before entries["bit"] and entries["states"], and || stops at the first
// fault, so both keys are known to be there when they are read.
static bool read_expect_led(const YAML::Node &node, Step *step) {
    Entries entries;
    if (!read_map(node, "expect-led", {"bit", "states", "interval", "tolerance"}, &entries) ||
        !need(entries, node, "bit", "expect-led") || !need(entries, node, "states", "expect-led") ||
        !read_int(entries["bit"], "bit", 0, 7, &step->bit))
        return false;
    const YAML::Node &states = entries["states"];
    if (!states.IsSequence()) return refuse(states, "states must be a list of 0 and 1");
    for (const YAML::Node &item : states) {
        int state = 0;
        if (!read_int(item, "a state", 0, 1, &state)) return false;
        step->states.push_back(state);
    }
    if (entries.count("interval") &&
        !read_duration(entries["interval"], "interval", &step->interval_ms))
        return false;
    if (entries.count("tolerance")) {
        // A tolerance without an interval is refused at the tolerance's own place, whatever its
        // value.
        if (!entries.count("interval"))
            return refuse(entries["tolerance"], "tolerance needs an interval");
        if (!read_duration(entries["tolerance"], "tolerance", &step->tolerance_ms)) return false;
    } else if (step->interval_ms != NO_TIME) {
        // An interval without a tolerance gets a fifth of itself, rounded down: 500 ms allows 100
        // ms, and 4 ms allows 0.
        step->tolerance_ms = step->interval_ms / 5;
    }
    return true;
}

static bool read_expect_exit(const YAML::Node &node, Step *step) {
    Entries entries;
    // Set before the test for none, so that a bare `expect-exit:` has this timeout as well;
    // read_timeout replaces it when the key is given.
    step->timeout_ms = DEFAULT_EXIT_TIMEOUT_MS;
    if (is_none(node)) return true;
    return read_map(node, "expect-exit", {"status", "timeout"}, &entries) &&
           (!entries.count("status") ||
            read_int(entries["status"], "status", 0, 255, &step->exit_status)) &&
           read_timeout(entries, "expect-exit timeout", step);
}

static bool read_take_screenshot(const YAML::Node &node, Step *step) {
    Entries entries;
    if (!read_map(node, "take-screenshot", {"save-to", "compare-with"}, &entries) ||
        !need(entries, node, "save-to", "take-screenshot") ||
        !read_text(entries["save-to"], "save-to", &step->save_to))
        return false;
    // Reached by a quoted empty string, since a null value has already failed in read_text.
    if (step->save_to.empty()) return refuse(entries["save-to"], "save-to needs a file name");
    return !entries.count("compare-with") ||
           read_text(entries["compare-with"], "compare-with", &step->compare_with);
}

// Ties a step's key in the file to its kind and its reader. The reader gets the value beside the
// key, not the whole item, and fills in the step.
struct StepRule {
    const char *name;
    StepKind kind;
    bool (*read)(const YAML::Node &value, Step *step);
};

// The one list of steps: read_step, step_kind_name and the known names in messages all go by it.
// Each kind should stand in one row only, because read_step finds the reader by kind and takes the
// first row that matches.
static const StepRule STEP_RULES[] = {
    {"wait-client", StepKind::WaitClient, read_wait_client},
    {"wait-state", StepKind::WaitState, read_wait_state},
    {"expect-state", StepKind::ExpectState, read_expect_state},
    {"wait-leave", StepKind::WaitLeave, read_wait_leave},
    {"expect-bytes", StepKind::ExpectBytes, read_expect_bytes},
    {"expect-led", StepKind::ExpectLed, read_expect_led},
    {"expect-exit", StepKind::ExpectExit, read_expect_exit},
    {"take-screenshot", StepKind::TakeScreenshot, read_take_screenshot},
    {"delay", StepKind::Delay, read_delay},
};

// The way back from kind to key. The text is a literal, so the caller need not free it; a kind
// without a row gives "?".
const char *step_kind_name(StepKind kind) {
    for (const StepRule &rule : STEP_RULES)
        if (rule.kind == kind) return rule.name;
    return "?";
}

static std::string step_names() {
    std::string list;
    for (const StepRule &rule : STEP_RULES)
        list += (list.empty() ? "" : ", ") + std::string(rule.name);
    return list;
}

// One item of `steps:`: a map of one step key, and `name:` beside it if wanted.
static bool read_step(const YAML::Node &item, Step *step) {
    // A bare word is a scalar, not a map: `- expect-exit` is refused, while `- expect-exit:` with
    // its colon is a step.
    if (!item.IsMap()) return refuse(item, "a step is a map of one step key, such as 'delay: 1s'");
    step->line = item.Mark().line + 1;
    YAML::Node value, first_key;
    bool found = false;
    for (const auto &entry : item) {
        const YAML::Node &key = entry.first;
        if (!key.IsScalar()) return refuse(key, "a key must be a single word");
        // `name` may stand before or after the step key, and does not count as the item's step.
        if (key.Scalar() == "name") {
            if (!read_text(entry.second, "name", &step->name)) return false;
            continue;
        }
        const StepRule *rule = nullptr;
        for (const StepRule &r : STEP_RULES)
            if (key.Scalar() == r.name) rule = &r;
        if (!rule)
            return refuse(key, "unknown step '" + key.Scalar() + "' (known: " + step_names() + ")");
        // A second step key is refused in either case; first_key serves to tell a repeated key
        // from a different one, such as a delay beside a wait-client.
        if (found) {
            if (first_key.Scalar() == key.Scalar())
                return refuse(key, "'" + key.Scalar() + "' given twice");
            return refuse(key, "one step per item: '" + first_key.Scalar() + "' already");
        }
        step->kind = rule->kind;
        // Assigning to a yaml-cpp Node that already refers to one changes the document behind it
        // instead of the variable. `value` and `first_key` are each assigned at most once, since
        // `found` refuses a second step key above.
        value = entry.second;
        first_key = key;
        found = true;
    }
    if (!found) return refuse(item, "a step needs a step key (" + step_names() + ")");
    // The value is read only after the whole item has been looked through, so an unknown or second
    // step key is reported before a fault inside the first step's value.
    for (const StepRule &r : STEP_RULES)
        if (r.kind == step->kind) return r.read(value, step);
    return false;
}

// ---- The whole file ------------------------------------------------------------------------

static bool read_limits(const YAML::Node &node, Task *task) {
    // A limit that is not given leaves the Task's own value as it was.
    Entries entries;
    return read_map(node, "limits", {"timeout", "max-bytes"}, &entries) &&
           (!entries.count("timeout") ||
            read_duration(entries["timeout"], "timeout", &task->timeout_ms)) &&
           (!entries.count("max-bytes") ||
            read_number(entries["max-bytes"], "max-bytes", 0, INT64_MAX, &task->max_bytes));
}

static bool read_start(const YAML::Node &node, Task *task) {
    Entries entries;
    // Either key may be left out and then counts as 0. The task is written only once both are
    // accepted, and start_given tells `start: {}` from a file with no start at all.
    int phase = 0, position = 0;
    if (!read_map(node, "start", {"phase", "position"}, &entries) ||
        (entries.count("phase") && !read_int(entries["phase"], "phase", 0, 255, &phase)) ||
        (entries.count("position") &&
         !read_int(entries["position"], "position", INT32_MIN, INT32_MAX, &position)))
        return false;
    task->start_given = true;
    task->start_phase = phase;
    task->start_position = position;
    return true;
}

// Reads the top-level keys in a fixed order, whatever their order in the file: name, version,
// limits, start, steps. If two of them are faulty, the one earlier in this order is reported.
static bool read_task(const YAML::Node &root, Task *task) {
    Entries entries;
    if (!read_map(root, "the task", {"name", "version", "limits", "start", "steps"}, &entries) ||
        !need(entries, root, "name", "the task") || !need(entries, root, "version", "the task") ||
        !need(entries, root, "steps", "the task") ||
        !read_text(entries["name"], "name", &task->name))
        return false;
    if (task->name.empty()) return refuse(entries["name"], "name must not be empty");
    std::string version;
    if (!read_text(entries["version"], "version", &version)) return false;
    // Compared as text, so 1 and a quoted "1" pass but 1.0 and 01 do not. It comes before limits,
    // start and steps are read, though read_map has already refused any unknown top-level key.
    if (version != "1")
        return refuse(entries["version"], "version: '" + version + "' is not 1, the one known");
    if (entries.count("limits") && !read_limits(entries["limits"], task)) return false;
    if (entries.count("start") && !read_start(entries["start"], task)) return false;
    const YAML::Node &steps = entries["steps"];
    if (!steps.IsSequence() || steps.size() == 0)
        return refuse(steps, "steps must be a list of one step or more");
    for (const YAML::Node &item : steps) {
        // A fresh Step for each item, so that nothing carries over from the one before; it joins
        // the task only when it has been read in full.
        Step step;
        if (!read_step(item, &step)) return false;
        task->steps.push_back(step);
    }
    return true;
}

// yaml-cpp reports a malformed document by throwing; this is the one place that catches it.
static bool parse_yaml(const std::string &text, YAML::Node *root) {
    // Covers only the parsing. An exception thrown while read_task walks the nodes would not be
    // caught here, so the readers test a node's kind and take its text with Scalar() instead of
    // as<T>(), which throws on a bad conversion.
    try {
        *root = YAML::Load(text);
        return true;
    } catch (const YAML::Exception &e) {
        // `msg` is the bare text; what() would bring a line and column of its own beside the ones
        // refuse adds.
        return refuse(e.mark, e.msg);
    }
}

static bool read_whole_file(const std::string &path, std::string *text) {
    FILE *file = fopen(path.c_str(), "rb");
    if (!file) return false;
    char buffer[65536];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) text->append(buffer, got);
    // fread returns 0 both at the end of the file and on an error, and ferror tells them apart. It
    // has to be asked before fclose. On Linux a directory can be opened this way and fails only at
    // the read.
    bool ok = !ferror(file);
    fclose(file);
    return ok;
}

// Reads the file, parses it and fills the task. On failure `error` holds "PATH:LINE:COLUMN:
// message", and the task may be partly filled, with the steps before the faulty one already in it,
// so a caller should use it only after true.
bool load_task(const std::string &path, Task *task, std::string *error) {
    *task = Task{};
    task->path = path;
    std::string text;
    if (!read_whole_file(path, &text)) {
        *error = path + ":1:1: cannot read the file: " + strerror(errno);
        return false;
    }
    YAML::Node root;
    // Both calls leave their reason in `fault` when they return false, and || keeps read_task away
    // from a root that was not parsed.
    if (!parse_yaml(text, &root) || !read_task(root, task)) {
        *error = path + ":" + fault;
        return false;
    }
    return true;
}
