// options: the command line of clavimo, from one table that drives both getopt_long and
// --help. Depends on nothing but the C and C++ libraries.
#ifdef _WIN32
#include <ws2tcpip.h>  // inet_pton
#else
#include <arpa/inet.h>
#endif
#include <getopt.h>

#include <climits>
#include <string>
#include <vector>

#include "app.h"
#include "numbers.h"
#include "protocol.h"

#ifndef CLAVIMO_VERSION
#define CLAVIMO_VERSION "unknown"
#endif

// Turns argv into an Options and writes the usage and version texts. parse_options builds
// getopt_long's tables from RULES, maps each value it returns back to a rule and calls that rule's
// setter, which checks the text and stores it or says why not. The scan stops at the first error
// and leaves the options applied before it in place. usage_text walks the same table, so a new
// option needs a setter and a row. getopt_long keeps its state in globals, so two scans must not
// run at once.
static bool set_whole(const char *text, long min, long max, int *field, const char *what,
                      std::string *error) {
    long long number = 0;
    // The narrowing to int loses nothing as long as min and max fit in an int, as they do for the
    // callers here. On failure *field keeps its earlier value.
    if (parse_whole_number(text, min, max, &number)) {
        *field = int(number);
        return true;
    }
    *error = std::string("'") + text + "' is not " + what + " from " + std::to_string(min) +
             " to " + std::to_string(max);
    return false;
}

static bool set_file(const char *v, std::string *field, std::string *e) {
    // "--trace=" satisfies getopt_long with an empty value, so the missing name has to be caught
    // here.
    if (!*v) {
        *e = "needs a file name";
        return false;
    }
    *field = v;
    return true;
}
static bool set_port(Options *o, const char *v, std::string *e) {
    return set_whole(v, 0, 65535, &o->port, "a port number", e);
}
static bool set_listen(Options *o, const char *v, std::string *e) {
    in_addr address{};
    // inet_pton takes only a dotted IPv4 address: a host name or "::1" is refused too.
    if (inet_pton(AF_INET, v, &address) != 1) {
        *e = std::string("'") + v + "' is not an IPv4 address such as 127.0.0.1";
        return false;
    }
    // Bound, such an address takes no connection: the program would only wait.
    uint32_t host_order = ntohl(address.s_addr);
    if (host_order == INADDR_BROADCAST || (host_order >> 28) == 0xE) {
        *e = std::string("'") + v + "' is a " +
             (host_order == INADDR_BROADCAST ? "broadcast" : "multicast") +
             " address: give one of this machine's, such as 127.0.0.1";
        return false;
    }
    char canonical[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, canonical, sizeof canonical);
    o->listen = canonical;  // as the "listening on" line shows it
    // Kept in network byte order, as inet_pton filled it; host_order serves only the test above.
    o->listen_address = address.s_addr;
    return true;
}
static bool set_headless(Options *o, const char *, std::string *) {
    o->headless = true;
    return true;
}
static bool set_timeout(Options *o, const char *v, std::string *e) {
    return set_whole(v, 1, 86400, &o->timeout_s, "a whole number of seconds", e);
}
static bool set_screenshot(Options *o, const char *v, std::string *e) {
    return set_file(v, &o->screenshot, e);
}
static bool set_trace(Options *o, const char *v, std::string *e) {
    return set_file(v, &o->trace, e);
}
static bool set_vcd(Options *o, const char *v, std::string *e) {
    return set_file(v, &o->vcd, e);
}
static bool set_state(Options *o, const char *v, std::string *e) {
    return set_file(v, &o->state, e);
}
static bool set_gif(Options *o, const char *v, std::string *e) {
    return set_file(v, &o->gif, e);
}
static bool set_scale(Options *o, const char *v, std::string *e) {
    return set_whole(v, 1, 4, &o->scale, "a whole scale factor", e);
}
static bool set_slow(Options *o, const char *v, std::string *e) {
    return set_whole(v, 0, 10000, &o->slow_ms, "a whole number of milliseconds", e);
}
static bool set_control(Options *o, const char *v, std::string *e) {
    return set_whole(v, 0, 65535, &o->control_port, "a port number", e);
}
static bool set_start_phase(Options *o, const char *v, std::string *e) {
    long long phase = 0;
    // The range alone would let 3, 5, 6 and 7 through, so coil_index has to recognise the number
    // as well; 0 is the one pattern accepted without it.
    if (parse_whole_number(v, 0, 8, &phase) &&
        (phase == COIL_RELEASED || coil_index(int32_t(phase)) != NOT_A_COIL)) {
        o->start_phase = int(phase);
        return true;
    }
    *e = std::string("'") + v + "' is not a coil pattern: 0 (released), 1, 2, 4 or 8";
    return false;
}
static bool set_start_position(Options *o, const char *v, std::string *e) {
    // getopt_long hands over the next word even when it begins with '-', so "--start-position -5"
    // arrives here as "-5", not as another option.
    return set_whole(v, INT32_MIN, INT32_MAX, &o->start_position, "a step position", e);
}
static bool set_help(Options *o, const char *, std::string *) {
    o->help = true;
    return true;
}
static bool set_version(Options *o, const char *, std::string *) {
    o->version = true;
    return true;
}

