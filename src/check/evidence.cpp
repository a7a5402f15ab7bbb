// evidence: what a check leaves for people and graders: result.json in Gradescope's results
// format, a summary a class run reads back, JUnit XML, and the class report (index.html,
// results.csv). JSON through nlohmann-json.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "check.h"

// These words are more than display text: read_check_summary compares against PASS and FAIL, and
// html_row uses the word as the row's CSS class, which the style rules of the class report select
// on. A changed word has to change in all three places.
static const char *verdict_word(Verdict verdict) {
    return verdict == Verdict::Pass ? "PASS" : verdict == Verdict::Fail ? "FAIL" : "ERROR";
}

// Binary mode keeps the line ends as given, so Windows does not turn "\n" into "\r\n" and the
// files come out the same on both systems. A file already at the path is replaced.
static void write_text(const std::string &path, const std::string &text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
}

// The index counts from 0 and the label from 1. A step without a name shows its kind instead, so
// index 0 with an empty name gives "step 1 (" followed by the kind and ")".
static std::string step_name(const Step &step, size_t index) {
    return "step " + std::to_string(index + 1) + " (" +
           (step.name.empty() ? std::string(step_kind_name(step.kind)) : step.name) + ")";
}

// Scores one point for each passed step, so a task of 3 steps with 2 passed gets 2 out of 3. The
// two lists are matched by index: result.steps needs an entry for each of the task's steps, also
// for those the check did not get to.
void write_result_json(const std::string &path, const Task &task, const CheckResult &result) {
    nlohmann::json tests = nlohmann::json::array();
    int passed = 0;
    for (size_t i = 0; i < task.steps.size(); i++) {
        const StepOutcome &step = result.steps[i];
        passed += step.passed;
        // A step that was not reached has no output of its own. If the check ended in an error,
        // the reason for it is shown there, so that the zero is explained; after a failure the
        // later steps just say they were not reached.
        std::string output = step.reached                       ? step.output
                             : result.verdict == Verdict::Error ? result.reason
                                                                : "not reached";
        tests.push_back({{"name", step_name(task.steps[i], i)},
                         {"status", step.passed ? "passed" : "failed"},
                         {"score", step.passed ? 1 : 0},
                         {"max_score", 1},
                         {"output", output}});
    }
    nlohmann::json results = {{"score", passed},
                              {"max_score", task.steps.size()},
                              {"execution_time", result.seconds},
                              {"output", result.line},
                              {"tests", tests}};
    write_text(path, results.dump(2) + "\n");
}

// The keys here are the ones read_check_summary asks for, so both functions change together. Steps
// and details are left out, which means that a class run knows no more of a check than these seven
// values.
void write_check_summary(const std::string &path, const CheckResult &result) {
    nlohmann::json summary = {{"result", verdict_word(result.verdict)},
                              {"failed_step", result.step_label},
                              {"expected", result.expected},
                              {"seen", result.seen},
                              {"reason", result.reason},
                              {"line", result.line},
                              {"seconds", result.seconds}};
    write_text(path, summary.dump() + "\n");
}

// Returns false and leaves the result untouched if the file is missing, empty or not a JSON
// object. A key that is absent gives an empty string or 0 instead of a failure.
bool read_check_summary(const std::string &path, CheckResult *result) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    // The last argument turns exceptions off: bad JSON comes back as a discarded value, which is
    // not an object and so fails the test below. An unreadable file arrives here as empty text and
    // goes the same way.
    nlohmann::json summary = nlohmann::json::parse(text.str(), nullptr, false);
    if (!summary.is_object()) return false;
    std::string word = summary.value("result", "");
    // An unknown or absent word counts as an error, so a damaged summary cannot pass for a passed
    // check.
    result->verdict = word == "PASS"   ? Verdict::Pass
                      : word == "FAIL" ? Verdict::Fail
                                       : Verdict::Error;
    result->step_label = summary.value("failed_step", "");
    result->expected = summary.value("expected", "");
    result->seen = summary.value("seen", "");
    result->reason = summary.value("reason", "");
    result->line = summary.value("line", "");
    result->seconds = summary.value("seconds", 0.0);
    return true;
}

