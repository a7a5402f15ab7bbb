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
#include "texts.h"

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
// Net clockwise rotor steps as drawn, modulo a turn. The angle is derived from this count instead
// of being accumulated, so that it never drifts: single-precision sums of 1.8 degrees were a pixel
// off after about a thousand steps and stopped changing after millions.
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

// ---- Where things stand ------------------------------------------------------------------

static double motor_centre_x() {
    return ROTOR_RADIUS + 1.5 * getmaxx() / 8.0;
}
static double motor_centre_y() {
    return getmaxy() / 8.0 - 20.0;
}
static double ground_line_y() {
    return 7 * getmaxy() / 8.0;
}

// What every byte's positions come from, worked out again only when the image may have
// another size (every reopening moves the clear count). Each entry point of this file
// brings it up to date first; everything below it reads `shaft`.
struct ShaftGeometry {
    uint64_t made_for;  // the clear count
    int max_x, max_y;
    int motor_x, motor_y;                       // the motor's centre pixel
    int cabin_left, cabin_right, cabin_middle;  // the cabin's columns: floor ends and apex
    double ground, apex_line;                   // heights of the floor and apex at position 0
};
static ShaftGeometry shaft{UINT64_MAX, 0, 0, 0, 0, 0, 0, 0, 0, 0};

static void refresh_shaft() {
    if (shaft.made_for == clear_count()) return;
    shaft = {clear_count(),
             getmaxx(),
             getmaxy(),
             pixel(motor_centre_x()),
             pixel(motor_centre_y()),
             pixel(getmaxx() / 8.0),
             pixel(2 * getmaxx() / 8.0),
             pixel(1.5 * getmaxx() / 8.0),
             ground_line_y(),
             6 * getmaxy() / 8.0};
}

// ---- Motor ---------------------------------------------------------------------------------

// The motor's centre lies one radius right of the rope, so that the rope meets its left edge.
static void draw_motor_outline() {
    circle(shaft.motor_x, shaft.motor_y, ROTOR_RADIUS);
}

static LineEnds compute_rotor_bar(float angle) {
    float c = cosf(angle) * ROTOR_RADIUS;
    float s = sinf(angle) * ROTOR_RADIUS;
    double x = motor_centre_x();
    double y = motor_centre_y();
    return {pixel(x - c), pixel(y + s), pixel(x + c), pixel(y - s)};
}

// The bar drawn for one byte is the one erased by the next: the last answer is kept, with the
// window size it was made for.
LineEnds rotor_bar_at(float angle) {
    static struct {
        bool made = false;
        float angle = 0;
        int max_x = 0, max_y = 0;
        LineEnds value{};
    } kept;
    int max_x = getmaxx(), max_y = getmaxy();
    if (kept.made && kept.angle == angle && kept.max_x == max_x && kept.max_y == max_y)
        return kept.value;
    kept = {true, angle, max_x, max_y, compute_rotor_bar(angle)};
    return kept.value;
}

// Whole steps only: the stepper turns the rotor by one step angle at a time.
static int steps_clockwise(float degrees) {
    // The stepper turns by one step angle either way: no rounding needed for those.
    if (degrees == STEP_ANGLE) return -1;
    if (degrees == -STEP_ANGLE) return 1;
    return -static_cast<int>(std::lround(degrees / STEP_ANGLE));
}

static float angle_after(int clockwise_steps) {
    return ROTOR_START_ANGLE - static_cast<float>(clockwise_steps) * STEP_RADIANS;
}

static void note_motor_drawn();

// The bar's pixels that can lie on the outline are its last two or three: on rows this close
// to its ends, since a steep bar moves a row a pixel and a flat one less. They lie on the
// bar's side of the end, toward the other end.
constexpr int BAR_END_ROWS = 3;

static void mend_outline_near(int bar_end_y, int other_end_y) {
    int top = bar_end_y, bottom = bar_end_y;
    if (other_end_y < bar_end_y) top = std::max(bar_end_y - BAR_END_ROWS, other_end_y);
    if (other_end_y > bar_end_y) bottom = std::min(bar_end_y + BAR_END_ROWS, other_end_y);
    circle_rows(shaft.motor_x, shaft.motor_y, ROTOR_RADIUS, top, bottom);
}

