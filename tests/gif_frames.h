// gif_frames: a GIF written by --gif, decoded by giflib for the tests that read it back
// (check_gif_test on Linux, wine_gif_test for the Windows build): the palette, each frame with
// its rectangle and delay, the comments, and the image the frames make laid one over another.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image.h"

struct GifFrame {
    int x, y, width, height;
    int delay_cs;
    std::vector<uint8_t> pixels;  // width * height colour numbers
};

struct DecodedGif {
    bool ok = false;  // giflib read the whole file
    int width = 0, height = 0;
    std::vector<Rgb> palette;
    std::vector<GifFrame> frames;
    std::vector<std::string> comments;
};

DecodedGif decode_gif(const std::string &path);
// "" when the palette is the program's sixteen colours, else what differs.
std::string palette_difference(const DecodedGif &gif);
// Whether the frame lies inside the screen and is not empty.
bool frame_inside(const GifFrame &frame, const DecodedGif &gif);
// The frame drawn over a canvas of the screen's size.
void lay_over(const GifFrame &frame, int width, std::vector<uint8_t> *canvas);
// Whether the rectangle is tight: its first and last row and column each hold a pixel that
// the frame changes on the canvas before it.
bool tight(const GifFrame &frame, int width, const std::vector<uint8_t> &before);
// Every frame laid over the one before, from a canvas of no colour (0xFF).
std::vector<uint8_t> all_frames_laid_over(const DecodedGif &gif);
// Colour numbers as three bytes a pixel, as a PNG screenshot of them holds.
std::vector<uint8_t> rgb_of(const std::vector<uint8_t> &colours);
