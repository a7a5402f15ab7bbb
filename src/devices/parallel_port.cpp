#include "devices.h"
void draw_parallel_port(int) {}
