// The output files of the real program, headless on a free port: times that a waveform reader
// can tell apart (read back by sigrok-cli's parallel-bus decoder), two outputs on one file,
// links planted or named, files that cannot be written whole, and FIFOs nobody reads.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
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

    // Headless on a free port of the loopback address.
    void launch(std::vector<std::string> args) {
        args.insert(args.begin(), {"--headless", "--port", "0", "--listen", "127.0.0.1"});
        sim = start_child(CLAVIMO_BIN, "outputs", args, true);
    }
    // Launched, and its port, or -1.
    int start(const std::vector<std::string> &args) {
        launch(args);
        return announced_port(sim, "127.0.0.1");
    }

    // Its exit code, once it has ended by itself (-1 if it has not within WAIT_MS).
    int ended() { return exit_code(wait_for_exit(&sim, WAIT_MS)); }
    std::string errors() const { return read_file(sim.err_path); }
    std::set<std::string> files() const {
        std::set<std::string> names;
        if (DIR *folder = opendir(dir.c_str())) {
            while (dirent *entry = readdir(folder))
                if (entry->d_name[0] != '.') names.insert(entry->d_name);
            closedir(folder);
        }
        return names;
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
        return ended();
    }
    // Started with the arguments, served the bytes, and ended by itself with status 0.
    bool served_to_the_end(const std::vector<std::string> &args, const std::string &bytes) {
        int port = start(args);
        return port > 0 && serve_to_the_end(port, bytes) == 0;
    }
};

const std::string STEPS_THEN_STOP = std::string("\x01\x02\x04", 3) + '\0';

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
    ASSERT_TRUE(served_to_the_end({"--trace", path("run.trace"), "--vcd", path("run.vcd")},
                                  forward_steps(STEPS)));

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
    ASSERT_TRUE(served_to_the_end({"--vcd", path("run.vcd")}, std::string(1, '\0')));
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

// ---- Two outputs on one file -------------------------------------------------------------

// Refused at start with both options named and nothing created, however the two paths are
// spelled; the null device keeps nothing and may be named twice.
TEST_F(Outputs, TwoOutputsOnOneFileAreRefusedNamingBoth) {
    struct Case {
        std::vector<std::string> args;  // "@" stands for the test's folder
        std::string named;              // "" for a run that is not refused
    };
    const Case cases[] = {
        {{"--state", "@/x", "--trace", "@/x"}, "--trace and --state"},
        {{"--trace", "@/x", "--vcd", "@/x"}, "--trace and --vcd"},
        {{"--vcd", "@/x", "--screenshot", "@/./sub/../x"}, "--vcd and --screenshot"},
        {{"--state", "@/link", "--gif", "@/target"}, "--state and --gif"},
        {{"--trace", "-", "--vcd", "/dev/stdout"}, "--trace and --vcd"},
        {{"--trace", "/dev/null", "--vcd", "/dev/null", "--state", "@/x"}, ""},
    };
    for (const Case &c : cases) {
        shell("rm -rf '" + dir + "'/* && mkdir '" + dir + "/sub' && echo old > '" + dir +
              "/target' && ln -s target '" + dir + "/link'");
        std::vector<std::string> args;
        for (std::string arg : c.args) args.push_back(arg[0] == '@' ? dir + arg.substr(1) : arg);
        if (c.named.empty()) {
            int port = start(args);
            ASSERT_GT(port, 0) << c.args[1];
            EXPECT_EQ(serve_to_the_end(port, STEPS_THEN_STOP), 0);
            EXPECT_NE(read_file(path("x")).find("\"bytes\":4"), std::string::npos);
            continue;
        }
        launch(args);
        EXPECT_EQ(ended(), 2) << c.named;
        std::vector<std::string> lines = lines_of(errors());
        ASSERT_EQ(lines.size(), 1u) << errors();
        EXPECT_EQ(lines[0].rfind("clavimo: " + c.named + " name the same file", 0), 0u) << lines[0];
        EXPECT_EQ(files(), (std::set<std::string>{"link", "sub", "target"})) << c.named;
        EXPECT_EQ(read_file(path("target")), "old\n");
    }
}

// ---- Links --------------------------------------------------------------------------------

