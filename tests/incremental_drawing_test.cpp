// Drawing only what changes against drawing everything: byte streams of every kind go through
// both, and the whole image must be the same after every single byte.
//
// Each stream runs twice on the window-less image, from the same fresh program: once with the
// devices drawing every byte in full (draw_in_full), once drawing only what changes. The
// image after each byte is hashed whole, so a single pixel anywhere tells the runs apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "coil_stream.h"
#include "device_geometry.h"
#include "gfx.h"
#include "image_probe.h"
#include "protocol.h"
#include "serve.h"

namespace {

constexpr int WIDTH = 768;
constexpr int HEIGHT = 600;
constexpr int TOP_FLOOR = 5 * 139;
// In a stream, besides the bytes: the scene drawn afresh (the image cleared and redrawn),
// which the program never does again, but which must make the devices forget what they drew.
constexpr int SCENE_AGAIN = -1;

using Stream = std::vector<int>;

// ---- Streams ---------------------------------------------------------------------------------

// Steps forward or back (1 takes the phase up from released) and values in between.
struct Walker {
    Stream bytes;
    CoilStream coils = fresh_coil_stream();
    int phase() const { return stream_phase(coils); }
    // The coil two ahead of the phase, a skipped one (2 while the coils are released).
    int skipped() const {
        return coils.coil < 0 ? 2 : COIL_SEQUENCE[(coils.coil + 2) % COIL_COUNT];
    }
    void step(int direction, int count = 1) {
        coils.direction = direction;
        for (int i = 0; i < count; ++i) bytes.push_back(next_step(&coils));
    }
    void refuse(int value) { bytes.push_back(value); }
};

Stream shuttle() {
    Walker w;
    for (int round = 0; round < 2; ++round) {
        w.step(+1, TOP_FLOOR);
        w.step(-1, TOP_FLOOR);
    }
    return w.bytes;
}

// Up through the shaft, past the motor and out of the top of the window, and back.
Stream past_the_motor() {
    Walker w;
    w.step(+1, 1400);
    w.step(-1, 1400);
    return w.bytes;
}

// Below the ground, through the credit line and far beyond, and back.
Stream far_below() {
    Walker w;
    w.step(-1, 1500);
    w.step(+1, 1500);
    return w.bytes;
}

// Steps with refused values between them: repeated and skipped coils, patterns of no coil.
Stream refused_between_steps() {
    Walker w;
    std::mt19937 random(12);
    for (int i = 0; i < 3000; ++i) {
        if (random() % 3 == 0) {
            int kind = int(random() % 3);
            w.refuse(kind == 0 ? w.phase() : kind == 1 ? w.skipped() : int(random() % 254) + 1);
        } else {
            w.step(i % 1000 < 500 ? +1 : -1);
        }
    }
    return w.bytes;
}

// Several clients, a scene drawn afresh, and a last 0 that releases the coils.
Stream clients_and_stop() {
    Walker w;
    w.step(+1, 300);
    w.bytes.push_back(BYTE_RESTART);
    w.step(-1, 150);
    w.bytes.push_back(SCENE_AGAIN);
    w.step(-1, 300);
    w.refuse(w.phase());
    w.bytes.push_back(BYTE_RESTART);
    w.step(+1, 20);
    w.bytes.push_back(BYTE_STOP);
    return w.bytes;
}

// Long and random: mostly steps, in runs either way, with any value now and then.
Stream random_bytes() {
    Walker w;
    std::mt19937 random(2026);
    int direction = 1;
    while (w.bytes.size() < 10000) {
        unsigned pick = random() % 100;
        if (pick < 2) direction = -direction;
        if (pick < 85) {
            w.step(direction, int(random() % 40) + 1);
        } else if (pick < 99) {
            w.refuse(int(random() % 254) + 1);
        } else {
            w.bytes.push_back(random() % 4 ? BYTE_RESTART : SCENE_AGAIN);
        }
    }
    return w.bytes;
}

// ---- Runs ------------------------------------------------------------------------------------

// Two position-weighted sums of the image's 64-bit words, with odd weights: a word that
// changes always changes both sums (odd numbers are invertible modulo 2^64), and a few changes
// cancel out only by an unlikely coincidence. Cheap enough to run after every byte.
uint64_t image_hash() {
    static std::vector<uint8_t> pixels;
    pixels.resize(size_t(image_width()) * size_t(image_height()));
    image_snapshot(pixels.data());
    uint64_t a = 0, b = 0, weight_a = 1, weight_b = 0x9E3779B97F4A7C15u;
    for (size_t i = 0; i + 8 <= pixels.size(); i += 8) {
        uint64_t word;
        memcpy(&word, pixels.data() + i, sizeof word);
        a += word * weight_a;
        b += word * weight_b;
        weight_a += 2;
        weight_b += 0x632BE59BD9B4E01Au;  // even: the weights stay odd
    }
    return a ^ (b << 1 | b >> 63);
}

// What a planted fault does to the image after one byte of a run.
using Fault = void (*)();

// The image hash after each element of the stream, from a fresh program.
struct ImageSize {
    int width, height;
};
constexpr ImageSize WINDOW = {WIDTH, HEIGHT};

std::vector<uint64_t> run(const Stream &stream, bool in_full, size_t fault_at = SIZE_MAX,
                          Fault fault = nullptr, ImageSize size = WINDOW) {
    image_open(size.width, size.height);
    setbkcolor(LIGHTGRAY);
    cleardevice();
    reset_devices();
    draw_in_full = in_full;
    draw_lines_by_walk = in_full;  // the full drawing walks every line anew
    draw_first_scene();
    std::vector<uint64_t> hashes;
    hashes.reserve(stream.size());
    for (size_t i = 0; i < stream.size(); ++i) {
        int element = stream[i];
        if (element == SCENE_AGAIN) {
            draw_first_scene();
        } else if (element != BYTE_RESTART) {
            show_byte(element);  // a 255 ends a client and draws nothing
        }
        if (i == fault_at) fault();
        hashes.push_back(image_hash());
    }
    draw_in_full = false;
    draw_lines_by_walk = false;
    return hashes;
}

// Index of the first element after which the two runs' images differ, or -1.
long first_difference(const std::vector<uint64_t> &a, const std::vector<uint64_t> &b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] != b[i]) return long(i);
    return a.size() == b.size() ? -1 : long(std::min(a.size(), b.size()));
}

