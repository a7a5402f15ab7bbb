// Tests of the parallel port and GPIO header panels, drawn on the window-less image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "device_geometry.h"
#include "gfx.h"
#include "image_probe.h"
#include "raster.h"
#include "texts.h"

namespace {

// Checks two drawn panels by probing pixels of an in-memory image: discs by the colour at a few
// exact points, texts by comparing their cells with the same text drawn alone. Literal coordinates
// pin the layout, and a box test looks for overlaps and cut-off texts. The image is shared state,
// opened and cleared by the fixture before each test. Taking a reference text wipes that image, so
// references come first and the panel is drawn after them. The expected coordinates hold for this
// window size.
constexpr int WIDTH = 768;
constexpr int HEIGHT = 600;

// A pair lets one EXPECT_EQ against make_pair compare both coordinates and print them when they
// differ.
std::pair<int, int> xy(PanelPoint p) {
    return {p.x, p.y};
}

int colour_at(int x, int y) {
    return image_pixel(x, y);
}

// Sizes the buffer from the image at one byte a pixel before image_snapshot fills it, so an image
// has to be open by then.
std::vector<uint8_t> snapshot() {
    std::vector<uint8_t> pixels(size_t(image_width()) * size_t(image_height()));
    image_snapshot(pixels.data());
    return pixels;
}

// Areas of unequal size give -1, which fails a check for 0 as well as a check for more than 0.
long differing_pixels(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    if (a.size() != b.size()) return -1;
    long count = 0;
    for (size_t i = 0; i < a.size(); i++) count += a[i] != b[i];
    return count;
}

// The pixels of `cells` character cells from `at`.
std::vector<uint8_t> text_area(PanelPoint at, size_t cells) {
    // Pixels are gathered row by row from the top, so two areas with the same cell count can be
    // compared index by index.
    std::vector<uint8_t> area;
    for (int y = at.y; y < at.y + FONT_HEIGHT; y++) {
        for (int x = at.x; x < at.x + FONT_WIDTH * int(cells); x++) {
            area.push_back(uint8_t(colour_at(x, y)));
        }
    }
    return area;
}

// A text's cells and one more, so that a longer text shows too.
size_t with_margin(const char *text) {
    return strlen(text) + 1;
}

// Only white counts as ink. A white disc or outline reaching into the area would count just as a
// text does.
bool has_ink(const std::vector<uint8_t> &area) {
    return std::find(area.begin(), area.end(), WHITE) != area.end();
}

// What `text` alone looks like over `cells` cells at `at`; leaves the image cleared.
std::vector<uint8_t> text_alone(PanelPoint at, const char *text, size_t cells) {
    cleardevice();
    outtextxy(at.x, at.y, text);
    std::vector<uint8_t> area = text_area(at, cells);
    // Without this second clear the reference text would stay on the image, and a panel that draws
    // no text at all would still match it.
    cleardevice();
    return area;
}

// The light-gray image the scene is drawn on.
class Panels : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test draws without an
        // open image.
        ASSERT_TRUE(image_open(WIDTH, HEIGHT));
        // Set before the clear, because cleardevice fills with the current background colour;
        // expect_disc looks for this gray around each disc.
        setbkcolor(LIGHTGRAY);
        cleardevice();
    }
};

// A filled circle: inside colour at the centre, outline at the radius, background just beyond.
void expect_disc(PanelPoint centre, int radius, int fill, const std::string &what) {
    // The probes sit on exact pixels. With centre x 100 and radius 10, white is expected at 90 and
    // 110 and gray at 111, so a disc one pixel too large or too small fails.
    EXPECT_EQ(colour_at(centre.x, centre.y), fill) << what;
    EXPECT_EQ(colour_at(centre.x - radius, centre.y), WHITE) << what << " outline";
    EXPECT_EQ(colour_at(centre.x + radius, centre.y), WHITE) << what << " outline";
    EXPECT_EQ(colour_at(centre.x, centre.y + radius), WHITE) << what << " outline";
    EXPECT_EQ(colour_at(centre.x + radius + 1, centre.y), LIGHTGRAY) << what << " beyond";
    EXPECT_EQ(colour_at(centre.x, centre.y - radius - 1), LIGHTGRAY) << what << " beyond";
}