// Serves both the JUnit file and the HTML report, for element text as well as quoted attributes,
// hence both kinds of quotes. One pass over the input means that the ampersand of an entity just
// written is not escaped again. A carriage return is dropped, and bytes from 0x80 up go through,
// so UTF-8 text stays whole.
static std::string xml_escaped(const std::string &text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                // XML 1.0 has no place for other control characters.
                if (static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t') out += c;
        }
    }
    return out;
}

// Writes one suite with a test case per entry. Failures and errors are counted apart, as JUnit
// does: with 10 entries, 2 failed and 1 in error, the head says tests 10, failures 2, errors 1,
// and the passes are what is left. A single check comes here too, as a list of one.
void write_junit(const std::string &path, const Task &task, const std::vector<LearnerResult> &all) {
    int failures = 0, errors = 0;
    double seconds = 0;
    for (const LearnerResult &l : all) {
        failures += l.result.verdict == Verdict::Fail;
        errors += l.result.verdict == Verdict::Error;
        seconds += l.result.seconds;
    }
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    xml += "<testsuites>\n<testsuite name=\"" + xml_escaped(task.name) + "\" tests=\"" +
           std::to_string(all.size()) + "\" failures=\"" + std::to_string(failures) +
           "\" errors=\"" + std::to_string(errors) + "\" time=\"" + std::to_string(seconds) +
           "\">\n";
    for (const LearnerResult &l : all) {
        xml += "  <testcase classname=\"" + xml_escaped(task.name) + "\" name=\"" +
               xml_escaped(l.learner) + "\" time=\"" + std::to_string(l.result.seconds) + "\">";
        // A passed test case gets no child element, which is how JUnit readers recognise a pass.
        if (l.result.verdict != Verdict::Pass) {
            const char *element = l.result.verdict == Verdict::Fail ? "failure" : "error";
            xml += "\n    <" + std::string(element) + " message=\"" + xml_escaped(l.result.line) +
                   "\"/>\n  ";
        }
        xml += "</testcase>\n";
    }
    xml += "</testsuite>\n</testsuites>\n";
    write_text(path, xml);
}

