#include "devices.h"
const int GPIO_LABELS[41] = {};
const int OUTPUT_PINS[8] = {11, 15, 16, 18, 22, 32, 36, 37};
void draw_gpio_header() {}
void show_gpio_outputs(int) {}
void draw_header_pin(int, int, int, int, int) {}
