// The stepper model: which byte sequences step, which are refused, how steps are counted,
// and the error text in the window and on standard output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "device_geometry.h"
#include "gfx.h"
#include "image_probe.h"
#include "protocol.h"
#include "texts.h"

namespace {

constexpr int WIDTH = 768;
constexpr int HEIGHT = 600;
constexpr float START_ANGLE = 1.5707964f;
constexpr double STEP_RADIANS = STEP_ANGLE * std::numbers::pi / 180.0;
constexpr int32_t INT32_LOW = std::numeric_limits<int32_t>::min();
constexpr int32_t INT32_HIGH = std::numeric_limits<int32_t>::max();

// Coil patterns taken up from 1 and then stepped n times forward or backward.
std::vector<int> run_from_coil_1(int steps, int direction) {
    const int coils[] = {1, 2, 4, 8};
    std::vector<int> bytes;
    for (int i = 0; i <= steps; ++i) bytes.push_back(coils[((i * direction) % 4 + 4) % 4]);
    return bytes;
}

// Feeds the bytes to the model as the serving cycle does and counts how often the error text
// was printed.
int feed(const std::vector<int> &bytes) {
    testing::internal::CaptureStdout();
    for (int value : bytes) {
        step_motor(value);
        report_refused_value();
    }
    std::string out = testing::internal::GetCapturedStdout();
    int shown = 0;
    for (size_t at = out.find(INVALID_VALUE_TEXT); at != std::string::npos;
         at = out.find(INVALID_VALUE_TEXT, at + 1))
        ++shown;
    return shown;
}

// A fresh process: the first scene drawn, the model as it starts.
class Stepper : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(image_open(WIDTH, HEIGHT));
        setbkcolor(LIGHTGRAY);
        cleardevice();
        reset_devices();
        draw_motor_and_shaft();
    }
};

// ---- The stepping rules --------------------------------------------------------------------

struct Sequence {
    const char *name;
    std::vector<int> bytes;
    int32_t phase;
    int32_t count;
    int forward_turns;  // net rotor steps, forward (clockwise) positive
    int errors;
};

class StepRules : public Stepper, public testing::WithParamInterface<Sequence> {};

