#include "scene_checks.h"

int count_rgb(const Screenshot &s, int x0, int y0, int x1, int y1, uint32_t rgb) {
    int n = 0;
    for (int y = y0; y <= y1; y++)
        for (int x = x0; x <= x1; x++) n += s.at(x, y) == rgb;
    return n;
}

bool waiting_text_shown(const Screenshot &s) {
    // 27 characters from (283, 289); everything outside the text box is light gray.
    int x1 = 283 + 27 * 8 - 1, y1 = 289 + 15;
    int white_in_box = count_rgb(s, 283, 289, x1, y1, WHITE_RGB);
    int gray_all = count_rgb(s, 0, 0, s.width - 1, s.height - 1, GRAY);
    int box_pixels = (x1 - 283 + 1) * (y1 - 289 + 1);
    return white_in_box > 100 && gray_all + white_in_box == s.width * s.height &&
           gray_all >= s.width * s.height - box_pixels;
}

bool first_scene_shown(const Screenshot &s) {
    return count_rgb(s, 283, 289, 400, 305, WHITE_RGB) == 0 &&        // waiting text gone
           count_rgb(s, 0, 0, 7 * 8 - 1, 15, WHITE_RGB) > 20 &&       // "Clavimo"
           count_rgb(s, 10, 582, 10 + 40 * 8, 597, WHITE_RGB) > 100;  // credit line
}

// Centres of the parallel port LEDs (weight 128 first) and of the eight GPIO output pins
// (bit 0 first) in this window.
static const int LED_X[8] = {383, 431, 479, 527, 575, 623, 671, 719};
constexpr int LED_Y = 572;
struct Point {
    int x, y;
};
static const Point OUTPUT_PIN_CENTRES[8] = {{511, 171}, {511, 213}, {587, 213}, {587, 234},
                                            {587, 276}, {587, 381}, {587, 423}, {511, 444}};

bool panels_show(const Screenshot &s, int value) {
    for (int i = 0; i < 8; i++) {
        uint32_t led = (value >> (7 - i)) & 1 ? RED_RGB : WHITE_RGB;
        uint32_t pin = (value >> i) & 1 ? RED_RGB : WHITE_RGB;
        if (s.at(LED_X[i], LED_Y) != led) return false;
        if (s.at(OUTPUT_PIN_CENTRES[i].x, OUTPUT_PIN_CENTRES[i].y) != pin) return false;
    }
    return true;
}

bool drawn_colours_only(const Screenshot &s) {
    for (uint32_t rgb : s.rgb)
        if (rgb != GRAY && rgb != WHITE_RGB && rgb != RED_RGB) return false;
    return true;
}

bool fifty_steps_shown(const Screenshot &s) {
    // Bar horizontal through the motor centre (178, 54), the vertical one erased.
    bool bar = s.at(150, 54) == WHITE_RGB && s.at(206, 54) == WHITE_RGB && s.at(178, 30) == GRAY &&
               s.at(178, 80) == GRAY;
    // 51 counted positions (the first step counts two): floor line at y = 497.
    bool cabin = s.at(120, 497) == WHITE_RGB && s.at(120, 524) == GRAY;
    return bar && cabin;
}
