// scene_checks: what the real window must show, read from screenshots of its drawing area.
// Shared by the end-to-end tests of every build (the Linux window and the Windows one under
// Wine), so that both are held to the same pixels.
#pragma once

#include <cstdint>

#include "texts.h"
#include "xscreen.h"

constexpr uint32_t GRAY = 0xC0C0C0, WHITE_RGB = 0xFFFFFF, RED_RGB = 0x800000;

// Pixels of colour rgb in the rectangle (x0, y0) to (x1, y1), both corners included.
int count_rgb(const Screenshot &s, int x0, int y0, int x1, int y1, uint32_t rgb);
// Light gray everywhere but the white waiting text at (283, 289).
bool waiting_text_shown(const Screenshot &s);
// The title and credit texts of the first scene, the waiting text gone.
bool first_scene_shown(const Screenshot &s);
// The parallel port LEDs and the GPIO output pins light the set bits of value.
bool panels_show(const Screenshot &s, int value);
// Only the three colours the program draws with once the first scene is up.
bool drawn_colours_only(const Screenshot &s);
// After the take-up and fifty forward steps: the rotor bar a quarter turn on (horizontal),
// the cabin 51 positions up.
bool fifty_steps_shown(const Screenshot &s);
