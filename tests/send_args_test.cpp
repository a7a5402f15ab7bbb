// clavimo-send decisions without a server: bytes, options, greeting, generated coil patterns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "numbers.h"
#include "replay.h"
#include "send_args.h"

using Bytes = std::vector<uint8_t>;

// Table-driven checks of what a sending tool decides before it has any connection: reading bytes,
// numbers and options, reading a greeting, turning a move into coil bytes and turning a trace into
// timed steps. The functions under test return success and fill an output argument, and most also
// fill an error text, of which usually just a telling part is compared. Expected options start
// from the defaults and change only what a case names, so an option altered by mistake fails as
// well. The tests share no state and can run in any order.
static SendOptions options_with(void (*change)(SendOptions *)) {
    SendOptions o;
    change(&o);
    return o;
}

TEST(SendArgs, ParsesBytesInEveryNotation) {
    // Leading zeros do not mean octal: 007 is 7. Signs, spaces and a bare prefix are refused, also
    // a sign after the prefix. The limit of 255 holds in each notation, so nine binary ones, 511,
    // are refused.
    struct Case {
        const char *text;
        int expected;  // -1: refused
    } cases[] = {
        {"0", 0},
        {"255", 255},
        {"007", 7},
        {"0x1F", 31},
        {"0XfF", 255},
        {"0x00", 0},
        {"0b101", 5},
        {"0B11111111", 255},
        {"256", -1},
        {"-1", -1},
        {"+1", -1},
        {"", -1},
        {" 1", -1},
        {"1 ", -1},
        {"1.5", -1},
        {"0x", -1},
        {"0x100", -1},
        {"0x-1", -1},
        {"0b", -1},
        {"0b102", -1},
        {"0b111111111", -1},
        {"abc", -1},
        {"99999999999999999999", -1},
    };
    for (const Case &c : cases) {
        // Starts at a value no case expects, so a parser that reports success without storing
        // anything is caught.
        uint8_t byte = 42;
        bool ok = parse_byte(c.text, &byte);
        EXPECT_EQ(ok, c.expected >= 0) << "'" << c.text << "'";
        if (ok) {
            EXPECT_EQ(byte, c.expected) << "'" << c.text << "'";
        }
    }
}

// The reading both option tables share: whole text, range ends included, no sign but '-'.
TEST(WholeNumber, ReadsOnlyAWholeNumberInItsRange) {
    struct Case {
        const char *text;
        long long min, max;
        // Sets which digits are accepted: 101 in base 2 is 5, while 2 is refused there although it
        // lies within 0 to 255.
        int base;
        bool ok;
        long long expected;
    } cases[] = {
        {"0", 0, 10, 10, true, 0},
        {"10", 0, 10, 10, true, 10},
        {"11", 0, 10, 10, false, 0},
        {"-5", -5, 5, 10, true, -5},
        {"-6", -5, 5, 10, false, 0},
        {"+1", 0, 10, 10, false, 0},
        {"", 0, 10, 10, false, 0},
        {" 1", 0, 10, 10, false, 0},
        {"1x", 0, 10, 10, false, 0},
        {"0010", 0, 10, 10, true, 10},
        {"-2147483648", INT32_MIN, INT32_MAX, 10, true, INT32_MIN},
        {"2147483648", INT32_MIN, INT32_MAX, 10, false, 0},
        {"99999999999999999999", 0, 10, 10, false, 0},
        {"ff", 0, 255, 16, true, 255},
        {"-1", 0, 255, 16, false, 0},
        {"101", 0, 255, 2, true, 5},
        {"2", 0, 255, 2, false, 0},
    };
    for (const Case &c : cases) {
        long long value = 42;
        EXPECT_EQ(parse_whole_number(c.text, c.min, c.max, &value, c.base), c.ok) << c.text;
        // On refusal the output must keep its old value, here 42, so a caller can pass a variable
        // that already holds a default.
        EXPECT_EQ(value, c.ok ? c.expected : 42) << c.text;
    }
}

