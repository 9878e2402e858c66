// The sample report in the README and the excerpt in the manual page are the
// report rendered from the sample facts, so they cannot drift from the code.

#include <gtest/gtest.h>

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

TEST(Documentation, TheReadmeShowsTheSampleReport) {
    const auto block = block_after(read_source_file("README.md"), "## Sample output", "```", "```");
    EXPECT_EQ(block, split_lines(read_sample_report()));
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
