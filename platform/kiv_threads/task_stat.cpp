/*
 * Cuts the thread's name out of a stat line, then walks the space-separated fields after it until
 * the three numbers the report needs are read. A line that ends too soon, or a needed field that
 * is not a whole int, yields nothing rather than a half-filled result.
 */
#include "task_stat.hpp"

#include <algorithm>
#include <charconv>

namespace kiv::diagnostics {

namespace {

// Positions of the fields the report needs, counted from field 3 (state), the
// first one after the name.
constexpr int nice_index = 19 - 3;
constexpr int real_time_priority_index = 40 - 3;
constexpr int policy_index = 41 - 3;

// The whole field must be consumed, so "12x" fails, as do an empty field and a number too large
// for int.
bool parse_int(std::string_view field, int& value) {
    const char* end = field.data() + field.size();
    const auto [last, error] = std::from_chars(field.data(), end, value);
    return error == std::errc{} && last == end;
}

}  // namespace

std::optional<TaskStat> parse_task_stat(std::string_view line) {
    // With "7 (a) b) S", the first '(' and the last ')' give the name "a) b".
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return std::nullopt;
    }
    TaskStat stat;
    stat.name = line.substr(open + 1, close - open - 1);

    std::string_view rest = line.substr(close + 1);
    if (rest.ends_with('\n')) {
        rest.remove_suffix(1);
    }
    int index = 0;
    int found = 0;
    while (found < 3) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(start);
        // The last field has no space after it; find then returns npos, which min cuts to what is
        // left.
        const auto length = std::min(rest.find(' '), rest.size());
        const std::string_view field = rest.substr(0, length);
        rest.remove_prefix(length);
        if (index == nice_index || index == real_time_priority_index || index == policy_index) {
            int& target = index == nice_index                 ? stat.nice
                          : index == real_time_priority_index ? stat.real_time_priority
                                                              : stat.policy;
            if (!parse_int(field, target)) {
                return std::nullopt;
            }
            ++found;
        }
        // Skipped fields count too, since the positions are relative to state at 0.
        ++index;
    }
    return stat;
}

}  // namespace kiv::diagnostics