// ---- Parallel port panel ------------------------------------------------------------------

TEST_F(Panels, LedsLightForTheSetBitsMostSignificantOnTheLeft) {
    struct Case {
        // The string is the value in binary, and character i belongs to led_centre(i), weight 128
        // >> i. For 0x35 = 32 + 16 + 4 + 1 that is 00110101.
        int value;
        const char *lit;  // left to right, weight 128 first
    };
    const Case cases[] = {
        {0, "00000000"},    {1, "00000001"},    {2, "00000010"},
        {128, "10000000"},  {129, "10000001"},  {254, "11111110"},
        {0x60, "01100000"}, {0x35, "00110101"}, {0x0F, "00001111"},
    };
    for (const Case &c : cases) {
        cleardevice();
        draw_parallel_port(0);
        // The complement first, so every LED has to change.
        draw_parallel_port(~c.value & 0xFF);
        draw_parallel_port(c.value);
        for (int i = 0; i < 8; i++) {
            // An unlit LED has the same white as its outline, so the centre pixel alone tells lit
            // from unlit.
            int expected = c.lit[i] == '1' ? RED : WHITE;
            expect_disc(led_centre(i), LED_RADIUS, expected,
                        "value " + std::to_string(c.value) + " LED " + std::to_string(i));
        }
    }
}

TEST_F(Panels, LedCaptionsShowTheirWeights) {
    const char *weights[8] = {"128", "64", "32", "16", "8", "4", "2", "1"};
    std::vector<std::vector<uint8_t>> expected;
    for (int i = 0; i < 8; i++) {
        expected.push_back(
            text_alone(led_caption_position(i), weights[i], with_margin(weights[i])));
        // A blank reference would match a blank panel, and the comparisons below would then prove
        // nothing.
        ASSERT_TRUE(has_ink(expected.back())) << "the font draws nothing";
    }
    std::vector<uint8_t> caption =
        text_alone(parallel_caption_position(), PARALLEL_CAPTION, with_margin(PARALLEL_CAPTION));

    // 0x5A is 01011010 in binary, so the captions are compared next to both lit and unlit LEDs.
    draw_parallel_port(0x5A);
    for (int i = 0; i < 8; i++) {
        std::vector<uint8_t> shown = text_area(led_caption_position(i), with_margin(weights[i]));
        EXPECT_EQ(differing_pixels(shown, expected[size_t(i)]), 0) << weights[i];
    }
    std::vector<uint8_t> shown =
        text_area(parallel_caption_position(), with_margin(PARALLEL_CAPTION));
    EXPECT_EQ(differing_pixels(shown, caption), 0);
}

TEST_F(Panels, LedPositionsFollowTheWindow) {
    // Literal numbers, so a changed formula in the geometry code shows up here. The centres are 48
    // pixels apart, 383 + 7 * 48 = 719, and each caption starts 4 pixels left of its centre and 36
    // above it.
    const int centre_x[8] = {383, 431, 479, 527, 575, 623, 671, 719};
    const int caption_x[8] = {379, 427, 475, 523, 571, 619, 667, 715};
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(xy(led_centre(i)), std::make_pair(centre_x[i], 572)) << i;
        EXPECT_EQ(xy(led_caption_position(i)), std::make_pair(caption_x[i], 536)) << i;
    }
    EXPECT_EQ(xy(parallel_caption_position()), std::make_pair(273, 562));
}

// ---- GPIO header panel --------------------------------------------------------------------

