#include "devices.h"
float rotor_angle = 1.5707964f;
int32_t lift_drawn_at = 0;
void draw_motor_and_shaft() {}
void rotate_rotor(float) {}
void draw_lift(int32_t) {}