// Links planted where a careless writer would put its temporary are never followed: their
// target keeps its content, and no temporary is left behind.
TEST_F(Outputs, LinksPlantedBesideTheOutputsAreNotFollowed) {
    shell("cd '" + dir + "' && echo precious > victim && for name in state.json.new " +
          "state.json.part shot.png.new shot.png.part; do ln -s victim $name; done");
    ASSERT_TRUE(served_to_the_end({"--state", path("state.json"), "--screenshot", path("shot.png")},
                                  STEPS_THEN_STOP));
    EXPECT_EQ(read_file(path("victim")), "precious\n");
    EXPECT_EQ(files(), (std::set<std::string>{"victim", "state.json", "shot.png", "state.json.new",
                                              "state.json.part", "shot.png.new", "shot.png.part"}));
    EXPECT_EQ(nlohmann::json::parse(read_file(path("state.json")))["bytes"], 4);
    Picture picture;
    EXPECT_TRUE(decode_png(path("shot.png"), &picture));
}

// A link the user names is written through: its target gets the content, the link stays.
TEST_F(Outputs, ALinkNamedAsTheOutputKeepsPointingAtTheWrittenFile) {
    shell("cd '" + dir + "' && mkdir real && echo old > real/state.json && " +
          "ln -s real/state.json state-link && ln -s real/shot.png shot-link");
    ASSERT_TRUE(served_to_the_end(
        {"--state", path("state-link"), "--screenshot", path("shot-link")}, STEPS_THEN_STOP));
    struct stat info {};
    for (const char *link : {"state-link", "shot-link"}) {
        ASSERT_EQ(lstat(path(link).c_str(), &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode)) << link << " was replaced";
    }
    EXPECT_EQ(nlohmann::json::parse(read_file(path("real/state.json")))["bytes"], 4);
    Picture picture;
    EXPECT_TRUE(decode_png(path("real/shot.png"), &picture));
    EXPECT_EQ(files(), (std::set<std::string>{"real", "state-link", "shot-link"}));
    shell("ls '" + dir + "/real' > '" + dir + "/listing'");
    EXPECT_EQ(read_file(path("listing")), "shot.png\nstate.json\n") << "a temporary left";
}

// A program that cannot start after all (here: an address that is not this machine's) removes
// the files it created, but never a link the user named.
TEST_F(Outputs, AProgramThatCannotStartLeavesTheNamedLinksInPlace) {
    shell("cd '" + dir + "' && echo old > target && ln -s target state-link && " +
          "ln -s shot.png shot-link");
    launch({"--state", path("state-link"), "--screenshot", path("shot-link"), "--trace",
            path("run.trace"), "--listen", "10.255.255.1"});
    EXPECT_EQ(ended(), 2) << errors();
    struct stat info {};
    for (const char *link : {"state-link", "shot-link"}) {
        EXPECT_EQ(lstat(path(link).c_str(), &info), 0) << link << " was removed";
        EXPECT_TRUE(S_ISLNK(info.st_mode)) << link;
    }
    EXPECT_EQ(files(), (std::set<std::string>{"target", "state-link", "shot-link", "shot.png"}))
        << "the trace is gone, the links and their targets stay";
}

// ---- Files that cannot be written whole ---------------------------------------------------

// A full device: the trace, the VCD and the screenshot are found out at the end, with status
// 4 and one line naming the option and the path; the state, written at start too, is refused
// there with status 2, as any output file that cannot be created.
TEST_F(Outputs, AnOutputNotWrittenWholeEndsWithStatusFourNamingIt) {
    struct Case {
        const char *option;
        int status;
        std::string line;
    };
    const Case cases[] = {
        {"--trace", 4, "clavimo: --trace /dev/full: not written whole: No space left on device"},
        {"--vcd", 4, "clavimo: --vcd /dev/full: not written whole: No space left on device"},
        {"--screenshot", 4,
         "clavimo: --screenshot /dev/full: not written whole: No space left on device"},
        {"--gif", 4, "clavimo: --gif /dev/full: not written whole: No space left on device"},
        {"--state", 2,
         "clavimo: --state: cannot create state file '/dev/full': No space left on device"},
    };
    for (const Case &c : cases) {
        if (c.status == 2) {
            launch({c.option, "/dev/full"});
            EXPECT_EQ(ended(), 2);
        } else {
            int port = start({c.option, "/dev/full"});
            ASSERT_GT(port, 0) << c.option;
            EXPECT_EQ(serve_to_the_end(port, STEPS_THEN_STOP), c.status) << c.option;
        }
        EXPECT_EQ(lines_of(errors()), std::vector<std::string>{c.line}) << c.option;
        discard_output(sim);
    }
}

// ---- Outputs that are not regular files --------------------------------------------------

