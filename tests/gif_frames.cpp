// gif_frames: see gif_frames.h.
#include "gif_frames.h"

#include <gif_lib.h>

// Decodes a GIF into plain vectors that outlive giflib's own structures, then offers checks on the
// result. Frames keep raw colour numbers, which are laid in file order over a canvas of the
// screen's size and turned into RGB only at the end. The canvas functions index without clipping,
// so frames must first pass the bounds check.
static void take_comments(const ExtensionBlock *blocks, int count, DecodedGif *d) {
    for (int i = 0; i < count; i++)
        if (blocks[i].Function == COMMENT_EXT_FUNC_CODE)
            d->comments.emplace_back(reinterpret_cast<const char *>(blocks[i].Bytes),
                                     size_t(blocks[i].ByteCount));
}

DecodedGif decode_gif(const std::string &path) {
    DecodedGif d;
    int code = 0;
    GifFileType *gif = DGifOpenFileName(path.c_str(), &code);
    if (!gif) return d;
    // A file without a global colour map counts as failed too, leaving ok false and everything
    // else empty.
    if (DGifSlurp(gif) == GIF_OK && gif->SColorMap) {
        d.ok = true;
        d.width = gif->SWidth;
        d.height = gif->SHeight;
        for (int i = 0; i < gif->SColorMap->ColorCount; i++) {
            const GifColorType &c = gif->SColorMap->Colors[i];
            d.palette.push_back({c.Red, c.Green, c.Blue});
        }
        for (int i = 0; i < gif->ImageCount; i++) {
            const SavedImage &image = gif->SavedImages[i];
            // Zeroed first, because a frame without a graphics control block leaves it untouched
            // and so gets delay 0.
            GraphicsControlBlock control{};
            DGifSavedExtensionToGCB(gif, i, &control);
            const GifImageDesc &at = image.ImageDesc;
            size_t count = size_t(at.Width) * size_t(at.Height);
            // The pixels are copied because closing the file frees giflib's raster, which holds
            // one byte per pixel.
            d.frames.push_back({at.Left, at.Top, at.Width, at.Height, control.DelayTime,
                                std::vector<uint8_t>(image.RasterBits, image.RasterBits + count)});
            take_comments(image.ExtensionBlocks, image.ExtensionBlockCount, &d);
        }
        // Extensions after the last image belong to the file, not to a frame.
        take_comments(gif->ExtensionBlocks, gif->ExtensionBlockCount, &d);
    }
    DGifCloseFile(gif, &code);
    return d;
}

std::string palette_difference(const DecodedGif &gif) {
    if (gif.palette.size() != 16) return std::to_string(gif.palette.size()) + " colours";
    for (int i = 0; i < 16; i++) {
        const Rgb &a = gif.palette[size_t(i)], &b = PALETTE[i];
        if (a.r != b.r || a.g != b.g || a.b != b.b) return "colour " + std::to_string(i);
    }
    return "";
}

bool frame_inside(const GifFrame &f, const DecodedGif &gif) {
    return f.x >= 0 && f.y >= 0 && f.width > 0 && f.height > 0 && f.x + f.width <= gif.width &&
           f.y + f.height <= gif.height;
}

void lay_over(const GifFrame &frame, int width, std::vector<uint8_t> *canvas) {
    for (int y = 0; y < frame.height; y++)
        for (int x = 0; x < frame.width; x++)
            (*canvas)[size_t(frame.y + y) * size_t(width) + size_t(frame.x + x)] =
                frame.pixels[size_t(y) * size_t(frame.width) + size_t(x)];
}

// Needs a non-empty frame inside the canvas, and the canvas as it was before this frame was laid
// over it. A corner pixel counts for both its row and its column, so a 1 x 1 frame is tight if its
// one pixel changes.
bool tight(const GifFrame &f, int width, const std::vector<uint8_t> &before) {
    auto changed = [&](int x, int y) {
        return f.pixels[size_t(y) * size_t(f.width) + size_t(x)] !=
               before[size_t(f.y + y) * size_t(width) + size_t(f.x + x)];
    };
    bool top = false, bottom = false, left = false, right = false;
    for (int x = 0; x < f.width; x++) top |= changed(x, 0), bottom |= changed(x, f.height - 1);
    for (int y = 0; y < f.height; y++) left |= changed(0, y), right |= changed(f.width - 1, y);
    return top && bottom && left && right;
}

std::vector<uint8_t> all_frames_laid_over(const DecodedGif &gif) {
    // 0xFF is outside the sixteen colour numbers, so undrawn pixels stay recognisable when
    // converted to RGB.
    std::vector<uint8_t> canvas(size_t(gif.width) * size_t(gif.height), 0xFF);
    for (const GifFrame &frame : gif.frames) lay_over(frame, gif.width, &canvas);
    return canvas;
}

std::vector<uint8_t> rgb_of(const std::vector<uint8_t> &colours) {
    std::vector<uint8_t> rgb;
    rgb.reserve(colours.size() * 3);
    const Rgb uncovered = {1, 2, 3};  // in no palette: a pixel no frame drew
    for (uint8_t c : colours) {
        const Rgb &p = c < 16 ? PALETTE[c] : uncovered;
        rgb.insert(rgb.end(), {p.r, p.g, p.b});
    }
    return rgb;
}
