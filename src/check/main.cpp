// clavimo-check: a learner's program checked against a task file, or every learner of a class.
// One check runs in this process; a class runs one clavimo-check process per learner, N at a
// time, each with its own private network on Linux, and reads back what each left in its folder.
#include <dirent.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "check.h"

#ifndef CLAVIMO_VERSION
// It has to be a string literal when the build defines it, because main joins it to its neighbours
// by literal concatenation.
#define CLAVIMO_VERSION "unknown"
#endif

// Scripts and the class run's caller see these numbers, and the usage text documents them. A bad
// command line shares the status of a check that could not be done, so 1 always means that a
// program was checked and failed.
constexpr int EXIT_PASS = 0, EXIT_FAIL = 1, EXIT_CANNOT_CHECK = 2;

// An empty string or a 0 means that the option was not given; the later checks of which options go
// together rely on that. The simulator is filled in by main after parsing if it is still empty.
struct CheckOptions {
    std::string task_path;
    std::vector<std::string> program;
    std::string out_dir;
    std::string junit;
    std::string class_dir;
    std::string report_dir;
    std::string simulator;
    int jobs = 0;  // 0: four per core
    bool help = false, version = false;
};

static const char *USAGE =
    "Usage: clavimo-check [OPTION]... TASK -- PROGRAM [ARG]...\n"
    "       clavimo-check [OPTION]... TASK --class DIR [-j N] [--report DIR] -- PROGRAM [ARG]...\n"
    "Runs PROGRAM against a fresh headless simulator and follows the steps of the task file\n"
    "TASK; prints PASS, FAIL (the step, what was expected and what was seen) or ERROR.\n"
    "The program finds the simulator in CLAVIMO_HOST and CLAVIMO_PORT, and in {port} in its\n"
    "arguments; on Linux it runs in a private network where 9999 is the simulator's.\n\n"
    "  --out DIR          keep the evidence in DIR: trace, VCD, state.json, screenshot,\n"
    "                     run.gif, the program's output, result.json (Gradescope's format)\n"
    "  --junit FILE       the result as JUnit XML\n"
    "  --class DIR        check every sub-folder of DIR, {dir} in PROGRAM and ARGs the folder\n"
    "  -j, --jobs N       with --class: N checks at a time (default: four per core)\n"
    "  --report DIR       with --class: index.html, results.csv, junit.xml and the evidence\n"
    "  --simulator PATH   the clavimo program (default: the one beside clavimo-check)\n"
    "  -h, --help         show this help and exit\n"
    "  -V, --version      show the version and exit\n\n"
    "Exit status: 0 passed (every learner), 1 failed (any, none could not be checked),\n"
    "2 could not check (a bad task file or command line, a program not found, the simulator\n"
    "not started, interrupted).\n";

// Ends the process at once, so the parsing code needs no error path after a call. It is used
// before the interrupt watch and the check have started, when a plain exit is still fine.
[[noreturn]] static void bad_command_line(const std::string &why) {
    fprintf(stderr, "clavimo-check: %s (see clavimo-check --help)\n", why.c_str());
    exit(EXIT_CANNOT_CHECK);
}

