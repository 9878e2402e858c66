#pragma once

// Parsing of a /proc/<pid>/task/<tid>/stat line.

#include <optional>
#include <string_view>

namespace kiv::diagnostics {

struct TaskStat {
    std::string_view name;  // points into the parsed line
    int nice = 0;
    int real_time_priority = 0;
    int policy = 0;
};

// The fields the report needs, or nothing when the line is not a whole stat
// line. The name may hold any byte, ')' and newlines included, so the fields
// are read after the last ')'.
std::optional<TaskStat> parse_task_stat(std::string_view line);

}  // namespace kiv::diagnostics
