// raster: the drawing primitives on a plain buffer of colour numbers.
//
// Pure functions with no state and no locking, so they are tested and measured directly.
// Every primitive clips against the canvas before it rasterises: its cost is bounded by the
// pixels it can touch on the canvas, whatever the coordinates (even near the int limits).
// Drawing the same primitive again in another colour touches exactly the same pixels, which
// is how the devices erase.
#pragma once

#include <cstdint>

struct Canvas {
    uint8_t *pixels;  // width * height colour numbers, row by row
    int width;
    int height;
};

// Glyph cells of the built-in font.
constexpr int FONT_WIDTH = 8;
constexpr int FONT_HEIGHT = 16;

void raster_fill(Canvas canvas, int colour);
void raster_line(Canvas canvas, int x1, int y1, int x2, int y2, int colour);
// raster_line in `erase`, then the same line dy rows lower in `ink`, pixel for pixel: one
// walk for both where the two lie wholly on the canvas.
void raster_line_moved(Canvas canvas, int x1, int y1, int x2, int y2, int dy, int erase, int ink);
// A sloped line (dx and dy not 0) puts the same pixels relative to its first end wherever it
// lies wholly on the canvas. raster_line_shape gives the offsets of those pixels from the first
// end, row * width + column, for canvases of this width: as many as it writes, or -1 when the
// line is horizontal, vertical or longer than `capacity`. raster_put_shape draws such a shape
// with its first end at (x, y); the caller has checked that the whole line is on the canvas.
int raster_line_shape(Canvas canvas, int dx, int dy, int32_t *offsets, int capacity);
void raster_put_shape(Canvas canvas, int x, int y, const int32_t *offsets, int count, int colour);
// Runs of pixels from (x, y): `count` pairs of an offset as above and a length, on the canvas.
void raster_put_runs(Canvas canvas, int x, int y, const int32_t *runs, int count, int colour);
// Two pixels side by side at each offset from (x, y), on the canvas, in colours[0] and [1].
void raster_put_pairs(Canvas canvas, int x, int y, const int32_t *offsets, int count,
                      const uint8_t colours[2]);
void raster_circle(Canvas canvas, int cx, int cy, int radius, int colour);
// The rows top to bottom of raster_circle, pixel for pixel.
void raster_circle_rows(Canvas canvas, int cx, int cy, int radius, int colour, int top, int bottom);
void raster_fillellipse(Canvas canvas, int cx, int cy, int xradius, int yradius, int outline,
                        int fill);
// Pixel for pixel raster_fillellipse on a canvas where that outline already stands: circles
// the devices draw get only their inside written.
void raster_fillellipse_inside(Canvas canvas, int cx, int cy, int xradius, int yradius, int outline,
                               int fill);
// Each character is a FONT_WIDTH x FONT_HEIGHT cell: glyph pixels in fg, the rest in bg.
// Characters outside printable ASCII are drawn as a blank cell.
void raster_text(Canvas canvas, int x, int y, const char *text, int fg, int bg);
