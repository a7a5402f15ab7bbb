// coil_stream: bytes that step the motor, and the state they must leave, for tests and
// benchmarks. The stream walks the coil sequence itself and counts the positions as it goes, so
// the expected greeting is known by construction, never by running the stepper's rules again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct CoilStream {
    int coil = -1;            // index into COIL_SEQUENCE of the last coil sent; -1: released
    int32_t position = 0;     // where the lift stands after the bytes so far
    int direction = 1;        // 1 forward (the lift rises), -1 back
    bool double_step = true;  // the next step counts two: the first one after the take-up
    bool shuttle = false;     // turns round at the ground and the top floor
};

// The two numbers of a "phase,position" greeting; false if it is not two integers.
bool split_greeting(const std::string &greeting, int32_t *phase, int32_t *position);

// The stream a fresh program expects: coils released at the ground, the first step to come.
CoilStream fresh_coil_stream(bool shuttle = false);
// The stream that goes on from a greeting ("phase,position"). After a released phase the first
// step counts two; after a coil, a double step still pending cannot be seen and is not
// assumed. False when the greeted phase is neither released nor a coil: nothing can step.
bool coil_stream_after(const std::string &greeting, CoilStream *stream, bool shuttle = false);

// Takes up the phase with one of the four coils (index 0 to 3): the lift does not move.
unsigned char take_up(CoilStream *stream, int coil);
// The next step in the stream's direction; from released coils, the take-up with coil 1.
unsigned char next_step(CoilStream *stream);
// Appends `count` bytes of next_step to `out`.
void append_steps(CoilStream *stream, size_t count, std::string *out);
// The pattern of the last coil sent, 0 while released.
int32_t stream_phase(const CoilStream &stream);
// The greeting the server must give after the stream's bytes: "phase,position".
std::string expected_greeting(const CoilStream &stream);
