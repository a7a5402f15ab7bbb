// parallel_port: the eight data lines of a parallel port as a row of LEDs.
//
// The most significant bit is on the left, each LED captioned with its weight. Drawn whole,
// each LED is refilled and each caption's opaque text cell covers the old one, so nothing
// needs erasing; once drawn, a new value refills only the LEDs whose state it changes (see
// drawn_memory). Depends on gfx.
#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>

#include "device_geometry.h"
#include "gfx.h"
#include "texts.h"

constexpr int LED_COUNT = 8;
constexpr int LED_PITCH = 4 * LED_RADIUS;
constexpr int LEFTMOST_WEIGHT = 128;

// Just above the bottom of the window, whatever its height.
static double led_row_y() {
    return 8.6 * getmaxy() / 9.0;
}

PanelPoint led_centre(int index) {
    return {getmaxx() / 2 + LED_PITCH * index, int(led_row_y())};
}

PanelPoint led_caption_position(int index) {
    PanelPoint centre = led_centre(index);
    return {centre.x - 4, centre.y - 36};
}

PanelPoint parallel_caption_position() {
    return {getmaxx() / 2 - 110, int(led_row_y() - 10.0)};
}

static void draw_weight_caption(int index, int weight) {
    // Eight of these for every byte: to_chars skips the format parsing of snprintf.
    char text[12];
    *std::to_chars(text, text + sizeof text - 1, weight).ptr = '\0';
    PanelPoint at = led_caption_position(index);
    outtextxy(at.x, at.y, text);
}

static void draw_led(int index, int colour) {
    PanelPoint centre = led_centre(index);
    setfillstyle(SOLID_FILL, colour);
    fillellipse(centre.x, centre.y, LED_RADIUS, LED_RADIUS);
}

// Bit i set when the LED of index i is lit, taking the weights from the leftmost down.
static constexpr unsigned weigh_leds(int value) {
    unsigned lit = 0;
    int remaining = value;
    for (int index = 0; index < LED_COUNT; index++) {
        int weight = LEFTMOST_WEIGHT >> index;
        if (remaining >= weight) {
            remaining -= weight;
            lit |= 1u << index;
        }
    }
    return lit;
}

// Every byte weighs two values: those of a byte are looked up.
static constexpr std::array<uint8_t, 256> LIT_BY_BYTE = [] {
    std::array<uint8_t, 256> lit{};
    for (int value = 0; value < 256; ++value) lit[size_t(value)] = uint8_t(weigh_leds(value));
    return lit;
}();

static unsigned lit_leds(int value) {
    return value >= 0 && value < 256 ? LIT_BY_BYTE[size_t(value)] : weigh_leds(value);
}

static void draw_whole_panel(unsigned lit) {
    PanelPoint caption = parallel_caption_position();
    outtextxy(caption.x, caption.y, PARALLEL_CAPTION);
    for (int index = 0; index < LED_COUNT; index++) {
        draw_weight_caption(index, LEFTMOST_WEIGHT >> index);
        draw_led(index, lit >> index & 1 ? RED : WHITE);
    }
}

void draw_parallel_port(int value) {
    DrawnMemory &memory = drawn();
    unsigned lit = lit_leds(value);
    // Every LED's outline is drawn again in the drawing colour: unless it is the one they
    // show, the whole panel changes.
    if (draw_in_full || memory.parallel_value == NOT_DRAWN ||
        memory.parallel_outline != getcolor()) {
        draw_whole_panel(lit);
    } else {
        // The LEDs whose state changes, with outlines standing in the drawing colour: only
        // their insides change, all in one operation. They lie a pitch apart.
        PanelPoint leftmost = led_centre(0);
        Lamp lamps[LED_COUNT];
        int count = 0;
        for (unsigned changed = lit ^ lit_leds(memory.parallel_value); changed;
             changed &= changed - 1) {
            int index = std::countr_zero(changed);
            lamps[count++] = {leftmost.x + LED_PITCH * index, leftmost.y,
                              lit >> index & 1 ? RED : WHITE};
        }
        refill_lamps(lamps, count, LED_RADIUS);
    }
    memory.parallel_value = value;
    memory.parallel_outline = getcolor();
}