// Recorded changes are told apart by what they show: the top bits name the device.
constexpr uint64_t ROTOR_CHANGE = uint64_t(1) << 60;
constexpr uint64_t CABIN_CHANGE = uint64_t(2) << 60;

// The motor box, one pixel wider each way than the outline: the bar's ends, rounded from the
// motor's fractional centre, stay within it.
static PixelBox motor_box();

static void draw_motor_at(int steps) {
    draw_motor_outline();
    draw(rotor_bar_at(angle_after(steps)));
}

// A step of the rotor changes only the pixels where its pictures at the two angles differ:
// the outline stays, and so does the middle of the bar. Recorded once for each pair of
// neighbouring angles, drawn forward or back; the outline's pixels are never among them,
// which the whole drawing would draw again. False where no change could be kept.
static bool turn_by_recorded_change(int from, int to) {
    bool forward = to == (from + 1) % STEPS_PER_TURN;
    if (!forward && from != (to + 1) % STEPS_PER_TURN) return false;
    int lower = forward ? from : to;
    uint64_t key = ROTOR_CHANGE | uint64_t(lower);
    PixelBox box = motor_box();
    if (draw_change(key, box.left, box.top, !forward)) return true;
    begin_recording(box.left, box.top, box.right, box.bottom, LIGHTGRAY);
    setcolor(WHITE);
    draw_motor_at(lower);
    record_after();
    draw_motor_at((lower + 1) % STEPS_PER_TURN);
    return end_recording(key) && draw_change(key, box.left, box.top, !forward);
}

// Where the stepper has turned the rotor to, in net clockwise steps modulo a turn; the image
// catches up in draw_rotor. The two differ only between a run's bytes and its drawing.
static int rotor_aim = 0;

void aim_rotor(float degrees) {
    rotor_aim =
        (rotor_aim + steps_clockwise(degrees) % STEPS_PER_TURN + STEPS_PER_TURN) % STEPS_PER_TURN;
}

void draw_rotor() {
    refresh_shaft();
    int steps = rotor_aim;
    if (steps == rotor_steps) return;
    float turned = angle_after(steps);
    if (!draw_in_full && turn_by_recorded_change(rotor_steps, steps)) {
        setcolor(WHITE);
        rotor_steps = steps;
        rotor_angle = turned;
        note_motor_drawn();
        return;
    }
    LineEnds old = rotor_bar_at(rotor_angle);
    setcolor(LIGHTGRAY);
    draw(old);
    setcolor(WHITE);
    draw(rotor_bar_at(turned));
    // The erased bar took the outline pixels it touched with it, which lie near its ends.
    if (draw_in_full) {
        draw_motor_outline();
    } else {
        mend_outline_near(old.y1, old.y2);
        mend_outline_near(old.y2, old.y1);
    }
    rotor_steps = steps;
    rotor_angle = turned;
    note_motor_drawn();
}

void rotate_rotor(float degrees) {
    aim_rotor(degrees);
    draw_rotor();
}

// ---- Lift ----------------------------------------------------------------------------------

struct CabinAndRope {
    LineEnds floor, left_side, right_side, rope;
};

static double rise(int32_t position) {
    return (position * shaft.ground) / FULL_HEIGHT_STEPS;
}

static int floor_y_at(int32_t position) {
    return pixel(shaft.ground - rise(position));
}

int lift_floor_y(int32_t position) {
    refresh_shaft();
    return floor_y_at(position);
}

static CabinAndRope compute_cabin_and_rope(int32_t position) {
    const ShaftGeometry &at = shaft;
    int left = at.cabin_left, right = at.cabin_right, middle = at.cabin_middle;
    int floor = floor_y_at(position);
    int apex = pixel(at.apex_line - rise(position));
    // The rope ends at the height of the motor centre, on the motor's left edge.
    int rope_top = at.motor_y;
    return {{left, floor, right, floor},
            {left, floor, middle, apex},
            {right, floor, middle, apex},
            {middle, apex, middle, rope_top}};
}

