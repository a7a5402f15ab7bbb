// The real program in a real window: pixels are read back from the X server.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "loopback.h"
#include "process.h"
#include "xscreen.h"

constexpr const char *TITLE = "Clavimo - Rondeth - 2016";
constexpr int PORT = 9999;
constexpr uint32_t GRAY = 0xC0C0C0, WHITE_RGB = 0xFFFFFF, RED_RGB = 0x800000;

class RealWindow : public ::testing::Test {
protected:
    Display *display = nullptr;
    Child program;
    WindowInfo window;

    void SetUp() override {
        display = XOpenDisplay(nullptr);
        if (!display) GTEST_SKIP() << "no X display (run the suite through scripts/test.sh)";
        program = start_program(CLAVIMO_BIN,
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_TRUE(find_window(display, TITLE, 10000, &window)) << read_file(program.err_path);
    }

    void TearDown() override {
        stop_program(program);
        if (display) XCloseDisplay(display);
    }

    // Waits until the screen shows what `shows` wants; saves the last screenshot if it never does.
    bool screen_shows(const std::function<bool(const Screenshot &)> &shows) {
        std::string path = std::string("/tmp/clavimo-e2e-") +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".ppm";
        if (wait_for_screen(display, window, shows, path)) return true;
        ADD_FAILURE() << "screen never showed it; last screenshot in " << path;
        return false;
    }

    int greeted_client(std::string *phase, std::string *position) {
        int sock = connect_loopback(PORT, 10000);
        EXPECT_GE(sock, 0);
        EXPECT_TRUE(read_greeting(sock, *phase, *position));
        return sock;
    }
};

static int count_rgb(const Screenshot &s, int x0, int y0, int x1, int y1, uint32_t rgb) {
    int n = 0;
    for (int y = y0; y <= y1; y++)
        for (int x = x0; x <= x1; x++) n += s.at(x, y) == rgb;
    return n;
}

static bool waiting_text_shown(const Screenshot &s) {
    // 27 characters from (283, 289); everything outside the text box is light gray.
    int x1 = 283 + 27 * 8 - 1, y1 = 289 + 15;
    int white_in_box = count_rgb(s, 283, 289, x1, y1, WHITE_RGB);
    int gray_all = count_rgb(s, 0, 0, s.width - 1, s.height - 1, GRAY);
    int box_pixels = (x1 - 283 + 1) * (y1 - 289 + 1);
    return white_in_box > 100 && gray_all + white_in_box == s.width * s.height &&
           gray_all >= s.width * s.height - box_pixels;
}

TEST_F(RealWindow, OpensGrayWithTheWaitingTextAndClosesWithStatusZero) {
    EXPECT_EQ(window.width, 768);
    EXPECT_EQ(window.height, 600);
    EXPECT_EQ(window.x, 0);
    EXPECT_EQ(window.y, 0);
    EXPECT_TRUE(screen_shows(waiting_text_shown));

    request_close(display, window);
    int status = wait_for_exit(program, 5000);
    ASSERT_NE(status, -1) << "still running after the close request";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(RealWindow, FirstClientIsGreetedAndSeesTheScene) {
    std::string phase, position;
    int sock = greeted_client(&phase, &position);
    EXPECT_EQ(phase, "0");
    EXPECT_EQ(position, "0");
    EXPECT_TRUE(screen_shows([](const Screenshot &s) {
        return count_rgb(s, 283, 289, 400, 305, WHITE_RGB) == 0 &&        // waiting text gone
               count_rgb(s, 0, 0, 7 * 8 - 1, 15, WHITE_RGB) > 20 &&       // "Clavimo"
               count_rgb(s, 10, 582, 10 + 40 * 8, 597, WHITE_RGB) > 100;  // credit line
    }));
    send_all(sock, "\xff");
    EXPECT_TRUE(wait_for_close(sock, 5000));
    close(sock);

    // Closing while a client is connected ends the program just as well.
    sock = greeted_client(&phase, &position);
    request_close(display, window);
    int status = wait_for_exit(program, 5000);
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(sock);
}

TEST(NoDisplay, ReportsTheReasonAndFails) {
    std::string saved = getenv("DISPLAY") ? getenv("DISPLAY") : "";
    setenv("DISPLAY", ":4242", 1);  // nothing listens there
    Child program = start_program(CLAVIMO_BIN, "nodisplay");
    if (saved.empty())
        unsetenv("DISPLAY");
    else
        setenv("DISPLAY", saved.c_str(), 1);
    int status = wait_for_exit(program, 10000);
    stop_program(program);
    ASSERT_NE(status, -1) << "still running without a display";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_NE(read_file(program.err_path)
                  .find("Error: Drawing operation was attempted when there was no current window."),
              std::string::npos)
        << read_file(program.err_path);
}

// Centres of the parallel port LEDs (weight 128 first) and of the eight GPIO output pins
// (bit 0 first) in this window.
static const int LED_X[8] = {383, 431, 479, 527, 575, 623, 671, 719};
constexpr int LED_Y = 572;
struct Point {
    int x, y;
};
static const Point OUTPUT_PIN_CENTRES[8] = {{511, 171}, {511, 213}, {587, 213}, {587, 234},
                                            {587, 276}, {587, 381}, {587, 423}, {511, 444}};

static bool panels_show(const Screenshot &s, int value) {
    for (int i = 0; i < 8; i++) {
        uint32_t led = (value >> (7 - i)) & 1 ? RED_RGB : WHITE_RGB;
        uint32_t pin = (value >> i) & 1 ? RED_RGB : WHITE_RGB;
        if (s.at(LED_X[i], LED_Y) != led) return false;
        if (s.at(OUTPUT_PIN_CENTRES[i].x, OUTPUT_PIN_CENTRES[i].y) != pin) return false;
    }
    return true;
}

TEST_F(RealWindow, EveryByteLightsBothPanels) {
    std::string phase, position;
    int sock = greeted_client(&phase, &position);
    EXPECT_TRUE(screen_shows([](const Screenshot &s) { return panels_show(s, 0); }));
    for (int value : {0x81, 0x60, 0xfe}) {
        ASSERT_TRUE(send_all(sock, std::string(1, char(value))));
        EXPECT_TRUE(screen_shows([value](const Screenshot &s) { return panels_show(s, value); }))
            << "value " << value;
    }
    send_all(sock, "\xff");
    close(sock);
}

TEST_F(RealWindow, FiftyStepsTurnTheRotorAQuarterAndRaiseTheCabin) {
    std::string phase, position;
    int sock = greeted_client(&phase, &position);
    ASSERT_EQ(phase + "," + position, "0,0");
    // Take up phase 1, then 50 forward steps: 2, 4, 8, 1, ...
    std::string bytes = "\x01";
    const char cycle[4] = {2, 4, 8, 1};
    for (int i = 0; i < 50; i++) bytes += cycle[i % 4];
    ASSERT_TRUE(send_all(sock, bytes));
    EXPECT_TRUE(screen_shows([](const Screenshot &s) {
        // Bar horizontal through the motor centre (178, 54), the vertical one erased.
        bool bar = s.at(150, 54) == WHITE_RGB && s.at(206, 54) == WHITE_RGB &&
                   s.at(178, 30) == GRAY && s.at(178, 80) == GRAY;
        // 51 counted positions (the first step counts two): floor line at y = 497.
        bool cabin = s.at(120, 497) == WHITE_RGB && s.at(120, 524) == GRAY;
        return bar && cabin;
    }));
    send_all(sock, "\xff");
    EXPECT_TRUE(wait_for_close(sock, 5000));
    close(sock);

    sock = greeted_client(&phase, &position);
    EXPECT_EQ(phase + "," + position, "4,51");
    send_all(sock, "\xff");
    close(sock);
}