struct StreamCase {
    const char *name;
    Stream (*make)();
};

const StreamCase EVERY_STREAM[] = {{"Shuttle", shuttle},
                                   {"PastTheMotor", past_the_motor},
                                   {"FarBelowTheGround", far_below},
                                   {"RefusedBetweenSteps", refused_between_steps},
                                   {"ClientsAndStop", clients_and_stop},
                                   {"Random", random_bytes}};

class IncrementalDrawing : public testing::TestWithParam<StreamCase> {};

TEST_P(IncrementalDrawing, GivesTheFullDrawingsImageAfterEveryByte) {
    Stream stream = GetParam().make();
    std::vector<uint64_t> full = run(stream, true);
    std::vector<uint64_t> incremental = run(stream, false);
    long at = first_difference(full, incremental);
    EXPECT_EQ(at, -1) << "images differ after element " << at << " of " << stream.size()
                      << " (value " << (at >= 0 ? stream[size_t(at)] : 0) << ")";
}

INSTANTIATE_TEST_SUITE_P(Streams, IncrementalDrawing, testing::ValuesIn(EVERY_STREAM),
                         [](const auto &info) { return std::string(info.param.name); });

// The serving cycle draws a run of bytes once, at its end: each byte acted on in turn, then the
// devices drawn as they stand, however far the rotor and the cabin went meanwhile. A run ends
// after 1 to `longest` bytes at random, and always before a 255 or a new scene (a client's end
// and a reset come only once every byte is drawn). The hash at the end of each run, by index.
struct RunEnd {
    size_t at;
    uint64_t hash;
};

std::vector<RunEnd> run_in_runs(const Stream &stream, int longest, unsigned lengths_from) {
    draw_in_full = false;
    draw_lines_by_walk = false;
    image_open(WIDTH, HEIGHT);
    setbkcolor(LIGHTGRAY);
    cleardevice();
    reset_devices();
    draw_first_scene();
    std::mt19937 lengths(lengths_from);
    std::vector<RunEnd> ends;
    int left = 0;  // bytes still to come in this run
    for (size_t i = 0; i < stream.size(); ++i) {
        int element = stream[i];
        if (element == SCENE_AGAIN) {
            draw_first_scene();
        } else if (element != BYTE_RESTART) {
            if (left == 0) left = int(lengths() % unsigned(longest)) + 1;
            act_on_byte(element);
            bool next_ends_it =
                i + 1 == stream.size() || stream[i + 1] < 0 || stream[i + 1] == BYTE_RESTART;
            if (--left > 0 && !next_ends_it) continue;
            left = 0;
            draw_bytes_acted_on();
        }
        ends.push_back({i, image_hash()});
    }
    return ends;
}

class DrawingInRuns : public testing::TestWithParam<StreamCase> {};

