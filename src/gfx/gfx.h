// gfx: the drawing seam the rest of the program sees.
//
// A small BGI-style interface: one window, sixteen colour numbers, a handful of drawing
// operations. Every operation draws into an off-screen image under one lock; the window,
// serviced by a thread of its own, presents that image. Nothing here includes SDL.
//
// | operation        | duty                                                              |
// |------------------|-------------------------------------------------------------------|
// | initwindow       | open the window and its thread; drawing state as listed below     |
// | setbkcolor       | colour for cleardevice and behind text (repaints nothing)         |
// | cleardevice      | fill the image with the background colour                         |
// | getmaxx/getmaxy  | width and height of the drawing area less one                     |
// | setcolor         | colour of lines, outlines and text                                |
// | setfillstyle     | pattern (only SOLID_FILL) and colour inside fillellipse           |
// | outtextxy        | text, top-left of its box at (x, y), on an opaque background cell |
// | line             | one-pixel solid line, both ends included                          |
// | circle           | outline only                                                      |
// | fillellipse      | outline in the drawing colour, inside in the fill colour          |
//
// After initwindow: drawing colour WHITE, fill SOLID_FILL in WHITE, background BLACK, the
// whole image black, nothing clipped but at the image's edges. No operation here draws from
// or moves a current position, so none is kept.
// Drawing with no window open prints the reason and ends the process with status 1.
#pragma once

#include <cstdint>

enum {
    BLACK,
    BLUE,
    GREEN,
    CYAN,
    RED,
    MAGENTA,
    BROWN,
    LIGHTGRAY,
    DARKGRAY,
    LIGHTBLUE,
    LIGHTGREEN,
    LIGHTCYAN,
    LIGHTRED,
    LIGHTMAGENTA,
    YELLOW,
    WHITE,
    COLOUR_COUNT
};

enum { EMPTY_FILL, SOLID_FILL };

// Returns 0 when the window is open, -1 when it could not be (the reason is kept and
// printed by the first drawing operation).
int initwindow(int width, int height, const char *title, int left, int top, bool double_buffer,
               bool close_ends_program);

void setbkcolor(int colour);
void cleardevice();
int getmaxx();
int getmaxy();
void setcolor(int colour);
void setfillstyle(int pattern, int colour);
void outtextxy(int x, int y, const char *text);
void line(int x1, int y1, int x2, int y2);
void circle(int x, int y, int radius);
void fillellipse(int x, int y, int xradius, int yradius);

// Beyond BGI. An update groups the operations that show one received byte: the window
// presents either none or all of them, and is woken once, at end_update (an operation outside
// an update wakes it by itself). Updates do not nest; nothing but drawing may happen inside
// one, since the window waits for it to end.
void begin_update();
void end_update();
// The rows top to bottom of circle(x, y, radius), pixel for pixel: for mending an outline
// where a shape drawn over it was erased, without drawing all of it again.
void circle_rows(int x, int y, int radius, int top, int bottom);
// line(x1, y1, x2, y2) erased in erase_colour, then drawn again dy rows lower in the drawing
// colour, pixel for pixel: for moving a shape by a few rows in one walk of the line.
void line_moved(int x1, int y1, int x2, int y2, int dy, int erase_colour);
// fillellipse(x, y, xradius, yradius) pixel for pixel where its outline already stands in
// the drawing colour: for refilling a lamp, only its inside is written.
void fillellipse_inside(int x, int y, int xradius, int yradius);
// Lamps of one radius refilled together: for each, pixel for pixel fillellipse_inside(x, y,
// radius, radius) with a solid fill in its colour, as one operation with one changed rectangle
// around them all (a byte refills a few lamps of a panel). The fill style stays as it was.
struct Lamp {
    int x, y, colour;
};
void refill_lamps(const Lamp *lamps, int count, int radius);
// A device that turns one of a few pictures into another, byte after byte, can have the
// difference recorded once and then drawn with a store a pixel. Between begin_recording and
// record_after the operations draw the picture before, from record_after to end_recording the
// picture after, both off the image on a box of `background` (edges included); only line and
// circle may be used, each wholly inside the box. end_recording keeps the pixels where the
// two pictures differ under `key` (false: not kept, the image unchanged). draw_change then
// writes those pixels with the box's top-left at (left, top), in the after colours, or the
// before ones going `backward`: where the image shows the one picture it then shows the
// other, pixel for pixel what drawing the operations would give. False, with nothing drawn,
// when nothing is kept under `key` for an image of this size or the box would leave the
// image. A key names the two pictures relative to the box for the image's size.
void begin_recording(int left, int top, int right, int bottom, int background);
void record_after();
bool end_recording(uint64_t key);
bool draw_change(uint64_t key, int left, int top, bool backward);
// The drawing colour setcolor last set.
int getcolor();
// Counts the times the whole image was replaced: opened, reopened or cleared. Whoever
// remembers what it drew, to draw only what changes, forgets it when this count moves.
uint64_t clear_count();