TEST(SendArgs, ParsesCommandLines) {
    struct Case {
        std::vector<std::string> args;
        SendOptions expected;
    } cases[] = {
        {{}, SendOptions{}},
        {{"1", "0x2", "0b100"}, options_with([](SendOptions *o) {
             // The notations can be mixed in one command line: 0x2 is 2 and 0b100 is 4, and the
             // order of the arguments is kept.
             o->source = ByteSource::Arguments;
             o->bytes = {1, 2, 4};
         })},
        {{"1", "255"}, options_with([](SendOptions *o) {
             // 255 is accepted because it comes last; the refusal test below has it followed by
             // another byte.
             o->source = ByteSource::Arguments;
             o->bytes = {1, 255};
         })},
        {{"0"}, options_with([](SendOptions *o) {
             o->source = ByteSource::Arguments;
             o->bytes = {0};
         })},
        {{"-"}, options_with([](SendOptions *o) { o->source = ByteSource::Stdin; })},
        {{"--host", "example.org", "-p", "1234", "--delay=20", "-t0", "-w", "3", "-n"},
         options_with([](SendOptions *o) {
             // This one line covers the ways to give a value: as the next argument, after '=' and
             // joined to the short option, as in -t0. A timeout of 0 is accepted.
             o->host = "example.org";
             o->port = 1234;
             o->delay_ms = 20;
             o->timeout_s = 0;
             o->wait_s = 3;
             o->restart_at_end = false;
         })},
        {{"--steps", "-3"}, options_with([](SendOptions *o) {
             // After --steps the -3 is taken as its value, although an argument such as -5
             // standing alone is refused as an unknown option.
             o->source = ByteSource::Steps;
             o->steps = -3;
         })},
        {{"-s", "1000000"}, options_with([](SendOptions *o) {
             o->source = ByteSource::Steps;
             o->steps = 1000000;
         })},
        {{"--floor=5"}, options_with([](SendOptions *o) {
             o->source = ByteSource::Floor;
             o->floor = 5;
         })},
        {{"--", "1"}, options_with([](SendOptions *o) {
             // The -- ends the options and is not itself a byte, so only the 1 remains.
             o->source = ByteSource::Arguments;
             o->bytes = {1};
         })},
        {{"--replay", "run.trace", "--speed", "0.01"}, options_with([](SendOptions *o) {
             o->source = ByteSource::Replay;
             o->replay_path = "run.trace";
             // 0.01 is the smallest speed accepted; 0.009 is among the refusals below.
             o->speed = 0.01;
         })},
        {{"-S2.5", "-r", "x.trace"}, options_with([](SendOptions *o) {
             // The speed stands before the replay it applies to, so whether the two fit together
             // can only be settled once the whole line is read.
             o->source = ByteSource::Replay;
             o->replay_path = "x.trace";
             o->speed = 2.5;
         })},
        // --help and --version win over whatever follows, as in most tools.
        {{"--help", "--bogus"}, options_with([](SendOptions *o) { o->help = true; })},
        {{"-V"}, options_with([](SendOptions *o) { o->version = true; })},
    };
    for (const Case &c : cases) {
        SendOptions parsed;
        std::string error;
        // A fatal check: a failed parse ends the test here with its reason, and the fields are not
        // compared.
        ASSERT_TRUE(parse_send_args(c.args, &parsed, &error)) << error;
        // Compared, not printed: printing the struct would read its padding.
        EXPECT_TRUE(parsed == c.expected) << "case " << (&c - cases);
    }
}

