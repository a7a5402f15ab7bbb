// picture_spng: a PNG read with libspng, on Linux.
#include <spng.h>

#include <cstdio>

#include "check.h"

// Reads the header and output size first, then decodes into 8-bit RGB whatever the PNG's own
// colour type; an unopened file or a failed step gives false.
bool decode_png(const std::string &path, std::vector<uint8_t> *rgb, uint32_t *width,
                uint32_t *height) {
    FILE *file = fopen(path.c_str(), "rb");
    if (!file) return false;
    spng_ctx *ctx = spng_ctx_new(0);
    spng_set_png_file(ctx, file);
    spng_ihdr header{};
    size_t size = 0;
    bool ok =
        spng_get_ihdr(ctx, &header) == 0 && spng_decoded_image_size(ctx, SPNG_FMT_RGB8, &size) == 0;
    if (ok) {
        // libspng fills a buffer the caller provides, three bytes a pixel here: 100 by 50 needs
        // 15000.
        rgb->resize(size);
        ok = spng_decode_image(ctx, rgb->data(), size, SPNG_FMT_RGB8, 0) == 0;
    }
    *width = header.width;
    *height = header.height;
    spng_ctx_free(ctx);
    fclose(file);
    return ok;
}
