// screenshot: the off-screen image as a PNG, encoded by libspng, written whole by observe's
// file writer. Depends on image.h for the pixels and the palette.
#include <spng.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app.h"
#include "image.h"
#include "observe.h"

// The image's colour numbers as RGB triples, taken in one snapshot so that the file shows one
// moment of the window.
static std::vector<uint8_t> image_rgb() {
    size_t count = size_t(image_width()) * size_t(image_height());
    std::vector<uint8_t> colours(count), rgb(count * 3);
    image_snapshot(colours.data());
    for (size_t i = 0; i < count; i++) {
        const Rgb &c = PALETTE[colours[i] & 15];
        rgb[3 * i] = c.r;
        rgb[3 * i + 1] = c.g;
        rgb[3 * i + 2] = c.b;
    }
    return rgb;
}

// The PNG in memory; empty with the reason in *error.
static std::string encode_png(const std::vector<uint8_t> &rgb, std::string *error) {
    spng_ctx *ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    if (!ctx) {
        *error = "out of memory";
        return "";
    }
    spng_ihdr header{};
    header.width = uint32_t(image_width());
    header.height = uint32_t(image_height());
    header.bit_depth = 8;
    header.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    int result = spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    if (!result) result = spng_set_ihdr(ctx, &header);
    if (!result)
        result = spng_encode_image(ctx, rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    std::string png;
    size_t length = 0;
    void *buffer = result ? nullptr : spng_get_png_buffer(ctx, &length, &result);
    if (buffer) png.assign(static_cast<const char *>(buffer), length);
    free(buffer);
    spng_ctx_free(ctx);
    if (png.empty()) *error = std::string("PNG encoding: ") + spng_strerror(result);
    return png;
}

bool write_screenshot(const std::string &path, std::string *error) {
    if (image_width() <= 0) {
        *error = "no image";
        return false;
    }
    std::string png = encode_png(image_rgb(), error);
    if (png.empty()) return false;
    if (write_whole_file(path, png)) return true;
    *error = strerror(errno);
    return false;
}

bool screenshots_available(std::string *) {
    return true;
}
