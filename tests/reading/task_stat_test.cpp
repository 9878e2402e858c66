/*
 * Checks how a thread's stat line is parsed, using lines that stat_line builds from a chosen name,
 * nice value, priority, policy, start time and field count. A parameterized suite reads whole
 * lines with awkward names back field by field. Two further tests expect no value at all, from
 * lines cut short and from a nice field that is no number.
 */
#include "reading/task_stat.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>

#include "stat_line.hpp"

namespace kiv::diagnostics {
namespace {

using test_support::late_start_time;
using test_support::stat_line;

struct ParseCase {
    std::string label;
    std::string line;
    std::string name;
    int nice;
    int real_time_priority;
    int policy;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in ParseCase's namespace;
// otherwise failures would print the raw bytes of the struct.
void PrintTo(const ParseCase& parse_case, std::ostream* out) {
    *out << parse_case.label;
}

class ParsesWholeLines : public testing::TestWithParam<ParseCase> {};

// For the name ") (x) 1 2 (", a parser that stopped at the first closing parenthesis would read an
// empty name and take "(x) 1 2" for fields.
TEST_P(ParsesWholeLines, ReadsNameAndFieldsAfterTheLastParenthesis) {
    const ParseCase& expected = GetParam();
    const auto stat = parse_task_stat(expected.line);
    ASSERT_TRUE(stat.has_value()) << expected.line;
    EXPECT_EQ(stat->name, expected.name);
    EXPECT_EQ(stat->nice, expected.nice);
    EXPECT_EQ(stat->real_time_priority, expected.real_time_priority);
    EXPECT_EQ(stat->policy, expected.policy);
    EXPECT_EQ(stat->start_time, late_start_time);
    // stat_line's made-up numbers: seven times the field's position.
    EXPECT_EQ(stat->minor_faults, 10u * 7);
    EXPECT_EQ(stat->major_faults, 12u * 7);
}

INSTANTIATE_TEST_SUITE_P(
    AwkwardNames, ParsesWholeLines,
    testing::Values(
        ParseCase{"plain", stat_line("worker", 0, 0, 0), "worker", 0, 0, 0},
        ParseCase{"spaces", stat_line("a b  c", 5, 0, 3), "a b  c", 5, 0, 3},
        ParseCase{"parentheses", stat_line(") (x) 1 2 (", -20, 99, 1), ") (x) 1 2 (", -20, 99, 1},
        ParseCase{"newline", stat_line("two\nlines", 19, 0, 5), "two\nlines", 19, 0, 5},
        ParseCase{"empty", stat_line("", -5, 50, 2), "", -5, 50, 2},
        ParseCase{"only up to the policy", stat_line("w", 3, 1, 6, late_start_time, 41), "w", 3, 1,
                  6},
        ParseCase{"control bytes", stat_line("\x1b[31m\x01", 0, 0, 0), "\x1b[31m\x01", 0, 0, 0}),
    [](const testing::TestParamInfo<ParseCase>& info) {
        std::string name;
        for (const char c : info.param.label) {
            // Test names allow no spaces, so "control bytes" becomes control_bytes. The cast
            // matters because isalnum is undefined for negative values.
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

// The longest line here has 40 fields; one with 41, ending at the policy, is accepted above.
TEST(ParseTaskStat, RejectsLinesThatAreNotWhole) {
    for (const std::string& line : {
             std::string(),
             std::string("4242"),
             std::string("4242 (worker"),
             std::string("4242 worker) S 1"),
             std::string("4242 (worker)"),
             std::string("4242 (worker) S 1 2 3"),
             stat_line("worker", 1, 2, 3, late_start_time, 9),
             stat_line("worker", 1, 2, 3, late_start_time, 11),
             stat_line("worker", 1, 2, 3, late_start_time, 18),
             stat_line("worker", 1, 2, 3, late_start_time, 19),
             stat_line("worker", 1, 2, 3, late_start_time, 21),
             stat_line("worker", 1, 2, 3, late_start_time, 40),
         }) {
        EXPECT_FALSE(parse_task_stat(line).has_value()) << '"' << line << '"';
    }
}

TEST(ParseTaskStat, RejectsFieldsThatAreNotNumbers) {
    std::string line = stat_line("worker", 7, 0, 0);
    const auto nice_at = line.find(" 7 ");
    // Replacing at npos would throw, so the test stops here instead.
    ASSERT_NE(nice_at, std::string::npos);
    // " 7a " catches a parser content with leading digits, and the last value is too large for a
    // 32-bit int.
    for (const std::string_view bad : {" x ", " 7a ", " - ", " 99999999999 "}) {
        std::string broken = line;
        broken.replace(nice_at, 3, bad);
        EXPECT_FALSE(parse_task_stat(broken).has_value()) << broken;
    }
}

}  // namespace
}  // namespace kiv::diagnostics