TEST_P(StepRules, FromAFreshStart) {
    const Sequence &s = GetParam();
    EXPECT_EQ(feed(s.bytes), s.errors);
    EXPECT_EQ(current_phase, s.phase);
    EXPECT_EQ(step_count, s.count);
    EXPECT_EQ(lift_drawn_at, s.count);
    // The angle is the start angle less the net forward steps, taken modulo a turn.
    int steps_in_turn = (s.forward_turns % 200 + 200) % 200;
    EXPECT_EQ(rotor_angle, START_ANGLE - float(steps_in_turn) * float(STEP_RADIANS));
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, StepRules,
    testing::Values(Sequence{"TakeUpOnly", {1}, 1, 0, 0, 0},
                    // The first step counts two positions but turns the rotor once.
                    Sequence{"FirstStepForward", {1, 2}, 2, 2, 1, 0},
                    Sequence{"SecondStepCountsOne", {1, 2, 4}, 4, 3, 2, 0},
                    Sequence{"FirstStepBackward", {1, 8}, 8, -2, -1, 0},
                    Sequence{"ForwardThenBack", {1, 2, 1}, 1, 1, 0, 0},
                    Sequence{"WrapsFrom8To1", {8, 1}, 1, 2, 1, 0},
                    Sequence{"BackAndForthAcross1And8", {1, 8, 1, 8}, 8, -2, -1, 0},
                    Sequence{"RepeatedCoil", {1, 1}, 1, 0, 0, 1},
                    Sequence{"SkippedCoil", {1, 4}, 1, 0, 0, 1},
                    Sequence{"RefusalKeepsTheCount", {1, 2, 8, 4}, 4, 3, 2, 1},
                    Sequence{"TwoCoilsTakenUp", {3}, 3, 0, 0, 0},
                    Sequence{"TwoCoilsRefuseEveryCoil", {3, 1, 2, 4, 8, 3, 254}, 3, 0, 0, 6},
                    Sequence{"TwoCoilsReleased", {3, 0}, 0, 0, 0, 0},
                    Sequence{"NoCoilTakenUp", {16}, 16, 0, 0, 0},
                    Sequence{"NoCoilRefusesCoils", {16, 1, 32}, 16, 0, 0, 2},
                    Sequence{"ReleaseKeepsTheCount", {1, 2, 0}, 0, 2, 1, 0},
                    // Taking a phase up again from the released coils restarts the first-step rule.
                    Sequence{"TakenUpAgain", {1, 2, 0, 4, 8}, 8, 4, 2, 0},
                    Sequence{"LongRunForward", run_from_coil_1(694, 1), 4, 695, 694, 0},
                    Sequence{"LongRunBackwardPastTheGround", run_from_coil_1(300, -1), 1, -301,
                             -300, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// What the stepper made of each value, as the observers take it; step_motor itself prints
// nothing (it runs inside the byte's update), report_refused_value prints the error line
// exactly for a refused value.
TEST_F(Stepper, EachValueLeavesItsOutcomeAndOnlyARefusalIsReported) {
    using O = StepOutcome;
    struct Case {
        const char *name;
        std::vector<int> bytes;
        std::vector<StepOutcome> outcomes;
    };
    const Case cases[] = {
        {"a 0 with the coils released", {0}, {O::Release}},
        {"take-up, forward, back, refused, release",
         {1, 2, 1, 4, 0},
         {O::TakeUp, O::Forward, O::Back, O::Refused, O::Release}},
        {"across 8 and 1", {8, 1, 8}, {O::TakeUp, O::Forward, O::Back}},
        {"the same coil again", {1, 1}, {O::TakeUp, O::Refused}},
        {"no coil taken up refuses coils, a 0 releases",
         {0xa5, 1, 0},
         {O::TakeUp, O::Refused, O::Release}},
        {"taken up again after a release", {3, 0, 3}, {O::TakeUp, O::Release, O::TakeUp}},
    };
    for (const Case &c : cases) {
        reset_devices();
        for (size_t i = 0; i < c.bytes.size(); i++) {
            testing::internal::CaptureStdout();
            step_motor(c.bytes[i]);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name << ", byte " << i;
            EXPECT_EQ(last_step, c.outcomes[i]) << c.name << ", byte " << i;
            testing::internal::CaptureStdout();
            report_refused_value();
            EXPECT_EQ(
                testing::internal::GetCapturedStdout(),
                c.outcomes[i] == O::Refused ? "\n" + std::string(INVALID_VALUE_TEXT) + "\n" : "")
                << c.name << ", byte " << i;
        }
    }
}

TEST_F(Stepper, StateSurvivesFromOneClientToTheNext) {
    feed({1, 2});
    // What the greeting of the next client reads.
    EXPECT_EQ(current_phase, 2);
    EXPECT_EQ(lift_drawn_at, 2);

    // The next client goes on; its first step is not a first step any more.
    feed({4, 8});
    EXPECT_EQ(current_phase, 8);
    EXPECT_EQ(step_count, 4);
    EXPECT_EQ(lift_drawn_at, 4);
}

// ---- Floors --------------------------------------------------------------------------------

TEST_F(Stepper, CabinFloorIsRedExactlyAtEachFloor) {
    struct Floor {
        int steps;  // after taking up the phase
        int y;
    };
    const Floor floors[] = {{138, 451}, {277, 378}, {416, 305}, {555, 232}, {694, 159}};
    std::vector<int> bytes = run_from_coil_1(694, 1);
    constexpr int FLOOR_X = 120;
    step_motor(bytes[0]);
    int steps = 0;
    for (const Floor &f : floors) {
        SCOPED_TRACE(f.steps);
        while (steps < f.steps - 1) step_motor(bytes[++steps]);
        EXPECT_EQ(image_pixel(FLOOR_X, lift_floor_y(step_count)), WHITE);
        step_motor(bytes[++steps]);
        EXPECT_EQ(step_count % STEPS_PER_FLOOR, 0);
        EXPECT_EQ(lift_floor_y(step_count), f.y);
        EXPECT_EQ(image_pixel(FLOOR_X, f.y), RED);
        if (steps < 694) {
            step_motor(bytes[++steps]);
            EXPECT_EQ(image_pixel(FLOOR_X, lift_floor_y(step_count)), WHITE);
        }
    }
}

// ---- The counter's limits ------------------------------------------------------------------

struct Wrap {
    const char *name;
    int32_t count;
    bool first_done;
    int value;  // from phase 1: 2 steps forward, 8 backward
    int32_t expected;
};

// Printed field by field: the default byte dump would read the struct's padding.
void PrintTo(const Wrap &w, std::ostream *out) {
    *out << "{count " << w.count << ", first_done " << w.first_done << ", value " << w.value << "}";
}

class CounterWrap : public Stepper, public testing::WithParamInterface<Wrap> {};

TEST_P(CounterWrap, PassesTheInt32LimitsAsTwosComplement) {
    const Wrap &w = GetParam();
    current_phase = 1;
    step_count = w.count;
    first_step_done = w.first_done;
    EXPECT_EQ(feed({w.value}), 0);
    EXPECT_EQ(step_count, w.expected);
    EXPECT_EQ(lift_drawn_at, w.expected);
    EXPECT_TRUE(first_step_done);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, CounterWrap,
    testing::Values(Wrap{"ForwardFromHighest", INT32_HIGH, true, 2, INT32_LOW},
                    Wrap{"BackFromLowest", INT32_LOW, true, 8, INT32_HIGH},
                    Wrap{"FirstStepForwardFromHighest", INT32_HIGH, false, 2, INT32_LOW + 1},
                    Wrap{"FirstStepForwardBelowHighest", INT32_HIGH - 1, false, 2, INT32_LOW},
                    Wrap{"FirstStepBackFromLowest", INT32_LOW, false, 8, INT32_HIGH - 1}),
    [](const testing::TestParamInfo<Wrap> &info) { return std::string(info.param.name); });

// ---- The error text ------------------------------------------------------------------------

struct Box {
    int left = WIDTH, top = HEIGHT, right = -1, bottom = -1;
};

// Where red lies in the top band of the window: the motor there is white, the cabin far below.
Box red_in_top_band() {
    Box box;
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < WIDTH; ++x)
            if (image_pixel(x, y) == RED) {
                box.left = std::min(box.left, x);
                box.right = std::max(box.right, x);
                box.top = std::min(box.top, y);
                box.bottom = std::max(box.bottom, y);
            }
    return box;
}

struct ErrorText {
    std::string text;
    int x;
};

class ShowError : public Stepper, public testing::WithParamInterface<ErrorText> {};

// Drawn only: its line on standard output comes after the byte's update
// (report_refused_value).
TEST_P(ShowError, IsCentredInRedAndNotPrinted) {
    const ErrorText &e = GetParam();
    testing::internal::CaptureStdout();
    show_error(e.text.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    Box box = red_in_top_band();
    int cell_right = e.x + 8 * int(e.text.size());
    EXPECT_GE(box.left, e.x);
    EXPECT_LT(box.left, e.x + 4);
    EXPECT_GE(box.top, 5);
    EXPECT_LT(box.top, 5 + 8);
    EXPECT_LT(box.right, cell_right);
    EXPECT_GT(box.right, cell_right - 8);
    EXPECT_LT(box.bottom, 5 + 16);

    // Whatever is drawn next is white again.
    line(0, 30, 10, 30);
    EXPECT_EQ(image_pixel(5, 30), WHITE);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ShowError, testing::Values(ErrorText{INVALID_VALUE_TEXT, 208}, ErrorText{"Errore", 353}),
    [](const auto &info) { return "Length" + std::to_string(info.param.text.size()); });

TEST_F(Stepper, RefusedValueLeavesTheErrorTextInTheWindow) {
    EXPECT_EQ(feed({1}), 0);
    EXPECT_EQ(red_in_top_band().right, -1);
    EXPECT_EQ(feed({4}), 1);
    Box shown = red_in_top_band();
    EXPECT_GE(shown.left, 208);
    EXPECT_LT(shown.left, 212);

    // Later accepted steps do not erase it.
    EXPECT_EQ(feed({2, 4, 8}), 0);
    Box later = red_in_top_band();
    EXPECT_EQ(later.left, shown.left);
    EXPECT_EQ(later.right, shown.right);
    EXPECT_EQ(later.top, shown.top);
    EXPECT_EQ(later.bottom, shown.bottom);
}

}  // namespace