TEST(SendArgs, RefusesBadCommandLinesWithAReason) {
    struct Case {
        // Two sources of bytes exclude each other, and so does the same source given twice. The
        // bytes 0 and 255 must come last. An option's value is checked for form as well as range:
        // 1e3 is refused as a speed although 1000 lies within the limits.
        std::vector<std::string> args;
        const char *reason;  // a part of the message
    } cases[] = {
        {{"256"}, "'256' is not a byte"},
        {{"--port", "0"}, "--port wants a whole number from 1 to 65535"},
        {{"--port", "65536"}, "--port"},
        {{"--port"}, "--port wants a value"},
        {{"--floor", "6"}, "--floor wants a whole number from 0 to 5"},
        {{"--floor", "-1"}, "--floor"},
        {{"--steps", "1000001"}, "--steps"},
        {{"--steps", "two"}, "--steps"},
        {{"--delay", "-5"}, "--delay"},
        {{"--host="}, "--host wants a host name"},
        {{"--no-restart=yes"}, "takes no value"},
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"-x"}, "unknown option '-x'"},
        {{"-5"}, "unknown option '-5'"},
        {{"1", "--steps", "2"}, "only one of"},
        {{"--floor", "1", "--steps", "2"}, "only one of"},
        {{"--floor", "1", "--floor", "2"}, "only one of"},
        {{"-", "1"}, "only one of"},
        {{"-", "-"}, "only one of"},
        {{"0", "1"}, "nothing may follow the byte 0"},
        {{"255", "1"}, "nothing may follow the byte 255"},
        {{"--replay", "a", "1"}, "only one of"},
        {{"--floor", "1", "--replay", "a"}, "only one of"},
        {{"--replay"}, "--replay wants a value"},
        {{"--replay="}, "--replay wants the name"},
        {{"--speed", "2"}, "--speed applies only to --replay"},
        {{"--replay", "a", "--speed", "0"}, "--speed wants a number from 0.01 to 1000000"},
        {{"--replay", "a", "--speed", "0.009"}, "--speed"},
        {{"--replay", "a", "--speed", "0.0000001"}, "--speed"},
        {{"--replay", "a", "--speed", "-1"}, "--speed"},
        {{"--replay", "a", "--speed", "inf"}, "--speed"},
        {{"--replay", "a", "--speed", "1e3"}, "--speed"},
        {{"--replay", "a", "--speed", "1.2.3"}, "--speed"},
        {{"--replay", "a", "--speed", "2000000"}, "--speed"},
        {{"--replay", "a", "--delay", "5"}, "do not apply to --replay"},
        {{"-n", "--replay", "a"}, "do not apply to --replay"},
    };
    for (const Case &c : cases) {
        SendOptions parsed;
        std::string error;
        EXPECT_FALSE(parse_send_args(c.args, &parsed, &error)) << c.reason;
        // Looks for a part of the message, so the wording around it may change without touching
        // the table.
        EXPECT_NE(error.find(c.reason), std::string::npos) << "got: " << error;
    }
}

// The usage text's option lines come from the option table: each option in its group, every
// help line starting in the same column, continuation lines included.
TEST(SendArgs, UsageListsEachOptionInItsGroupWithItsHelpInOneColumn) {
    // Each group is built separately, so an option listed in the wrong group shows up in the
    // searches for --host and --steps, which must find nothing.
    const std::string generators = usage_option_lines(OptionGroup::Generator);
    const std::string general = usage_option_lines(OptionGroup::General);
    // Position 0 means that the text begins with this line; an expected line further down is
    // searched for with its preceding line feed, so it too must start a line.
    EXPECT_EQ(generators.find("  -s, --steps N       N steps forward"), 0u) << generators;
    EXPECT_NE(generators.find("\n  -f, --floor K       bring the lift"), std::string::npos);
    EXPECT_EQ(generators.find("--host"), std::string::npos);
    EXPECT_EQ(general.find("  -H, --host HOST     host name"), 0u) << general;
    EXPECT_NE(general.find("\n  -n, --no-restart    just close"), std::string::npos);
    // A continuation line has no option, just 22 spaces, which put its text in the same column as
    // the help above it.
    EXPECT_NE(general.find("forever\n                      (default 5)\n"), std::string::npos);
    EXPECT_EQ(general.find("--steps"), std::string::npos);
    for (const std::string &lines : {generators, general}) {
        size_t start = 0;
        // Each round cuts out one line and moves start past its line feed. The loop ends when no
        // line feed is left, so start then points behind the last complete line.
        for (size_t end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = lines.substr(start, end - start);
            // Has to come before the next check, which reads characters 21 and 22, and has to be
            // fatal, since a shorter line would be indexed beyond its end.
            ASSERT_GT(line.size(), 22u) << line;
            // Counting from 0, the help begins at character 22 with a space just before it, so an
            // option text that runs into its help fails.
            EXPECT_TRUE(line[21] == ' ' && line[22] != ' ') << "'" << line << "'";
        }
        // Any text after the last line feed would leave start short of the size.
        EXPECT_EQ(start, lines.size()) << "the last line ends with a line feed";
    }
}

