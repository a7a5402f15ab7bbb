// --gif: the real program, headless on a free port, records a run; giflib decodes the file
// here, and the frames laid one over the other must give the image the same bytes draw in this
// process, each frame no more than the rectangle that changed.
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "coil_stream.h"
#include "device_geometry.h"
#include "gfx.h"
#include "image.h"
#include "loopback.h"
#include "run_outputs.h"
#include "serve.h"

constexpr int WIDTH = 768, HEIGHT = 600;

struct GifFrame {
    int x, y, width, height;
    int delay_cs;
    std::vector<uint8_t> pixels;
};

struct Decoded {
    bool ok = false;
    int width = 0, height = 0;
    std::vector<Rgb> palette;
    std::vector<GifFrame> frames;
};

static Decoded decode_gif(const std::string &path) {
    Decoded d;
    int code = 0;
    GifFileType *gif = DGifOpenFileName(path.c_str(), &code);
    if (!gif) return d;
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
            GraphicsControlBlock control{};
            DGifSavedExtensionToGCB(gif, i, &control);
            const GifImageDesc &at = image.ImageDesc;
            size_t count = size_t(at.Width) * size_t(at.Height);
            d.frames.push_back({at.Left, at.Top, at.Width, at.Height, control.DelayTime,
                                std::vector<uint8_t>(image.RasterBits, image.RasterBits + count)});
        }
    }
    DGifCloseFile(gif, &code);
    return d;
}

static void lay_over(const GifFrame &frame, std::vector<uint8_t> *canvas) {
    for (int y = 0; y < frame.height; y++)
        for (int x = 0; x < frame.width; x++)
            (*canvas)[size_t(frame.y + y) * WIDTH + size_t(frame.x + x)] =
                frame.pixels[size_t(y) * size_t(frame.width) + size_t(x)];
}

// Whether the rectangle is tight: its first and last row and column each hold a pixel that
// the frame changed.
static bool tight(const GifFrame &f, const std::vector<uint8_t> &before) {
    auto changed = [&](int x, int y) {
        return f.pixels[size_t(y) * size_t(f.width) + size_t(x)] !=
               before[size_t(f.y + y) * WIDTH + size_t(f.x + x)];
    };
    bool top = false, bottom = false, left = false, right = false;
    for (int x = 0; x < f.width; x++) top |= changed(x, 0), bottom |= changed(x, f.height - 1);
    for (int y = 0; y < f.height; y++) left |= changed(0, y), right |= changed(f.width - 1, y);
    return top && bottom && left && right;
}

// The colour numbers the program shows after a client came and sent these bytes.
static std::vector<uint8_t> drawn_here(const std::string &bytes) {
    reset_devices();
    scene_drawn = false;
    image_open(WIDTH, HEIGHT);
    draw_waiting_screen();
    draw_first_scene();
    for (unsigned char byte : bytes) show_byte(byte);
    std::vector<uint8_t> colours(size_t(WIDTH) * HEIGHT);
    image_snapshot(colours.data());
    return colours;
}

// Starts the program recording into a GIF and connects to it; the client is greeted.
struct Recording {
    ChildProcess sim;
    std::string gif;
    int client = -1;
};

static Recording start_recording(const std::string &name) {
    Recording r;
    r.gif = temp_path(name + ".gif");
    r.sim = start_child(CLAVIMO_BIN, name, {"--headless", "--port", "0", "--gif", r.gif}, true);
    int port = announced_port(r.sim);
    if (port <= 0) return r;
    r.client = connect_retrying(port, 5000);
    std::string greeting;
    if (r.client >= 0 && !read_greeting(r.client, &greeting)) r.client = -1;
    return r;
}

static std::string steps_from_rest(size_t count) {
    CoilStream stream = fresh_coil_stream();
    std::string bytes;
    append_steps(&stream, count, &bytes);
    return bytes;
}