// One row of the table. value_name decides more than the help text: it also tells getopt_long
// whether the option requires a value.
struct OptionRule {
    const char *long_name;
    char short_name;         // 0: long form only
    const char *value_name;  // nullptr: takes no value
    const char *help;        // nullptr: not listed by --help
    // On false, *error holds only the reason; parse_options puts the option's name in front. value
    // is null for a rule without value_name, so such a setter must not read it.
    bool (*apply)(Options *options, const char *value, std::string *error);
};

// Row order is the order of --help. Rows can be moved or inserted freely, since getopt_long's
// values are computed from the table at each call, but short names must stay unique. The ranges in
// the help texts are written by hand and must change together with the setters' limits.
static const OptionRule RULES[] = {
    {"port", 'p', "N", "listen on TCP port N (default 9999); 0: a free one", set_port},
    {"listen", 0, "ADDR", "listen on this IPv4 address only (default: all)", set_listen},
    {"headless", 0, nullptr, "no window, no display; end when serving stops", set_headless},
    {"timeout", 0, "S", "end after S seconds (1-86400), with status 3", set_timeout},
    {"trace", 0, "FILE", "one line per event to FILE ('-': standard output)", set_trace},
    {"vcd", 0, "FILE", "the port's bits as a Value Change Dump to FILE", set_vcd},
    {"state", 0, "FILE", "the devices' state as JSON to FILE at the end", set_state},
    {"screenshot", 0, "FILE", "the 768 x 600 image as PNG to FILE at the end", set_screenshot},
    {"gif", 0, "FILE", "the run as an animated GIF to FILE", set_gif},
    {"scale", 0, "N", "show the window N times larger (1-4)", set_scale},
    {"slow", 0, "MS", "wait MS ms (0-10000) after each byte is shown", set_slow},
    {"control", 0, "PORT", "a control port on 127.0.0.1 (0: a free one)", set_control},
    {"start-phase", 0, "N", "start with the coils on pattern N (0, 1, 2, 4, 8)", set_start_phase},
    {"start-position", 0, "N", "start with the lift at step position N", set_start_position},
    {"help", 'h', nullptr, "show this help and exit", set_help},
    {"version", 'V', nullptr, "show the version and exit", set_version},
};
constexpr int RULE_COUNT = int(sizeof RULES / sizeof RULES[0]);
constexpr int LONG_ONLY = 256;  // getopt_long's value for rule i without a short name: 256 + i

// "--port" and "-p" both give 'p', so one rule serves both forms. "--listen", row 1 without a
// short name, gives 257, which no character's code can equal.
static int rule_value(int i) {
    return RULES[i].short_name ? RULES[i].short_name : LONG_ONLY + i;
}

static const OptionRule *rule_for(int value) {
    for (int i = 0; i < RULE_COUNT; i++)
        if (rule_value(i) == value) return &RULES[i];
    return nullptr;
}

static std::string option_name(const OptionRule &rule) {
    return std::string("--") + rule.long_name;
}

// For the present rows *shorts becomes ":p:hV": the colon after p says that it takes a value.
static void build_getopt_tables(std::vector<option> *longs, std::string *shorts) {
    *shorts = ":";  // report a missing value as ':' rather than as an unknown option
    for (int i = 0; i < RULE_COUNT; i++) {
        const OptionRule &r = RULES[i];
        // The null flag makes getopt_long return the rule's value instead of storing it through a
        // pointer.
        longs->push_back(
            {r.long_name, r.value_name ? required_argument : no_argument, nullptr, rule_value(i)});
        if (r.short_name) *shorts += std::string(1, r.short_name) + (r.value_name ? ":" : "");
    }
    // getopt_long is given no count; this all-zero entry is where it stops.
    longs->push_back({nullptr, 0, nullptr, 0});
}