// Options come first, then the task file, then the program with its arguments untouched. The long
// options use letters such as 'o' as their codes, but the short option string has just j, h and V,
// so "-o" is reported as unknown.
static CheckOptions read_command_line(int argc, char **argv) {
    static const option LONGS[] = {{"out", required_argument, nullptr, 'o'},
                                   {"junit", required_argument, nullptr, 'u'},
                                   {"class", required_argument, nullptr, 'c'},
                                   {"jobs", required_argument, nullptr, 'j'},
                                   {"report", required_argument, nullptr, 'r'},
                                   {"simulator", required_argument, nullptr, 's'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, 'V'},
                                   {nullptr, 0, nullptr, 0}};
    CheckOptions o;
    // With opterr at 0 getopt prints nothing itself, and the colon at the front of the option
    // string makes it return ':' for a missing value instead of '?'. Both messages can then come
    // from bad_command_line in the same form.
    opterr = 0;
    for (;;) {
        int c = getopt_long(argc, argv, ":j:hV", LONGS, nullptr);
        if (c == -1) break;
        long long jobs = 0;
        switch (c) {
            case 'o':
                o.out_dir = optarg;
                break;
            case 'u':
                o.junit = optarg;
                break;
            case 'c':
                o.class_dir = optarg;
                break;
            case 'r':
                o.report_dir = optarg;
                break;
            case 's':
                o.simulator = optarg;
                break;
            case 'h':
                o.help = true;
                break;
            case 'V':
                o.version = true;
                break;
            case 'j':
                // The range starts at 1, which keeps 0 free to mean that no number was given.
                if (!parse_task_number(optarg, 1, 1024, &jobs))
                    bad_command_line(std::string("-j: '") + optarg +
                                     "' is not a number from 1 to 1024");
                o.jobs = int(jobs);
                break;
            case ':':
                bad_command_line(std::string(argv[optind - 1]) + " needs a value");
            default:
                bad_command_line(std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    // Comes before the checks for a task and a program, so that help and version work without
    // either.
    if (o.help || o.version) return o;
    if (optind >= argc) bad_command_line("no task file");
    o.task_path = argv[optind++];
    if (optind < argc && strcmp(argv[optind], "--") == 0) optind++;
    // getopt stops at the first word that is no option: "TASK -- PROGRAM" leaves "--" here.
    if (optind < argc && strcmp(argv[optind], "--") == 0) optind++;
    for (int i = optind; i < argc; i++) o.program.push_back(argv[i]);
    if (o.program.empty()) bad_command_line("no program after '--'");
    if (o.class_dir.empty() && (o.jobs || !o.report_dir.empty()))
        bad_command_line("-j and --report go with --class");
    return o;
}

// Prefers the simulator in the same folder, so that a build is checked with its own partner and
// not with another one installed on the machine. If there is none, the bare name is left to be
// looked up later.
static std::string default_simulator() {
    std::string beside = own_folder() + "/clavimo" + EXECUTABLE_SUFFIX;
    std::string found;
    return find_program(beside, &found) ? beside : "clavimo";
}

// ---- Interruption ---------------------------------------------------------------------------

static std::string interrupted_name;
// Held by whoever prints the result: once an interrupt has it, the check's own result, which
// the ended program may still turn into a failure, is never printed.
static std::mutex result_lock;
static std::mutex running_lock;  // running_checks, between the class loop and the interrupt
static std::vector<pid_t> running_checks;  // a class's checks, for the interrupt
// Tells on_interrupt what to end: the learners' checks, or the one check run by this process. It
// stays false until check_class is about to start its first learner.
static bool in_class = false;

// Ctrl+C, a hang-up or a termination request: the program's tree and the simulator end, the
// check reports it could not check, and ends with 2.
static void on_interrupt() {
    result_lock.lock();  // never unlocked: the process ends below
    if (in_class) {
        std::lock_guard<std::mutex> hold(running_lock);
        end_helper_checks(running_checks);
    } else {
        abandon_check();
    }
    // The line break in front moves the message off a progress bar or a typed ^C that may still
    // stand on the current line.
    printf("\nERROR %s: interrupted\n", interrupted_name.c_str());
    fflush(stdout);
    _exit(EXIT_CANNOT_CHECK);
}

// ---- One check ------------------------------------------------------------------------------

static int exit_status_of(Verdict verdict) {
    return verdict == Verdict::Pass   ? EXIT_PASS
           : verdict == Verdict::Fail ? EXIT_FAIL
                                      : EXIT_CANNOT_CHECK;
}

// Runs a single check, prints its line and then leaves the files. The evidence folder is made
// before the run because the check is handed its path; failing there costs no simulator start.
static int check_one(const CheckOptions &o, const Task &task, int port) {
    if (!o.out_dir.empty() && !make_folder(o.out_dir)) {
        printf("ERROR %s: --out %s: cannot create the folder\n", task.name.c_str(),
               o.out_dir.c_str());
        return EXIT_CANNOT_CHECK;
    }
    CheckRequest request{task, o.program, o.simulator, o.out_dir, port};
    CheckResult result = run_check(request);
    // If an interrupt came first, this waits until that ends the process, so neither the result
    // nor the files below appear. If this comes first, the interrupt waits in turn, and the files
    // are written in full.
    result_lock.lock();  // kept until the process ends
    printf("%s\n", result.line.c_str());
    // The extra lines are for a person at a terminal. A pipe or a log gets the one result line,
    // which is easier to parse.
    if (result.verdict == Verdict::Fail && output_is_terminal(stdout))
        for (const std::string &line : result.details) printf("%s\n", line.c_str());
    fflush(stdout);
    if (!o.out_dir.empty()) {
        write_result_json(o.out_dir + "/result.json", task, result);
        write_check_summary(o.out_dir + "/check.json", result);
    }
    std::string command;
    for (const std::string &word : o.program) command += (command.empty() ? "" : " ") + word;
    // A single check has no learner, so the command line stands in as the name of the test case.
    // The words are joined with spaces and no quoting, for reading and not for running again. It
    // does not depend on --out.
    if (!o.junit.empty()) write_junit(o.junit, task, {{command, result, ""}});
    return exit_status_of(result.verdict);
}

// ---- A class --------------------------------------------------------------------------------

static std::vector<std::string> learners_in(const std::string &dir) {
    std::vector<std::string> names;
    DIR *folder = opendir(dir.c_str());
    if (!folder) return names;
    while (dirent *entry = readdir(folder)) {
        std::string name = entry->d_name;
        struct stat info {};
        // The leading dot rules out "." and ".." as well as hidden folders such as .git. As stat
        // follows symbolic links, a link to a folder counts as a learner, while loose files are
        // passed over.
        if (name[0] != '.' && stat((dir + "/" + name).c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            names.push_back(name);
    }
    closedir(folder);
    std::sort(names.begin(), names.end());
    return names;
}

// After each replacement the search goes on behind the inserted path, so a folder whose own name
// contains {dir} is not expanded again without end. With "class/team1", the word "{dir}/main.py"
// becomes "class/team1/main.py" and the search resumes at position 11.
static std::string replaced(std::string text, const std::string &dir) {
    for (size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at))
        text.replace(at, 5, dir), at += dir.size();
    return text;
}

// Starts this same program without --class, so the child takes the way through check_one and
// leaves its check.json in the given folder. The "--" keeps options meant for the learner's
// program from being read as the child's own. The simulator was settled by main, so all children
// use the same one.
static pid_t start_learner_check(const CheckOptions &o, const std::string &learner,
                                 const std::string &out) {
    std::vector<std::string> args{own_folder() + "/clavimo-check" + EXECUTABLE_SUFFIX,
                                  "--out",
                                  out,
                                  "--simulator",
                                  o.simulator,
                                  o.task_path,
                                  "--"};
    for (const std::string &word : o.program)
        args.push_back(replaced(word, o.class_dir + "/" + learner));
    return start_helper_check(args);
}

// Draws over its own line by starting with a carriage return and ending without a line break;
// check_class adds the break at the end. With 7 of 20 done, 7 * 30 / 20 is 10 in whole numbers, so
// 10 marks and 20 dots are shown. A total of 0 gives a full bar instead of a division by zero.
static void show_progress(size_t done, size_t total, const int counts[3], double seconds) {
    const int width = 30;
    int filled = total ? int(done * width / total) : width;
    fprintf(stderr, "\r[%s%s] %zu/%zu  %d passed  %d failed  %d errors  %.0f s ",
            std::string(size_t(filled), '#').c_str(),
            std::string(size_t(width - filled), '.').c_str(), done, total, counts[0], counts[1],
            counts[2], seconds);
    fflush(stderr);
}

static void print_table(const std::vector<LearnerResult> &all) {
    // 7 is the length of the heading "learner", so the column is never narrower than its title.
    // The failing step comes last because its length is open and nothing has to line up after it.
    size_t width = 7;
    for (const LearnerResult &l : all) width = std::max(width, l.learner.size());
    printf("%-*s  %-6s  %7s  %s\n", int(width), "learner", "result", "seconds", "failing step");
    for (const LearnerResult &l : all) {
        const CheckResult &r = l.result;
        std::string detail =
            r.verdict == Verdict::Pass ? ""
            : r.verdict == Verdict::Error
                ? r.reason
                : "step " + r.step_label + ": expected " + r.expected + ", seen " + r.seen;
        const char *word = r.verdict == Verdict::Pass   ? "PASS"
                           : r.verdict == Verdict::Fail ? "FAIL"
                                                        : "ERROR";
        printf("%-*s  %-6s  %7.1f  %s\n", int(width), l.learner.c_str(), word, r.seconds,
               detail.c_str());
    }
}

// Keeps up to jobs children running, collects each as it ends, and puts its result in the slot of
// its learner. The table therefore follows the sorted names, whatever order the checks finish in.
// Results travel through check.json in the evidence folders, so such a folder is needed even if no
// report was asked for.
static int check_class(const CheckOptions &o, const Task &task) {
    std::vector<std::string> learners = learners_in(o.class_dir);
    if (learners.empty()) {
        printf("ERROR %s: --class %s: no sub-folder to check\n", task.name.c_str(),
               o.class_dir.c_str());
        return EXIT_CANNOT_CHECK;
    }
    std::string evidence_dir = o.report_dir;
    // Without --report the evidence goes to a scratch folder, which is removed once the table and
    // the JUnit file have been written.
    if (evidence_dir.empty()) {
        std::string error;
        evidence_dir = make_scratch_folder(&error);
        if (evidence_dir.empty()) {
            printf("ERROR %s: %s\n", task.name.c_str(), error.c_str());
            return EXIT_CANNOT_CHECK;
        }
    }
    if (!make_folder(evidence_dir)) {
        printf("ERROR %s: --report %s: cannot create the folder\n", task.name.c_str(),
               evidence_dir.c_str());
        return EXIT_CANNOT_CHECK;
    }
    // The cores this process may run on (taskset narrows them), not all the machine's.
    int cores = usable_cores();
    // A machine with 8 usable cores gets 32 checks at a time. If the count comes back as 0 or less
    // it is taken as 1, which gives 4, since with 0 jobs the loop below would start nothing.
    size_t jobs = o.jobs ? size_t(o.jobs) : size_t(4 * std::max(cores, 1));
    if (jobs > 1 && learners.size() > 1) {
        std::string note = start_checks_side_by_side();
        if (!note.empty()) fprintf(stderr, "%s\n", note.c_str());
    }
    bool terminal = output_is_terminal(stderr);
    in_class = true;
    auto began = std::chrono::steady_clock::now();
    // Sized once, before the loop: running stores indexes into it, and the reference taken for a
    // finished check must stay valid.
    std::vector<LearnerResult> all(learners.size());
    std::map<pid_t, size_t> running;
    size_t next = 0, done = 0;
    // Indexed by the number of the verdict and read as passed, failed, errors, so the order of the
    // values in Verdict has to stay Pass, Fail, Error.
    int counts[3] = {0, 0, 0};
    while (done < learners.size()) {
        while (next < learners.size() && running.size() < jobs) {
            all[next].learner = learners[next];
            all[next].out_dir = learners[next];
            pid_t pid = start_learner_check(o, learners[next], evidence_dir + "/" + learners[next]);
            // A check that did not start takes no slot and will not be waited for, so it must be
            // counted as done right here; otherwise the outer loop would wait for a learner that
            // can never finish.
            if (pid < 0) {
                all[next].result.verdict = Verdict::Error;
                all[next++].result.reason = "its check could not be started";
                counts[int(Verdict::Error)]++;
                done++;
                continue;
            }
            // Ties the process to its learner's index, which is how the result finds its place
            // when this pid is returned by the wait below.
            running[pid] = next++;
            std::lock_guard<std::mutex> hold(running_lock);
            running_checks.push_back(pid);  // (the lock ends with this iteration)
        }
        int status = 0;
        pid_t pid = wait_helper_check(&status);
        if (pid < 0) break;
        auto found = running.find(pid);
        // A process that is not one of the learners' checks is ignored and does not count as done.
        if (found == running.end()) continue;
        LearnerResult &l = all[found->second];
        running.erase(found);
        {
            std::lock_guard<std::mutex> hold(running_lock);
            // Taken out as soon as it has ended, because the system may give the same pid to
            // another process and an interrupt would then end the wrong one.
            running_checks.erase(std::remove(running_checks.begin(), running_checks.end(), pid),
                                 running_checks.end());
        }
        // The verdict comes from the file and not from the exit status, which cannot carry the
        // step or the values. The status is used when there is no readable summary, for instance
        // after a crash, to say how the child ended.
        if (!read_check_summary(evidence_dir + "/" + l.out_dir + "/check.json", &l.result)) {
            l.result.verdict = Verdict::Error;
            l.result.reason = "the check ended without a result (" + describe_exit(status) + ")";
        }
        counts[int(l.result.verdict)]++;
        done++;
        if (terminal)
            show_progress(
                done, learners.size(), counts,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    }
    if (terminal) fputc('\n', stderr);
    // Taken before the table is printed, so an interrupt cannot cut in with its own message
    // between the rows or while the report is being written.
    result_lock.lock();  // kept until the process ends
    print_table(all);
    fflush(stdout);
    if (!o.report_dir.empty())
        write_class_report(o.report_dir, task, all, own_folder() + "/clavimo-send --replay");
    if (!o.junit.empty()) write_junit(o.junit, task, all);
    std::error_code ignored;
    // The error code form is used so that a file that cannot be removed does not throw and change
    // the outcome of a finished class run.
    if (o.report_dir.empty()) std::filesystem::remove_all(evidence_dir, ignored);
    // Errors outrank failures: 20 passed, 3 failed and 1 in error ends with 2, because the class
    // was not checked completely. With no error, a single failure is enough for 1.
    return counts[2] ? EXIT_CANNOT_CHECK : counts[1] ? EXIT_FAIL : EXIT_PASS;
}

// Settles what can go wrong cheaply first: command line, simulator path, task file. Interrupts are
// watched from just before the check starts, when there is something to end.
int main(int argc, char **argv) {
    CheckOptions o = read_command_line(argc, argv);
    if (o.help || o.version) {
        fputs(o.help ? USAGE : "clavimo-check " CLAVIMO_VERSION "\n", stdout);
        return 0;
    }
    if (o.simulator.empty()) o.simulator = default_simulator();
    Task task;
    std::string error;
    if (!load_task(o.task_path, &task, &error)) {
        printf("%s\n", error.c_str());
        return EXIT_CANNOT_CHECK;
    }
    // Has to be set before watch_interrupts, since on_interrupt prints it and may run at any
    // moment from then on.
    interrupted_name = task.name;
    int port = 0;
    // A class run keeps port 0 and does not use it: each learner's check is a process of its own
    // that comes through here without --class and chooses its port itself.
    if (o.class_dir.empty()) {
        std::string note;
        port = choose_port(&note);
        if (!note.empty()) fprintf(stderr, "%s\n", note.c_str());
    }
    watch_interrupts(on_interrupt);
    int status = o.class_dir.empty() ? check_one(o, task, port) : check_class(o, task);
    // Not a return: the threads that read the simulator and the program's output may still
    // run, and must not see the process-wide state torn down.
    fflush(stdout);
    // _exit does not write out the buffers of stdio, so text still held there would be lost
    // without these flushes.
    fflush(stderr);
    _exit(status);
}