TEST_P(DrawingInRuns, GivesTheFullDrawingsImageAtTheEndOfEveryRun) {
    Stream stream = GetParam().make();
    std::vector<uint64_t> full = run(stream, true);
    // Runs of up to three bytes move the rotor by more than one step but seldom far; runs as
    // long as the serving cycle's take it anywhere.
    for (int longest : {3, 256}) {
        std::vector<RunEnd> ends = run_in_runs(stream, longest, unsigned(stream.size()));
        ASSERT_GT(ends.size(), stream.size() / size_t(longest));
        auto wrong = std::find_if(ends.begin(), ends.end(),
                                  [&](const RunEnd &e) { return e.hash != full[e.at]; });
        EXPECT_TRUE(wrong == ends.end())
            << "runs of up to " << longest << ": images differ at the run ending with element "
            << wrong->at << " of " << stream.size();
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, DrawingInRuns, testing::ValuesIn(EVERY_STREAM),
                         [](const auto &info) { return std::string(info.param.name); });

// Other image sizes put the motor and the cabin elsewhere and give the cabin and the rotor
// other shapes: the changes kept for one size must never be drawn on another. (Only sizes
// where the panels, the texts and the shaft stay apart, as in the window.)
struct SizedCase {
    const char *name;
    ImageSize size;
    Stream (*make)();
};

class IncrementalDrawingSized : public testing::TestWithParam<SizedCase> {};

TEST_P(IncrementalDrawingSized, GivesTheFullDrawingsImageAfterEveryByte) {
    const SizedCase &c = GetParam();
    Stream stream = c.make();
    // The window's size first, so that what it keeps is there to be misused.
    run(Stream(stream.begin(), stream.begin() + std::min<size_t>(stream.size(), 800)), false);
    std::vector<uint64_t> full = run(stream, true, SIZE_MAX, nullptr, c.size);
    std::vector<uint64_t> incremental = run(stream, false, SIZE_MAX, nullptr, c.size);
    long at = first_difference(full, incremental);
    EXPECT_EQ(at, -1) << "images differ after element " << at << " of " << stream.size()
                      << " (value " << (at >= 0 ? stream[size_t(at)] : 0) << ")";
}

INSTANTIATE_TEST_SUITE_P(Sizes, IncrementalDrawingSized,
                         testing::Values(SizedCase{"Shuttle800x600", {800, 600}, shuttle},
                                         SizedCase{"Random800x600", {800, 600}, random_bytes},
                                         SizedCase{"Shuttle900x700", {900, 700}, shuttle},
                                         SizedCase{"Shuttle1280x1024", {1280, 1024}, shuttle},
                                         SizedCase{
                                             "PastTheMotor1023x767", {1023, 767}, past_the_motor},
                                         SizedCase{"FarBelow1023x767", {1023, 767}, far_below}),
                         [](const auto &info) { return std::string(info.param.name); });

// The comparison itself: one stray pixel, planted where no later byte draws, is found after
// the very byte that planted it, and the full drawing repeated gives the same hashes.
TEST(IncrementalDrawingCheck, FindsAPlantedPixelAfterItsByte) {
    Stream stream = shuttle();
    std::vector<uint64_t> full = run(stream, true);
    EXPECT_EQ(first_difference(full, run(stream, true)), -1);
    constexpr size_t PLANTED_AT = 777;
    std::vector<uint64_t> faulty = run(stream, false, PLANTED_AT, [] {
        setcolor(WHITE);
        line(700, 300, 700, 300);
        setcolor(WHITE);
    });
    EXPECT_EQ(first_difference(full, faulty), long(PLANTED_AT));
}

// Sloped lines drawn from their kept shapes are the walked lines, pixel for pixel: every
// direction, shapes drawn again and moved, and more long shapes than the store keeps at once
// (it then starts afresh), all on one image against the same drawing with every line walked.
TEST(LinesByShape, AreTheWalkedLines) {
    auto draw_all = [] {
        image_open(WIDTH, HEIGHT);
        setbkcolor(LIGHTGRAY);
        cleardevice();
        int colour = 0;
        for (int round = 0; round < 2; ++round) {
            for (int dx : {-70, -35, -3, -1, 1, 2, 35, 70})
                for (int dy : {-70, -36, -2, -1, 1, 3, 36, 70}) {
                    setcolor(++colour % COLOUR_COUNT);
                    line(300, 300, 300 + dx, 300 + dy);
                    line_moved(300, 300, 300 + dx, 300 + dy, dy % 5, LIGHTGRAY);
                }
            for (int dy = 1; dy <= 120; ++dy) {
                setcolor(++colour % COLOUR_COUNT);
                line(20, 10 + dy, 760, 10 + 3 * dy);
            }
        }
        std::vector<uint8_t> pixels(size_t(WIDTH) * HEIGHT);
        image_snapshot(pixels.data());
        return pixels;
    };
    draw_lines_by_walk = true;
    std::vector<uint8_t> walked = draw_all();
    draw_lines_by_walk = false;
    std::vector<uint8_t> by_shape = draw_all();
    size_t differing = 0;
    for (size_t i = 0; i < walked.size(); ++i) differing += walked[i] != by_shape[i];
    EXPECT_EQ(differing, 0u);
}

}  // namespace
