// The report checker the other tests lean on must itself catch a broken report:
// a real report, damaged in one way at a time, is refused every time.

#include <gtest/gtest.h>
#include <kiv/threads.hpp>

#include <optional>
#include <string>

#include "report_text.hpp"

namespace {

// Replaces the first occurrence of `from`, which must be there.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // A missing `from` is recorded as a failure and the text comes back unchanged. EXPECT_NE is
    // used because GoogleTest's ASSERT macros cannot be used in a function that returns a value.
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The thread table's last row gone, the count left as it was.
std::string without_last_row(std::string report) {
    // The table ends at the empty line before the next heading. Searching back from there finds
    // the break in front of the last row, and erasing from that break up to `table_end` keeps both
    // newlines of the separator, so the count is the only thing left wrong.
    const auto table_end = report.find("\n\nReal-time threads");
    const auto row_start = report.rfind('\n', table_end - 1);
    return report.erase(row_start, table_end - row_start);
}

struct Damage {
    const char* name;
    std::string (*apply)(const std::string& report);
};

void PrintTo(const Damage& damage, std::ostream* out) {
    *out << damage.name;
}

// Dropping the "System" heading together with its empty line runs its lines into the section
// before, while the two "Verdict" edits touch only the separator. The bytes of `raw_high_byte` are
// valid UTF-8, yet must be refused because only printable ASCII may appear.
const Damage damages[] = {
    {"row_missing", [](const std::string& report) { return without_last_row(report); }},
    {"section_missing",
     [](const std::string& report) { return replaced(report, "\n\nSystem\n", "\n"); }},
    {"two_empty_lines",
     [](const std::string& report) { return replaced(report, "\n\nVerdict", "\n\n\nVerdict"); }},
    {"no_empty_line",
     [](const std::string& report) { return replaced(report, "\n\nVerdict", "\nVerdict"); }},
    {"verdict_line_missing",
     [](const std::string& report) {
         // Cuts that verdict and everything after it.
         return report.substr(0, report.rfind("\n  lower nice value: "));
     }},
    {"raw_escape_byte",
     [](const std::string& report) { return replaced(report, "Permissions", "Perm\x1bissions"); }},
    {"raw_high_byte",
     [](const std::string& report) { return replaced(report, "Permissions", "Perm\xc3\xa9"); }},
    {"entry_missing",
     [](const std::string& report) { return replaced(report, "\n  CAP_SYS_NICE: ", "\n  "); }},
    {"unavailable_without_reason",
     [](const std::string& report) {
         // 16 is the length of the searched text: a newline, two spaces, the 11 letters of the
         // label, a colon and a space. `start` is thus the value's first character, and the rest
         // of the report resumes at that line's end.
         const auto start = report.find("\n  RLIMIT_NICE: ") + 16;
         return report.substr(0, start) + "unavailable (getrlimit)" +
                report.substr(report.find('\n', start));
     }},
    {"trailing_newline", [](const std::string& report) { return report + "\n"; }},
};

class DamagedReports : public testing::TestWithParam<Damage> {};

TEST_P(DamagedReports, AreRefused) {
    const std::string report = kiv::print_priority_diagnostics();
    // The undamaged report has to pass first, or a refusal below would prove nothing about the
    // damage.
    ASSERT_TRUE(reliability::is_well_formed(report)) << report;

    const std::string damaged = GetParam().apply(report);

    // An edit that changed nothing would otherwise look like a checker that accepts damage.
    ASSERT_NE(damaged, report);
    EXPECT_FALSE(reliability::is_well_formed(damaged)) << damaged;
}

INSTANTIATE_TEST_SUITE_P(ReportText, DamagedReports, testing::ValuesIn(damages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReportText, ReadsTheRemedyUnderItsOwnVerdictOnly) {
    const std::string report =
        "Permissions\n"
        "  real-time scheduling: a look-alike outside the verdict\n"
        "    what to do: not this one\n"
        "\n"
        "Verdict\n"
        "  real-time scheduling: not available (RLIMIT_RTPRIO is 0)\n"
        "    what to do: raise it\n"
        "  lower nice value: available down to nice -20\n"
        "  real-time broker: not asked";

    EXPECT_EQ(reliability::remedy(report, "real-time scheduling"), "raise it");
    // The line under this verdict is another verdict, not a remedy.
    EXPECT_EQ(reliability::remedy(report, "lower nice value"), std::nullopt);
    // The last line of the report, so nothing follows it.
    EXPECT_EQ(reliability::remedy(report, "real-time broker"), std::nullopt);
    EXPECT_EQ(reliability::remedy(report, "no such verdict"), std::nullopt);
}

TEST(ReportText, ReadsTheThreadTableByItsColumns) {
    // Splitting at spaces would fail here: "unknown (9)" holds one and the first name holds two in
    // a row. NAME starts at offset 40, but the second row is only 35 characters long, so its name
    // reads as empty.
    const std::string report =
        "Threads (2)\n"
        "  TID  POLICY       RTPRIO  NICE  CPUS  NAME\n"
        "  7    SCHED_FIFO   50      0     0-3   a) (b  c\n"
        "  12   unknown (9)  0       -5    1";

    const auto rows = reliability::thread_rows(report);

    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2U);
    EXPECT_EQ((*rows)[0].tid, 7);
    EXPECT_EQ((*rows)[0].policy, "SCHED_FIFO");
    EXPECT_EQ((*rows)[0].real_time_priority, "50");
    EXPECT_EQ((*rows)[0].cpus, "0-3");
    EXPECT_EQ((*rows)[0].name, "a) (b  c");
    EXPECT_EQ((*rows)[1].policy, "unknown (9)");
    EXPECT_EQ((*rows)[1].nice, "-5");
    EXPECT_EQ((*rows)[1].name, "");
}

}  // namespace
