// protocol: what the simulator and its clients agree on, the one definition both build with.
//
// | name            | meaning                                                                |
// |-----------------|------------------------------------------------------------------------|
// | SERVER_PORT     | the TCP port the simulator listens on                                   |
// | BYTE_STOP       | shown like data, then the simulator ends the client and stops serving  |
// | BYTE_RESTART    | not shown; the simulator ends the client and serves the next one       |
// | COIL_SEQUENCE   | the coil patterns in forward order; a neighbour is one step             |
// | COIL_RELEASED   | no coil energised; the next pattern only takes up the phase            |
// | STEPS_PER_FLOOR | step positions from one floor to the next                              |
// | TOP_FLOOR       | the highest of the floors above the ground floor 0                     |
#pragma once

#include <cstdint>

constexpr int SERVER_PORT = 9999;
constexpr uint8_t BYTE_STOP = 0;
constexpr uint8_t BYTE_RESTART = 255;

constexpr int COIL_COUNT = 4;
constexpr int32_t COIL_SEQUENCE[COIL_COUNT] = {1, 2, 4, 8};
constexpr int32_t COIL_RELEASED = 0;
constexpr int NOT_A_COIL = -1;

constexpr int STEPS_PER_FLOOR = 139;
constexpr int TOP_FLOOR = 5;

// Index of a pattern in COIL_SEQUENCE, or NOT_A_COIL.
constexpr int coil_index(int32_t pattern) {
    for (int i = 0; i < COIL_COUNT; ++i)
        if (COIL_SEQUENCE[i] == pattern) return i;
    return NOT_A_COIL;
}

// The coil one step on from `pattern`: direction 1 forward, -1 back. From a pattern that is
// no coil (the released coils) it is the first coil, the byte that takes the phase up.
constexpr int32_t next_coil(int32_t pattern, int direction) {
    int index = coil_index(pattern);
    if (index == NOT_A_COIL) return COIL_SEQUENCE[0];
    return COIL_SEQUENCE[(index + direction + COIL_COUNT) % COIL_COUNT];
}
