// The sample report in docs/sample-report.md, and the excerpts of it in the
// README and the manual page, are the report rendered from the sample facts, so
// they cannot drift from the code.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "sample_facts.hpp"

namespace kiv::diagnostics {
namespace {

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const auto end = std::min(text.find('\n', start), text.size());
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The lines of the block that follows `heading`, from `opening` up to
// `closing`, both left out.
std::vector<std::string> block_after(std::string_view text, std::string_view heading,
                                     std::string_view opening, std::string_view closing) {
    const auto lines = split_lines(text);
    std::vector<std::string> block;
    bool after_heading = false;
    bool inside = false;
    for (const auto& line : lines) {
        if (!after_heading) {
            after_heading = line == heading;
        } else if (!inside) {
            inside = line == opening;
        } else if (line == closing) {
            return block;
        } else {
            block.push_back(line);
        }
    }
    return {};
}

// What a line of an example in roff reads as.
std::string unescaped_roff(std::string_view line) {
    std::string text;
    for (std::size_t index = 0; index < line.size(); ++index) {
        if (line[index] != '\\' || index + 1 == line.size()) {
            text += line[index];
            continue;
        }
        const char escaped = line[++index];
        if (escaped == '-') {
            text += '-';
        } else if (escaped == 'e') {
            text += '\\';
        } else if (escaped != '&') {
            text += '\\';
            text += escaped;
        }
    }
    return text;
}

// The line that marks where an excerpt leaves lines of the report out.
constexpr std::string_view left_out = "...";

// Why `excerpt` is not `report` with lines left out, or nothing if it is: each
// run of lines between marks is a run of the report's lines, the runs in the
// report's order, and a mark stands exactly where lines are left out, at the
// start and the end too.
std::string unfaithful_excerpt(const std::vector<std::string>& excerpt,
                               const std::vector<std::string>& report) {
    if (std::find(report.begin(), report.end(), left_out) != report.end()) {
        return "the report has a line that reads as the mark of lines left out";
    }
    std::size_t next = 0;  // The first line of the report that the excerpt has not passed.
    std::size_t shown = 0;
    bool after_mark = false;
    for (auto line = excerpt.begin(); line != excerpt.end();) {
        const auto number = std::to_string(line - excerpt.begin() + 1);
        if (*line == left_out) {
            if (after_mark) {
                return "two marks of lines left out in a row, at excerpt line " + number;
            }
            after_mark = true;
            ++line;
            continue;
        }
        const auto run_end = std::find(line, excerpt.end(), left_out);
        const auto run_size = static_cast<std::size_t>(run_end - line);
        std::size_t at = next;
        if (after_mark) {
            // At least one line left out where the mark stands.
            const auto found =
                next + 1 > report.size()
                    ? report.end()
                    : std::search(report.begin() + static_cast<std::ptrdiff_t>(next + 1),
                                  report.end(), line, run_end);
            if (found == report.end()) {
                return "excerpt line " + number + " on is no run of the report's lines after " +
                       "a line left out: \"" + *line + "\"";
            }
            at = static_cast<std::size_t>(found - report.begin());
        } else {
            const auto [shown_line, report_line] = std::mismatch(
                line, run_end, report.begin() + static_cast<std::ptrdiff_t>(next), report.end());
            if (shown_line != run_end) {
                return "excerpt line " + std::to_string(shown_line - excerpt.begin() + 1) +
                       " is not the report's line " +
                       std::to_string(report_line - report.begin() + 1) +
                       ", and no mark says lines are left out: \"" + *shown_line + "\"";
            }
        }
        next = at + run_size;
        shown += run_size;
        line = run_end;
        after_mark = false;
    }
    if (shown == 0) {
        return "the excerpt shows no line of the report";
    }
    if (after_mark && next == report.size()) {
        return "the excerpt ends with a mark, but no line is left out there";
    }
    if (!after_mark && next != report.size()) {
        return "report lines from " + std::to_string(next + 1) +
               " on are left out at the end with no mark";
    }
    return {};
}

TEST(Documentation, AnExcerptIsTheReportWithMarkedLinesLeftOut) {
    const std::vector<std::string> report{"title", "", "a", "b", "c", "d"};
    EXPECT_EQ(unfaithful_excerpt(report, report), "");
    EXPECT_EQ(unfaithful_excerpt({"title", "...", "b", "c", "..."}, report), "");
    EXPECT_EQ(unfaithful_excerpt({"...", "d"}, report), "");
    EXPECT_EQ(unfaithful_excerpt({"title", "", "a", "...", "c", "d"}, report), "");
    // A run that the report also has earlier, shown where it stands later.
    EXPECT_EQ(unfaithful_excerpt({"x", "...", "x", "..."}, {"x", "y", "x", "z"}), "");
}

TEST(Documentation, AnExcerptThatChangesOrHidesLinesIsRefused) {
    const std::vector<std::string> report{"title", "", "a", "b", "c", "d"};
    // A line the report does not have, or has elsewhere.
    EXPECT_NE(unfaithful_excerpt({"title", "...", "B", "..."}, report), "");
    EXPECT_NE(unfaithful_excerpt({"title", "...", "b", "a", "..."}, report), "");
    EXPECT_NE(unfaithful_excerpt({"title", "...", "c", "...", "a", "..."}, report), "");
    // Lines left out with no mark: inside, at the start, at the end.
    EXPECT_NE(unfaithful_excerpt({"title", "", "a", "c", "d"}, report), "");
    EXPECT_NE(unfaithful_excerpt({"a", "b", "c", "d"}, report), "");
    EXPECT_NE(unfaithful_excerpt({"title", "", "a"}, report), "");
    // A mark where no line is left out.
    EXPECT_NE(unfaithful_excerpt({"title", "...", "", "a", "..."}, report), "");
    EXPECT_NE(unfaithful_excerpt({"...", "title", "", "a", "b", "c", "d"}, report), "");
    EXPECT_NE(unfaithful_excerpt({"title", "", "a", "b", "c", "d", "..."}, report), "");
    // Nothing, or marks alone.
    EXPECT_NE(unfaithful_excerpt({}, report), "");
    EXPECT_NE(unfaithful_excerpt({"..."}, report), "");
    EXPECT_NE(unfaithful_excerpt({"...", "..."}, report), "");
    // A report with a line that reads as a mark cannot be excerpted.
    EXPECT_NE(unfaithful_excerpt({"..."}, {"title", "..."}), "");
}

TEST(Documentation, TheSampleReportPageShowsTheWholeSampleReport) {
    const auto block =
        block_after(read_source_file("docs/sample-report.md"), "## The report", "```", "```");
    EXPECT_EQ(block, split_lines(read_sample_report()));
}

// The README shows the report's title and its verdict, other lines left out
// where marked.
TEST(Documentation, TheReadmeShowsAnExcerptOfTheSampleReport) {
    const auto report = split_lines(read_sample_report());
    const auto block = block_after(read_source_file("README.md"), "## Sample output", "```", "```");
    EXPECT_EQ(unfaithful_excerpt(block, report), "");
    ASSERT_FALSE(block.empty());
    EXPECT_EQ(block.front(), report.front());
    EXPECT_NE(std::find(block.begin(), block.end(), "Verdict"), block.end());
}

// The manual page shows the title and the verdict, the middle left out.
TEST(Documentation, TheManualPageShowsTheSampleVerdict) {
    const auto report = split_lines(read_sample_report());
    std::vector<std::string> expected{report.front(), "..."};
    bool in_verdict = false;
    for (const auto& line : report) {
        in_verdict = in_verdict || line == "Verdict";
        if (in_verdict) {
            expected.push_back(line);
        }
    }
    std::vector<std::string> shown;
    for (const auto& line : block_after(read_source_file("packaging/process_statistics.1.in"),
                                        ".SH EXAMPLES", ".EX", ".EE")) {
        shown.push_back(unescaped_roff(line));
    }
    EXPECT_EQ(shown, expected);
}

}  // namespace
}  // namespace kiv::diagnostics
