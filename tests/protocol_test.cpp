// The serving cycle over real loopback sockets, drawing into the window-less image.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gfx.h"
#include "image_probe.h"
#include "loopback.h"
#include "protocol.h"
#include "serve.h"
#include "serving_fixture.h"
#include "serving_thread.h"

// Every send of the server passes through here (the test links with --wrap=send), so the
// greeting's split into two sends is observed, not guessed from the stream.
static std::mutex sends_lock;
static std::vector<std::string> sends;

extern "C" ssize_t __real_send(int, const void *, size_t, int);
extern "C" ssize_t __wrap_send(int sock, const void *data, size_t length, int flags) {
    {
        std::lock_guard<std::mutex> hold(sends_lock);
        sends.emplace_back((const char *)data, length);
    }
    return __real_send(sock, data, length, flags);
}

static std::vector<std::string> sends_so_far() {
    std::lock_guard<std::mutex> hold(sends_lock);
    return sends;
}

static void forget_sends() {
    std::lock_guard<std::mutex> hold(sends_lock);
    sends.clear();
}

// The program's start-up on the window-less image, then serving cycles on a thread of their
// own until one ends with Stop.
class Serving : public ServingFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(open_waiting_image());
        forget_sends();
        start_serving(&server);
    }

    void TearDown() override { EXPECT_TRUE(stop_serving(&server)); }
};

static int count_colour(int x0, int y0, int x1, int y1, int colour) {
    int n = 0;
    for (int y = y0; y <= y1; y++)
        for (int x = x0; x <= x1; x++) n += image_pixel(x, y) == colour;
    return n;
}

TEST_F(Serving, FirstClientGetsSceneAndGreetingInTwoSends) {
    std::string greeting;
    int sock = client(&greeting);
    EXPECT_EQ(greeting, "0,0");
    EXPECT_EQ(sends_so_far(), (std::vector<std::string>{"0\n", "0\n"}));
    // Waiting text cleared (its left part lies on empty background in the scene)...
    EXPECT_EQ(count_colour(283, 289, 400, 305, WHITE), 0);
    // ...and the title and credit texts drawn.
    EXPECT_GT(count_colour(0, 0, 7 * 8, 15, WHITE), 20);
    EXPECT_GT(count_colour(10, 582, 10 + 40 * 8, 597, WHITE), 100);
    send_and_leave(sock, "\xff");
}

TEST_F(Serving, RestartServesNextClientWithTheStateLeft) {
    std::string greeting;
    send_and_leave(client(&greeting), "\x01\x02\x04\xff");
    ASSERT_FALSE(server.stopped);
    int sock = client(&greeting);
    EXPECT_EQ(greeting, "4,3");
    send_and_leave(sock, "\xff");
}

TEST_F(Serving, GroupingOnTheWireDoesNotMatter) {
    std::string greeting;
    int sock = client(&greeting);
    for (const char *piece : {"\x01", "\x02\x04", "\x08"}) {
        ASSERT_TRUE(send_all(sock, piece));
        usleep(20000);
    }
    // 1 and 255 in one packet: the 1 is shown, then the cycle restarts.
    send_and_leave(sock, "\x01\xff");
    EXPECT_EQ(image_pixel(719, 572), RED) << "LED of weight 1";
    EXPECT_EQ(image_pixel(383, 572), WHITE) << "LED of weight 128";
    sock = client(&greeting);
    EXPECT_EQ(greeting, "1,5");
    send_and_leave(sock, "\xff");
}

TEST_F(Serving, ZeroStopsServingAndLaterClientsAreRefused) {
    std::string greeting;
    send_and_leave(client(&greeting), std::string("\x80\x00", 2));
    ASSERT_NO_FATAL_FAILURE(wait_until_stopped());
    EXPECT_EQ(image_pixel(383, 572), WHITE) << "0 is shown like data";
    errno = 0;
    EXPECT_LT(connect_once(SERVER_PORT), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
}

TEST_F(Serving, PeersThatVanishLeaveTheServerServing) {
    std::string greeting;
    // Closes without a control byte, after sending some data.
    int sock = client(&greeting);
    ASSERT_TRUE(send_all(sock, "\x01\x02"));
    close(sock);
    // Resets before reading its greeting, many times (the greeting's sends hit a dead peer).
    for (int i = 0; i < 20; i++) {
        int s = connect_retrying(SERVER_PORT, WAIT_MS);
        ASSERT_GE(s, 0);
        reset_connection(s);
    }
    // Resets mid-stream.
    sock = client(&greeting);
    ASSERT_TRUE(send_all(sock, "\x04"));
    reset_connection(sock);

    sock = client(&greeting);
    EXPECT_EQ(greeting, "4,3");
    send_and_leave(sock, "\xff");
}

TEST(Binding, PortTakenIsRetriedAboutOnceASecondUntilFree) {
    ASSERT_TRUE(image_open(768, 600));
    int holder = hold_port(SERVER_PORT);
    ASSERT_GE(holder, 0) << "port 9999 busy before the test";

    testing::internal::CaptureStderr();
    std::thread server([] {
        while (serve_client() == ServeOutcome::Restart) {
        }
    });
    usleep(2500000);
    close(holder);
    int sock = connect_retrying(SERVER_PORT, WAIT_MS);
    std::string greeting;
    EXPECT_TRUE(read_greeting(sock, &greeting));
    send_all(sock, std::string(1, '\0'));
    close(sock);
    server.join();
    std::string errors = testing::internal::GetCapturedStderr();

    size_t lines = 0;
    for (size_t at = 0;
         (at = errors.find("Errore  bind(): Address already in use\n", at)) != std::string::npos;
         at++)
        lines++;
    EXPECT_GE(lines, 2u) << errors;
    EXPECT_LE(lines, 4u) << errors;
}
