// byte_profile: a byte stream drawn on the window-less 768 x 600 image, for counting what a
// byte costs in instructions with callgrind, which the machine's load does not sway.
//
// The program draws the first scene, brings the lift where the stream needs it (the same
// preparation whatever the count), then shows COUNT bytes of the stream. bench/run.sh runs it
// under callgrind with COUNT and 2 COUNT: the difference of the two totals, divided by COUNT,
// is what one byte costs, start-up and preparation cancelled out.
//
// Usage: byte_profile STREAM COUNT [RUN], STREAM one of shaft (up and down between the ground and
// the fifth floor), above (forward, the cabin above the window), below (backward, far below
// the ground), refused (refused values between two coils, the cabin in the shaft), random
// (values 1 to 254 from a fixed pseudo-random sequence, the cabin in the shaft). RUN (default
// 1) is how many bytes are acted on before the devices are drawn, as the serving cycle draws a
// stream's runs of up to 256 bytes: 1 is a byte that comes alone.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device_geometry.h"
#include "gfx.h"
#include "image.h"
#include "protocol.h"
#include "serve.h"

constexpr int TOP_POSITION = TOP_FLOOR * STEPS_PER_FLOOR;
constexpr int FAR_AWAY = 3000;

static long run_length = 1;

static void take_byte(int value) {
    static long in_run = 0;
    act_on_byte(value);
    if (++in_run < run_length) return;
    in_run = 0;
    draw_bytes_acted_on();
}

struct Walk {
    int phase = 1;
    int direction = 1;
};

static void step(Walk *w) {
    w->phase = next_coil(w->phase, w->direction);
    take_byte(w->phase);
}

int main(int argc, char **argv) {
    if (argc < 3 || argc > 4 || atol(argv[2]) <= 0 || (argc == 4 && atol(argv[3]) <= 0)) {
        fprintf(stderr, "usage: byte_profile shaft|above|below|refused|random COUNT [RUN]\n");
        return 2;
    }
    if (argc == 4) run_length = atol(argv[3]);
    const char *stream = argv[1];
    long count = atol(argv[2]);
    image_open(768, 600);
    setbkcolor(LIGHTGRAY);
    cleardevice();
    draw_first_scene();
    take_byte(1);  // the phase taken up
    Walk w;
    if (!strcmp(stream, "above") || !strcmp(stream, "below")) {
        w.direction = stream[0] == 'a' ? 1 : -1;
        for (int i = 0; i < FAR_AWAY; ++i) step(&w);
        for (long i = 0; i < count; ++i) step(&w);
    } else if (!strcmp(stream, "shaft")) {
        for (long i = 0; i < count; ++i) {
            if (step_count >= TOP_POSITION) w.direction = -1;
            if (step_count <= 0) w.direction = 1;
            step(&w);
        }
    } else if (!strcmp(stream, "random")) {
        for (int i = 0; i < 300; ++i) step(&w);
        uint32_t state = 2463534242u;  // xorshift32, as the throughput benchmark's stream
        for (long i = 0; i < count; ++i) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            take_byte(int(1 + state % 254));
        }
    } else if (!strcmp(stream, "refused")) {
        for (int i = 0; i < 300; ++i) step(&w);
        // The coil two ahead skips one, the coil itself repeats: both refused.
        int skipped = next_coil(next_coil(w.phase, 1), 1);
        for (long i = 0; i < count; ++i) take_byte(i % 2 ? w.phase : skipped);
    } else {
        fprintf(stderr, "byte_profile: no stream %s\n", stream);
        return 2;
    }
    draw_bytes_acted_on();
    return 0;
}
