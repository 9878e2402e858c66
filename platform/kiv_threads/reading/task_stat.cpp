#include "reading/task_stat.hpp"

#include <charconv>
#include <cstddef>
#include <cstring>

namespace kiv::diagnostics {

namespace {

// Positions of the fields the report needs, counted from field 3 (state), the
// first one after the name.
constexpr int minor_faults_index = 10 - 3;
constexpr int major_faults_index = 12 - 3;
constexpr int nice_index = 19 - 3;
constexpr int start_time_index = 22 - 3;
constexpr int real_time_priority_index = 40 - 3;
constexpr int policy_index = 41 - 3;
constexpr int fields_needed = 6;

template <typename Number>
bool parse_whole(std::string_view field, Number& value) {
    const char* end = field.data() + field.size();
    const auto [last, error] = std::from_chars(field.data(), end, value);
    return error == std::errc{} && last == end;
}

bool is_needed(int index) {
    return index == minor_faults_index || index == major_faults_index || index == nice_index ||
           index == start_time_index || index == real_time_priority_index || index == policy_index;
}

// Parses a needed field into its place in the stat; false when it is no number.
bool parse_needed_field(int index, std::string_view field, TaskStat& stat) {
    switch (index) {
        case minor_faults_index:
            return parse_whole(field, stat.minor_faults);
        case major_faults_index:
            return parse_whole(field, stat.major_faults);
        case nice_index:
            return parse_whole(field, stat.nice);
        case start_time_index:
            return parse_whole(field, stat.start_time);
        case real_time_priority_index:
            return parse_whole(field, stat.real_time_priority);
        default:
            return parse_whole(field, stat.policy);
    }
}

}  // namespace

std::optional<TaskStat> parse_task_stat(std::string_view line) {
    const auto open = line.find('(');
    // memrchr rather than rfind, which steps back a byte at a time over the
    // forty-odd fields that follow the name.
    const auto* last_close = static_cast<const char*>(memrchr(line.data(), ')', line.size()));
    const auto close = last_close != nullptr ? static_cast<std::size_t>(last_close - line.data())
                                             : std::string_view::npos;
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return std::nullopt;
    }
    TaskStat stat;
    stat.name = line.substr(open + 1, close - open - 1);

    std::string_view rest = line.substr(close + 1);
    if (rest.ends_with('\n')) {
        rest.remove_suffix(1);
    }
    // Pointer walks and memchr: the thread table parses one line per thread,
    // and find_first_not_of costs a call per byte.
    const char* cursor = rest.data();
    const char* const end = cursor + rest.size();
    int index = 0;
    int found = 0;
    while (found < fields_needed) {
        while (cursor != end && *cursor == ' ') {
            ++cursor;
        }
        if (cursor == end) {
            return std::nullopt;
        }
        const auto* space =
            static_cast<const char*>(memchr(cursor, ' ', static_cast<std::size_t>(end - cursor)));
        const char* field_end = space != nullptr ? space : end;
        const std::string_view field(cursor, static_cast<std::size_t>(field_end - cursor));
        cursor = field_end;
        if (is_needed(index)) {
            if (!parse_needed_field(index, field, stat)) {
                return std::nullopt;
            }
            ++found;
        }
        ++index;
    }
    return stat;
}

}  // namespace kiv::diagnostics
