// send_args: the command line, the greeting and the byte generators of clavimo-send.
// Depends on nothing but the standard library.
#include "send_args.h"

#include <cstdlib>

#include "numbers.h"

// ---- Numbers ---------------------------------------------------------------------------------

bool parse_byte(const std::string &text, uint8_t *byte) {
    // The range 0 to 255 makes the cast below lossless; on failure *byte keeps its old value.
    long long value = 0;
    if (!parse_number_in_notation(text, 0, 255, &value)) return false;
    *byte = static_cast<uint8_t>(value);
    return true;
}

// ---- Command line ----------------------------------------------------------------------------

static bool choose_source(SendOptions *options, ByteSource source, std::string *error) {
    // Byte operands arrive one by one and each chooses Arguments again, so only that source may
    // repeat: "1 2" passes, while "- -" or a second --steps is refused.
    bool other = options->source != ByteSource::None && options->source != source;
    bool again = source != ByteSource::Arguments && options->source == source;
    if (other || again) {
        *error = "give only one of: bytes, '-', --steps, --floor, --replay";
        return false;
    }
    options->source = source;
    return true;
}

// The range must lie within int, since it is what keeps the cast at the end from losing digits.
// *field is written only on success.
static bool set_number(const char *name, const std::string &value, long long min, long long max,
                       int *field, std::string *error) {
    long long number = 0;
    if (!parse_whole_number(value, min, max, &number)) {
        *error = std::string("--") + name + " wants a whole number from " + std::to_string(min) +
                 " to " + std::to_string(max) + ", not '" + value + "'";
        return false;
    }
    *field = static_cast<int>(number);
    return true;
}

// ---- The option table: the one list of options, read by the parser and the usage text ------

// What an option does to the options; `name` is its long name, for messages. Options without
// a value are given an empty one.
using OptionSetter = bool (*)(const char *name, const std::string &value, SendOptions *options,
                              std::string *error);

// One row drives both the parser and the usage text, so an option added to the table is accepted
// and documented together. Whether value_name is null decides if take_option fetches a value, so
// it must agree with what the setter expects.
struct OptionRule {
    const char *long_name;
    char short_name;
    const char *value_name;  // as the usage shows it; nullptr: the option takes no value
    OptionGroup group;
    const char *help;  // the usage text; each '\n' continues in the help column
    OptionSetter set;
};

static bool set_host(const char *, const std::string &value, SendOptions *o, std::string *e) {
    if (value.empty()) *e = "--host wants a host name or IPv4 address";
    o->host = value;
    return !value.empty();
}

// A whole number in [min, max] into a field of the options.
template <int SendOptions::*field, long long min, long long max>
static bool set_int(const char *name, const std::string &value, SendOptions *o, std::string *e) {
    // The field and its range are template arguments, so each option gets a plain function of its
    // own that fits OptionSetter, with no extra data in the table.
    return set_number(name, value, min, max, &(o->*field), e);
}

// The value to store is a parameter because a flag may switch something off: --no-restart writes
// false to restart_at_end.
template <bool SendOptions::*flag, bool to>
static bool set_flag(const char *, const std::string &, SendOptions *o, std::string *) {
    o->*flag = to;
    return true;
}

// The source is claimed before the number is read, so a clash of sources is reported ahead of a
// bad number. The same holds for --floor and --replay.
static bool set_steps(const char *name, const std::string &value, SendOptions *o, std::string *e) {
    return choose_source(o, ByteSource::Steps, e) &&
           set_number(name, value, -MAX_STEPS, MAX_STEPS, &o->steps, e);
}

static bool set_floor(const char *name, const std::string &value, SendOptions *o, std::string *e) {
    return choose_source(o, ByteSource::Floor, e) &&
           set_number(name, value, 0, TOP_FLOOR, &o->floor, e);
}

static bool set_replay(const char *, const std::string &value, SendOptions *o, std::string *e) {
    if (!choose_source(o, ByteSource::Replay, e)) return false;
    if (value.empty()) *e = "--replay wants the name of a trace file";
    o->replay_path = value;
    return !value.empty();
}

// Slower than a hundredth, a recorded minute would take most of a week.
constexpr double MIN_SPEED = 0.01;
constexpr double MAX_SPEED = 1000000.0;