TEST(SendArgs, ReadsTheGreeting) {
    // A greeting is exactly two whole numbers, each ended by a line feed. A missing last line
    // feed, a third line, a carriage return or a stray space refuses it, and both numbers must fit
    // 32 bits: 2147483647 passes and 2147483648 does not.
    struct Case {
        const char *text;
        bool ok;
        int32_t phase;
        int32_t position;
    } cases[] = {
        {"0\n0\n", true, 0, 0},
        {"4\n3\n", true, 4, 3},
        {"8\n-2\n", true, 8, -2},
        {"2147483647\n-2147483648\n", true, INT32_MAX, INT32_MIN},
        {"0\n0", false, 0, 0},
        {"0\n", false, 0, 0},
        {"\n0\n", false, 0, 0},
        {"0\n\n", false, 0, 0},
        {"0\n0\n0\n", false, 0, 0},
        {"0 \n0\n", false, 0, 0},
        {"x\n0\n", false, 0, 0},
        {"0\r\n0\r\n", false, 0, 0},
        {"1\n2147483648\n", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case &c : cases) {
        Greeting g;
        // PrintToString shows line feeds as escapes, so a failing case stays readable on one line.
        EXPECT_EQ(parse_greeting(c.text, &g), c.ok) << testing::PrintToString(c.text);
        if (c.ok) {
            EXPECT_EQ(g.phase, c.phase);
            EXPECT_EQ(g.position, c.position);
        }
    }
}

// The coils met in `steps` steps from `phase`, forward (1) or backward (-1).
static Bytes run_of(uint8_t phase, int steps, int direction) {
    // The order in which coils follow each other going forward; after 8 comes 1 again.
    static const uint8_t cycle[4] = {1, 2, 4, 8};
    // Phases other than 1, 2 and 4 fall through to the index of 8, so callers pass one of the four
    // coil values.
    int i = phase == 1 ? 0 : phase == 2 ? 1 : phase == 4 ? 2 : 3;
    Bytes out;
    for (int n = 0; n < steps; n++) {
        // Moves before storing, so the starting phase is not in the result: from 8, two steps
        // forward give 1, 2. The + 4 keeps the remainder from going negative; backward from 1 it
        // is (0 - 1 + 4) % 4 = 3, which is coil 8.
        i = (i + direction + 4) % 4;
        out.push_back(cycle[i]);
    }
    return out;
}

// The first sequence is taken by value and extended, so the caller's own vector stays as it was.
static Bytes concat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(SendArgs, GeneratesCoilPatternsFromTheGreetedState) {
    // Floors lie 139 positions apart. With released coils, phase 0, a 1 goes out first and changes
    // no position; for a floor move, the step after it counts as two positions. From 138 to 139
    // that gives 1, then 2 reaching 140, then 1 going back to 139. From 3 down to 0 it gives 1,
    // then 8 reaching 1, then 4 reaching 0.
    struct Case {
        const char *what;
        ByteSource source;
        int amount;  // steps or floor
        Greeting greeting;
        Bytes expected;
    } cases[] = {
        {"released coils: take up 1, then step", ByteSource::Steps, 3, {0, 0}, {1, 2, 4, 8}},
        {"released coils, backward", ByteSource::Steps, -3, {0, 0}, {1, 8, 4, 2}},
        {"forward wraps from 8 to 1", ByteSource::Steps, 2, {8, 10}, {1, 2}},
        {"backward wraps from 1 to 8", ByteSource::Steps, -2, {2, 10}, {1, 8}},
        {"no steps, no take-up", ByteSource::Steps, 0, {0, 0}, {}},
        {"no steps from a stuck phase is fine", ByteSource::Steps, 0, {3, 0}, {}},
        // The take-up's double first step: 1 + 138 steps reach 139.
        {"first floor from a fresh start",
         ByteSource::Floor,
         1,
         {0, 0},
         concat({1}, run_of(1, 138, 1))},
        {"fifth floor from a fresh start",
         ByteSource::Floor,
         5,
         {0, 0},
         concat({1}, run_of(1, 694, 1))},
        {"down to the ground: single steps", ByteSource::Floor, 0, {4, 139}, run_of(4, 139, -1)},
        {"up one floor from a floor", ByteSource::Floor, 3, {2, 278}, run_of(2, 139, 1)},
        {"from below the ground", ByteSource::Floor, 0, {8, -2}, {1, 2}},
        {"already there", ByteSource::Floor, 2, {1, 278}, {}},
        {"already there with released coils", ByteSource::Floor, 0, {0, 0}, {}},
        // One position away with released coils: the double step overshoots, one back.
        {"double step overshoots by one", ByteSource::Floor, 1, {0, 138}, {1, 2, 1}},
        {"double step lands exactly", ByteSource::Floor, 1, {0, 137}, {1, 2}},
        {"double step downward", ByteSource::Floor, 0, {0, 3}, {1, 8, 4}},
    };
    for (const Case &c : cases) {
        SendOptions options;
        options.source = c.source;
        (c.source == ByteSource::Steps ? options.steps : options.floor) = c.amount;
        // Starts with a byte that no pattern contains, so the result must replace the old contents
        // and not be added to them; this counts most for the cases that expect no bytes.
        Bytes bytes = {99};
        std::string error;
        EXPECT_TRUE(generate_moves(options, c.greeting, &bytes, &error)) << c.what << ": " << error;
        EXPECT_EQ(bytes, c.expected) << c.what;
    }
}

TEST(SendArgs, RefusesToStepFromAPhaseThatCannotStep) {
    // None of these is 0 or one of the coil values 1, 2, 4 and 8, so there is no next coil to
    // choose. The table above accepts phase 3 when no step is asked for.
    for (int32_t phase : {3, 16, 254, -1}) {
        for (ByteSource source : {ByteSource::Steps, ByteSource::Floor}) {
            SendOptions options;
            options.source = source;
            // Both amounts are set so that either source has to move: one step, or from position 0
            // up to floor 1.
            options.steps = 1;
            options.floor = 1;
            Bytes bytes;
            std::string error;
            EXPECT_FALSE(generate_moves(options, {phase, 0}, &bytes, &error)) << phase;
            // A refused move must leave no bytes behind that could still be sent.
            EXPECT_TRUE(bytes.empty());
            EXPECT_NE(error.find("phase is " + std::to_string(phase)), std::string::npos) << error;
        }
    }
}

TEST(SendArgs, RefusesAFloorTooFarAway) {
    SendOptions options;
    options.source = ByteSource::Floor;
    options.floor = 0;
    Bytes bytes;
    std::string error;
    // Phase 1 is able to step, so the refusal comes from the distance alone: 2147483648 positions
    // up to 0, one more than a signed 32-bit number can hold.
    EXPECT_FALSE(generate_moves(options, {1, INT32_MIN}, &bytes, &error));
    EXPECT_TRUE(bytes.empty());
    EXPECT_NE(error.find("positions from floor 0"), std::string::npos) << error;
}

// ---- Replay of a trace -----------------------------------------------------------------------

TEST(Replay, ReadsEachEventOfATraceSkippingOtherLines) {
    const std::string trace =
        "listening on 0.0.0.0:40000\n"
        "t=10.500 client=1 event=connect greeting=0/0\n"
        "t=11.000 client=1 event=byte value=1 hex=0x01 bin=00000001 motor=take-up phase=1 "
        "position=0\n"
        "\n"
        "Errore: valore in input non valido!\n"
        "t=12.250 client=1 event=leave reason=255\n"
        "t=20.000 client=2 event=connect greeting=1/0\n"
        "t=21.000 client=2 event=leave reason=closed\n"
        "t=22.000 client=3 event=connect greeting=1/0\n"
        "t=22.000 client=3 event=leave reason=reset\n"
        "t=30.000 client=4 event=connect greeting=1/0\r\n"
        "t=31.001 client=4 event=byte value=0 hex=0x00 bin=00000000 motor=release phase=0 "
        "position=0\n"
        "t=31.002 client=4 event=stop\n";
    // Starts empty, as parse_trace is to fill it.
    std::vector<ReplayStep> steps;
    std::string error;
    ASSERT_TRUE(parse_trace(trace, &steps, &error)) << error;
    using A = ReplayAction;
    // The trace gives milliseconds with three decimals; the steps hold microseconds counted from
    // the first event, so 12.250 - 10.500 becomes 1750. The last number is the trace line, with
    // skipped lines counted. Leaving with 255 becomes SendRestart, leaving as closed or reset both
    // become Close, and stop becomes AwaitEnd. The carriage return after the fourth greeting must
    // not end up in its text.
    std::vector<ReplayStep> expected = {
        {0, A::Connect, 0, "0/0", 2},     {500, A::Send, 1, "", 3},
        {1750, A::SendRestart, 0, "", 6}, {9500, A::Connect, 0, "1/0", 7},
        {10500, A::Close, 0, "", 8},      {11500, A::Connect, 0, "1/0", 9},
        {11500, A::Close, 0, "", 10},     {19500, A::Connect, 0, "1/0", 11},
        {20501, A::Send, 0, "", 12},      {20502, A::AwaitEnd, 0, "", 13},
    };
    EXPECT_TRUE(steps == expected);
    // The comparison above does not say which step differs, so times and lines are checked again
    // one by one, up to the shorter length to stay inside both vectors.
    for (size_t i = 0; i < steps.size() && i < expected.size(); i++) {
        EXPECT_EQ(steps[i].time_us, expected[i].time_us) << "step " << i;
        EXPECT_EQ(steps[i].line, expected[i].line) << "step " << i;
    }
}

// The last time a trace may hold, and the longest line, are read; one beyond is refused.
TEST(Replay, ReadsTheLatestTimeAndTheLongestLineOfATrace) {
    std::string last = std::to_string(MAX_TRACE_TIME_MS) + ".999";
    std::string line = "t=1.000 client=1 event=connect greeting=0/0 ";
    // Filled up to exactly the limit. The text before it ends in a space, so the filling is a word
    // of its own and does not change the greeting.
    line.resize(MAX_TRACE_LINE, 'x');
    std::vector<ReplayStep> steps;
    std::string error;
    // The second line has no line feed at its end and must still be read.
    ASSERT_TRUE(parse_trace(line + "\nt=" + last + " client=1 event=stop", &steps, &error))
        << error;
    // Fatal, since the next check reads the second step.
    ASSERT_EQ(steps.size(), 2u);
    // The first event is at 1.000 ms, which is 1000 microseconds, and times count from there. With
    // the limit of 8640000000 ms the result is 8639999999999.
    EXPECT_EQ(steps[1].time_us, MAX_TRACE_TIME_MS * 1000 + 999 - 1000);
}

TEST(Replay, RefusesTracesThatCannotBePlayed) {
    const std::string connect = "t=1.000 client=1 event=connect greeting=0/0\n";
    // A time needs exactly three decimals and no sign. One that can be read but lies beyond the
    // limit is told apart from one with too many digits to be read, which counts as no time. A
    // byte event holds 0 to 254, as 255 is recorded as a reason for leaving. The two overlong
    // lines have one character too many, one of them made of zero characters without a line feed.
    struct Case {
        std::string text;
        const char *reason;  // a part of the message
    } cases[] = {
        {"", "no trace line"},
        {"listening on 0.0.0.0:9999\nhello\n", "no trace line"},
        {"t=1.000 client=1 event=byte value=1\n", "line 1: event 'byte' with no client"},
        {connect + connect, "line 2: connect while a client is connected"},
        {connect + "t=2.000 client=1 event=byte value=255\n", "line 2: a byte event wants"},
        {connect + "t=2.000 client=1 event=byte value=x\n", "value=0..254"},
        {connect + "t=2.000 client=1 event=byte\n", "value=0..254"},
        {connect + "t=2.000 client=1 event=leave\n", "wants a reason="},
        {connect + "t=2.000 client=1 event=jump\n", "unknown event 'jump'"},
        {connect + "t=0.500 client=1 event=stop\n", "line 2: the time goes back"},
        {"t=1 client=1 event=connect\n", "line 1: no time"},
        {"t=1.5 client=1 event=connect\n", "no time"},
        {"t=-1.000 client=1 event=connect\n", "no time"},
        {"t=1.000 client=1 event=stop\n", "with no client"},
        {"t=" + std::to_string(MAX_TRACE_TIME_MS + 1) + ".000 client=1 event=connect\n",
         "line 1: a time beyond 8640000000 ms"},
        {"t=9223372036854775.807 client=1 event=connect\n", "line 1: a time beyond"},
        {"t=99999999999999999999.000 client=1 event=connect\n", "line 1: no time"},
        {connect + std::string(MAX_TRACE_LINE + 1, 'x') + "\n", "line 2: longer than 4096"},
        {connect + std::string(MAX_TRACE_LINE + 1, '\0'), "line 2: longer than 4096"},
    };
    for (const Case &c : cases) {
        std::vector<ReplayStep> steps;
        std::string error;
        EXPECT_FALSE(parse_trace(c.text, &steps, &error)) << c.reason;
        EXPECT_NE(error.find(c.reason), std::string::npos) << "got: " << error;
    }
}

TEST(Replay, NamesAFileThatCannotBeReadOrIsNoTrace) {
    std::vector<ReplayStep> steps;
    std::string error;
    // The path must appear in the message, so that a user sees which file was meant.
    EXPECT_FALSE(load_trace("/nonexistent/run.trace", &steps, &error));
    EXPECT_NE(error.find("cannot read '/nonexistent/run.trace'"), std::string::npos) << error;
    // Endless and without a line feed: refused at its first line, not read to the end.
    EXPECT_FALSE(load_trace("/dev/zero", &steps, &error));
    // Compared whole, because the file's name has to stand in front of the parser's own message.
    EXPECT_EQ(error, "/dev/zero: line 1: longer than 4096 characters: no trace");
}
