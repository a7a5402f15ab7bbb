// serving_fixture: the base of the GoogleTest fixtures that serve on a thread of the test
// (serving_thread.h) and talk to it as clients over loopback. Header only: test_support itself
// has no GoogleTest.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "loopback.h"
#include "serving_thread.h"

// How long a test waits for each answer of the server.
constexpr int WAIT_MS = 5000;

class ServingFixture : public ::testing::Test {
protected:
    ServingThread server;

    // A greeted client, or -1 with a failure.
    int client(std::string *greeting = nullptr) {
        std::string ignored;
        int sock = greeted_client(greeting ? greeting : &ignored, WAIT_MS);
        EXPECT_GE(sock, 0) << "never greeted";
        return sock;
    }

    // Sends the bytes and waits until the server has closed the connection.
    void send_and_leave(int sock, const std::string &bytes) {
        ASSERT_TRUE(send_all(sock, bytes));
        EXPECT_TRUE(wait_for_close(sock, WAIT_MS));
        close(sock);
    }

    // Until the cycles have ended with Stop.
    void wait_until_stopped() {
        for (int i = 0; i < 500 && !server.stopped; i++) usleep(10000);
        ASSERT_TRUE(server.stopped);
    }
};
