// numbers: the numbers and durations of a task file, read from their text.
// Numbers are read in the notations clavimo-send takes (numbers.h), so both tools agree.
#include <cstdint>
#include <string_view>

#include "check.h"
#include "numbers.h"

// As clavimo-send reads a byte, with a '-' allowed in front for the signed state values.
bool parse_task_number(const std::string &text, long long min, long long max, long long *value) {
    return parse_number_in_notation(text, min, max, value);
}

bool parse_duration(const std::string &text, int64_t *ms) {
    struct Unit {
        std::string_view suffix;
        int64_t ms;
    };
    // "min" before "ms" and "s": the longest suffix that fits.
    static const Unit UNITS[] = {{"min", 60000}, {"ms", 1}, {"s", 1000}};
    std::string_view view = text;
    for (const Unit &unit : UNITS) {
        if (view.size() <= unit.suffix.size() || !view.ends_with(unit.suffix)) continue;
        std::string_view digits = view.substr(0, view.size() - unit.suffix.size());
        long long number = 0;
        if (digits.starts_with('-') ||
            !parse_whole_number(digits, 0, INT64_MAX / unit.ms / 1000, &number))
            return false;
        *ms = number * unit.ms;
        return true;
    }
    return false;
}
