// gpio_header: the 40-pin GPIO header of a Raspberry board, with eight output pins.
//
// Odd pins in the left column, even in the right, pin 1 at the top left; every pin carries
// its number and the general-purpose ones a GPIO label. The header is drawn once; afterwards
// only the eight output pins are refilled, and once they show a value, only those whose bit
// changes (see drawn_memory). Depends on gfx.
#include <bit>
#include <cstdio>

#include "device_geometry.h"
#include "gfx.h"
#include "texts.h"

constexpr int PIN_COUNT = 40;
constexpr int OUTPUT_COUNT = 8;
// Every pin is drawn at this offset; the texts beside the pins have offsets of their own.
constexpr int HEADER_DX = 0;
constexpr int HEADER_DY = 40;

// WiringPi numbering, except that pins 27 and 28 carry none.
constexpr int NO = NO_GPIO_LABEL;
const int GPIO_LABELS[41] = {
    NO,                                      // no pin 0
    NO, NO, 8,  NO, 9,  NO, 7,  15, NO, 16,  // pins 1 to 10
    0,  1,  2,  NO, 3,  4,  NO, 5,  12, NO,  // pins 11 to 20
    13, 6,  14, 10, NO, 11, NO, NO, 21, NO,  // pins 21 to 30
    22, 26, 23, NO, 24, 27, 25, 28, NO, 29,  // pins 31 to 40
};

const int OUTPUT_PINS[8] = {11, 15, 16, 18, 22, 32, 36, 37};

// The header's vertical centre line, between the two columns.
static double centre_line() {
    return 2.15 * getmaxx() / 3.0;
}
static int half_column_gap() {
    return getmaxx() / 20;
}
static int header_top() {
    return getmaxy() / 23;
}

static bool in_left_column(int pin) {
    return pin % 2 != 0;
}
// Counted in pin numbers, so the two pins of one row share it.
static int pin_row(int pin) {
    return in_left_column(pin) ? pin - 1 : pin - 2;
}

PanelPoint header_pin_centre(int pin, int radius, int dx, int dy) {
    double x = in_left_column(pin) ? centre_line() - half_column_gap() - dx
                                   : dx + (centre_line() + half_column_gap());
    double y = dy + (header_top() + pin_row(pin) * (radius * 1.5));
    // Positions pass through single precision on their way to the screen.
    return {int(float(x)), int(float(y))};
}

PanelPoint pin_centre(int pin) {
    return header_pin_centre(pin, PIN_RADIUS, HEADER_DX, HEADER_DY);
}

PanelPoint output_pin_centre(int bit) {
    return pin_centre(OUTPUT_PINS[bit]);
}

// Texts stand `gap` pixels outside their column; on the left they are moved a further
// `left_shift` so that they end short of the pin.
static int text_column(int pin, int gap, double left_shift) {
    if (in_left_column(pin)) return int(centre_line() - half_column_gap() - gap - left_shift);
    return int(gap + (centre_line() + half_column_gap()));
}

// 10.62 rather than the pins' 10.5: the labels drift slightly downward toward the bottom.
static int text_row(int pin) {
    return int(33 + (header_top() + 10.62 * pin_row(pin)));
}

PanelPoint pin_number_position(int pin) {
    return {text_column(pin, 20, 10.0), text_row(pin)};
}

PanelPoint gpio_label_position(int pin) {
    return {text_column(pin, 55, 45.0), text_row(pin)};
}

PanelPoint header_caption_position() {
    return {int(40.0 + 1.92 * getmaxx() / 3.0 - 7.0), 15};
}

void draw_header_pin(int pin, int colour, int radius, int dx, int dy) {
    PanelPoint centre = header_pin_centre(pin, radius, dx, dy);
    setfillstyle(SOLID_FILL, colour);
    fillellipse(centre.x, centre.y, radius, radius);
}

static void draw_pin_number(int pin) {
    char text[12];
    snprintf(text, sizeof text, "%d", pin);
    PanelPoint at = pin_number_position(pin);
    outtextxy(at.x, at.y, text);
}

static void draw_gpio_label(int pin) {
    if (GPIO_LABELS[pin] == NO_GPIO_LABEL) return;
    char text[20];
    snprintf(text, sizeof text, GPIO_LABEL_FORMAT, GPIO_LABELS[pin]);
    PanelPoint at = gpio_label_position(pin);
    outtextxy(at.x, at.y, text);
}

void draw_gpio_header() {
    PanelPoint caption = header_caption_position();
    outtextxy(caption.x, caption.y, HEADER_CAPTION);
    for (int pin = 1; pin <= PIN_COUNT; pin++) {
        draw_header_pin(pin, WHITE, PIN_RADIUS, HEADER_DX, HEADER_DY);
        draw_pin_number(pin);
        draw_gpio_label(pin);
    }
    // Texts were drawn after the pins: the first outputs shown refill all eight.
    drawn().gpio_value = NOT_DRAWN;
}

// The output pins' centres, worked out again only when the window's size changes: a byte
// refills a few of them.
static const PanelPoint *output_pin_centres() {
    static struct {
        int max_x = -1, max_y = -1;
        PanelPoint centres[OUTPUT_COUNT];
    } kept;
    if (kept.max_x != getmaxx() || kept.max_y != getmaxy()) {
        kept.max_x = getmaxx();
        kept.max_y = getmaxy();
        for (int bit = 0; bit < OUTPUT_COUNT; bit++) kept.centres[bit] = output_pin_centre(bit);
    }
    return kept.centres;
}

void show_gpio_outputs(int value) {
    DrawnMemory &memory = drawn();
    // Each byte draws the eight outlines again in the drawing colour: unless it is the one
    // they show, all eight change.
    bool whole =
        draw_in_full || memory.gpio_value == NOT_DRAWN || memory.gpio_outline != getcolor();
    if (whole) {
        for (int bit = 0; bit < OUTPUT_COUNT; bit++)
            draw_header_pin(OUTPUT_PINS[bit], (value >> bit) & 1 ? RED : WHITE, PIN_RADIUS,
                            HEADER_DX, HEADER_DY);
    } else {
        // Pins whose outlines stand in the drawing colour: only the insides of those whose
        // bit changes change, all in one operation.
        const PanelPoint *centres = output_pin_centres();
        Lamp lamps[OUTPUT_COUNT];
        int count = 0;
        for (unsigned changed = unsigned(value ^ memory.gpio_value) & 0xFFu; changed;
             changed &= changed - 1) {
            int bit = std::countr_zero(changed);
            lamps[count++] = {centres[bit].x, centres[bit].y, (value >> bit) & 1 ? RED : WHITE};
        }
        refill_lamps(lamps, count, PIN_RADIUS);
    }
    memory.gpio_value = value;
    memory.gpio_outline = getcolor();
}
