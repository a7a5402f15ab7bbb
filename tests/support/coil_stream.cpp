/*
 * Produces the coil bytes a client sends and predicts the greeting the server should then give. A
 * CoilStream starts fresh or from a received greeting, and next_step moves it on by one byte a
 * call; on a stream with no coil, that call only takes one up and leaves the position alone.
 */
#include "coil_stream.h"

#include <cstdlib>

#include "protocol.h"

bool split_greeting(const std::string &greeting, int32_t *phase, int32_t *position) {
    const char *text = greeting.c_str();
    char *end = nullptr;
    long first = strtol(text, &end, 10);
    if (end == text || *end != ',') return false;
    const char *second_text = end + 1;
    long second = strtol(second_text, &end, 10);
    // The whole text must be used up: "2,138" passes, "2," and "2,5x" do not.
    if (end == second_text || *end != '\0') return false;
    *phase = int32_t(first);
    *position = int32_t(second);
    return true;
}

CoilStream fresh_coil_stream(bool shuttle) {
    CoilStream stream;
    stream.shuttle = shuttle;
    return stream;
}

bool coil_stream_after(const std::string &greeting, CoilStream *stream, bool shuttle) {
    int32_t phase = 0, position = 0;
    if (!split_greeting(greeting, &phase, &position)) return false;
    int coil = coil_index(phase);
    if (phase != COIL_RELEASED && coil == NOT_A_COIL) return false;
    *stream = fresh_coil_stream(shuttle);
    stream->coil = phase == COIL_RELEASED ? -1 : coil;
    stream->position = position;
    // After "0,5" the first call takes up coil 0 at position 5, and the next, going forward,
    // reaches 7.
    stream->double_step = phase == COIL_RELEASED;
    return true;
}

unsigned char take_up(CoilStream *stream, int coil) {
    stream->coil = coil;
    return (unsigned char)COIL_SEQUENCE[coil];
}

unsigned char next_step(CoilStream *s) {
    if (s->coil < 0) return take_up(s, 0);
    if (s->shuttle) {
        // A double step can pass the top by one, hence no test for equality.
        if (s->position >= TOP_FLOOR * STEPS_PER_FLOOR) s->direction = -1;
        if (s->position <= 0) s->direction = 1;
    }
    // Adding the count keeps a backward step from coil 0 from going negative: with 4 coils it
    // gives 3.
    s->coil = (s->coil + s->direction + COIL_COUNT) % COIL_COUNT;
    s->position += s->double_step ? 2 * s->direction : s->direction;
    s->double_step = false;
    return (unsigned char)COIL_SEQUENCE[s->coil];
}

void append_steps(CoilStream *stream, size_t count, std::string *out) {
    out->reserve(out->size() + count);
    for (size_t i = 0; i < count; ++i) out->push_back(char(next_step(stream)));
}

int32_t stream_phase(const CoilStream &stream) {
    return stream.coil < 0 ? COIL_RELEASED : COIL_SEQUENCE[stream.coil];
}

std::string expected_greeting(const CoilStream &stream) {
    return std::to_string(stream_phase(stream)) + "," + std::to_string(stream.position);
}
