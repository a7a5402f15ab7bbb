// micro_bench: the drawing primitives as the devices use them, and the whole work of one
// byte, on the window-less 768 x 600 image.
//
// "gfx/..." goes through the BGI operations (lock, raster, change notice), as the devices do;
// "raster/..." calls the primitive directly on a canvas of its own, to show what the lock and
// the notice add. A no-op change callback is installed so that every operation pays for the
// notice as it does under a real window.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "device_geometry.h"
#include "gfx.h"
#include "image_probe.h"
#include "protocol.h"
#include "raster.h"
#include "serve.h"
#include "texts.h"

namespace {

constexpr int WIDTH = 768;
constexpr int HEIGHT = 600;
// The lift stays in the shaft up to the fifth floor; past 1000 steps it is above the window.
constexpr int32_t TOP_POSITION = TOP_FLOOR * STEPS_PER_FLOOR;
constexpr int32_t ABOVE_THE_WINDOW = 2000;

void no_notice() {}

// The image as the first client finds it, with the coils released and the lift at the ground.
void fresh_scene() {
    image_open(WIDTH, HEIGHT);
    image_on_change(no_notice);
    setbkcolor(LIGHTGRAY);
    reset_devices();
    draw_first_scene();
}

// The next coil forward: 1, 2, 4, 8, 1, ...; from the released state 1 takes up the phase.
int next_forward(int phase) {
    return next_coil(phase, 1);
}

// Scene drawn and the phase taken up, so that every later forward byte is a step.
void ready_to_step() {
    fresh_scene();
    show_byte(1);
}

// ---- Primitives ------------------------------------------------------------------------------

struct Primitive {
    const char *name;
    // Draws the i-th variant through gfx.h; colours alternate so that every call writes.
    std::function<void(int i)> through_gfx;
    std::function<void(Canvas c, int i)> on_canvas;
};

int ink(int i) {
    return i & 1 ? RED : WHITE;
}

std::vector<LineEnds> rotor_bars() {
    std::vector<LineEnds> bars;
    float angle = rotor_angle;
    for (int step = 0; step < 200; ++step) {
        bars.push_back(rotor_bar_at(angle));
        angle -= 3.14159265f * STEP_ANGLE / 180.0f;
    }
    return bars;
}

const std::vector<LineEnds> &bars() {
    static const std::vector<LineEnds> all = rotor_bars();
    return all;
}

const std::vector<Primitive> &primitives() {
    static const std::vector<Primitive> all = {
        {"led_fillellipse_r12",
         [](int i) {
             setfillstyle(SOLID_FILL, ink(i));
             fillellipse(383 + 48 * (i & 7), 572, LED_RADIUS, LED_RADIUS);
         },
         [](Canvas c, int i) {
             raster_fillellipse(c, 383 + 48 * (i & 7), 572, LED_RADIUS, LED_RADIUS, WHITE, ink(i));
         }},
        {"pin_fillellipse_r7",
         [](int i) {
             setfillstyle(SOLID_FILL, ink(i));
             fillellipse(i & 1 ? 587 : 511, 66 + 21 * (i & 7), PIN_RADIUS, PIN_RADIUS);
         },
         [](Canvas c, int i) {
             raster_fillellipse(c, i & 1 ? 587 : 511, 66 + 21 * (i & 7), PIN_RADIUS, PIN_RADIUS,
                                WHITE, ink(i));
         }},
        {"caption_3_chars",
         [](int i) {
             setcolor(ink(i));
             outtextxy(379, 536, "128");
         },
         [](Canvas c, int i) { raster_text(c, 379, 536, "128", ink(i), LIGHTGRAY); }},
        {"caption_9_chars",
         [](int i) {
             setcolor(ink(i));
             outtextxy(273, 562, PARALLEL_CAPTION);
         },
         [](Canvas c, int i) { raster_text(c, 273, 562, PARALLEL_CAPTION, ink(i), LIGHTGRAY); }},
        {"rope_vertical_471px",
         [](int i) {
             setcolor(ink(i));
             line(143, 524, 143, 54);
         },
         [](Canvas c, int i) { raster_line(c, 143, 524, 143, 54, ink(i)); }},
        {"rotor_bar",
         [](int i) {
             const LineEnds &b = bars()[size_t(i) % bars().size()];
             setcolor(ink(i));
             line(b.x1, b.y1, b.x2, b.y2);
         },
         [](Canvas c, int i) {
             const LineEnds &b = bars()[size_t(i) % bars().size()];
             raster_line(c, b.x1, b.y1, b.x2, b.y2, ink(i));
         }},
        {"motor_circle_r35",
         [](int i) {
             setcolor(ink(i));
             circle(178, 54, ROTOR_RADIUS);
         },
         [](Canvas c, int i) { raster_circle(c, 178, 54, ROTOR_RADIUS, ink(i)); }},
        {"cabin_side",
         [](int i) {
             setcolor(ink(i));
             line(95, 524, 143, 449);
         },
         [](Canvas c, int i) { raster_line(c, 95, 524, 143, 449, ink(i)); }},
        {"cabin_floor",
         [](int i) {
             setcolor(ink(i));
             line(95, 524, 191, 524);
         },
         [](Canvas c, int i) { raster_line(c, 95, 524, 191, 524, ink(i)); }},
    };
    return all;
}

void gfx_primitive(benchmark::State &state, const Primitive *p) {
    fresh_scene();
    int i = 0;
    for (auto _ : state) p->through_gfx(i++);
    benchmark::DoNotOptimize(image_change_count());
    state.SetItemsProcessed(state.iterations());
}

void raster_primitive(benchmark::State &state, const Primitive *p) {
    std::vector<uint8_t> pixels(size_t(WIDTH) * HEIGHT, LIGHTGRAY);
    Canvas canvas{pixels.data(), WIDTH, HEIGHT};
    int i = 0;
    for (auto _ : state) {
        p->on_canvas(canvas, i++);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

// A state setter, which draws nothing: the fixed cost of calling an operation.
void BM_gfx_setcolor_only(benchmark::State &state) {
    fresh_scene();
    int i = 0;
    for (auto _ : state) setcolor(ink(i++));
}
BENCHMARK(BM_gfx_setcolor_only);

// ---- Devices and the whole byte ---------------------------------------------------------------

// Forward steps from the ground to the fifth floor; the scene is drawn afresh (untimed)
// whenever the lift gets there, so every timed byte moves a cabin that is in the shaft.
template <typename Work>
void in_the_shaft(benchmark::State &state, Work work) {
    ready_to_step();
    int phase = 1;
    for (auto _ : state) {
        if (step_count >= TOP_POSITION) {
            state.PauseTiming();
            ready_to_step();
            phase = 1;
            state.ResumeTiming();
        }
        phase = next_forward(phase);
        work(phase);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["lift_at_end"] = double(step_count);
}

void BM_byte_forward_in_shaft(benchmark::State &state) {
    in_the_shaft(state, show_byte);
}
BENCHMARK(BM_byte_forward_in_shaft);

// The same stream once the cabin has left the top of the window: the cabin is clipped away
// and the rope is short, but it now runs through the motor, whose outline and rotor are
// redrawn for every byte.
void BM_byte_forward_above_window(benchmark::State &state) {
    ready_to_step();
    int phase = 1;
    while (step_count < ABOVE_THE_WINDOW) show_byte(phase = next_forward(phase));
    for (auto _ : state) show_byte(phase = next_forward(phase));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_byte_forward_above_window);

// Backward, once the cabin is far below the ground: only the rope shows, down through the
// credit line.
void BM_byte_backward_far_below(benchmark::State &state) {
    ready_to_step();
    int phase = 1;
    auto back = [](int p) { return p == 1 ? 8 : p / 2; };
    while (step_count > -ABOVE_THE_WINDOW) show_byte(phase = back(phase));
    for (auto _ : state) show_byte(phase = back(phase));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_byte_backward_far_below);

// Refused bytes, the coil two ahead and the coil itself in turn, the cabin in the shaft: the
// LEDs and pins change, the motor stays, and each prints its error line (to /dev/null here,
// so that only the drawing and the formatting are timed).
void BM_byte_refused(benchmark::State &state) {
    ready_to_step();
    fflush(stdout);
    int console = dup(STDOUT_FILENO), nowhere = open("/dev/null", O_WRONLY);
    dup2(nowhere, STDOUT_FILENO);
    int skipped = next_forward(next_forward(1)), i = 0;
    for (auto _ : state) show_byte(i++ % 2 ? 1 : skipped);
    state.SetItemsProcessed(state.iterations());
    fflush(stdout);
    dup2(console, STDOUT_FILENO);
    close(console);
    close(nowhere);
}
BENCHMARK(BM_byte_refused);

// Each device on its own. The two panels keep no state; the stepper moves the lift.
void BM_device_draw_parallel_port(benchmark::State &state) {
    fresh_scene();
    int phase = 1;
    for (auto _ : state) draw_parallel_port(phase = next_forward(phase));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_device_draw_parallel_port);

void BM_device_show_gpio_outputs(benchmark::State &state) {
    fresh_scene();
    int phase = 1;
    for (auto _ : state) show_gpio_outputs(phase = next_forward(phase));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_device_show_gpio_outputs);

void BM_device_step_motor_in_shaft(benchmark::State &state) {
    in_the_shaft(state, step_motor);
}
BENCHMARK(BM_device_step_motor_in_shaft);

}  // namespace

// Registered here so that each primitive appears under both of its names.
static bool registered = [] {
    for (const Primitive &p : primitives()) {
        benchmark::RegisterBenchmark((std::string("gfx/") + p.name).c_str(), gfx_primitive, &p);
        benchmark::RegisterBenchmark((std::string("raster/") + p.name).c_str(), raster_primitive,
                                     &p);
    }
    return true;
}();

BENCHMARK_MAIN();
