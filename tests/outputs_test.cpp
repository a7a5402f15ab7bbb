// The output files of the real program, headless on a free port: times that a waveform reader
// can tell apart, read back by sigrok-cli's parallel-bus decoder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.h"
#include "loopback.h"
#include "run_outputs.h"

namespace {

constexpr int WAIT_MS = 10000;

// Output of a shell command; its exit status in *status.
std::string shell(const std::string &command, int *status = nullptr) {
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
    int ended = pclose(pipe);
    if (status) *status = ended;
    return output;
}

// A fresh folder for each test's files, and the program run with them.
class Outputs : public testing::Test {
protected:
    std::string dir;
    ChildProcess sim;

    void SetUp() override {
        std::string pattern = temp_path("outputs.XXXXXX");
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        stop_child(&sim);
        discard_output(sim);
        shell("rm -rf '" + dir + "'");
    }

    std::string path(const std::string &name) const { return dir + "/" + name; }

    // Headless on a free port of the loopback address; its port, or -1.
    int start(std::vector<std::string> args) {
        args.insert(args.begin(), {"--headless", "--port", "0", "--listen", "127.0.0.1"});
        sim = start_child(CLAVIMO_BIN, "outputs", args, true);
        return announced_port(sim, "127.0.0.1");
    }

    // Sends the bytes as one client; returns once the program has ended (the last byte a 0),
    // with its exit code.
    int serve_to_the_end(int port, const std::string &bytes) {
        int sock = connect_retrying(port, WAIT_MS);
        std::string greeting;
        EXPECT_TRUE(read_greeting(sock, &greeting));
        EXPECT_TRUE(send_all(sock, bytes));
        EXPECT_TRUE(wait_for_close(sock, WAIT_MS));
        close(sock);
        return exit_code(wait_for_exit(&sim, WAIT_MS));
    }
};

// Coil patterns stepping forward `count` times from a take-up at 1, then the stop.
std::string forward_steps(int count) {
    const char coils[] = {1, 2, 4, 8};
    std::string bytes;
    for (int i = 0; i <= count; i++) bytes += coils[i % 4];
    return bytes + '\0';
}

// The microseconds of each "event=byte" line of a trace.
std::vector<long long> byte_times(const std::string &trace) {
    std::vector<long long> times;
    for (const std::string &line : lines_of(trace)) {
        if (line.find(" event=byte ") == std::string::npos) continue;
        long long ms = 0, fraction = 0;
        if (sscanf(line.c_str(), "t=%lld.%lld", &ms, &fraction) == 2)
            times.push_back(ms * 1000 + fraction);
    }
    return times;
}

std::vector<long long> vcd_times(const std::string &vcd) {
    std::vector<long long> times;
    for (const std::string &line : lines_of(vcd))
        if (!line.empty() && line[0] == '#') times.push_back(atoll(line.c_str() + 1));
    return times;
}

// ---- The VCD's times ---------------------------------------------------------------------

// A stream sent in one go is drawn many bytes to a microsecond; each still has its own time,
// the same in both files, and a parallel-bus decoder reads one word for every byte.
TEST_F(Outputs, EveryByteOfAFastStreamHasATimeOfItsOwn) {
    constexpr int STEPS = 3000;
    int port = start({"--trace", path("run.trace"), "--vcd", path("run.vcd")});
    ASSERT_GT(port, 0);
    ASSERT_EQ(serve_to_the_end(port, forward_steps(STEPS)), 0);

    std::vector<long long> bytes = byte_times(read_file(path("run.trace")));
    ASSERT_EQ(bytes.size(), size_t(STEPS + 2));
    for (size_t i = 1; i < bytes.size(); i++) ASSERT_LT(bytes[i - 1], bytes[i]) << "line " << i;

    std::vector<long long> stamps = vcd_times(read_file(path("run.vcd")));
    for (size_t i = 1; i < stamps.size(); i++) ASSERT_LT(stamps[i - 1], stamps[i]);
    size_t at = 0;
    for (long long time : bytes) {
        while (at < stamps.size() && stamps[at] < time) at++;
        ASSERT_TRUE(at < stamps.size() && stamps[at] == time) << "no VCD time " << time;
    }

    int status = 0;
    std::string words = shell(std::string(SIGROK_CLI) + " -I vcd -i '" + path("run.vcd") +
                                  "' -P parallel:d0=D0:d1=D1:d2=D2:d3=D3:d4=D4:d5=D5:d6=D6:d7=D7"
                                  " -A parallel=items 2>/dev/null",
                              &status);
    // The decoder ends a word when the next one begins: the stop, the run's last byte, stays
    // open, and every data byte before it is a word.
    EXPECT_EQ(lines_of(words).size(), size_t(STEPS + 1));
    EXPECT_EQ(lines_of(words).front(), "parallel-1: 01");
}

// The save file shipped for GTKWave opens signals that the VCD has, under the names it has.
TEST_F(Outputs, TheGtkwaveSaveFileShowsSignalsOfTheVcd) {
    int port = start({"--vcd", path("run.vcd")});
    ASSERT_GT(port, 0);
    ASSERT_EQ(serve_to_the_end(port, std::string(1, '\0')), 0);
    std::string vcd = read_file(path("run.vcd"));
    int shown = 0;
    for (const std::string &line : lines_of(read_file(SOURCE_DIR "/docs/clavimo.gtkw"))) {
        if (line.empty() || line[0] == '[' || line[0] == '@') continue;
        // A bus line ("#{name} clavimo.D7 ...") lists its bits after the name.
        size_t from = line[0] == '#' ? line.find(' ') + 1 : 0;
        for (size_t end; from < line.size(); from = end + 1) {
            end = line.find(' ', from);
            if (end == std::string::npos) end = line.size();
            std::string name = line.substr(from, end - from);
            ASSERT_EQ(name.rfind("clavimo.", 0), 0u) << line;
            std::string declared = " " + name.substr(8) + " $end\n";
            EXPECT_NE(vcd.find(declared), std::string::npos) << name << " is not in the VCD";
            shown++;
        }
    }
    EXPECT_EQ(shown, 18) << "the bus of eight bits, then D7 to D0, refused and connected";
}

}  // namespace
