// devices: the three simulated devices, as the serving cycle sees them.
//
// The serving cycle reaches the devices only through the first block below; a value is a
// received byte, 0 to 254. Device state is process-wide and survives from one client to the
// next. Every routine draws through gfx.h and leaves the drawing colour WHITE. Where each
// device draws, for tests and benchmarks, is in device_geometry.h.
#pragma once

#include <cstdint>

// ---- The device interface of the serving cycle -------------------------------------------
// | member                    | use                                                   |
// |---------------------------|-------------------------------------------------------|
// | draw_scene_texts()        | once, in the first scene: the title and the credit    |
// | draw_parallel_port(value) | with 0 in the first scene, then first for every byte  |
// | draw_gpio_header()        | once, in the first scene                              |
// | show_gpio_outputs(value)  | second for every byte                                 |
// | draw_motor_and_shaft()    | once, in the first scene                              |
// | drive_stepper(value)      | third for every byte: the state only, drawing nothing;|
// |                           | what it made of it: last_step                         |
// | draw_stepper()            | after the last byte of a run: the rotor, the error    |
// |                           | text and the lift drawn as the stepper now stands     |
// | step_motor(value)         | drive_stepper and draw_stepper: one value, for the    |
// |                           | tests and benchmarks of the stepper alone             |
// | report_refused_value()    | after the byte's update: the error line on standard   |
// |                           | output, if the stepper refused the value              |
// | current_phase             | first greeting line                                   |
// | lift_drawn_at             | second greeting line; step_count once drawn           |
// | step_count                | where the stepper has the lift, drawn or not yet      |
// | OUTPUT_PINS               | the header pin each bit of the value drives, bit 0    |
// |                           | first, for the observers                              |
// | reset_devices_to(p, n)    | between clients, before the first scene is drawn anew |
void draw_scene_texts();
void draw_parallel_port(int value);
void draw_gpio_header();
void show_gpio_outputs(int value);
void draw_motor_and_shaft();
void drive_stepper(int value);
void draw_stepper();
void step_motor(int value);
void report_refused_value();
// What drive_stepper made of the last value: the coils taken up (the first pattern after they were
// released), a step forward or back, the value refused (the phase and the lift stay), or the
// coils released (any 0).
enum class StepOutcome { TakeUp, Forward, Back, Refused, Release };
extern StepOutcome last_step;
extern const int OUTPUT_PINS[8];
extern int32_t current_phase;
extern int32_t lift_drawn_at;
extern int32_t step_count;
// The devices as the first scene has them, with the coils on pattern `phase` (0: released) and
// the lift at `position` as if driven there: the rotor at the angle of that many steps, the
// first double step still to come only with the coils released. Draws nothing.
void reset_devices_to(int32_t phase, int32_t position);

// ---- Between the device files: the stepper turns the rotor and hoists the cabin ----------
// The rotor turned in the state (aim_rotor) and on the image (draw_rotor), or both at once
// (rotate_rotor, for the rotor's own tests).
void aim_rotor(float degrees);
void draw_rotor();
void rotate_rotor(float degrees);
void draw_lift(int32_t position);
// Part of reset_devices_to: the rotor and the cabin placed, not drawn.
void place_motor_and_lift(int32_t position);
