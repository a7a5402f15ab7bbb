// scene_texts: the title and the credit line at the top and bottom of the scene.
//
// Drawn once with the scene. The cabin hangs in the columns of the credit line, so a cabin
// lowered below the ground, or its rope, takes credit pixels with it when it is erased; the
// lift then draws the credit again. No other text lies in the cabin's columns: the title and
// the floor captions end left of them, the error text and both panels start right of them.
// Depends on gfx.
#include <cstring>

#include "device_geometry.h"
#include "gfx.h"
#include "texts.h"

constexpr int CREDIT_X = 10;
// Above the bottom edge by a text cell and a pixel.
constexpr int CREDIT_RAISE = 17;
// The text cell of the built-in font.
constexpr int TEXT_CELL_WIDTH = 8;
constexpr int TEXT_CELL_HEIGHT = 16;

static int credit_y() {
    return getmaxy() - CREDIT_RAISE;
}

static void draw_credit() {
    outtextxy(CREDIT_X, credit_y(), CREDIT_TEXT);
}

void draw_scene_texts() {
    outtextxy(0, 0, TITLE_TEXT);
    draw_credit();
}

PixelBox credit_box() {
    int width = TEXT_CELL_WIDTH * static_cast<int>(strlen(CREDIT_TEXT));
    return {CREDIT_X, credit_y(), CREDIT_X + width - 1, credit_y() + TEXT_CELL_HEIGHT - 1};
}

bool boxes_meet(PixelBox a, PixelBox b) {
    return a.left <= b.right && b.left <= a.right && a.top <= b.bottom && b.top <= a.bottom;
}

void redraw_texts_met_by(PixelBox erased) {
    if (!boxes_meet(erased, credit_box())) return;
    setcolor(WHITE);
    draw_credit();
}
