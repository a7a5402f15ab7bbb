// device_geometry: where each device draws and the state behind it, for the device files,
// tests and benchmarks. The serving cycle needs none of it (see devices.h).
#pragma once

#include <cstdint>

#include "devices.h"

// A pixel position on the panels: a centre, or the top-left of a text.
struct PanelPoint {
    int x;
    int y;
};

// Back to the state of a fresh program: released coils at the ground floor, first step still
// to come, the rotor vertical (reset_devices_to with 0 and 0). For tests and benchmarks.
void reset_devices();

// ---- What the devices drew (drawn_memory.cpp) ----------------------------------------------
// Set, the devices draw every byte in full, as they first did: the differential test compares
// that with drawing only what changes, image for image.
extern bool draw_in_full;
constexpr int NOT_DRAWN = -1;
struct DrawnMemory {
    int parallel_value;      // the value the LEDs show, or NOT_DRAWN
    int gpio_value;          // the value the eight output pins show, or NOT_DRAWN
    int parallel_outline;    // the drawing colour of the LEDs' outlines, once drawn
    int gpio_outline;        // the drawing colour of the output pins' outlines, once drawn
    const char *error_text;  // address of the error text standing in the window, or null
    bool lift_shown;         // the cabin and rope stand drawn at lift_drawn_at
    bool lift_harmed;        // ... but the rotor has been drawn over them since
};
// What the devices drew on the image as it stands: forgotten, all at once, whenever the image
// has been cleared or reopened since it was last asked for.
DrawnMemory &drawn();

// ---- Scene texts (scene_texts.cpp) ----------------------------------------------------------
// A rectangle of pixels, edges included.
struct PixelBox {
    int left, top, right, bottom;
};
bool boxes_meet(PixelBox a, PixelBox b);
PixelBox credit_box();
// Draws again every text of the scene that an erase within `erased` may have taken pixels of.
void redraw_texts_met_by(PixelBox erased);

// ---- Parallel port panel (parallel_port.cpp) ----------------------------------------------
constexpr int LED_RADIUS = 12;
// LED index 0 is the leftmost, weighted 128; index 7 is weighted 1.
PanelPoint led_centre(int index);
PanelPoint led_caption_position(int index);
PanelPoint parallel_caption_position();

// ---- GPIO header panel (gpio_header.cpp) ---------------------------------------------------
constexpr int PIN_RADIUS = 7;
constexpr int NO_GPIO_LABEL = -1;
// GPIO number shown beside each header pin, indexed by pin 1 to 40 (index 0 unused).
extern const int GPIO_LABELS[41];
// The header pin driven by each bit of the value is OUTPUT_PINS (devices.h).
void draw_header_pin(int pin, int colour, int radius, int dx, int dy);
// Where draw_header_pin puts the centre of a pin.
PanelPoint header_pin_centre(int pin, int radius, int dx, int dy);
// Where the drawn header has a pin's centre, and the centre of the pin lit by a bit of the
// value (0 to 7).
PanelPoint pin_centre(int pin);
PanelPoint output_pin_centre(int bit);
// Top-left of a pin's number and of its GPIO label.
PanelPoint pin_number_position(int pin);
PanelPoint gpio_label_position(int pin);
PanelPoint header_caption_position();

// ---- Motor and lift drawing (motor_lift.cpp) -----------------------------------------------
constexpr int ROTOR_RADIUS = 35;
extern float rotor_angle;  // radians, counter-clockwise with y up; starts vertical
// The two ends of a drawn line, in pixels.
struct LineEnds {
    int x1, y1, x2, y2;
};
// Where the rotor bar lies at an angle, and the height of the cabin floor at a step position.
LineEnds rotor_bar_at(float angle);
int lift_floor_y(int32_t position);

// ---- Stepper motor model (stepper.cpp) -----------------------------------------------------
constexpr float STEP_ANGLE = 1.8f;
extern bool first_step_done;
void show_error(const char *text);
