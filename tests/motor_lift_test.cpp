// The motor and lift drawing on the window-less image: where the rotor bar and the cabin
// land, what erasing leaves behind, and positions far outside the window.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "device_geometry.h"
#include "gfx.h"
#include "image_probe.h"
#include "texts.h"

namespace {

constexpr int WIDTH = 768;
constexpr int HEIGHT = 600;
// Motor centre, cabin corners and rope column in the 768 x 600 window.
constexpr int MOTOR_X = 178;
constexpr int MOTOR_Y = 54;
constexpr int CABIN_LEFT = 95;
constexpr int CABIN_RIGHT = 191;
constexpr int ROPE_X = 143;

std::vector<uint8_t> snapshot() {
    std::vector<uint8_t> pixels(size_t(WIDTH) * HEIGHT);
    image_snapshot(pixels.data());
    return pixels;
}

void open_blank_image() {
    ASSERT_TRUE(image_open(WIDTH, HEIGHT));
    setbkcolor(LIGHTGRAY);
    cleardevice();
    reset_devices();
}

// What the first scene draws beside the panels: the texts, among them the credit line the
// cabin can reach, and the motor and the shaft.
void draw_scene() {
    draw_scene_texts();
    draw_motor_and_shaft();
}

// The whole scene as it stands right after the first client arrives, then the lift at one
// position: the picture every sequence of moves must end up equal to.
std::vector<uint8_t> fresh_scene_with_lift_at(int32_t position) {
    open_blank_image();
    draw_scene();
    draw_lift(position);
    return snapshot();
}

class MotorLift : public testing::Test {
protected:
    void SetUp() override { open_blank_image(); }
};

// ---- Rotor ---------------------------------------------------------------------------------

struct RotorCase {
    const char *name;
    float degrees;  // per turn
    int turns;
    LineEnds bar;
};

double distance_from_line(int x, int y, LineEnds bar) {
    double dx = bar.x2 - bar.x1, dy = bar.y2 - bar.y1;
    return std::fabs(dy * (x - bar.x1) - dx * (y - bar.y1)) / std::hypot(dx, dy);
}

class RotorBar : public MotorLift, public testing::WithParamInterface<RotorCase> {};

TEST_P(RotorBar, LiesAtItsAngleAloneInsideAnIntactOutline) {
    const RotorCase &c = GetParam();
    draw_motor_and_shaft();
    for (int i = 0; i < c.turns; ++i) rotate_rotor(c.degrees);

    LineEnds bar = rotor_bar_at(rotor_angle);
    EXPECT_EQ(bar.x1, c.bar.x1);
    EXPECT_EQ(bar.y1, c.bar.y1);
    EXPECT_EQ(bar.x2, c.bar.x2);
    EXPECT_EQ(bar.y2, c.bar.y2);
    EXPECT_EQ(image_pixel(c.bar.x1, c.bar.y1), WHITE);
    EXPECT_EQ(image_pixel(c.bar.x2, c.bar.y2), WHITE);

    // Inside the outline only the current bar is white: every earlier bar was erased.
    int on_bar = 0, off_bar = 0;
    for (int y = MOTOR_Y - 33; y <= MOTOR_Y + 33; ++y) {
        for (int x = MOTOR_X - 33; x <= MOTOR_X + 33; ++x) {
            if (std::hypot(x - MOTOR_X, y - MOTOR_Y) > 33 || image_pixel(x, y) != WHITE) continue;
            (distance_from_line(x, y, c.bar) <= 1.0 ? on_bar : off_bar)++;
        }
    }
    EXPECT_EQ(off_bar, 0);
    EXPECT_GE(on_bar, 60);

    // Erasing the old bar also hit the outline where it touched it; the outline is whole.
    EXPECT_EQ(image_pixel(MOTOR_X, MOTOR_Y - ROTOR_RADIUS), WHITE);
    EXPECT_EQ(image_pixel(MOTOR_X, MOTOR_Y + ROTOR_RADIUS), WHITE);
    EXPECT_EQ(image_pixel(MOTOR_X - ROTOR_RADIUS, MOTOR_Y), WHITE);
    EXPECT_EQ(image_pixel(MOTOR_X + ROTOR_RADIUS, MOTOR_Y), WHITE);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RotorBar,
    testing::Values(RotorCase{"Start", -STEP_ANGLE, 0, {178, 89, 178, 19}},
                    RotorCase{"OneForward", -STEP_ANGLE, 1, {177, 89, 179, 19}},
                    RotorCase{"QuarterTurnForward", -STEP_ANGLE, 50, {143, 54, 213, 54}},
                    RotorCase{"FullTurnForward", -STEP_ANGLE, 200, {178, 89, 178, 19}},
                    // The mirror image of one step forward.
                    RotorCase{"OneBackward", STEP_ANGLE, 1, {179, 89, 177, 19}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(MotorLift, TurningForwardAndBackAgainRestoresTheFreshPicture) {
    std::vector<uint8_t> fresh = fresh_scene_with_lift_at(0);
    open_blank_image();
    draw_scene();
    for (int i = 0; i < 50; ++i) rotate_rotor(-STEP_ANGLE);
    for (int i = 0; i < 50; ++i) rotate_rotor(STEP_ANGLE);
    EXPECT_TRUE(snapshot() == fresh);
}

// The angle follows the net count of steps. For the first thousand steps either way it lies
// exactly where single-precision sums of one step angle put it, as the rotor was first drawn.
TEST_F(MotorLift, FirstThousandStepsEitherWayDrawTheAccumulatedAngles) {
    for (float degrees : {-STEP_ANGLE, STEP_ANGLE}) {
        SCOPED_TRACE(degrees);
        open_blank_image();
        draw_motor_and_shaft();
        const float delta = static_cast<float>(std::numbers::pi * degrees / 180.0);
        float summed = rotor_angle;
        for (int step = 1; step <= 1000; ++step) {
            rotate_rotor(degrees);
            summed += delta;
            LineEnds drawn = rotor_bar_at(rotor_angle), expected = rotor_bar_at(summed);
            ASSERT_TRUE(drawn.x1 == expected.x1 && drawn.y1 == expected.y1 &&
                        drawn.x2 == expected.x2 && drawn.y2 == expected.y2)
                << "step " << step;
        }
    }
}

struct TurnsCase {
    const char *name;
    int forward, backward;  // steps, forward first; their difference is whole turns
};

class WholeTurns : public MotorLift, public testing::WithParamInterface<TurnsCase> {};

TEST_P(WholeTurns, LeaveTheBarUprightAsInTheFreshPicture) {
    const TurnsCase &c = GetParam();
    std::vector<uint8_t> fresh = fresh_scene_with_lift_at(0);
    open_blank_image();
    draw_scene();
    for (int i = 0; i < c.forward; ++i) rotate_rotor(-STEP_ANGLE);
    for (int i = 0; i < c.backward; ++i) rotate_rotor(STEP_ANGLE);
    EXPECT_EQ(rotor_angle, static_cast<float>(std::numbers::pi / 2));
    EXPECT_TRUE(snapshot() == fresh);
}

INSTANTIATE_TEST_SUITE_P(Steps, WholeTurns,
                         testing::Values(TurnsCase{"OneForward", 200, 0},
                                         TurnsCase{"FiveHundredForward", 100000, 0},
                                         TurnsCase{"FiveHundredBackward", 0, 100000},
                                         TurnsCase{"ThereAndBackPastAWholeTurn", 150, 350}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Floor captions ------------------------------------------------------------------------

struct Caption {
    const char *text;
    int y;
};

bool any_white_in(int left, int top, int right, int bottom) {
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x)
            if (image_pixel(x, y) == WHITE) return true;
    return false;
}

TEST_F(MotorLift, FloorCaptionsStandAlongTheLeftMargin) {
    draw_motor_and_shaft();
    const Caption captions[] = {
        {GROUND_CAPTION, 514}, {"1", 441}, {"2", 368}, {"3", 295}, {"4", 222}, {"5", 149}};
    constexpr int CAPTION_X = 38;
    for (const Caption &c : captions) {
        SCOPED_TRACE(c.text);
        int right = CAPTION_X + 8 * int(strlen(c.text));
        EXPECT_TRUE(any_white_in(CAPTION_X, c.y, right, c.y + 16));
        // The caption cell starts exactly here: nothing above it nor left of it.
        EXPECT_FALSE(any_white_in(CAPTION_X, c.y - 8, right, c.y));
        EXPECT_FALSE(any_white_in(0, c.y, CAPTION_X, c.y + 16));
    }
}

// ---- Lift ----------------------------------------------------------------------------------

struct FloorCase {
    int32_t position;
    int y;
    int colour;
};

class FloorLine : public MotorLift, public testing::WithParamInterface<FloorCase> {};

TEST_P(FloorLine, StandsAtItsHeightRedOnlyAtAFloor) {
    const FloorCase &c = GetParam();
    draw_motor_and_shaft();
    draw_lift(c.position);

    EXPECT_EQ(lift_floor_y(c.position), c.y);
    EXPECT_EQ(lift_drawn_at, c.position);
    // The sides start at the two corners and are drawn over the floor's ends.
    EXPECT_EQ(image_pixel(CABIN_LEFT, c.y), WHITE);
    EXPECT_EQ(image_pixel(CABIN_RIGHT, c.y), WHITE);
    for (int x = CABIN_LEFT + 1; x < CABIN_RIGHT; ++x)
        ASSERT_EQ(image_pixel(x, c.y), c.colour) << "x " << x;
    // One pixel thick: the rows beside it are clear, away from the sides rising from its ends
    // and from the rope, which runs past a cabin hoisted above the motor.
    for (int x = CABIN_LEFT + 4; x <= CABIN_RIGHT - 4; ++x) {
        if (x == ROPE_X) continue;
        if (c.y > 0) {
            ASSERT_EQ(image_pixel(x, c.y - 1), LIGHTGRAY) << "x " << x;
        }
        ASSERT_EQ(image_pixel(x, c.y + 1), LIGHTGRAY) << "x " << x;
    }
    // The cabin drawn at the ground by the first scene is gone.
    if (c.position != 0) {
        EXPECT_EQ(image_pixel(120, 524), LIGHTGRAY);
    }
}

INSTANTIATE_TEST_SUITE_P(Positions, FloorLine,
                         testing::Values(FloorCase{0, 524, RED}, FloorCase{2, 523, WHITE},
                                         FloorCase{139, 451, RED}, FloorCase{695, 159, RED},
                                         FloorCase{1000, 0, WHITE}, FloorCase{-2, 525, WHITE},
                                         // Below the ground, multiples still count as floors.
                                         FloorCase{-139, 596, RED}),
                         [](const auto &info) {
                             int32_t p = info.param.position;
                             return (p < 0 ? "Minus" : "At") + std::to_string(p < 0 ? -p : p);
                         });

struct Journey {
    const char *name;
    std::vector<int32_t> stops;  // the last one is where the cabin ends
};

class LiftMoves : public MotorLift, public testing::WithParamInterface<Journey> {};

TEST_P(LiftMoves, LeaveNoTraceOfTheOldCabinOrRope) {
    const Journey &j = GetParam();
    std::vector<uint8_t> fresh = fresh_scene_with_lift_at(j.stops.back());
    open_blank_image();
    draw_scene();
    for (int32_t stop : j.stops) draw_lift(stop);
    EXPECT_TRUE(snapshot() == fresh);
    EXPECT_EQ(lift_drawn_at, j.stops.back());
}

INSTANTIATE_TEST_SUITE_P(
    Journeys, LiftMoves,
    testing::Values(Journey{"RedrawInPlace", {0, 0}}, Journey{"UpThenDown", {300, 695, 139}},
                    Journey{"DownThenUp", {-50, -300, 417}},
                    Journey{"OnePositionAtATime", {1, 2, 3, 2, 1, 0, -1}},
                    Journey{"BackToTheGround", {700, -700, 0}},
                    // Above the top floor the cabin crosses the motor, and its rope the outline.
                    Journey{"ThroughTheMotorAndBack", {760, 800, 1000, 139}}),
    [](const auto &info) { return std::string(info.param.name); });

// The cabin hangs in the columns of the credit line: lowered below the ground, its erased
// floor, sides and rope take credit pixels along, which must not stay missing.
class LiftStepsAway : public MotorLift, public testing::WithParamInterface<int32_t> {};

TEST_P(LiftStepsAway, AndBackOnePositionAtATimeLeavesTheFreshPicture) {
    int32_t far = GetParam();
    std::vector<uint8_t> fresh = fresh_scene_with_lift_at(0);
    open_blank_image();
    draw_scene();
    int32_t direction = far < 0 ? -1 : 1;
    for (int32_t p = direction; p != far + direction; p += direction) draw_lift(p);
    for (int32_t p = far - direction; p != -direction; p -= direction) draw_lift(p);
    EXPECT_EQ(lift_drawn_at, 0);
    EXPECT_TRUE(snapshot() == fresh);
}

INSTANTIATE_TEST_SUITE_P(Journeys, LiftStepsAway, testing::Values(-5000, 5000),
                         [](const auto &info) {
                             return (info.param < 0 ? "Down" : "Up") +
                                    std::to_string(std::abs(info.param));
                         });

// ---- Far outside the window ----------------------------------------------------------------

// Nothing but the rope column may be white in the shaft below the motor, down to the credit.
int white_in_shaft_off_rope() {
    int found = 0;
    for (int y = 100; y < credit_box().top; ++y)
        for (int x = CABIN_LEFT - 5; x <= CABIN_RIGHT + 5; ++x)
            if (x != ROPE_X && image_pixel(x, y) == WHITE) ++found;
    return found;
}

TEST_F(MotorLift, FarPositionsAreCheapAndShowOnlyTheRope) {
    std::vector<uint8_t> fresh = fresh_scene_with_lift_at(0);
    open_blank_image();
    draw_scene();

    auto start = std::chrono::steady_clock::now();
    draw_lift(-2'000'000'000);
    EXPECT_EQ(white_in_shaft_off_rope(), 0);
    for (int y = MOTOR_Y + 1; y < HEIGHT; ++y) ASSERT_EQ(image_pixel(ROPE_X, y), WHITE) << y;

    draw_lift(2'000'000'000);
    EXPECT_EQ(white_in_shaft_off_rope(), 0);
    for (int y = 0; y <= MOTOR_Y; ++y) ASSERT_EQ(image_pixel(ROPE_X, y), WHITE) << y;
    for (int y = 100; y < credit_box().top; ++y) ASSERT_EQ(image_pixel(ROPE_X, y), LIGHTGRAY) << y;

    for (int32_t far : {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                        -2'000'000'000, 2'000'000'000})
        draw_lift(far);
    draw_lift(0);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // A line rasterised pixel by pixel over a billion rows would take seconds per call.
    EXPECT_LT(seconds, 1.0);
    EXPECT_TRUE(snapshot() == fresh);
}

TEST(LiftFloorY, StaysFarOutsideTheWindowAtTheInt32Limits) {
    ASSERT_TRUE(image_open(WIDTH, HEIGHT));
    int below = lift_floor_y(std::numeric_limits<int32_t>::min());
    int above = lift_floor_y(std::numeric_limits<int32_t>::max());
    EXPECT_GT(below, 100 * HEIGHT);
    EXPECT_LT(above, -100 * HEIGHT);
    // Two such coordinates can still be subtracted in int without overflow.
    EXPECT_LE(int64_t(below) - int64_t(above), int64_t(std::numeric_limits<int>::max()));
}

}  // namespace
