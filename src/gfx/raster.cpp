#include "raster.h"

#include <cstring>

void raster_fill(Canvas c, int colour) { memset(c.pixels, colour, size_t(c.width) * c.height); }
void raster_line(Canvas, int, int, int, int, int) {}
void raster_circle(Canvas, int, int, int, int) {}
void raster_fillellipse(Canvas, int, int, int, int, int, int) {}
void raster_text(Canvas, int, int, const char *, int, int) {}
