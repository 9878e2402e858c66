#pragma once

// Reading a report back from its text, for tests that only see what a user sees:
// the sections in their order, the entries, and the rows of the thread table.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reliability {

// A heading and the lines under it, as written (entries keep their indent).
struct Section {
    std::string heading;
    std::vector<std::string> lines;
};

// One row of the thread table, cut at the columns the header line sets out.
struct ThreadRowText {
    pid_t tid = 0;
    std::string policy;
    std::string real_time_priority;
    std::string nice;
    std::string cpus;
    std::string name;  // escaped, as shown
};

// The report cut at its empty lines.
std::vector<Section> split_sections(std::string_view report);

// Whether the report has every section in order, each separated by exactly one
// empty line; an entry for each fact; a thread table whose count in the header
// equals its rows; a two-line verdict last; and only printable ASCII besides the
// line breaks.
testing::AssertionResult is_well_formed(std::string_view report);

// The value after "<label>: " of the first entry with that label in the named
// section, or nothing.
std::optional<std::string> entry(std::string_view report, std::string_view section,
                                 std::string_view label);

// The remedy of the verdict with that label: what follows "what to do: " on
// the line under it, or nothing when that line is no remedy.
std::optional<std::string> remedy(std::string_view report, std::string_view verdict);

// The words of a remedy between the first `after` and the next `before`, such
// as a command to paste, or empty where either is missing.
std::string remedy_part(std::string_view remedy, std::string_view after, std::string_view before);

// The rows of the thread table, or nothing when the table is missing or a row
// cannot be read.
std::optional<std::vector<ThreadRowText>> thread_rows(std::string_view report);

// The first byte that is neither printable ASCII nor a line break, as "0xHH at
// offset N", or nothing when there is none.
std::optional<std::string> first_raw_control_byte(std::string_view text);

}  // namespace reliability
