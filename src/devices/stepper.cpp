// stepper: a four-phase stepper motor driven one coil at a time, hoisting the lift.
//
// Each received value is a coil pattern. A move to the next coil of 1, 2, 4, 8 is a step
// forward, to the previous one a step back; anything else from an energised coil is refused
// with an error text. The first step after the coils are taken up counts two positions. The
// outcome of each value is kept for the observers, which take it rather than work it out again.
// A value changes the state at once and draws nothing: draw_stepper brings the rotor, the error
// text and the lift up to the state, once for a whole run of values.
// Depends on motor_lift (the rotor and the cabin), gfx (the error text) and diag (its line).
#include <cstring>
#include <string>

#include "device_geometry.h"
#include "diag.h"
#include "gfx.h"
#include "protocol.h"
#include "texts.h"

constexpr int FORWARD = 1;
constexpr int BACKWARD = -1;

int32_t current_phase = COIL_RELEASED;
StepOutcome last_step = StepOutcome::Release;
int32_t step_count = 0;
bool first_step_done = false;

// FORWARD, BACKWARD, or 0 when the move from one pattern to the other is no single step.
static int step_direction(int32_t from, int32_t to) {
    // From a pattern that is no coil, next_coil would give the take-up coil: no step.
    if (coil_index(from) == NOT_A_COIL) return 0;
    if (to == next_coil(from, FORWARD)) return FORWARD;
    if (to == next_coil(from, BACKWARD)) return BACKWARD;
    return 0;
}

// The count is not limited, and a long session may pass either end of the int32 range:
// adding in unsigned arithmetic wraps as two's complement does instead of overflowing.
static int32_t wrapping_add(int32_t count, int32_t delta) {
    return static_cast<int32_t>(static_cast<uint32_t>(count) + static_cast<uint32_t>(delta));
}

static void take_step(int32_t pattern, int direction) {
    // Forward turns clockwise on screen, that is by a negative angle.
    aim_rotor(static_cast<float>(-direction) * STEP_ANGLE);
    step_count = wrapping_add(step_count, direction);
    current_phase = pattern;
    if (!first_step_done) {
        step_count = wrapping_add(step_count, direction);
        first_step_done = true;
    }
}

// The refusal's text waits for draw_stepper with the rotor and the lift.
static const char *error_due = nullptr;

void drive_stepper(int value) {
    if (current_phase == COIL_RELEASED) {
        // Any pattern is taken up, even one that energises no single coil; a 0 only keeps the
        // coils released.
        current_phase = value;
        first_step_done = false;
        last_step = value == COIL_RELEASED ? StepOutcome::Release : StepOutcome::TakeUp;
    } else if (value == COIL_RELEASED) {
        current_phase = COIL_RELEASED;
        last_step = StepOutcome::Release;
    } else if (int direction = step_direction(current_phase, value); direction != 0) {
        take_step(value, direction);
        last_step = direction == FORWARD ? StepOutcome::Forward : StepOutcome::Back;
    } else {
        error_due = INVALID_VALUE_TEXT;
        last_step = StepOutcome::Refused;
    }
}

void draw_stepper() {
    draw_rotor();
    if (error_due) {
        show_error(error_due);
        error_due = nullptr;
    }
    draw_lift(step_count);
}

void step_motor(int value) {
    drive_stepper(value);
    draw_stepper();
}

// Outside the byte's update, where nothing but drawing may happen. Queued only: the serving
// cycle flushes as soon as no byte is waiting, so that a stream of refused bytes costs one
// write for many lines, and each line still shows at once.
void report_refused_value() {
    if (last_step != StepOutcome::Refused) return;
    static const std::string line = std::string("\n") + INVALID_VALUE_TEXT + "\n";
    diag_queue(DIAG_OUT, line.data(), line.size());
}

// Nothing else draws where the error text stands, so once drawn it stays as it is. Known by
// its address, never read back: a text is drawn again unless it is the very same constant.
static void draw_error_text(const char *text) {
    DrawnMemory &memory = drawn();
    if (!draw_in_full && memory.error_text == text) return;
    setcolor(RED);
    int length = static_cast<int>(strlen(text));
    outtextxy(getmaxx() / 2 - 5 * length, 5, text);
    memory.error_text = text;
}

void show_error(const char *text) {
    draw_error_text(text);
    setcolor(WHITE);
}

void reset_devices_to(int32_t phase, int32_t position) {
    current_phase = phase;
    last_step = StepOutcome::Release;
    step_count = position;
    first_step_done = phase != COIL_RELEASED;
    error_due = nullptr;
    place_motor_and_lift(position);
}

void reset_devices() {
    reset_devices_to(COIL_RELEASED, 0);
}
