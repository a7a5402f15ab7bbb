// The real program's window destroyed by another X client, as a window manager's destroy or
// `xdotool windowclose` does: the program ends as on a close request, with status 0, no X
// error text, and every output file written whole and agreeing with the others, whether the
// window was idle or a client was streaming into it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "loopback.h"
#include "real_window.h"
#include "run_outputs.h"
#include "xscreen.h"

namespace {

struct Case {
    const char *what;
    bool streaming;  // a client sends steps while the window goes
};

// The search resumes one character past each match, so overlapping matches count too: "aa" is
// found twice in "aaa". A longer word that starts with part is counted as well.
size_t count_of(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

class WindowDestroyed : public RealWindow {};

TEST_F(WindowDestroyed, EndsAsAClosedWindowWithEveryFileWritten) {
    const Case cases[] = {{"idle", false}, {"while a client streams", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string stem = temp_path(std::string("destroyed-") + (c.streaming ? "s" : "i"));
        std::string state = stem + ".json", png = stem + ".png", trace = stem + ".trace",
                    vcd = stem + ".vcd";
        start(
            {"--port", "0", "--state", state, "--screenshot", png, "--trace", trace, "--vcd", vcd});
        // A fatal failure inside start() only returns from start(), so it has to be checked here
        // before the port is read.
        ASSERT_FALSE(HasFatalFailure());
        int port = announced_port(program);
        ASSERT_GT(port, 0);
        int sock = connect_retrying(port, 5000);
        std::string greeting;
        ASSERT_TRUE(read_greeting(sock, &greeting));
        std::atomic<bool> streaming{c.streaming};
        std::string steps;
        // The index stays within 0 to 3, so the literal's closing zero byte is never sent.
        for (int k = 0; k < 4096; k++) steps += "\x01\x02\x04\x08"[k % 4];
        std::thread streamer([&] {
            if (!streaming) {
                // Six bytes, 01 02 04 08 01 02, are the least the trace must show for the idle
                // case; the streaming case must show more.
                send_all(sock, steps.substr(0, 6));
                return;
            }
            while (streaming && send_all(sock, steps)) {
            }
        });
        usleep(300000);

        XDestroyWindow(display, window.id);
        // XDestroyWindow only queues the request; XSync sends it and waits until the server has
        // handled it, so the 5 s below start from a window already destroyed.
        XSync(display, False);
        int status = wait_for_exit(&program, 5000);
        // Clearing the flag stops the loop between sends, and the shutdown wakes a send that is
        // blocked. The socket is closed only after the join, while no thread uses its number. No
        // ASSERT may come between the thread's start and its join: returning with it still
        // joinable would end the whole test program.
        streaming = false;
        shutdown(sock, SHUT_RDWR);
        streamer.join();
        close(sock);

        ASSERT_NE(status, -1) << "still running 5 s after its window was destroyed";
        EXPECT_EQ(exit_code(status), 0);
        EXPECT_EQ(read_file(program.err_path), "") << "no X error text";
        // With exceptions off, a file cut short gives a discarded value, which the is_object check
        // then refuses.
        nlohmann::json written = nlohmann::json::parse(read_file(state), nullptr, false);
        ASSERT_TRUE(written.is_object()) << read_file(state);
        EXPECT_EQ(written.value("clients", 0), 1);
        std::string lines = read_file(trace);
        size_t bytes = count_of(lines, "event=byte");
        EXPECT_GE(bytes, c.streaming ? 7u : 6u);
        EXPECT_EQ(written.value("bytes", 0u), bytes) << "the state and the trace agree";
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), '\n');
        std::string dump = read_file(vcd);
        ASSERT_FALSE(dump.empty());
        EXPECT_EQ(dump.back(), '\n');
        EXPECT_EQ(lines_of(dump).back()[0], '#') << "a closing time, after the last change";
        Picture picture;
        EXPECT_TRUE(decode_png(png, &picture));
        EXPECT_EQ(picture.width, 768);
        EXPECT_EQ(picture.height, 600);
        // HasFailure covers the whole test, so a failure in the first case also keeps the second
        // case's files.
        if (!HasFailure())
            for (const std::string &path : {state, png, trace, vcd}) unlink(path.c_str());
        stop_child(&program);
        if (!HasFailure()) discard_output(program);
    }
}

}  // namespace