static void send_paced(int client, const std::string &bytes, int pause_ms) {
    for (char byte : bytes) {
        send_all(client, &byte, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
}

TEST(Gif, FramesAreTheChangedRectanglesInThePaletteAndAddUpToTheImage) {
    Recording r = start_recording("gif-steps");
    ASSERT_GE(r.client, 0) << read_file(r.sim.err_path);
    std::string bytes = steps_from_rest(120);
    auto began = std::chrono::steady_clock::now();
    send_paced(r.client, bytes, 8);
    send_all(r.client, std::string(1, '\0'));
    int status = wait_for_exit(&r.sim, 10000);
    double run_cs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() * 100;
    stop_child(&r.sim);
    close(r.client);
    ASSERT_EQ(exit_code(status), 0) << read_file(r.sim.err_path);

    Decoded gif = decode_gif(r.gif);
    ASSERT_TRUE(gif.ok) << "giflib cannot read " << r.gif;
    EXPECT_EQ(gif.width, WIDTH);
    EXPECT_EQ(gif.height, HEIGHT);
    ASSERT_EQ(gif.palette.size(), 16u);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(gif.palette[i].r, PALETTE[i].r) << "colour " << i;
        EXPECT_EQ(gif.palette[i].g, PALETTE[i].g) << "colour " << i;
        EXPECT_EQ(gif.palette[i].b, PALETTE[i].b) << "colour " << i;
    }
    ASSERT_GE(gif.frames.size(), 2u);
    const GifFrame &first = gif.frames[0];
    EXPECT_TRUE(first.x == 0 && first.y == 0 && first.width == WIDTH && first.height == HEIGHT)
        << "the first frame is the whole image";
    // About a second of bytes at one frame per 40 ms at most; the stream itself moves the lift
    // in every interval, so there is a frame in most of them.
    EXPECT_LE(double(gif.frames.size()), run_cs / 4 + 3);
    EXPECT_GE(double(gif.frames.size()), run_cs / 16);

    std::vector<uint8_t> canvas(size_t(WIDTH) * HEIGHT, 0xFF);
    int shown_cs = 0;
    for (size_t i = 0; i < gif.frames.size(); i++) {
        const GifFrame &f = gif.frames[i];
        ASSERT_TRUE(f.x >= 0 && f.y >= 0 && f.width > 0 && f.height > 0 && f.x + f.width <= WIDTH &&
                    f.y + f.height <= HEIGHT)
            << "frame " << i;
        if (i > 0) {
            EXPECT_TRUE(tight(f, canvas)) << "frame " << i << " is more than what changed";
        }
        lay_over(f, &canvas);
        EXPECT_GE(f.delay_cs, 2) << "frame " << i;
        EXPECT_LE(f.delay_cs, i + 1 < gif.frames.size() ? 100 : 200) << "frame " << i;
        if (i + 1 < gif.frames.size()) shown_cs += f.delay_cs;
    }
    // The frames stand as long as the image did, give or take a rounding and an interval.
    EXPECT_NEAR(shown_cs, run_cs, 8 + 0.05 * run_cs);
    bytes.push_back('\0');
    std::vector<uint8_t> expected = drawn_here(bytes);
    size_t differ = 0;
    for (size_t i = 0; i < canvas.size(); i++) differ += canvas[i] != expected[i];
    EXPECT_EQ(differ, 0u) << "the last frame is not what the bytes draw";
    remove(r.gif.c_str());
    discard_output(r.sim);
}

TEST(Gif, WrittenWhenASignalEndsTheRunWithALongPauseShortened) {
    Recording r = start_recording("gif-signal");
    ASSERT_GE(r.client, 0) << read_file(r.sim.err_path);
    std::string bytes = steps_from_rest(2);
    send_paced(r.client, bytes.substr(0, 1), 2500);
    send_paced(r.client, bytes.substr(1), 300);
    kill(r.sim.pid, SIGTERM);
    int status = wait_for_exit(&r.sim, 10000);
    stop_child(&r.sim);
    close(r.client);
    EXPECT_EQ(exit_code(status), 0) << read_file(r.sim.err_path);

    Decoded gif = decode_gif(r.gif);
    ASSERT_TRUE(gif.ok) << "giflib cannot read " << r.gif;
    ASSERT_GE(gif.frames.size(), 2u);
    int longest = 0;
    std::vector<uint8_t> canvas(size_t(WIDTH) * HEIGHT, 0xFF);
    for (size_t i = 0; i + 1 < gif.frames.size(); i++) {
        longest = std::max(longest, gif.frames[i].delay_cs);
        lay_over(gif.frames[i], &canvas);
    }
    lay_over(gif.frames.back(), &canvas);
    EXPECT_EQ(longest, 100) << "the 2.5 s pause is shown for a second";
    EXPECT_EQ(gif.frames.back().delay_cs, 200) << "the end stands for two seconds";
    EXPECT_TRUE(canvas == drawn_here(bytes)) << "the last frame is not what the bytes draw";
    remove(r.gif.c_str());
    discard_output(r.sim);
}

TEST(Gif, AFileThatCannotBeCreatedRefusesTheStartWithStatusTwo) {
    ChildProcess sim =
        start_child(CLAVIMO_BIN, "gif-refused",
                    {"--headless", "--port", "0", "--gif", "/nonexistent/run.gif"}, true);
    int status = wait_for_exit(&sim, 5000);
    stop_child(&sim);
    EXPECT_EQ(exit_code(status), 2);
    EXPECT_EQ(read_file(sim.err_path),
              "clavimo: --gif: cannot create '/nonexistent/run.gif': No such file or directory\n");
    discard_output(sim);
}