static std::string unknown_option(int optopt_value, const char *word) {
    // For an unknown short option optopt holds its letter, which is more exact than the word: in
    // "-xh" the scan is still inside that word, so argv[optind - 1] is the one before it. For an
    // unknown long option optopt is 0 and the word is shown.
    if (optopt_value > 0 && optopt_value < LONG_ONLY)
        return std::string("unknown option '-") + char(optopt_value) + "' (see clavimo --help)";
    return std::string("unknown option '") + word + "' (see clavimo --help)";
}

bool parse_options(int argc, char **argv, Options *options, std::string *error) {
    std::vector<option> longs;
    std::string shorts;
    build_getopt_tables(&longs, &shorts);
    opterr = 0;  // the messages are ours, in one line
    optind = 0;  // a fresh scan, also for a second call
    for (;;) {
        int c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr);
        if (c == -1) break;
        const char *word = argv[optind - 1];
        if (c == '?') {
            // Also what "--headless=1" gives: a known option that takes no value.
            const OptionRule *given = optopt ? rule_for(optopt) : nullptr;
            *error = given && !given->value_name ? option_name(*given) + " takes no value"
                                                 : unknown_option(optopt, word);
            return false;
        }
        // With ':' the option that lacks its value is in optopt, not in c.
        const OptionRule *rule = rule_for(c == ':' ? optopt : c);
        if (!rule) {
            *error = unknown_option(optopt, word);
            return false;
        }
        if (c == ':') {
            *error = option_name(*rule) + " needs a value (" + rule->value_name + ")";
            return false;
        }
        std::string why;
        // Options take effect in the order given, so a repeated one overrides the earlier. "-p
        // 70000" ends as "--port: '70000' is not a port number from 0 to 65535". --help only sets
        // a flag, so a bad option after it is still an error.
        if (!rule->apply(options, optarg, &why)) {
            *error = option_name(*rule) + ": " + why;
            return false;
        }
    }
    // Words that are no options, or that follow "--", are left from optind on; the program takes
    // none.
    if (optind < argc) {
        *error = std::string("unexpected argument '") + argv[optind] + "' (see clavimo --help)";
        return false;
    }
    return true;
}

// How the program is asked to end, and to write its files while it goes on.
#ifdef _WIN32
#define END_REQUEST "Ctrl+C"
#define END_REQUESTS_TEXT                                                               \
    "Output files are written whichever way the program ends; with an output option,\n" \
    "Ctrl+C, Ctrl+Break and closing the console end with status 0. While serving\n"     \
    "goes on, the control port (--control) gives the state and screenshots.\n"
#else
#define END_REQUEST "a signal"
#define END_REQUESTS_TEXT                                                             \
    "Output files are written whichever way the program ends, and on SIGUSR1 while\n" \
    "serving goes on; with an output option, SIGINT and SIGTERM end with status 0.\n"
#endif

std::string usage_text() {
    std::string text =
        "Usage: clavimo [OPTION]...\n"
        "Simulator of a parallel port, a GPIO header and a stepper-driven lift: client\n"
        "programs connect over TCP and write single bytes, shown at once in the window.\n"
        "With no option: port 9999 on all IPv4 addresses, in a window.\n\n";
    for (const OptionRule &r : RULES) {
        if (!r.help) continue;
        // Six spaces, the width of "  -p, ", keep the long names in one column.
        std::string names = r.short_name ? std::string("  -") + r.short_name + ", " : "      ";
        names += option_name(r) + (r.value_name ? std::string(" ") + r.value_name : "");
        // Pads to column 25 but keeps at least two spaces: "  -p, --port N" grows from 14 to 25
        // characters, while "--start-position N" with its indent has 24 and gets 26, so its help
        // starts one column later.
        names.resize(std::max<size_t>(names.size() + 2, 25), ' ');
        text += names + r.help + "\n";
    }
    // The END_REQUEST texts are macros because they are joined to the neighbouring literals at
    // compile time, which a variable could not be.
    text +=
        "\nWith --port 0 the first line on standard output is \"listening on ADDR:PORT\".\n"
        "With --control 0 the next one is \"control on 127.0.0.1:PORT\".\n" END_REQUESTS_TEXT
        "\nExit status:\n"
        "  0  serving ended (byte 0 with --headless), the window was closed, or " END_REQUEST
        "\n"
        "  1  no window could be opened, or the display was lost\n"
        "  2  a bad option or value, an output file that cannot be created, or a port or\n"
        "     address given that can never be bound (no permission, not this machine's)\n"
        "  3  --timeout ran out\n"
        "  4  an output file could not be written whole (a line on standard error names it)\n";
    return text;
}

// CLAVIMO_VERSION must be defined with its quotes, as a string literal.
std::string version_text() {
    return std::string("clavimo ") + CLAVIMO_VERSION + "\n";
}