TEST_F(Panels, OutputPinsLightForTheSetBitsOthersStayWhite) {
    struct Case {
        int value;
        std::vector<int> lit_pins;
    };
    // The single-bit rows fix which pin each bit drives, from bit 0 on pin 11 to bit 7 on pin 37.
    // The later rows combine them: 0x35 has bits 0, 2, 4 and 5 set, which gives pins 11, 16, 22
    // and 32.
    const Case cases[] = {
        {0, {}},
        {1, {11}},
        {2, {15}},
        {4, {16}},
        {8, {18}},
        {16, {22}},
        {32, {32}},
        {64, {36}},
        {128, {37}},
        {129, {11, 37}},
        {254, {15, 16, 18, 22, 32, 36, 37}},
        {0x60, {32, 36}},
        {0x35, {11, 16, 22, 32}},
    };
    for (const Case &c : cases) {
        cleardevice();
        draw_gpio_header();
        // Shows the complement first, 126 for 129, so that each output pin has to change and one
        // left at its old colour is caught.
        show_gpio_outputs(~c.value & 0xFF);
        show_gpio_outputs(c.value);
        // Goes through the whole header and not just the eight outputs, so a value that colours
        // some other pin fails too.
        for (int pin = 1; pin <= 40; pin++) {
            bool lit = std::count(c.lit_pins.begin(), c.lit_pins.end(), pin) > 0;
            expect_disc(pin_centre(pin), PIN_RADIUS, lit ? RED : WHITE,
                        "value " + std::to_string(c.value) + " pin " + std::to_string(pin));
        }
    }
}

TEST_F(Panels, PinsCarryTheirNumbersAndGpioLabels) {
    struct Case {
        int pin;
        const char *gpio;  // nullptr: the pin has no GPIO label
    };
    const Case cases[] = {
        {1, nullptr},  {3, "GPIO 8"},   {8, "GPIO 15"},  {15, "GPIO 3"}, {27, nullptr},
        {28, nullptr}, {32, "GPIO 26"}, {37, "GPIO 25"}, {39, nullptr},  {40, "GPIO 29"},
    };
    for (const Case &c : cases) {
        std::string number = std::to_string(c.pin);
        // No margin: on the left the pin follows its number closely.
        PanelPoint number_at = pin_number_position(c.pin);
        std::vector<uint8_t> number_alone = text_alone(number_at, number.c_str(), number.size());
        ASSERT_TRUE(has_ink(number_alone)) << "the font draws nothing";
        PanelPoint gpio_at = gpio_label_position(c.pin);
        std::vector<uint8_t> gpio_alone;
        // Taken before draw_gpio_header because text_alone clears the image. Without a label the
        // vector stays empty and is not compared.
        if (c.gpio) gpio_alone = text_alone(gpio_at, c.gpio, with_margin(c.gpio));

        draw_gpio_header();
        EXPECT_EQ(differing_pixels(text_area(number_at, number.size()), number_alone), 0)
            << "number of pin " << c.pin;
        if (c.gpio) {
            EXPECT_EQ(differing_pixels(text_area(gpio_at, with_margin(c.gpio)), gpio_alone), 0)
                << "label of pin " << c.pin;
        } else {
            // There is no reference text to compare with here, so the space a two-digit label
            // would fill, plus one cell, must hold no white at all.
            EXPECT_FALSE(has_ink(text_area(gpio_at, with_margin("GPIO 00"))))
                << "pin " << c.pin << " shows a GPIO label";
        }
        cleardevice();
    }
}

TEST_F(Panels, OnlyTheGeneralPurposePinsHaveGpioLabels) {
    // These 14 pins must show no ink where a label would stand; the other 26 must show some. What
    // the labels say is not checked here, only that they are present or absent.
    const std::vector<int> unlabelled = {1, 2, 4, 6, 9, 14, 17, 20, 25, 27, 28, 30, 34, 39};
    draw_gpio_header();
    for (int pin = 1; pin <= 40; pin++) {
        bool labelled = std::count(unlabelled.begin(), unlabelled.end(), pin) == 0;
        EXPECT_EQ(has_ink(text_area(gpio_label_position(pin), with_margin("GPIO 00"))), labelled)
            << "pin " << pin;
    }
}