// A byte asks for the cabin where it was drawn and where it goes, and the next byte asks for
// the latter again: the last two answers are kept, with the window size they were made for.
static CabinAndRope cabin_and_rope_at(int32_t position) {
    struct Kept {
        bool made = false;
        int32_t position = 0;
        int max_x = 0, max_y = 0;
        CabinAndRope value{};
    };
    static Kept kept[2];
    static int older = 0;
    int max_x = shaft.max_x, max_y = shaft.max_y;
    for (const Kept &k : kept)
        if (k.made && k.position == position && k.max_x == max_x && k.max_y == max_y)
            return k.value;
    Kept &k = kept[older];
    older = 1 - older;
    k = {true, position, max_x, max_y, compute_cabin_and_rope(position)};
    return k.value;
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
    return lift.rope.y1 <= shaft.motor_y + ROTOR_RADIUS;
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

// Erases the cabin and rope at `old`, mends what the erase took, and draws them at `now`:
// the whole drawing, whatever the image holds.
static void redraw_cabin(const CabinAndRope &old, const CabinAndRope &now, int floor_colour) {
    setcolor(LIGHTGRAY);
    draw(old.floor);
    draw_sides_and_rope(old);
    if (near_motor(old) || near_motor(now)) repair_motor();
    redraw_texts_met_by(box_of(old));
    setcolor(floor_colour);
    draw(now.floor);
    setcolor(WHITE);
    draw_sides_and_rope(now);
}

// ---- Drawing only what changes -------------------------------------------------------------
// Pixel for pixel what redraw_cabin gives, while the image shows the cabin and rope as they
// were last drawn (see drawn_memory).

static bool on_canvas(const LineEnds &l) {
    return std::max(l.x1, l.x2) >= 0 && std::min(l.x1, l.x2) <= shaft.max_x &&
           std::max(l.y1, l.y2) >= 0 && std::min(l.y1, l.y2) <= shaft.max_y;
}

static bool same_ends(const LineEnds &a, const LineEnds &b) {
    return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2;
}

// Whether two lines put the same pixels on the canvas: none at all, or the very same line.
static bool same_line_shown(const LineEnds &a, const LineEnds &b) {
    bool a_shown = on_canvas(a), b_shown = on_canvas(b);
    if (!a_shown || !b_shown) return a_shown == b_shown;
    return same_ends(a, b);
}

// The rope is vertical: the same column and the same rows once clipped.
static bool same_rope_shown(const LineEnds &a, const LineEnds &b) {
    int a_top = std::max(std::min(a.y1, a.y2), 0),
        a_end = std::min(std::max(a.y1, a.y2), shaft.max_y);
    int b_top = std::max(std::min(b.y1, b.y2), 0),
        b_end = std::min(std::max(b.y1, b.y2), shaft.max_y);
    if (a_top > a_end || b_top > b_end) return (a_top > a_end) == (b_top > b_end);
    return a.x1 == b.x1 && a_top == b_top && a_end == b_end;
}

static bool shows_the_same(const CabinAndRope &old, int old_colour, const CabinAndRope &now,
                           int colour) {
    // Most often, in the shaft: a step too short to move the cabin a row.
    if (old_colour == colour && same_ends(old.floor, now.floor) &&
        same_ends(old.left_side, now.left_side) && same_ends(old.right_side, now.right_side) &&
        same_ends(old.rope, now.rope))
        return true;
    bool floor_same =
        same_line_shown(old.floor, now.floor) && (old_colour == colour || !on_canvas(now.floor));
    return floor_same && same_line_shown(old.left_side, now.left_side) &&
           same_line_shown(old.right_side, now.right_side) && same_rope_shown(old.rope, now.rope);
}

static LineEnds moved_by(LineEnds l, int rows) {
    return {l.x1, l.y1 + rows, l.x2, l.y2 + rows};
}

// A steep side has one pixel a row and ends on the floor's end pixels, so the floor's other
// pixels are no side's. It leaves the apex's column after one row when it runs more than
// half a column a row; then the two sides meet only at their apex.
static bool side_leaves_apex_column_at_once(const LineEnds &side) {
    int rows = std::abs(side.y2 - side.y1), columns = std::abs(side.x2 - side.x1);
    return rows > columns && 2 * columns > rows;
}

// Whether the new cabin is the old one a few rows up or down, with sides that let each be
// moved in one walk (line_moved) and still give what erasing both and drawing both gives:
// the new left side then never meets the old right one, erased after it.
static bool moves_as_one_shape(const CabinAndRope &old, const CabinAndRope &now, int rows) {
    return same_ends(moved_by(old.floor, rows), now.floor) &&
           same_ends(moved_by(old.left_side, rows), now.left_side) &&
           same_ends(moved_by(old.right_side, rows), now.right_side) &&
           side_leaves_apex_column_at_once(old.left_side) &&
           side_leaves_apex_column_at_once(old.right_side) && old.floor.x1 + 1 < old.floor.x2;
}

// Erases the old floor and sides and draws the new ones. Where the cabin keeps its shape, each
// side moves in one walk and the floor, drawn after the sides, leaves out its end pixels, which
// are the sides'.
static void move_floor_and_sides(const CabinAndRope &old, const CabinAndRope &now,
                                 int floor_colour) {
    int rows = now.floor.y1 - old.floor.y1;
    setcolor(LIGHTGRAY);
    draw(old.floor);
    if (moves_as_one_shape(old, now, rows)) {
        setcolor(WHITE);
        line_moved(old.left_side.x1, old.left_side.y1, old.left_side.x2, old.left_side.y2, rows,
                   LIGHTGRAY);
        line_moved(old.right_side.x1, old.right_side.y1, old.right_side.x2, old.right_side.y2, rows,
                   LIGHTGRAY);
        setcolor(floor_colour);
        line(now.floor.x1 + 1, now.floor.y1, now.floor.x2 - 1, now.floor.y2);
        return;
    }
    draw(old.left_side);
    draw(old.right_side);
    setcolor(floor_colour);
    draw(now.floor);
    setcolor(WHITE);
    draw(now.left_side);
    draw(now.right_side);
}

// Moves a cabin that hangs clear of the motor and of the texts. The rope is touched only
// where the old and new ones differ; the old apex pixel went with the old sides.
static void move_cabin(const CabinAndRope &old, const CabinAndRope &now, int floor_colour) {
    int column = now.rope.x1, old_apex = old.rope.y1, apex = now.rope.y1;
    if (old_apex > apex) {
        setcolor(LIGHTGRAY);
        line(column, apex + 1, column, old_apex);
    }
    move_floor_and_sides(old, now, floor_colour);
    setcolor(WHITE);
    int still_white_to = std::min(old_apex - 1, apex);
    if (still_white_to < apex) line(column, still_white_to + 1, column, apex);
}

// The cabin and rope as drawn on the empty shaft: the rope only down from the row `rope_top`.
static void draw_cabin_picture(const CabinAndRope &lift, int floor_colour, int rope_top) {
    setcolor(floor_colour);
    draw(lift.floor);
    setcolor(WHITE);
    draw(lift.left_side);
    draw(lift.right_side);
    line(lift.rope.x1, lift.rope.y1, lift.rope.x1, rope_top);
}

// A byte moves the cabin a row or two, and the same few moves come again and again. The longer
// moves of a run of bytes seldom recur: recording each would cost more than drawing it, and
// would push the recurring moves out of the store.
constexpr int RECORDED_MOVE_ROWS = 4;

// Moves the cabin by the recorded difference between its pictures at the two heights: only
// the pixels that change are written, and the cabin has a few shapes only, each a few rows
// apart from the last. The box starts a row above the higher apex, so that above it the two
// ropes are the same pixels. False where no change could be kept or the box leaves the image.
static bool move_cabin_by_recorded_change(const CabinAndRope &old, int old_colour,
                                          const CabinAndRope &now, int colour) {
    int top = std::min(old.rope.y1, now.rope.y1) - 1;
    int bottom = std::max(old.floor.y1, now.floor.y1);
    int left = now.floor.x1, right = now.floor.x2;
    constexpr int FIELD = 1 << 12;
    int rows[4] = {old.rope.y1 - top, old.floor.y1 - top, now.rope.y1 - top, now.floor.y1 - top};
    if (top < 0 || bottom > shaft.max_y || left < 0 || right > shaft.max_x ||
        old.floor.x1 != left || old.floor.x2 != right || bottom - top >= FIELD ||
        std::abs(now.floor.y1 - old.floor.y1) > RECORDED_MOVE_ROWS)
        return false;
    uint64_t key = CABIN_CHANGE | uint64_t(old_colour) << 52 | uint64_t(colour) << 48;
    for (int i = 0; i < 4; ++i) key |= uint64_t(rows[i]) << (12 * i);
    if (draw_change(key, left, top, false)) return true;
    begin_recording(left, top, right, bottom, LIGHTGRAY);
    draw_cabin_picture(old, old_colour, top);
    record_after();
    draw_cabin_picture(now, colour, top);
    bool kept = end_recording(key);
    setcolor(WHITE);
    return kept && draw_change(key, left, top, false);
}

static PixelBox motor_box() {
    int x = shaft.motor_x, y = shaft.motor_y, reach = ROTOR_RADIUS + 1;
    return {x - reach, y - reach, x + reach, y + reach};
}

// Where the cabin's floor and sides lie (the rope aside).
static PixelBox cabin_box(const CabinAndRope &lift) {
    return {lift.floor.x1, lift.rope.y1, lift.floor.x2, lift.floor.y1};
}

// The rotor was just drawn. Over the rope it only ever touches outline pixels, which it
// leaves white as the rope is; over the cabin's floor or sides it leaves marks.
static void note_motor_drawn() {
    DrawnMemory &memory = drawn();
    if (memory.lift_shown && boxes_meet(cabin_box(cabin_and_rope_at(lift_drawn_at)), motor_box()))
        memory.lift_harmed = true;
}

static int floor_colour_at(int32_t position) {
    return stands_at_floor(position) ? RED : WHITE;
}

void draw_lift(int32_t position) {
    refresh_shaft();
    DrawnMemory &memory = drawn();
    bool known = !draw_in_full && memory.lift_shown && !memory.lift_harmed;
    // A refused value or a release leaves the lift where it stands, as it stands.
    if (known && position == lift_drawn_at) return;
    CabinAndRope old = cabin_and_rope_at(lift_drawn_at);
    CabinAndRope now = cabin_and_rope_at(position);
    int old_colour = floor_colour_at(lift_drawn_at), colour = floor_colour_at(position);
    if (known && shows_the_same(old, old_colour, now, colour)) {
        // Nothing to draw.
    } else if (known && !near_motor(old) && !near_motor(now) &&
               !boxes_meet(box_of(old), credit_box())) {
        if (!move_cabin_by_recorded_change(old, old_colour, now, colour))
            move_cabin(old, now, colour);
    } else {
        redraw_cabin(old, now, colour);
    }
    memory.lift_shown = true;
    memory.lift_harmed = false;
    lift_drawn_at = position;
}

// ---- The whole drawing ---------------------------------------------------------------------

static void draw_floor_captions() {
    int x = pixel(0.4 * getmaxx() / 8.0);
    double ground = ground_line_y();
    outtextxy(x, pixel(ground - 10.0), GROUND_CAPTION);
    for (int k = 1; k <= FLOOR_COUNT; ++k) {
        double height = (k * (ground * STEPS_PER_FLOOR)) / FULL_HEIGHT_STEPS;
        outtextxy(x, pixel(ground - height - 10.0), std::to_string(k).c_str());
    }
}

void draw_motor_and_shaft() {
    refresh_shaft();
    draw_motor_outline();
    draw(rotor_bar_at(rotor_angle));
    draw_floor_captions();
    draw_lift(lift_drawn_at);
}

void place_motor_and_lift(int32_t position) {
    rotor_steps = int((position % STEPS_PER_TURN + STEPS_PER_TURN) % STEPS_PER_TURN);
    rotor_aim = rotor_steps;
    rotor_angle = angle_after(rotor_steps);
    lift_drawn_at = position;
}
