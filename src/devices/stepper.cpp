#include "devices.h"
int32_t current_phase = 0;
int32_t step_count = 0;
bool first_step_done = false;
void step_motor(int) {}
void show_error(const char *) {}