static bool set_speed(const char *, const std::string &value, SendOptions *o, std::string *e) {
    // Stays null for an empty value, as strtod is not called then; the test of plain must come
    // first below, before *end is read.
    char *end = nullptr;
    double speed = value.empty() ? 0.0 : strtod(value.c_str(), &end);
    // Written as a plain number: no "inf", "nan" or hex float sneaks in through strtod.
    bool plain = !value.empty() && value.find_first_not_of("0123456789.") == std::string::npos;
    // The character test lets "1.2.3" and "." through; *end catches them, because strtod stops at
    // the second point of the one and converts nothing of the other. "1e3" already fails the
    // character test.
    if (!plain || *end != '\0' || !(speed >= MIN_SPEED) || speed > MAX_SPEED) {
        *e = "--speed wants a number from 0.01 to 1000000 (1 = as recorded, 2 = twice as fast, "
             "0.01 = a hundred times slower), not '" +
             value + "'";
        return false;
    }
    // A stored speed is at least 0.01, which lets parse_send_args read a nonzero speed as "--speed
    // was given".
    o->speed = speed;
    return true;
}

// In the order of the usage text.
static const OptionRule OPTIONS[] = {
    {"steps", 's', "N", OptionGroup::Generator,
     "N steps forward from the greeted phase; a negative N goes back", set_steps},
    {"floor", 'f', "K", OptionGroup::Generator,
     "bring the lift to floor K (0 to 5), that is position 139*K", set_floor},
    {"replay", 'r', "FILE", OptionGroup::Replay,
     "play back a simulator's --trace FILE with its recorded spacing", set_replay},
    {"speed", 'S', "X", OptionGroup::Replay,
     "replay X times faster (0.01: a hundred times slower; default 1)", set_speed},
    {"host", 'H', "HOST", OptionGroup::General, "host name or IPv4 address (default 127.0.0.1)",
     set_host},
    {"port", 'p', "PORT", OptionGroup::General, "TCP port (default 9999)",
     set_int<&SendOptions::port, 1, 65535>},
    {"delay", 'd', "MS", OptionGroup::General,
     "pause MS milliseconds between two data bytes (default 0)",
     set_int<&SendOptions::delay_ms, 0, 3600000>},
    {"no-restart", 'n', nullptr, OptionGroup::General,
     "just close the connection at the end, without sending 255",
     set_flag<&SendOptions::restart_at_end, false>},
    {"timeout", 't', "S", OptionGroup::General,
     "wait at most S seconds to connect, for the greeting, and for\n"
     "the simulator to close the connection after the last byte;\n"
     "0 waits forever\n"
     "(default 5)",
     set_int<&SendOptions::timeout_s, 0, 3600>},
    {"wait", 'w', "S", OptionGroup::General,
     "keep trying for up to S seconds while the simulator does not\n"
     "serve yet (not started, ending the last client, another client\n"
     "served, its queue full)",
     set_int<&SendOptions::wait_s, 0, 3600>},
    {"help", 'h', nullptr, OptionGroup::General, "show this help and exit",
     set_flag<&SendOptions::help, true>},
    {"version", 'V', nullptr, OptionGroup::General, "show the version and exit",
     set_flag<&SendOptions::version, true>},
};

// Only the full name matches, with no abbreviations. The result points into the static table, so
// it stays valid and is not to be freed.
static const OptionRule *find_long_option(const std::string &name) {
    for (const OptionRule &rule : OPTIONS)
        if (name == rule.long_name) return &rule;
    return nullptr;
}

static const OptionRule *find_short_option(char name) {
    for (const OptionRule &rule : OPTIONS)
        if (name == rule.short_name) return &rule;
    return nullptr;
}

// Width of the left part of the usage text, in characters; the help begins after it.
constexpr size_t HELP_COLUMN = 22;

static std::string option_line(const OptionRule &rule) {
    std::string line = std::string("  -") + rule.short_name + ", --" + rule.long_name;
    if (rule.value_name) line += std::string(" ") + rule.value_name;
    // "  -s, --steps N" is 15 characters long and gets 7 blanks. A left part of more than 20
    // characters gets two blanks, so its help starts further right but never touches it.
    line.append(line.size() + 2 <= HELP_COLUMN ? HELP_COLUMN - line.size() : 2, ' ');
    for (const char *c = rule.help; *c; ++c) {
        line += *c;
        // Continuation lines are indented to the full column whatever the length of the first
        // line's left part.
        if (*c == '\n') line.append(HELP_COLUMN, ' ');
    }
    return line + "\n";
}

// Keeps the table's order within the group, so moving a row changes the usage text.
std::string usage_option_lines(OptionGroup group) {
    std::string lines;
    for (const OptionRule &rule : OPTIONS)
        if (rule.group == group) lines += option_line(rule);
    return lines;
}

