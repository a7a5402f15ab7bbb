// send_args: what clavimo-send is asked to do, and the bytes that do it.
//
// Pure functions, no I/O, so the tool's decisions can be tested without a server:
// | function              | duty                                                       |
// |-----------------------|------------------------------------------------------------|
// | parse_byte            | one byte written as decimal, 0x hex or 0b binary            |
// | parse_send_args       | the command line into SendOptions                           |
// | parse_greeting        | the server's two greeting lines into phase and position     |
// | generate_moves        | the coil patterns for --steps or --floor from the greeting  |
// | is_control_byte       | 0 and 255: the server reads nothing after them              |
// | usage_option_lines    | the usage text's option lines, from the option table         |
// | (replay.h)            | a --trace file into the steps that replay it                 |
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol.h"

constexpr int MAX_STEPS = 1000000;

// Exit status of clavimo-send; each failure has its own, so scripts can tell them apart.
enum ExitStatus {
    EXIT_OK = 0,             // all done: the bytes sent, or the help or version printed
    EXIT_CANNOT_STEP = 1,    // the greeted phase is not a coil pattern
    EXIT_BAD_ARGUMENT = 2,   // bad option, byte or number on standard input
    EXIT_NO_CONNECTION = 3,  // refused, unreachable or unknown host
    EXIT_CLOSED_EARLY = 4,   // no or bad greeting, or the connection was lost or not ended
};

enum class ByteSource { None, Arguments, Stdin, Steps, Floor, Replay };

struct SendOptions {
    std::string host = "127.0.0.1";
    int port = SERVER_PORT;
    ByteSource source = ByteSource::None;
    std::vector<uint8_t> bytes;  // ByteSource::Arguments
    int steps = 0;               // ByteSource::Steps; negative steps go down
    int floor = 0;               // ByteSource::Floor
    std::string replay_path;     // ByteSource::Replay: a simulator's --trace file
    double speed = 0;            // replay this many times faster; 0: not given, as recorded
    int delay_ms = 0;            // pause between two data bytes
    int timeout_s = 5;           // for the greeting and the server's close; 0 waits forever
    int wait_s = 0;              // how long to retry while the simulator is not accepting
    bool restart_at_end = true;  // send 255 after the data
    bool help = false;
    bool version = false;

    bool operator==(const SendOptions &) const = default;
};

struct Greeting {
    int32_t phase = 0;
    int32_t position = 0;
};

bool parse_byte(const std::string &text, uint8_t *byte);

// On failure *error holds a one-line reason without the program name.
bool parse_send_args(const std::vector<std::string> &args, SendOptions *options,
                     std::string *error);

// Accepts exactly two lines, each a signed decimal that fits 32 bits.
bool parse_greeting(const std::string &text, Greeting *greeting);

// Coil patterns that carry out a Steps or Floor request from the greeted state, the take-up
// byte first when the coils are released. A move with nothing to do gives no bytes. Fails,
// with a reason in *error, when the greeted phase is none of 0, 1, 2, 4, 8 and a step is due.
bool generate_moves(const SendOptions &options, const Greeting &greeting,
                    std::vector<uint8_t> *bytes, std::string *error);

// Where an option is listed in the usage text.
enum class OptionGroup { Generator, Replay, General };
std::string usage_option_lines(OptionGroup group);

inline bool is_control_byte(uint8_t byte) {
    return byte == BYTE_STOP || byte == BYTE_RESTART;
}