TEST_F(Panels, HeaderCaptionStandsAboveTheHeader) {
    PanelPoint at = header_caption_position();
    std::vector<uint8_t> caption = text_alone(at, HEADER_CAPTION, with_margin(HEADER_CAPTION));
    ASSERT_TRUE(has_ink(caption)) << "the font draws nothing";
    draw_gpio_header();
    EXPECT_EQ(differing_pixels(text_area(at, with_margin(HEADER_CAPTION)), caption), 0);
}

TEST_F(Panels, HeaderPositionsFollowTheWindow) {
    // The labels drift from 10.5 to 10.62 pixels a row against the pins.
    const int label_y[20] = {59,  80,  101, 122, 143, 165, 186, 207, 228, 250,
                             271, 292, 313, 335, 356, 377, 398, 420, 441, 462};
    for (int pin = 1; pin <= 40; pin++) {
        bool left = pin % 2 != 0;
        // Odd pins form the left column and even pins the right, two to a row: pins 1 and 2 are
        // row 0, and pins 39 and 40 are row 19 with centres at y = 66 + 21 * 19 = 465.
        int row = (pin - 1) / 2;
        EXPECT_EQ(xy(pin_centre(pin)), std::make_pair(left ? 511 : 587, 66 + 21 * row)) << pin;
        // The label rows come from the table because their steps are 21 pixels with a 22 now and
        // then. The text starts 7 pixels above the pin's centre in row 0 (66 - 59) and 3 above it
        // in row 19 (465 - 462).
        EXPECT_EQ(xy(pin_number_position(pin)), std::make_pair(left ? 481 : 607, label_y[row]))
            << pin;
        EXPECT_EQ(xy(gpio_label_position(pin)), std::make_pair(left ? 411 : 642, label_y[row]))
            << pin;
    }
    EXPECT_EQ(xy(header_caption_position()), std::make_pair(523, 15));
}

TEST_F(Panels, HeaderPinOffsetsPushColumnsApartAndRadiusSetsTheRowPitch) {
    // The arguments after the pin are the radius, the sideways offset and the downward offset. An
    // offset of 10 moves pin 1 left, from 511 to 501, and pin 2 right, from 587 to 597.
    EXPECT_EQ(xy(header_pin_centre(1, 7, 10, 0)), std::make_pair(501, 26));
    EXPECT_EQ(xy(header_pin_centre(2, 7, 10, 0)), std::make_pair(597, 26));
    // Rows lie three radii apart. Pin 4 is in row 1, so y = 26 + 3 * 10 + 40 = 96; pin 39 is in
    // row 19, so y = 26 + 19 * 30 - 20 = 576. The negative sideways offset there draws the left
    // column inwards, from 511 to 516.
    EXPECT_EQ(xy(header_pin_centre(4, 10, 0, 40)), std::make_pair(587, 96));
    EXPECT_EQ(xy(header_pin_centre(39, 10, -5, -20)), std::make_pair(516, 576));

    // Drawing has to use the same offsets as header_pin_centre: pin 9 lands at x = 511 - 30 = 481
    // and y = 26 + 4 * 30 - 20 = 126.
    draw_header_pin(9, RED, 10, 30, -20);
    expect_disc(header_pin_centre(9, 10, 30, -20), 10, RED, "pin 9 moved");
}

// Where each text and disc of the two panels lands, in the program's window: every one inside
// it, and none on another, so that nothing is cut off or drawn over.
struct Box {
    std::string what;
    int left, top, right, bottom;  // right and bottom included
};

Box disc_box(const std::string &what, PanelPoint centre, int radius) {
    // The outline lies at exactly the radius, so the box is 2 * radius + 1 pixels wide and high.
    return {what, centre.x - radius, centre.y - radius, centre.x + radius, centre.y + radius};
}