static bool add_operand(const std::string &text, SendOptions *options, std::string *error) {
    // A lone "-" is handled before parse_byte, which would otherwise be asked to read it as a
    // number.
    if (text == "-") return choose_source(options, ByteSource::Stdin, error);
    uint8_t byte = 0;
    if (!parse_byte(text, &byte)) {
        *error = "'" + text + "' is not a byte: write 0..255 as decimal, 0x hex or 0b binary";
        return false;
    }
    // Looking at the last byte is enough, as this test runs before each new one is added: in "1 0
    // 2" the 0 is accepted and the 2 is refused.
    if (!options->bytes.empty() && is_control_byte(options->bytes.back())) {
        *error = "nothing may follow the byte " + std::to_string(options->bytes.back()) +
                 ": the simulator reads no further byte after 0 or 255";
        return false;
    }
    options->bytes.push_back(byte);
    // The byte is already stored when a clash of sources is found; the false result ends the
    // parse, so a caller must not use the options after a failure.
    return choose_source(options, ByteSource::Arguments, error);
}

// Splits "--name=value", "--name value", "-x value" and "-xvalue"; *next moves past the value.
static bool take_option(const std::vector<std::string> &args, size_t *next, SendOptions *options,
                        std::string *error) {
    const std::string arg = args[*next];
    const OptionRule *rule = nullptr;
    std::string value;
    bool has_value = false;
    // rfind from position 0 can match only at the start, so this is a prefix test.
    if (arg.rfind("--", 0) == 0) {
        size_t equals = arg.find('=');
        // "--port=80" has its "=" at 6, so 4 characters from 2 on give "port". Without "=" the
        // count is npos, which takes the rest.
        rule = find_long_option(arg.substr(2, equals == std::string::npos ? equals : equals - 2));
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
            // Kept apart from value being empty: "--host=" has a value, the empty one, and
            // set_host refuses it instead of the next argument being taken for it.
            has_value = true;
        }
    } else {
        // arg[1] exists because parse_send_args passes on only arguments longer than one
        // character. What follows the letter is a value, so flags cannot be bundled: "-nh" fails
        // as -n with a value.
        rule = find_short_option(arg[1]);
        if (arg.size() > 2) {
            value = arg.substr(2);
            has_value = true;
        }
    }
    if (!rule) {
        *error = "unknown option '" + arg + "'";
        return false;
    }
    if (rule->value_name && !has_value) {
        if (*next + 1 >= args.size()) {
            *error = "option --" + std::string(rule->long_name) + " wants a value";
            return false;
        }
        // The next argument is taken even if it begins with "-", which is what makes "--steps -3"
        // work. Moving *next also moves the caller's loop index, so the value is not read again as
        // an operand.
        value = args[++*next];
    } else if (!rule->value_name && has_value) {
        *error = "option --" + std::string(rule->long_name) + " takes no value";
        return false;
    }
    return rule->set(rule->long_name, value, options, error);
}

bool parse_send_args(const std::vector<std::string> &args, SendOptions *options,
                     std::string *error) {
    // After "--" each argument is an operand, even one that starts with "-".
    bool options_ended = false;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &arg = args[i];
        // The length test leaves a lone "-" to add_operand, where it means standard input.
        bool is_option = !options_ended && arg.size() > 1 && arg[0] == '-';
        if (is_option && arg == "--") {
            options_ended = true;
            continue;
        }
        bool ok =
            is_option ? take_option(args, &i, options, error) : add_operand(arg, options, error);
        if (!ok) return false;
        // Help and version end the parse with success at once: later arguments are not looked at
        // and the checks below are skipped, so the caller must test these flags before using the
        // rest. A mistake further left is still reported first.
        if (options->help || options->version) return true;
    }
    // Checks between options wait until all arguments are read, so that "--speed 2 --replay FILE"
    // works in either order.
    if (options->speed != 0 && options->source != ByteSource::Replay) {
        *error = "--speed applies only to --replay";
        return false;
    }
    // A replay sends what the trace holds, with its spacing and its ends.
    if (options->source == ByteSource::Replay &&
        (options->delay_ms != 0 || !options->restart_at_end)) {
        *error =
            "--delay and --no-restart do not apply to --replay: the trace sets the spacing and the "
            "ends";
        return false;
    }
    // Success does not mean that a source was chosen: without operands or a source option,
    // options->source is as the caller passed it in.
    return true;
}

// ---- Greeting --------------------------------------------------------------------------------

