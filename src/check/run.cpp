// run: one check. The simulator starts with its control port, a watching connection keeps
// every event, the program starts, and the steps follow one another, each a small handler in
// the table below that says whether its step was met and, if not, what was expected and seen.
// A wait looks at what already happened as well as what comes, and gives up early once the
// program has ended and everything it sent was served.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "check.h"

// How long the program's tree and the simulator get to end once the check is over.
constexpr int SIMULATOR_END_MS = 5000;
// The longest wait for one answer on the control link. A wait that asks for the state in its loop
// can therefore end later than its own budget.
constexpr int REPLY_MS = 5000;
// Between two looks at a program that has ended, to be sure nothing it sent is still queued.
constexpr int SETTLE_MS = 300;

// Taken from the steady clock, so setting the system's date cannot stretch or cut a wait. Only
// differences between two values mean anything.
static int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

static void sleep_ms(int64_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// What the steps of one check share; run_check makes a fresh one on each call. The events are not
// held here: handlers read them through events_so_far().
struct Run {
    // Borrowed from run_check's caller, so the request must outlive the Run.
    const CheckRequest *request = nullptr;
    Simulator sim;
    Program program;
    // The one link for short commands: state, screenshot and stop. Long waits open their own, see
    // wait_on_control.
    ControlLink control;
    // A point on the now_ms() clock, not a duration. It is counted from before start-up, so a slow
    // start leaves the steps less time.
    int64_t deadline_ms = 0;
    size_t leave_cursor = 0;  // events before it were taken by an earlier wait-leave
    std::string task_dir;
};

// ---- What the simulator says ----------------------------------------------------------------

// Once serving stopped by byte 0, the headless simulator has ended and answers no more.
static bool serving_stopped() {
    // The answer comes from the events already collected, so it can still be had when the control
    // port no longer replies.
    for (const SimEvent &e : events_so_far())
        if (e.kind == "stop") return true;
    return false;
}

static std::string current_state(Run &run) {
    std::string reply;
    if (!control_command(&run.control, "state", &reply, REPLY_MS))
        return serving_stopped() ? "(the simulator ended: serving stopped by byte 0)"
                                 : "(no reply)";
    // Without its "OK " the text can go to state_value_of and into messages alike. Any other reply
    // is kept whole, so that a message shows what was really answered.
    return reply.rfind("OK ", 0) == 0 ? reply.substr(3) : reply;
}

// Whole seconds are shown without decimals and others to a tenth: 2000 gives "2 s", 1500 gives
// "1.5 s".
static std::string seconds_text(int64_t ms) {
    char text[32];
    snprintf(text, sizeof text, ms % 1000 ? "%.1f s" : "%.0f s", double(ms) / 1000);
    return text;
}

static std::string list_text(const std::vector<int> &values, size_t keep_each_end = 12) {
    std::string text = "[";
    for (size_t i = 0; i < values.size(); i++) {
        // Leaves out the middle of a long list. With 30 values and 12 kept at each end, values 0
        // to 11 are written, then i jumps from 12 to 18 and the last 12 follow. Lists of up to 24
        // are written whole.
        if (values.size() > 2 * keep_each_end && i == keep_each_end) {
            text += "... ";
            i = values.size() - keep_each_end;
        }
        text += std::to_string(values[i]) + (i + 1 < values.size() ? ", " : "");
    }
    return text + "]";
}

// Every byte the simulator took, in order, from all clients: the data bytes and each 255.
static std::vector<int> bytes_taken() {
    std::vector<int> bytes;
    for (const SimEvent &e : events_so_far()) {
        if (e.kind == "byte") bytes.push_back(e.value);
        // The 255 is rebuilt from the leave event, at its place in the order, so that a task can
        // expect it among the bytes. Leaves for other reasons add nothing.
        if (e.kind == "leave" && e.reason == "255") bytes.push_back(255);
    }
    return bytes;
}

// Besides telling, this acts: once the count passes the limit, the program's tree is ended at
// once, so that it cannot go on sending while the check winds up. Exactly max-bytes is still
// allowed.
static bool over_limit(Run &run, std::string *seen) {
    long long bytes = data_bytes_so_far();
    if (bytes <= run.request->task.max_bytes) return false;
    *seen = std::to_string(bytes) + " data bytes, more than max-bytes (" +
            std::to_string(run.request->task.max_bytes) + ")";
    end_program_tree();
    return true;
}

// The program's first process has ended and the simulator has served all it sent: nothing
// connected, twice, with nothing new between the two looks; or serving has stopped.
static bool nothing_more_can_come(Run &run) {
    // This test comes first because it spares a running program's check the state requests and the
    // pause below, which would slow every round of keep_looking.
    if (!program_has_ended(&run.program)) return false;
    std::string before = current_state(run);
    // Looked at before the connections, since after a stop it no longer matters whether a client
    // still counts as connected.
    if (state_value_of(before, "stopped") == "1") return true;
    if (state_value_of(before, "connected") != "0") return false;
    sleep_ms(SETTLE_MS);
    std::string after = current_state(run);
    // The counts are compared too: a client that came and went during the pause would leave
    // "connected" at 0 in both looks, and only the counts would give it away.
    return state_value_of(after, "connected") == "0" &&
           state_value_of(after, "bytes") == state_value_of(before, "bytes") &&
           state_value_of(after, "clients") == state_value_of(before, "clients");
}

static std::string program_end_text(Run &run) {
    return "the program ended (" + describe_exit(run.program.status) + ") without it";
}

// Waiting lets keep_looking go on; Met and Failed both end it at once, and a look that fails has
// to say why in its seen text.
enum class Look { Met, Waiting, Failed };

// What ran out for a look given budget_ms up to `end`: the step's own time, or, where that is
// all the check had left, the check's limit.
static std::string ran_out(const Run &run, int64_t budget_ms, int64_t end) {
    // budget() cuts a step's time to what the check has left, so `end` reaches the deadline just
    // when the check's limit was the tighter one. With the deadline at 10000, a 5000 ms step begun
    // at 7000 gets 3000 and ends at 10000: the check's limit is named. A 2000 ms step ends at
    // 9000: "nothing within 2 s".
    if (end >= run.deadline_ms)
        return "the check's time limit (" + seconds_text(run.request->task.timeout_ms) +
               ") ran out";
    return "nothing within " + seconds_text(budget_ms);
}

// Looks again and again until the look is met or fails, the budget or the check's limit runs
// out, the data bytes pass max-bytes, or nothing more can come (after one last look then).
static bool keep_looking(Run &run, int64_t budget_ms,
                         const std::function<Look(std::string *seen)> &look, std::string *seen) {
    int64_t end = now_ms() + budget_ms;
    bool last_look = false;
    for (;;) {
        // The look comes before the limits are tested, so even a budget of 0 gets one look, and a
        // step already met passes however little time is left.
        Look result = look(seen);
        if (result != Look::Waiting) return result == Look::Met;
        if (over_limit(run, seen)) return false;
        // Tested ahead of the clock, so that a program's early end is given as the reason even if
        // the time has run out meanwhile.
        if (last_look) {
            *seen = program_end_text(run) + "; state: " + current_state(run);
            return false;
        }
        if (now_ms() >= end) {
            *seen = ran_out(run, budget_ms, end) + "; state: " + current_state(run);
            return false;
        }
        // Events may have come in between the look above and this answer. The loop therefore goes
        // round once more, without sleeping, before it gives up.
        last_look = nothing_more_can_come(run);
        if (!last_look) sleep_ms(20);
    }
}

// A step's own time-out within what is left of the check's limit; no time-out: all of it.
static int64_t budget(const Run &run, int64_t timeout_ms) {
    // Once the deadline has passed this is 0, not a negative time, which the callers would
    // otherwise add to the clock.
    int64_t left = std::max<int64_t>(run.deadline_ms - now_ms(), 0);
    return timeout_ms == NO_TIME ? left : std::min(timeout_ms, left);
}

// ---- The steps ------------------------------------------------------------------------------

using StepHandler = bool (*)(const Step &step, Run &run, std::string *expected, std::string *seen);

// The control port's wait on a connection of its own, which matches a state that has already
// been or that the stream passes through.
static bool wait_on_control(Run &run, const std::string &conditions, int64_t budget_ms,
                            std::string *seen) {
    // The answer to a wait may come much later, while keep_looking asks for the state on
    // run.control. On one shared link the two replies could be taken for each other.
    ControlLink waiter;
    std::string error;
    if (!control_connect(run.sim.control_port, &waiter, &error)) {
        *seen = serving_stopped() ? "serving stopped by byte 0" : error;
        return false;
    }
    // Only the number sent to the simulator is held within these bounds; keep_looking goes on
    // working with budget_ms itself.
    int64_t wait_ms = std::clamp<int64_t>(budget_ms, 1, 86400000);
    // The simulator's wait and keep_looking's own end come together; either tells it alike.
    int64_t end = now_ms() + budget_ms;
    // Sent once, before the loop; each look then only tries to read the single reply.
    control_send(&waiter, "wait " + conditions + " timeout=" + std::to_string(wait_ms));
    bool met = keep_looking(
        run, budget_ms,
        [&](std::string *seen_now) {
            std::string reply;
            // No line within 50 ms just means not yet, and keep_looking gets its turn to test the
            // byte limit, the clock and the program's end.
            if (!read_control_line(&waiter, &reply, 50)) return Look::Waiting;
            // "OK " means met and all else is a failure. In a timeout reply the 13 characters of
            // "FAIL timeout " are cut off, which leaves the state for the message.
            if (reply.rfind("OK ", 0) == 0) return Look::Met;
            *seen_now = reply.rfind("FAIL timeout ", 0) == 0
                            ? ran_out(run, budget_ms, end) + "; state: " + reply.substr(13)
                            : reply;
            return Look::Failed;
        },
        seen);
    // Reached on every outcome of the loop, also when the loop gave up before the simulator had
    // answered.
    control_close(&waiter);
    return met;
}

// Conditions a=1 and b=2 become "a=1 b=2". run_wait_state sends this text to the control port as
// well as showing it, so its form is more than a matter of wording.
static std::string conditions_text(const Step &step) {
    std::string text;
    for (const StateCondition &c : step.conditions)
        text += (text.empty() ? "" : " ") + c.key + "=" + c.value;
    return text;
}

static bool run_wait_client(const Step &step, Run &run, std::string *expected, std::string *seen) {
    *expected = "a client connected";
    return wait_on_control(run, "clients>=1", budget(run, step.timeout_ms), seen);
}

static bool run_wait_state(const Step &step, Run &run, std::string *expected, std::string *seen) {
    *expected = conditions_text(step);
    return wait_on_control(run, *expected, budget(run, step.timeout_ms), seen);
}

// Asks once and does not wait. Values are compared as text, so "01" would not equal "1". All
// conditions are gone through, so the message names each one that differs, followed by the whole
// state.
static bool run_expect_state(const Step &step, Run &run, std::string *expected, std::string *seen) {
    std::string state = current_state(run);
    std::string differing;
    for (const StateCondition &c : step.conditions) {
        std::string value = state_value_of(state, c.key);
        if (value != c.value) differing += (differing.empty() ? "" : " ") + c.key + "=" + value;
    }
    *expected = conditions_text(step);
    *seen = differing + "; state: " + state;
    return differing.empty();
}

static bool run_wait_leave(const Step &step, Run &run, std::string *expected, std::string *seen) {
    *expected = step.leave_reason == "any" ? "the client left" : "a leave by " + step.leave_reason;
    return keep_looking(
        run, budget(run, step.timeout_ms),
        [&](std::string *seen_now) {
            std::vector<SimEvent> events = events_so_far();
            // Starting at the cursor rather than at the newest event lets a leave count that
            // happened before this step began.
            for (size_t i = run.leave_cursor; i < events.size(); i++) {
                const SimEvent &e = events[i];
                // A stop fails the step only if no untaken leave stands before it in the list,
                // since the events are read in order.
                if (e.kind == "stop") {
                    *seen_now = "serving stopped by byte 0";
                    return Look::Failed;
                }
                if (e.kind != "leave") continue;
                // The cursor moves past the leave whatever its reason, so one leave answers one
                // step. With leaves at events 4 and 9, the first wait sets the cursor to 5 and the
                // next finds 9. A leave for the wrong reason fails at once; no later one is waited
                // for.
                run.leave_cursor = i + 1;
                if (step.leave_reason == "any" || e.reason == step.leave_reason) return Look::Met;
                *seen_now = "a leave by " + e.reason;
                return Look::Failed;
            }
            return Look::Waiting;
        },
        seen);
}

static bool bytes_match(ByteMatch match, const std::vector<int> &seen,
                        const std::vector<int> &want) {
    switch (match) {
        case ByteMatch::Exactly:
            return seen == want;
        case ByteMatch::StartsWith:
            // The size has to be tested first: std::equal reads as many elements from seen as want
            // has and would run past the end of a shorter list. The same holds for EndsWith, which
            // compares from the back. An empty want fits any start or end.
            return seen.size() >= want.size() && std::equal(want.begin(), want.end(), seen.begin());
        case ByteMatch::EndsWith:
            return seen.size() >= want.size() &&
                   std::equal(want.rbegin(), want.rend(), seen.rbegin());
        case ByteMatch::Contains:
            return std::search(seen.begin(), seen.end(), want.begin(), want.end()) != seen.end();
    }
    return false;
}

static bool run_expect_bytes(const Step &step, Run &, std::string *expected, std::string *seen) {
    // Indexed by the number of step.match, so the order must stay that of ByteMatch.
    static const char *HOW[] = {"exactly", "starting with", "ending with", "containing"};
    std::vector<int> want(step.bytes.begin(), step.bytes.end());
    // A single look at what has been taken up to now; a task that needs later bytes has to wait in
    // a step before this one.
    std::vector<int> taken = bytes_taken();
    *expected = std::string("bytes ") + HOW[int(step.match)] + " " + list_text(want);
    *seen = std::to_string(taken.size()) + " bytes " + list_text(taken);
    return bytes_match(step.match, taken, want);
}

struct LedChange {
    int state;
    double t_ms;
};

// Turns the data bytes into the moments one bit flipped, starting from unlit. For bit 1 the bytes
// 2, 3, 1, 2 give 1, 1, 0, 1, so the changes are 1, 0, 1. The first change is therefore to lit,
// and the states alternate.
static std::vector<LedChange> led_changes(int bit) {
    std::vector<LedChange> changes;
    int lit = 0;
    for (const SimEvent &e : events_so_far()) {
        if (e.kind != "byte") continue;
        int now = (e.value >> bit) & 1;
        if (now != lit) changes.push_back({now, e.t_ms});
        lit = now;
    }
    return changes;
}

static bool run_expect_led(const Step &step, Run &, std::string *expected, std::string *seen) {
    std::vector<LedChange> changes = led_changes(step.bit);
    std::vector<int> states;
    for (const LedChange &c : changes) states.push_back(c.state);
    *expected = "LED " + std::to_string(step.bit) + " changes " + list_text(step.states);
    *seen = "changes " + list_text(states);
    // The whole list must agree, in number and order, before any timing is looked at. As the
    // changes alternate, a task that lists the same state twice in a row cannot be met.
    if (states != step.states) return false;
    if (step.interval_ms == NO_TIME) return true;
    *expected += " every " + std::to_string(step.interval_ms) + " ms +- " +
                 std::to_string(step.tolerance_ms) + " ms";
    // Gaps are measured between neighbouring changes, so the time before the first one is free,
    // and a single change has no gap to test.
    for (size_t i = 1; i < changes.size(); i++) {
        double apart = changes[i].t_ms - changes[i - 1].t_ms;
        // Both edges pass: 500 ms +- 50 ms accepts 450 to 550. The test uses the exact gap while
        // the message rounds it, so 550.3 fails and is shown as 550.
        if (std::fabs(apart - double(step.interval_ms)) > double(step.tolerance_ms)) {
            *seen = "change " + std::to_string(i + 1) + " came " +
                    std::to_string(std::lround(apart)) + " ms after change " + std::to_string(i);
            return false;
        }
    }
    return true;
}

static bool run_expect_exit(const Step &step, Run &run, std::string *expected, std::string *seen) {
    *expected = "the program ended with status " + std::to_string(step.exit_status);
    int64_t allowed = budget(run, step.timeout_ms);
    return keep_looking(
        run, allowed,
        [&](std::string *seen_now) {
            // The status is read only after the end is known. As this look then answers Met or
            // Failed itself, keep_looking's own message about an ended program does not arise
            // here.
            if (!program_has_ended(&run.program)) return Look::Waiting;
            int status = run.program.status;
            if (exited_with(status, step.exit_status)) return Look::Met;
            *seen_now = "it ended with " + describe_exit(status);
            return Look::Failed;
        },
        seen);
}

// The simulator writes the screenshot itself and may run in another directory, so it is given a
// full path. If the current directory cannot be read, the path stays relative to ".".
static std::string absolute(const std::string &path) {
    if (is_absolute_path(path)) return path;
    char here[4096];
    return std::string(getcwd(here, sizeof here) ? here : ".") + "/" + path;
}

static bool compare_pictures(const std::string &shot, const std::string &reference,
                             std::string *seen) {
    std::vector<uint8_t> a, b;
    uint32_t aw = 0, ah = 0, bw = 0, bh = 0;
    // The reference is read first, so when neither picture can be read the message names the
    // reference.
    if (!decode_png(reference, &b, &bw, &bh)) {
        *seen = "the reference " + reference + " cannot be read";
        return false;
    }
    if (!decode_png(shot, &a, &aw, &ah)) {
        *seen = "the screenshot cannot be read";
        return false;
    }
    // Needed for more than the message: the loop below uses the same offsets in both pictures and
    // relies on their being equally large.
    if (aw != bw || ah != bh) {
        *seen = "a " + std::to_string(aw) + " x " + std::to_string(ah) + " image against " +
                std::to_string(bw) + " x " + std::to_string(bh);
        return false;
    }
    long differing = 0;
    long first = -1;
    // Three bytes make a pixel, and any difference in them counts, with no tolerance. In a picture
    // 100 wide, a first difference at byte 750 is pixel 250, reported as 50,2.
    for (size_t i = 0; i + 2 < a.size(); i += 3) {
        if (memcmp(&a[i], &b[i], 3) == 0) continue;
        if (first < 0) first = long(i / 3);
        differing++;
    }
    if (!differing) return true;
    *seen = std::to_string(differing) + " differing pixels, the first at " +
            std::to_string(first % long(aw)) + "," + std::to_string(first / long(aw));
    return false;
}

static bool run_take_screenshot(const Step &step, Run &run, std::string *expected,
                                std::string *seen) {
    const std::string &out = run.request->out_dir;
    // With an output directory, save_to is placed below it; without one it is relative to the
    // current directory.
    std::string path = absolute(out.empty() ? step.save_to : out + "/" + step.save_to);
    std::string reply;
    *expected = step.compare_with.empty() ? "a screenshot" : "the image of " + step.compare_with;
    // The file is read back only after an OK, since until then the picture may not have been
    // written.
    if (!control_command(&run.control, "screenshot " + path, &reply, REPLY_MS) ||
        reply.rfind("OK", 0) != 0) {
        *seen = reply.empty() ? "no reply" : reply;
        return false;
    }
    if (step.compare_with.empty()) return true;
    // A relative reference is looked for beside the task file, not in the output or current
    // directory, so a task finds its pictures wherever the check is started.
    std::string reference = is_absolute_path(step.compare_with)
                                ? step.compare_with
                                : run.task_dir + "/" + step.compare_with;
    return compare_pictures(path, reference, seen);
}

static bool run_delay(const Step &step, Run &run, std::string *expected, std::string *seen) {
    *expected = "no more than max-bytes data bytes";
    int64_t end = now_ms() + budget(run, step.delay_ms);
    // Sleeping in short pieces lets the byte limit end a flooding program during the delay instead
    // of after it.
    while (now_ms() < end) {
        if (over_limit(run, seen)) return false;
        // The rest can drop to zero or below between the two readings of the clock; sleep_for then
        // returns at once.
        sleep_ms(std::min<int64_t>(20, end - now_ms()));
    }
    return true;
}

struct StepRunner {
    StepKind kind;
    StepHandler run;
};

// run_check calls what handler_for finds here directly, so each kind a task can hold needs a row.
static const StepRunner STEP_RUNNERS[] = {
    {StepKind::WaitClient, run_wait_client},
    {StepKind::WaitState, run_wait_state},
    {StepKind::ExpectState, run_expect_state},
    {StepKind::WaitLeave, run_wait_leave},
    {StepKind::ExpectBytes, run_expect_bytes},
    {StepKind::ExpectLed, run_expect_led},
    {StepKind::ExpectExit, run_expect_exit},
    {StepKind::TakeScreenshot, run_take_screenshot},
    {StepKind::Delay, run_delay},
};

static StepHandler handler_for(StepKind kind) {
    for (const StepRunner &r : STEP_RUNNERS)
        if (r.kind == kind) return r.run;
    return nullptr;
}

// ---- The whole check ------------------------------------------------------------------------

static std::string step_label(const Step &step, size_t index) {
    // Steps are counted from 1 for the reader; the kind stands in where the task gives the step no
    // name.
    return std::to_string(index + 1) + " (" +
           (step.name.empty() ? std::string(step_kind_name(step.kind)) : step.name) + ")";
}

// The search goes on after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, as it would then match without end.
static std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Without an output directory the result is empty rather than a path in the current directory.
static std::string evidence(const CheckRequest &request, const std::string &name) {
    return request.out_dir.empty() ? "" : request.out_dir + "/" + name;
}

// The simulator's own files from its end, for when it ended before the checker could ask it
// (serving stopped by byte 0): the state and the image did not change since.
static const char *const SIMULATOR_STATE = "simulator-state.json";
// Named unlike screenshot.png so that finish_run can tell the picture it asked for from the one
// the simulator writes by itself.
static const char *const SIMULATOR_SCREENSHOT = "simulator-end.png";

static CheckResult error_result(const Task &task, const std::string &reason) {
    CheckResult result;
    result.verdict = Verdict::Error;
    result.reason = reason;
    result.line = "ERROR " + task.name + ": " + reason;
    // One entry for each step even though none ran, so results and task steps can still be matched
    // by index.
    result.steps.resize(task.steps.size());
    return result;
}

// Set for the checks of a class that run side by side in one network.
static const char *const SIDE_BY_SIDE = "CLAVIMO_CHECK_SIDE_BY_SIDE";

// The order matters. In a private network 9999 cannot be taken by someone else. Side by side, the
// port is not even tried, because several checks could find it free at the same moment. 0 leaves
// the choice open, and the port really used is then read from the started simulator.
int choose_port(std::string *note) {
    std::string why_not;
    if (enter_private_network(&why_not)) return 9999;
    if (getenv(SIDE_BY_SIDE)) return 0;
    if (port_is_free(9999)) return 9999;
    *note = "note: " + why_not +
            ", and port 9999 is taken: a program that hard-codes 9999 cannot be checked now "
            "(CLAVIMO_PORT and {port} still tell the port)";
    return 0;
}

std::string start_checks_side_by_side() {
    std::string why_not;
    if (!checks_share_one_network(&why_not)) return "";
    // choose_port tests only whether this is set, so this function has to run before it.
    set_environment(SIDE_BY_SIDE, "1");
    return "note: " + why_not +
           ", and the checks of a class run side by side, each simulator on a free port: a "
           "program that hard-codes 9999 cannot be checked (CLAVIMO_PORT and {port} still tell "
           "the port)";
}

// Each part needs the one before it: the simulator must run before it can be connected to, and
// watching starts before the program so that no event is missed. On failure, what has already
// started is left for run_check to end.
static bool start_everything(const CheckRequest &request, Run *run, std::string *error) {
    std::string program_path;
    // Looked up before anything is started, so a mistyped name fails without a simulator to clear
    // away.
    if (!find_program(request.program[0], &program_path)) {
        *error = request.program[0] + ": program not found or not executable";
        return false;
    }
    become_subreaper();
    SimulatorStart start;
    start.path = request.simulator;
    start.port = request.port;
    start.start_given = request.task.start_given;
    start.phase = request.task.start_phase;
    start.position = request.task.start_position;
    if (!request.out_dir.empty()) {
        start.outputs = {{"--trace", evidence(request, "trace.txt")},
                         {"--vcd", evidence(request, "run.vcd")},
                         {"--gif", evidence(request, "run.gif")},
                         {"--state", evidence(request, SIMULATOR_STATE)},
                         {"--screenshot", evidence(request, SIMULATOR_SCREENSHOT)}};
        start.errors_path = evidence(request, "simulator-stderr.txt");
    }
    if (!start_simulator(start, &run->sim, error)) return false;
    if (!control_connect(run->sim.control_port, &run->control, error) ||
        !start_watching(run->sim.control_port, error))
        return false;
    std::vector<std::string> args;
    // Uses the port the simulator reports, which may differ from request.port when that was 0.
    for (const std::string &arg : request.program)
        args.push_back(replace_all(arg, "{port}", std::to_string(run->sim.port)));
    // Puts the name back as given, because {port} is replaced in the arguments only and the
    // program was looked up under the unchanged name.
    args[0] = request.program[0];
    return start_program(program_path, args, run->sim.port, evidence(request, "stdout.txt"),
                         evidence(request, "stderr.txt"), &run->program, error);
}

// What the simulator saw, for a person at a terminal.
static std::vector<std::string> seen_details(const std::string &state) {
    // Shows at most the last eight bytes: of 20 they are numbers 12 to 19, counted from 0. The min
    // keeps the start from falling before the list when there are fewer.
    std::vector<int> bytes = bytes_taken();
    std::vector<int> last(bytes.end() - std::min<ptrdiff_t>(ptrdiff_t(bytes.size()), 8),
                          bytes.end());
    std::string leave = "none";
    // Later events overwrite earlier ones, so the last leave or stop is what is shown.
    for (const SimEvent &e : events_so_far()) {
        if (e.kind == "leave") leave = e.reason;
        if (e.kind == "stop") leave = "serving stopped by byte 0";
    }
    return {"  last bytes: " + list_text(last) + " of " + std::to_string(bytes.size()),
            "  last leave: " + leave, "  state: " + state};
}

static void keep_simulator_file_if_missing(const CheckRequest &request, const char *own,
                                           const char *wanted) {
    std::string from = evidence(request, own), to = evidence(request, wanted);
    struct stat info {};
    // The second stat overwrites info, so the size tested is that of the simulator's own file. An
    // empty one is not worth keeping. Unless it is renamed, it is removed, so a picture or state
    // is not left under two names.
    if (stat(to.c_str(), &info) != 0 && stat(from.c_str(), &info) == 0 && info.st_size > 0)
        rename(from.c_str(), to.c_str());
    else
        remove(from.c_str());
}

// The screenshot and state are asked for while the simulator still answers, then the program is
// ended, and the simulator last. Ending the simulator earlier would lose both answers.
static void finish_run(const CheckRequest &request, Run &run, CheckResult *result,
                       const std::string &state_at_end) {
    if (!request.out_dir.empty()) {
        std::string reply;
        // The reply is not looked at: if no picture was written, the simulator's own one takes its
        // place at the end of this function.
        control_command(&run.control, "screenshot " + absolute(evidence(request, "screenshot.png")),
                        &reply, REPLY_MS);
        if (control_command(&run.control, "state json", &reply, REPLY_MS) &&
            reply.rfind("OK ", 0) == 0) {
            FILE *file = fopen(evidence(request, "state.json").c_str(), "wb");
            if (file) {
                // Skips the "OK " that was just tested, so the file holds the JSON alone.
                fprintf(file, "%s\n", reply.c_str() + 3);
                fclose(file);
            }
        }
    }
    result->details = seen_details(state_at_end);
    end_program_tree();
    std::string reply;
    control_command(&run.control, "stop", &reply, REPLY_MS);
    control_close(&run.control);
    // Has to come before the files are sorted out below, as the simulator writes its own ones when
    // it ends.
    wait_simulator(&run.sim, SIMULATOR_END_MS);
    if (!request.out_dir.empty()) {
        keep_simulator_file_if_missing(request, SIMULATOR_STATE, "state.json");
        keep_simulator_file_if_missing(request, SIMULATOR_SCREENSHOT, "screenshot.png");
    }
}

CheckResult run_check(const CheckRequest &request) {
    int64_t started = now_ms();
    const Task &task = request.task;
    Run run;
    run.request = &request;
    size_t slash = task.path.find_last_of(PATH_SEPARATORS);
    // Keeps what stands before the last separator: "tasks/a.txt" gives "tasks", and a bare name
    // gives ".". For "/a.txt" it is empty, and the "/" added later makes that the root again.
    run.task_dir = slash == std::string::npos ? "." : task.path.substr(0, slash);
    std::string error;
    if (!start_everything(request, &run, &error)) {
        // The start may have failed at any point, so both are ended without asking which of them
        // had been started.
        end_program_tree();
        end_simulator_now();
        CheckResult result = error_result(task, error);
        result.seconds = double(now_ms() - started) / 1000;
        return result;
    }
    run.deadline_ms = started + task.timeout_ms;
    CheckResult result;
    result.steps.resize(task.steps.size());
    result.verdict = Verdict::Pass;
    for (size_t i = 0; i < task.steps.size(); i++) {
        const Step &step = task.steps[i];
        std::string expected, seen;
        // Set before the handler runs, so a failed step counts as reached while the steps after it
        // do not.
        result.steps[i].reached = true;
        bool met = handler_for(step.kind)(step, run, &expected, &seen);
        result.steps[i].passed = met;
        result.steps[i].output = "expected " + expected + (met ? "" : ", seen " + seen);
        // The first unmet step decides the verdict and ends the loop, since later steps build on
        // what earlier ones waited for.
        if (met) continue;
        result.verdict = Verdict::Fail;
        result.failed_step = int(i + 1);
        result.step_label = step_label(step, i);
        result.expected = expected;
        result.seen = seen;
        break;
    }
    // The state is fetched before finish_run begins, so the details show it as the last step left
    // it, ahead of the program's end and the stop.
    finish_run(request, run, &result, current_state(run));
    result.line = result.verdict == Verdict::Pass
                      ? "PASS " + task.name
                      : "FAIL " + task.name + ": step " + result.step_label + ": expected " +
                            result.expected + ", seen " + result.seen;
    result.seconds = double(now_ms() - started) / 1000;
    return result;
}

// Ends both sides without the Run, so it can be called from outside run_check. No evidence is
// gathered and no result is made.
void abandon_check() {
    end_program_tree();
    end_simulator_now();
}