Box text_box(const std::string &what, PanelPoint at, const std::string &text) {
    int width = FONT_WIDTH * int(text.size());
    // The -1 is needed because right and bottom are the last pixels covered, not the first ones
    // beyond.
    return {what + " \"" + text + "\"", at.x, at.y, at.x + width - 1, at.y + FONT_HEIGHT - 1};
}

// Edges are inclusive, so sharing a single pixel column or row counts as meeting: a box ending at
// 9 and one starting at 10 do not meet. Discs enter as their enclosing squares, which makes the
// check stricter than the drawn shapes need.
bool boxes_meet(const Box &a, const Box &b) {
    return a.left <= b.right && b.left <= a.right && a.top <= b.bottom && b.top <= a.bottom;
}

TEST_F(Panels, EveryTextAndDiscLiesInsideTheWindowAndOnNoOther) {
    std::vector<Box> boxes;
    for (int i = 0; i < 8; i++) {
        boxes.push_back(disc_box("LED " + std::to_string(i), led_centre(i), LED_RADIUS));
        boxes.push_back(text_box("weight", led_caption_position(i), std::to_string(128 >> i)));
    }
    boxes.push_back(text_box("caption", parallel_caption_position(), PARALLEL_CAPTION));
    boxes.push_back(text_box("caption", header_caption_position(), HEADER_CAPTION));
    for (int pin = 1; pin <= 40; pin++) {
        boxes.push_back(disc_box("pin " + std::to_string(pin), pin_centre(pin), PIN_RADIUS));
        boxes.push_back(text_box("number", pin_number_position(pin), std::to_string(pin)));
        // The table is indexed by the pin number itself. Pins without a label add no box, so their
        // empty label space may be used by something else.
        if (GPIO_LABELS[pin] != NO_GPIO_LABEL)
            boxes.push_back(text_box("label", gpio_label_position(pin),
                                     "GPIO " + std::to_string(GPIO_LABELS[pin])));
    }
    for (const Box &b : boxes) {
        // Strictly less than the window size, since right and bottom are themselves covered
        // pixels.
        EXPECT_TRUE(b.left >= 0 && b.top >= 0 && b.right < WIDTH && b.bottom < HEIGHT) << b.what;
    }
    for (size_t i = 0; i < boxes.size(); i++)
        for (size_t j = i + 1; j < boxes.size(); j++)
            EXPECT_FALSE(boxes_meet(boxes[i], boxes[j]))
                << boxes[i].what << " on " << boxes[j].what;
}

// ---- Both panels --------------------------------------------------------------------------

TEST_F(Panels, RedrawingAValueLeavesTheImageUnchanged) {
    draw_parallel_port(0);
    draw_gpio_header();
    const int values[] = {0, 1, 0x60, 129, 254};
    std::vector<std::vector<uint8_t>> shown;
    for (int value : values) {
        // Both panels show the value before the snapshot, so one stored image covers the two of
        // them.
        draw_parallel_port(value);
        show_gpio_outputs(value);
        shown.push_back(snapshot());
        draw_parallel_port(value);
        show_gpio_outputs(value);
        EXPECT_EQ(differing_pixels(snapshot(), shown.back()), 0) << "value " << value;
    }
    // If nothing were drawn, all snapshots would be equal and the comparisons would pass for no
    // reason; the values 0 and 1 must differ.
    ASSERT_GT(differing_pixels(shown[0], shown[1]), 0) << "the panels draw nothing";
    // Coming back to a value after others shows it exactly as before: nothing is left over.
    for (size_t i = std::size(values); i-- > 0;) {
        draw_parallel_port(values[i]);
        show_gpio_outputs(values[i]);
        EXPECT_EQ(differing_pixels(snapshot(), shown[i]), 0) << "back to " << values[i];
    }
}

}  // namespace