bool parse_greeting(const std::string &text, Greeting *greeting) {
    // "4\n278\n" has 6 characters and its first line feed at 1, so the second line is the 6 - 1 -
    // 2 = 3 characters from 2 on, "278".
    size_t first_end = text.find('\n');
    if (first_end == std::string::npos || text.empty() || text.back() != '\n') return false;
    std::string first = text.substr(0, first_end);
    std::string second = text.substr(first_end + 1, text.size() - first_end - 2);
    long long phase = 0;
    long long position = 0;
    if (!parse_whole_number(first, INT32_MIN, INT32_MAX, &phase)) return false;
    if (!parse_whole_number(second, INT32_MIN, INT32_MAX, &position)) return false;
    // Written only once both lines have been read, so a failed call leaves *greeting as it was.
    // The ranges above make the casts lossless.
    greeting->phase = static_cast<int32_t>(phase);
    greeting->position = static_cast<int32_t>(position);
    return true;
}

// ---- Generators ------------------------------------------------------------------------------

// What the tool knows of the motor while it plans: the phase, the lift position, and whether
// the next step counts two positions (only right after a take-up from released coils).
struct MotorPlan {
    int32_t phase;
    // Wider than the greeted 32-bit position, so that steps from either end of its range cannot
    // overflow.
    long long position;
    bool next_step_double;
    // The caller's list, not owned; it must outlive the plan.
    std::vector<uint8_t> *bytes;
};

// From released coils the first byte only takes up the phase; the first coil is as good as
// any pattern.
static void take_up_if_released(MotorPlan *plan) {
    if (plan->phase != COIL_RELEASED) return;
    plan->phase = next_coil(COIL_RELEASED, 1);
    // The take-up byte leaves position alone; the first real step makes up for it by counting two.
    plan->next_step_double = true;
    plan->bytes->push_back(static_cast<uint8_t>(plan->phase));
}

static void step(MotorPlan *plan, int direction) {
    plan->phase = next_coil(plan->phase, direction);
    // From position 10 with the flag set, a step forward gives 12 and the next one 13. The flag
    // must be cleared after this line and not before, or the double step would be lost.
    plan->position += plan->next_step_double ? 2 * direction : direction;
    plan->next_step_double = false;
    plan->bytes->push_back(static_cast<uint8_t>(plan->phase));
}

static bool can_step(const Greeting &greeting, std::string *error) {
    // Released coils pass because take_up_if_released gives them a phase before the first step.
    if (greeting.phase == COIL_RELEASED || coil_index(greeting.phase) != NOT_A_COIL) return true;
    *error = "the motor phase is " + std::to_string(greeting.phase) +
             ", not a coil pattern (1, 2, 4 or 8): the simulator refuses every step from it";
    return false;
}

static void plan_steps(MotorPlan *plan, int steps) {
    take_up_if_released(plan);
    int direction = steps > 0 ? 1 : -1;
    // Comparing with != serves both directions: for -2, i runs 0, -1 and stops at -2. Zero steps
    // would still send the take-up byte, so generate_moves returns before it gets here.
    for (int i = 0; i != steps; i += direction) step(plan, direction);
}

// Walks toward the target; after a double first step that overshoots by one it steps back.
static void plan_floor(MotorPlan *plan, long long target) {
    // From released coils at 138 with target 139, the first step lands on 140 and a second goes
    // back to 139. The loop ends because later steps move by one and cannot jump over the target.
    take_up_if_released(plan);
    while (plan->position != target) step(plan, plan->position < target ? 1 : -1);
}

bool generate_moves(const SendOptions &options, const Greeting &greeting,
                    std::vector<uint8_t> *bytes, std::string *error) {
    // Cleared first, so a failure or a plan without moves leaves no bytes of an earlier call.
    bytes->clear();
    MotorPlan plan{greeting.phase, greeting.position, false, bytes};
    if (options.source == ByteSource::Steps) {
        // No move is needed, so this succeeds from a phase that can_step would refuse; a lift
        // already at its floor is treated the same way below.
        if (options.steps == 0) return true;
        if (!can_step(greeting, error)) return false;
        plan_steps(&plan, options.steps);
        return true;
    }
    // The other sources bring their own bytes, so there is nothing to generate and that is no
    // error.
    if (options.source != ByteSource::Floor) return true;
    long long target = static_cast<long long>(STEPS_PER_FLOOR) * options.floor;
    // For floor 2 the target is 139 * 2 = 278; from position 300 the distance is 22, walked
    // backwards. The subtraction is done in long long, so no greeted position overflows it.
    long long distance = std::llabs(target - greeting.position);
    if (distance == 0) return true;
    if (!can_step(greeting, error)) return false;
    // Tested before planning, since the greeted position may be far off and each step adds a byte
    // to the list.
    if (distance > MAX_STEPS) {
        *error = "the lift is " + std::to_string(distance) + " positions from floor " +
                 std::to_string(options.floor) + ", more than " + std::to_string(MAX_STEPS) +
                 " steps";
        return false;
    }
    plan_floor(&plan, target);
    return true;
}
