#pragma once

// Parsing of a /proc/<pid>/task/<tid>/stat line.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kiv::diagnostics {

struct TaskStat {
    std::string_view name;  // points into the parsed line
    int nice = 0;
    int real_time_priority = 0;
    int policy = 0;
    // When the thread started, in clock ticks after boot: with the thread id,
    // it tells a thread apart from a later one given the same id.
    std::uint64_t start_time = 0;
    // The page faults the thread took since it started: minor ones, served
    // from memory, and major ones, which waited for the disk.
    std::uint64_t minor_faults = 0;
    std::uint64_t major_faults = 0;
};

// The fields the report needs, or nothing when the line is not a whole stat
// line. The name may hold any byte, ')' and newlines included, so the fields
// are read after the last ')'.
std::optional<TaskStat> parse_task_stat(std::string_view line);

}  // namespace kiv::diagnostics