// A FIFO as the trace or the VCD: with a reader that reads, it gets every line; with one that
// never reads, serving goes on (a second client is greeted), SIGTERM still ends the program
// within a bound, the other outputs are complete, and the status is 4 naming the FIFO.
TEST_F(Outputs, AFifoThatNobodyReadsHoldsNothingUp) {
    struct Case {
        const char *option;  // the FIFO's
        const char *other;   // a regular file beside it
        bool read;
        int steps;
    };
    // Unread: far more lines than a pipe and the writer's queue (1 MiB) hold. Read: well within
    // the queue, since a burst is drawn in milliseconds and a reader on a busy machine may not
    // run meanwhile; a FIFO that falls a whole queue behind loses lines rather than holding up
    // the serving, which the unread cases show.
    const Case cases[] = {
        {"--trace", "--vcd", false, 20000},
        {"--vcd", "--trace", false, 20000},
        {"--trace", "--vcd", true, 5000},
    };
    for (const Case &c : cases) {
        const int STEPS = c.steps;
        std::string fifo = path("fifo"), other = path("other"), state = path("state.json");
        unlink(fifo.c_str());
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::string reading = c.read ? "cat '" + fifo + "' > '" + path("copy") + "'"
                                     : "exec 3<'" + fifo + "'; sleep 60";
        ChildProcess reader = start_child("/bin/sh", "reader", {"-c", reading});
        int port = start({c.option, fifo, c.other, other, "--state", state});
        ASSERT_GT(port, 0) << c.option;
        int sock = connect_retrying(port, WAIT_MS);
        std::string greeting;
        ASSERT_TRUE(read_greeting(sock, &greeting));
        std::string bytes = forward_steps(STEPS);
        bytes.back() = char(255);  // leave instead of stopping
        ASSERT_TRUE(send_all(sock, bytes));
        EXPECT_TRUE(wait_for_close(sock, WAIT_MS)) << c.option << ": every byte drawn";
        close(sock);
        int second = connect_retrying(port, WAIT_MS);
        EXPECT_TRUE(read_greeting(second, &greeting)) << c.option;
        EXPECT_EQ(greeting, "1," + std::to_string(STEPS + 1)) << c.option;
        close(second);

        auto asked = std::chrono::steady_clock::now();
        kill(sim.pid, SIGTERM);
        int status = ended();
        auto took = std::chrono::steady_clock::now() - asked;
        EXPECT_LT(took, std::chrono::seconds(3)) << c.option;
        std::string other_text = read_file(other);
        if (c.read) {
            EXPECT_EQ(status, 0) << errors();
            stop_child(&reader, 2000);
            EXPECT_EQ(byte_times(read_file(path("copy"))).size(), size_t(STEPS + 1));
        } else {
            EXPECT_EQ(status, 4) << c.option;
            EXPECT_EQ(
                lines_of(errors()),
                std::vector<std::string>{std::string("clavimo: ") + c.option + " " + fifo +
                                         ": not written whole: its reader did not take it all"});
            stop_child(&reader);
        }
        if (std::string(c.other) == "--trace")
            EXPECT_EQ(byte_times(other_text).size(), size_t(STEPS + 1));
        else  // #0, the bytes, the first client's connect and leave, the second's, the end
            EXPECT_GE(vcd_times(other_text).size(), size_t(STEPS + 6)) << c.option;
        EXPECT_EQ(nlohmann::json::parse(read_file(state))["bytes"], STEPS + 1);
        discard_output(reader);
        discard_output(sim);
    }
}

// The state and the screenshot are renamed into place, which a FIFO cannot take, and a GIF
// streamed into one would hold the run until someone reads it: refused at start, at once,
// naming the option.
TEST_F(Outputs, AFifoAsTheStateTheScreenshotOrTheGifIsRefusedAtStart) {
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    const char *const RENAMED = "not a regular file (it is written whole and renamed into place)";
    const struct {
        const char *option;
        const char *reason;
    } cases[] = {
        {"--state", RENAMED},
        {"--screenshot", RENAMED},
        {"--gif", "not a regular file (a GIF is written as the run goes)"},
    };
    for (const auto &c : cases) {
        launch({c.option, path("fifo")});
        EXPECT_EQ(ended(), 2) << c.option;
        EXPECT_EQ(lines_of(errors()),
                  std::vector<std::string>{std::string("clavimo: ") + c.option + ": '" +
                                           path("fifo") + "': " + c.reason});
        discard_output(sim);
    }
}

}  // namespace