// Plain text is returned as it is. Text with a comma, a quote or a line break is put in quotes and
// its own quotes are doubled: the field a,"b" becomes "a,""b""".
std::string csv_field(const std::string &text) {
    if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// One decimal for people to read, so 12.34 becomes 12.3. The JSON and JUnit files keep the finer
// value.
static std::string seconds_text(double seconds) {
    char text[32];
    snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

// An error has no seen value to compare, so its reason goes into the seen column and the number of
// columns stays the same for all rows. The verdict word and the seconds hold nothing that needs
// quoting.
static void write_csv(const std::string &path, const std::vector<LearnerResult> &all) {
    std::string csv = "learner,result,failed_step,expected,seen,seconds\n";
    for (const LearnerResult &l : all) {
        const CheckResult &r = l.result;
        bool error = r.verdict == Verdict::Error;
        csv += csv_field(l.learner) + "," + verdict_word(r.verdict) + "," +
               csv_field(r.step_label) + "," + csv_field(r.expected) + "," +
               csv_field(error ? r.reason : r.seen) + "," + seconds_text(r.seconds) + "\n";
    }
    write_text(path, csv);
}

// Tests by opening for reading, so a file that is there but may not be read counts as absent and
// gets no link in the report.
static bool exists(const std::string &path) {
    FILE *file = fopen(path.c_str(), "rb");
    if (file) fclose(file);
    return file != nullptr;
}

// The file as a data: URI, so that the page needs nothing beside it to show its pictures.
static std::string data_uri(const std::string &path, const char *type) {
    std::ifstream file(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    static const char DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text = std::string("data:") + type + ";base64,";
    // Base64: three bytes form a 24-bit group, written as four digits of 6 bits. A short last
    // group is filled with zero bits and padded: the single byte "M" (0x4D) gives the indexes 19
    // and 16, so "TQ==", and "Ma" gives "TWE=".
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // The cast to uint8_t comes first because char may be signed: a byte such as 0x89 would
        // otherwise widen to a negative number and set bits outside its place in the group.
        uint32_t group = uint32_t(uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) group |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) group |= uint8_t(bytes[i + 2]);
        text += DIGITS[group >> 18 & 63];
        text += DIGITS[group >> 12 & 63];
        text += i + 1 < bytes.size() ? DIGITS[group >> 6 & 63] : '=';
        text += i + 2 < bytes.size() ? DIGITS[group & 63] : '=';
    }
    return text;
}

// Two paths lead to the same evidence: dir, with the report folder in front, is for looking at the
// disk now, while prefix is relative to index.html and goes into the links, so the report folder
// can be moved as a whole. The replay command uses the relative path too and is meant to be run
// from inside that folder.
static std::string html_row(const std::string &report_dir, const LearnerResult &l,
                            const std::string &replay) {
    const CheckResult &r = l.result;
    std::string dir = report_dir + "/" + l.out_dir;
    std::string prefix = l.out_dir + "/";
    std::string word = verdict_word(r.verdict);
    std::string detail = r.verdict == Verdict::Pass ? ""
                         : r.verdict == Verdict::Error
                             ? xml_escaped(r.reason)
                             : "step " + xml_escaped(r.step_label) + "<br>expected " +
                                   xml_escaped(r.expected) + "<br>seen " + xml_escaped(r.seen);
    // The screenshot is embedded in the page and also links to its file. Without one the cell
    // stays empty, which keeps the row's columns in line with the header.
    std::string thumbnail = exists(dir + "/screenshot.png")
                                ? "<a href=\"" + xml_escaped(prefix) +
                                      "screenshot.png\"><img src=\"" +
                                      data_uri(dir + "/screenshot.png", "image/png") +
                                      "\" alt=\"final screenshot\" width=\"192\"></a>"
                                : "";
    std::string links;
    // Links are made just for the files that exist, since a check that ended early may have left a
    // part of them.
    for (const auto &[file, label] : {std::pair<const char *, const char *>{"run.gif", "run"},
                                      {"trace.txt", "trace"},
                                      {"run.vcd", "VCD"},
                                      {"stdout.txt", "stdout"},
                                      {"stderr.txt", "stderr"},
                                      {"result.json", "result"}})
        if (exists(dir + "/" + file))
            links += "<a href=\"" + xml_escaped(prefix + file) + "\">" + label + "</a> ";
    return "<tr class=\"" + word + "\"><td>" + xml_escaped(l.learner) + "</td><td>" + word +
           "</td><td>" + detail + "</td><td>" + seconds_text(r.seconds) + " s</td><td>" +
           thumbnail + "</td><td>" + links + "<br><code>" + xml_escaped(replay) + " " +
           xml_escaped(prefix) + "trace.txt</code></td></tr>\n";
}

// Expects the evidence of each learner to be in its out_dir below dir already, because the rows
// look for the files there while the page is built. The table, the CSV and the JUnit file keep the
// order of the given list.
void write_class_report(const std::string &dir, const Task &task,
                        const std::vector<LearnerResult> &all, const std::string &replay) {
    int passed = 0;
    for (const LearnerResult &l : all) passed += l.result.verdict == Verdict::Pass;
    std::string html =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>" +
        xml_escaped(task.name) +
        "</title>\n<style>\nbody{font-family:sans-serif;margin:1em}\n"
        "table{border-collapse:collapse}\ntd,th{border:1px solid #999;padding:4px 8px;"
        "vertical-align:top;text-align:left}\n"
        "tr.PASS td:nth-child(2){background:#bfb}\ntr.FAIL td:nth-child(2){background:#fbb}\n"
        "tr.ERROR td:nth-child(2){background:#fdb}\ncode{font-size:90%}\n</style></head>\n"
        "<body>\n<h1>" +
        xml_escaped(task.name) + "</h1>\n<p>" + std::to_string(passed) + " of " +
        std::to_string(all.size()) +
        " passed.</p>\n<table>\n<tr><th>learner</th><th>result"
        "</th><th>failing step</th><th>time</th><th>final screenshot</th><th>evidence and "
        "replay</th></tr>\n";
    for (const LearnerResult &l : all) html += html_row(dir, l, replay);
    html += "</table>\n</body></html>\n";
    write_text(dir + "/index.html", html);
    write_csv(dir + "/results.csv", all);
    write_junit(dir + "/junit.xml", task, all);
}
