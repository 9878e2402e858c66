#pragma once

// A /proc/<pid>/task/<tid>/stat line as the kernel writes it, for the tests and
// the fuzzer of its parser.

#include <cstdint>
#include <string>
#include <string_view>

namespace test_support {

// A thread's start time in clock ticks after boot, past 32 bits as it is after
// 497 days at 100 ticks a second.
inline constexpr std::uint64_t late_start_time = 4'294'967'396;

// Pid 4242, the name in parentheses, then fields 3 to `last_field` (52 in a
// whole line): the given nice (field 19), start time (22), real-time priority
// (40) and policy (41), and made-up numbers elsewhere. A smaller last field
// makes a line cut short.
inline std::string stat_line(std::string_view name, int nice, int real_time_priority, int policy,
                             std::uint64_t start_time = late_start_time, int last_field = 52) {
    std::string line = "4242 (" + std::string(name) + ")";
    for (int field = 3; field <= last_field; ++field) {
        line += ' ';
        switch (field) {
            case 3:
                line += 'S';
                break;
            case 19:
                line += std::to_string(nice);
                break;
            case 22:
                line += std::to_string(start_time);
                break;
            case 40:
                line += std::to_string(real_time_priority);
                break;
            case 41:
                line += std::to_string(policy);
                break;
            default:
                line += std::to_string(field * 7);
                break;
        }
    }
    return line + "\n";
}

}  // namespace test_support
