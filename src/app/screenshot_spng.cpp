// screenshot_spng: the PNG encoder of the Linux build, libspng.
#include <spng.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app.h"

// Encodes 8-bit RGB pixels, three bytes each, into a PNG in memory; an empty string means failure,
// with the reason in *error.
std::string encode_png(const std::vector<uint8_t> &rgb, int width, int height, std::string *error) {
    spng_ctx *ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    if (!ctx) {
        *error = "out of memory";
        return "";
    }
    spng_ihdr header{};
    header.width = uint32_t(width);
    header.height = uint32_t(height);
    header.bit_depth = 8;
    header.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    int result = spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    // Each step runs only while result is 0, so the first failure's code is the one spng_strerror
    // explains.
    if (!result) result = spng_set_ihdr(ctx, &header);
    if (!result)
        result = spng_encode_image(ctx, rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    std::string png;
    size_t length = 0;
    void *buffer = result ? nullptr : spng_get_png_buffer(ctx, &length, &result);
    if (buffer) png.assign(static_cast<const char *>(buffer), length);
    // libspng leaves the buffer to its caller, so it is freed once copied; after a failure it is
    // null and free does nothing.
    free(buffer);
    spng_ctx_free(ctx);
    if (png.empty()) *error = std::string("PNG encoding: ") + spng_strerror(result);
    return png;
}
