// motor_lift: the stepper motor seen from the front and the lift shaft below it.
//
// The motor is a circle with a bar through its centre; the cabin is a triangle hanging on a
// rope from the motor's left edge, with floor captions along the left margin. Only the rotor
// bar and the cabin move, each erased by drawing it again in the background colour and then
// drawn anew. Positions come from the window size, in double precision except the rotor's
// angle, sine and cosine, which are single precision. Depends on gfx and, for the credit line
// the cabin can cross, on scene_texts.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "device_geometry.h"
#include "gfx.h"
#include "protocol.h"

constexpr float ROTOR_START_ANGLE = static_cast<float>(std::numbers::pi / 2);
constexpr float STEP_RADIANS = static_cast<float>(std::numbers::pi * STEP_ANGLE / 180.0);
constexpr int STEPS_PER_TURN = 200;
constexpr int FLOOR_COUNT = 5;
// Steps from the ground line to the top of the window.
constexpr double FULL_HEIGHT_STEPS = 1000.0;
// Far outside any window, yet the difference of two such coordinates still fits an int.
constexpr double FAR_OFF_SCREEN = 1e9;

float rotor_angle = ROTOR_START_ANGLE;
int32_t lift_drawn_at = 0;
// Net clockwise rotor steps, modulo a turn. The angle is derived from this count instead of
// being accumulated, so that it never drifts: single-precision sums of 1.8 degrees were a
// pixel off after about a thousand steps and stopped changing after millions.
static int rotor_steps = 0;

// Truncates toward zero. Converting a double beyond the int range is undefined, and a cabin
// far from the ground lies there; clamping first keeps the conversion defined while leaving
// such a line just as invisible, since the drawing layer clips it anyway.
static int pixel(double coordinate) {
    return static_cast<int>(std::clamp(coordinate, -FAR_OFF_SCREEN, FAR_OFF_SCREEN));
}

static void draw(LineEnds ends) {
    line(ends.x1, ends.y1, ends.x2, ends.y2);
}

// ---- Motor ---------------------------------------------------------------------------------

// One radius right of the rope, so that the rope meets the motor's left edge.
static double motor_centre_x() {
    return ROTOR_RADIUS + 1.5 * getmaxx() / 8.0;
}
static double motor_centre_y() {
    return getmaxy() / 8.0 - 20.0;
}

static void draw_motor_outline() {
    circle(pixel(motor_centre_x()), pixel(motor_centre_y()), ROTOR_RADIUS);
}

LineEnds rotor_bar_at(float angle) {
    float c = cosf(angle) * ROTOR_RADIUS;
    float s = sinf(angle) * ROTOR_RADIUS;
    double x = motor_centre_x();
    double y = motor_centre_y();
    return {pixel(x - c), pixel(y + s), pixel(x + c), pixel(y - s)};
}

// Whole steps only: the stepper turns the rotor by one step angle at a time.
static int steps_clockwise(float degrees) {
    return -static_cast<int>(std::lround(degrees / STEP_ANGLE));
}

static float angle_after(int clockwise_steps) {
    return ROTOR_START_ANGLE - static_cast<float>(clockwise_steps) * STEP_RADIANS;
}

void rotate_rotor(float degrees) {
    int steps =
        (rotor_steps + steps_clockwise(degrees) % STEPS_PER_TURN + STEPS_PER_TURN) % STEPS_PER_TURN;
    float turned = angle_after(steps);
    setcolor(LIGHTGRAY);
    draw(rotor_bar_at(rotor_angle));
    setcolor(WHITE);
    draw(rotor_bar_at(turned));
    // The erased bar took the two outline pixels it touched with it.
    draw_motor_outline();
    rotor_steps = steps;
    rotor_angle = turned;
}

// ---- Lift ----------------------------------------------------------------------------------

struct CabinAndRope {
    LineEnds floor, left_side, right_side, rope;
};

static double ground_line_y() {
    return 7 * getmaxy() / 8.0;
}

static double rise(int32_t position) {
    return (position * ground_line_y()) / FULL_HEIGHT_STEPS;
}

int lift_floor_y(int32_t position) {
    return pixel(ground_line_y() - rise(position));
}

static CabinAndRope cabin_and_rope_at(int32_t position) {
    int left = pixel(getmaxx() / 8.0);
    int right = pixel(2 * getmaxx() / 8.0);
    int middle = pixel(1.5 * getmaxx() / 8.0);
    int floor = lift_floor_y(position);
    int apex = pixel(6 * getmaxy() / 8.0 - rise(position));
    // The rope ends at the height of the motor centre, on the motor's left edge.
    int rope_top = pixel(motor_centre_y());
    return {{left, floor, right, floor},
            {left, floor, middle, apex},
            {right, floor, middle, apex},
            {middle, apex, middle, rope_top}};
}

static void draw_sides_and_rope(const CabinAndRope &lift) {
    draw(lift.left_side);
    draw(lift.right_side);
    draw(lift.rope);
}

// The rope ends on the motor's outline, and a cabin hoisted past the top floor crosses the
// motor itself: erasing them takes motor pixels along, which would stay as gaps. While both
// the old and the new cabin hang below the motor, the new rope covers exactly the outline
// pixels the old one took, and nothing needs repairing.
static bool near_motor(const CabinAndRope &lift) {
    return lift.rope.y1 <= pixel(motor_centre_y()) + ROTOR_RADIUS;
}

static void repair_motor() {
    setcolor(WHITE);
    draw_motor_outline();
    draw(rotor_bar_at(rotor_angle));
}

static PixelBox box_of(const CabinAndRope &lift) {
    const LineEnds &f = lift.floor, &r = lift.rope;
    return {std::min(f.x1, f.x2), std::min({f.y1, r.y1, r.y2}), std::max(f.x1, f.x2),
            std::max({f.y1, r.y1, r.y2})};
}

static bool stands_at_floor(int32_t position) {
    return position % STEPS_PER_FLOOR == 0;
}

void draw_lift(int32_t position) {
    CabinAndRope old = cabin_and_rope_at(lift_drawn_at);
    CabinAndRope now = cabin_and_rope_at(position);
    setcolor(LIGHTGRAY);
    draw(old.floor);
    draw_sides_and_rope(old);
    if (near_motor(old) || near_motor(now)) repair_motor();
    redraw_texts_met_by(box_of(old));
    setcolor(stands_at_floor(position) ? RED : WHITE);
    draw(now.floor);
    setcolor(WHITE);
    draw_sides_and_rope(now);
    lift_drawn_at = position;
}

// ---- The whole drawing ---------------------------------------------------------------------

static void draw_floor_captions() {
    int x = pixel(0.4 * getmaxx() / 8.0);
    double ground = ground_line_y();
    outtextxy(x, pixel(ground - 10.0), "TERRA");
    for (int k = 1; k <= FLOOR_COUNT; ++k) {
        double height = (k * (ground * STEPS_PER_FLOOR)) / FULL_HEIGHT_STEPS;
        outtextxy(x, pixel(ground - height - 10.0), std::to_string(k).c_str());
    }
}

void draw_motor_and_shaft() {
    draw_motor_outline();
    int x = pixel(motor_centre_x());
    line(x, pixel(motor_centre_y() - ROTOR_RADIUS), x, pixel(ROTOR_RADIUS + motor_centre_y()));
    draw_floor_captions();
    draw_lift(0);
}

void reset_motor_and_lift() {
    rotor_steps = 0;
    rotor_angle = ROTOR_START_ANGLE;
    lift_drawn_at = 0;
}
