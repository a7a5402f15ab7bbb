// devices: the three simulated devices and the stepper model.
//
// The serving cycle reaches the devices only through the first block below; a value is a
// received byte, 0 to 254. Device state is process-wide and survives from one client to the
// next. Every routine draws through gfx.h and leaves the drawing colour WHITE.
#pragma once

#include <cstdint>

// ---- The device interface of the serving cycle -------------------------------------------
// | member                    | use                                                   |
// |---------------------------|-------------------------------------------------------|
// | draw_parallel_port(value) | with 0 in the first scene, then first for every byte  |
// | draw_gpio_header()        | once, in the first scene                              |
// | show_gpio_outputs(value)  | second for every byte                                 |
// | draw_motor_and_shaft()    | once, in the first scene                              |
// | step_motor(value)         | third for every byte                                  |
// | current_phase             | first greeting line                                   |
// | lift_drawn_at             | second greeting line                                  |
void draw_parallel_port(int value);
void draw_gpio_header();
void show_gpio_outputs(int value);
void draw_motor_and_shaft();
void step_motor(int value);
extern int32_t current_phase;
extern int32_t lift_drawn_at;

// ---- Parallel port panel (parallel_port.cpp) ----------------------------------------------
constexpr int LED_RADIUS = 12;
// A pixel position on the panels: a centre, or the top-left of a text.
struct PanelPoint {
    int x;
    int y;
};
// LED index 0 is the leftmost, weighted 128; index 7 is weighted 1.
PanelPoint led_centre(int index);
PanelPoint led_caption_position(int index);
PanelPoint parallel_caption_position();

// ---- GPIO header panel (gpio_header.cpp) ---------------------------------------------------
constexpr int PIN_RADIUS = 7;
constexpr int NO_GPIO_LABEL = -1;
// GPIO number shown beside each header pin, indexed by pin 1 to 40 (index 0 unused).
extern const int GPIO_LABELS[41];
// Header pin driven by each bit of the value, bit 0 first.
extern const int OUTPUT_PINS[8];
void draw_header_pin(int pin, int colour, int radius, int dx, int dy);
// Where draw_header_pin puts the centre of a pin.
PanelPoint header_pin_centre(int pin, int radius, int dx, int dy);
// Top-left of a pin's number and of its GPIO label.
PanelPoint pin_number_position(int pin);
PanelPoint gpio_label_position(int pin);
PanelPoint header_caption_position();

// ---- Motor and lift drawing (motor_lift.cpp) -----------------------------------------------
constexpr int ROTOR_RADIUS = 35;
constexpr int STEPS_PER_FLOOR = 139;
extern float rotor_angle;  // radians, counter-clockwise with y up; starts vertical
void rotate_rotor(float degrees);
void draw_lift(int32_t position);
// The two ends of a drawn line, in pixels.
struct LineEnds {
    int x1, y1, x2, y2;
};
// Where the rotor bar lies at an angle, and the height of the cabin floor at a step position.
LineEnds rotor_bar_at(float angle);
int lift_floor_y(int32_t position);
// For tests only: back to the vertical rotor and the lift at the ground. The program never
// resets this state.
void reset_motor_and_lift();

// ---- Stepper motor model (stepper.cpp) -----------------------------------------------------
constexpr float STEP_ANGLE = 1.8f;
extern int32_t step_count;
extern bool first_step_done;
void show_error(const char *text);
// For tests only: back to the released coils at the ground floor, first step still to come.
// The program never resets this state.
void reset_stepper_model();
