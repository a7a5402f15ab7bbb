// --gif: the real program, headless on a free port, records a run; giflib decodes the file
// here, and the frames laid one over the other must give the image the same bytes draw in this
// process, each frame no more than the rectangle that changed.
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "coil_stream.h"
#include "device_geometry.h"
#include "gfx.h"
#include "gif.h"
#include "gif_frames.h"
#include "image.h"
#include "loopback.h"
#include "run_outputs.h"
#include "serve.h"

constexpr int WIDTH = 768, HEIGHT = 600;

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

    DecodedGif gif = decode_gif(r.gif);
    ASSERT_TRUE(gif.ok) << "giflib cannot read " << r.gif;
    ASSERT_EQ(gif.width, WIDTH);
    ASSERT_EQ(gif.height, HEIGHT);
    EXPECT_EQ(palette_difference(gif), "");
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
        ASSERT_TRUE(frame_inside(f, gif)) << "frame " << i;
        if (i > 0) {
            EXPECT_TRUE(tight(f, WIDTH, canvas)) << "frame " << i << " is more than what changed";
        }
        lay_over(f, WIDTH, &canvas);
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

    DecodedGif gif = decode_gif(r.gif);
    ASSERT_TRUE(gif.ok) << "giflib cannot read " << r.gif;
    ASSERT_GE(gif.frames.size(), 2u);
    ASSERT_EQ(gif.width, WIDTH);
    int longest = 0;
    for (size_t i = 0; i + 1 < gif.frames.size(); i++)
        longest = std::max(longest, gif.frames[i].delay_cs);
    EXPECT_EQ(longest, 100) << "the 2.5 s pause is shown for a second";
    EXPECT_EQ(gif.frames.back().delay_cs, 200) << "the end stands for two seconds";
    EXPECT_TRUE(all_frames_laid_over(gif) == drawn_here(bytes))
        << "the last frame is not what the bytes draw";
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

// Noise in a square, one pixel at a time, for frames that giflib cannot make small.
static void draw_noise(std::mt19937 *random) {
    for (int y = 100; y < 260; y++)
        for (int x = 100; x < 260; x++) {
            setcolor(int((*random)() % 16));
            line(x, y, x, y);
        }
}

// The cap, reached in a few frames of noise with a small one: the file stays whole (giflib reads
// it) and within the cap, the frames past it are left out, and the note is in the file's
// comment and on standard error. Under the cap the same run keeps every frame, with no note.
TEST(GifCap, ARunPastTheCapLeavesAWholeFileWithinItAndANote) {
    struct Case {
        const char *name;
        size_t cap;
        bool cut;
    };
    for (Case c : {Case{"past the cap", 60000, true}, Case{"under the cap", GIF_SIZE_CAP, false}}) {
        SCOPED_TRACE(c.name);
        image_open(WIDTH, HEIGHT);
        std::string path = temp_path("gif-cap.gif"), error;
        ASSERT_TRUE(gif_record_capped(path, c.cap, &error)) << error;
        std::mt19937 random(7);
        for (int frame = 0; frame < 12; frame++) {
            draw_noise(&random);
            std::this_thread::sleep_for(std::chrono::milliseconds(GIF_FRAME_INTERVAL_MS + 20));
        }
        std::vector<uint8_t> image(size_t(WIDTH) * HEIGHT);
        image_snapshot(image.data());
        testing::internal::CaptureStderr();
        EXPECT_TRUE(gif_finish());
        std::string said = testing::internal::GetCapturedStderr();

        DecodedGif gif = decode_gif(path);
        ASSERT_TRUE(gif.ok) << "giflib cannot read " << path;
        ASSERT_GE(gif.frames.size(), 2u);
        size_t size = read_file(path).size();
        EXPECT_LE(size, c.cap);
        std::string note = "cut at 60000 bytes after [0-9]+ s of the run";
        if (c.cut) {
            EXPECT_GT(size, c.cap / 2) << "frames were left out that fitted";
            ASSERT_EQ(gif.comments.size(), 1u);
            EXPECT_TRUE(std::regex_match(gif.comments[0], std::regex(note))) << gif.comments[0];
            EXPECT_TRUE(std::regex_match(said, std::regex("clavimo: --gif .*: " + note + "\n")))
                << said;
            EXPECT_FALSE(all_frames_laid_over(gif) == image) << "no frame was left out";
        } else {
            EXPECT_GT(size, 60000u) << "the run is not past the small cap";
            EXPECT_EQ(gif.comments, std::vector<std::string>{});
            EXPECT_EQ(said, "");
            EXPECT_TRUE(all_frames_laid_over(gif) == image) << "a frame is missing";
        }
        remove(path.c_str());
    }
}
