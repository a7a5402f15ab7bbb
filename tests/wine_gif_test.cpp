// --gif in the Windows build: clavimo.exe headless under Wine records a run into a GIF with a
// UTF-8 name; giflib decodes it here, and its frames laid one over the other must give the
// program's own final screenshot. The MinGW build runs this Linux program
// (cmake/windows-tests.cmake) with CLAVIMO_WINE64 and CLAVIMO_EXE set.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "coil_stream.h"
#include "gif_frames.h"
#include "loopback.h"
#include "run_outputs.h"

namespace {

// Wine starts its own processes with the first program: the first line takes a while.
constexpr int START_TIMEOUT_MS = 30000;

// An unset variable reads as empty, so callers need one test for both cases; building a
// std::string from a null pointer would be undefined.
std::string setting(const char *name) {
    const char *value = getenv(name);
    return value ? value : "";
}

class WineGif : public ::testing::Test {
protected:
    ChildProcess program;

    void SetUp() override {
        if (setting("CLAVIMO_WINE64").empty() || setting("CLAVIMO_EXE").empty())
            GTEST_SKIP() << "run through the Windows build's ctest (scripts/test-windows.sh)";
    }

    // Port 0 lets the system pick a free port, so a test has to learn the number from the
    // program's output before it can connect.
    void start(const std::string &name, const std::vector<std::string> &options) {
        std::vector<std::string> args = {setting("CLAVIMO_EXE"), "--headless", "--port", "0"};
        args.insert(args.end(), options.begin(), options.end());
        program = start_child(setting("CLAVIMO_WINE64"), name, args);
    }

    // GoogleTest runs this after a failed ASSERT or a skip in SetUp too, so the program may never
    // have been started here.
    void TearDown() override {
        stop_child(&program);
        discard_output(program);
    }
};

TEST_F(WineGif, TheFramesOfARunAddUpToItsFinalScreenshot) {
    std::string gif_path = temp_path("wine-run-\u00e9t\u00e9.gif");
    std::string png_path = temp_path("wine-run-end.png");
    start("wine-gif", {"--gif", gif_path, "--screenshot", png_path});
    int port = announced_port(program, "0.0.0.0", START_TIMEOUT_MS);
    ASSERT_GT(port, 0) << read_file(program.err_path);
    int client = connect_retrying(port, START_TIMEOUT_MS);
    ASSERT_GE(client, 0);
    std::string greeting;
    ASSERT_TRUE(read_greeting(client, &greeting, START_TIMEOUT_MS));
    CoilStream stream = fresh_coil_stream();
    std::string bytes;
    append_steps(&stream, 40, &bytes);
    bytes += "\x0F\x0A";  // LEDs and pins besides the lift
    // Single bytes at least 15 ms apart spread the run over time; sent as one block, the steps
    // could pass too quickly to be recorded as separate frames.
    for (char byte : bytes) {
        ASSERT_TRUE(send_all(client, &byte, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    // The length is given explicitly because a plain "\0" literal would convert to an empty
    // string. This byte ends the run, and both files are read only after the exit below.
    ASSERT_TRUE(send_all(client, std::string(1, '\0')));
    EXPECT_EQ(exit_code(wait_for_exit(&program, 20000)), 0) << read_file(program.err_path);
    close(client);

    DecodedGif gif = decode_gif(gif_path);
    ASSERT_TRUE(gif.ok) << "giflib cannot read " << gif_path;
    Picture screenshot;
    ASSERT_TRUE(decode_png(png_path, &screenshot));
    ASSERT_EQ(gif.width, screenshot.width);
    ASSERT_EQ(gif.height, screenshot.height);
    EXPECT_EQ(palette_difference(gif), "");
    ASSERT_GE(gif.frames.size(), 2u) << "a run that moved the lift is an animation";
    const GifFrame &first = gif.frames[0];
    EXPECT_TRUE(first.x == 0 && first.y == 0 && first.width == gif.width &&
                first.height == gif.height)
        << "the first frame is the whole image";
    // One byte per pixel, a palette index that rgb_of turns into colours at the end. Widening
    // before the multiplication keeps the product out of int.
    std::vector<uint8_t> canvas(size_t(gif.width) * size_t(gif.height), 0xFF);
    for (size_t i = 0; i < gif.frames.size(); i++) {
        const GifFrame &f = gif.frames[i];
        // Fatal, and ahead of the two calls that apply the frame's rectangle to the canvas.
        ASSERT_TRUE(frame_inside(f, gif)) << "frame " << i;
        if (i > 0) {
            // The canvas must still hold the previous picture here: once lay_over has run, nothing
            // is left to compare the frame with. Frame 0 has no predecessor.
            EXPECT_TRUE(tight(f, gif.width, canvas))
                << "frame " << i << " is more than what changed";
        }
        lay_over(f, gif.width, &canvas);
        // Delays count hundredths of a second, so 2 is 20 ms and the 200 below is two seconds.
        EXPECT_GE(f.delay_cs, 2) << "frame " << i;
    }
    EXPECT_EQ(gif.frames.back().delay_cs, 200) << "the end stands for two seconds";
    // Comparing inside EXPECT_TRUE keeps a failure from printing both pixel arrays.
    EXPECT_TRUE(rgb_of(canvas) == screenshot.rgb)
        << "the frames laid over each other are not the final screenshot";
    remove(gif_path.c_str());
    remove(png_path.c_str());
}

TEST_F(WineGif, AFileThatCannotBeCreatedRefusesTheStartWithStatusTwo) {
    start("wine-gif-refused", {"--gif", temp_path("no-such-folder") + "/run.gif"});
    EXPECT_EQ(exit_code(wait_for_exit(&program, START_TIMEOUT_MS)), 2);
    std::string said = read_file(program.err_path);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(said.rfind("clavimo: --gif: cannot create '", 0), 0u) << said;
}

}  // namespace
