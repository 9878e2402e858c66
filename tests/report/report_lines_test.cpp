// The report's lines within its width: where a long line is cut, how it goes
// on, and that a cut command still pastes as the same command.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "report/report_lines.hpp"
#include "run_process.hpp"

namespace kiv::diagnostics {
namespace {

// Checks how report text is cut to its width, by rules that each case must keep and by exact lines
// where a case gives them. A case's text goes through wrapped, then lines_of splits the result for
// the width check and joined_lines puts it together for comparison with the unmarked text. A
// separate test runs a cut command and the same command uncut in bash and compares their output.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    while (true) {
        const auto end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        // The rest of the text has been added by now, even when it is empty: an empty text gives
        // one empty line, and a final newline gives an empty last line.
        if (end == std::string_view::npos) {
            return lines;
        }
        text.remove_prefix(end + 1);
    }
}

// Taking the text by value lets wrap_lines edit a copy, so the case's own text stays whole for the
// later comparison.
std::string wrapped(std::string text) {
    wrap_lines(text, 0);
    return text;
}

// Each mark is one character. Between them a cut leaves a backslash at the line's end, as the
// expected lines show; prose is cut without one.
std::string command(std::string_view words) {
    return std::string(1, command_start) + std::string(words) + command_end;
}

// Text without the command marks, as the report shows it before any cut.
std::string unmarked(std::string_view text) {
    std::string plain;
    for (const char c : text) {
        if (c != command_start && c != command_end) {
            plain += c;
        }
    }
    return plain;
}

const std::string long_prose =
    "  lower nice value: not available (RLIMIT_NICE is 0 and CAP_SYS_NICE is not held, and "
    "nothing else this report reads would allow it either)";

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct WrapCase {
    std::string name;
    std::string text;
    // The lines expected, or empty where only the general rules are checked.
    std::vector<std::string> expected;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in WrapCase's namespace
// to be used for failure messages.
void PrintTo(const WrapCase& test, std::ostream* out) {
    *out << test.name;
}

class WrapLines : public testing::TestWithParam<WrapCase> {};

// Every case: no line wider than the report but a lone word, each cut line
// goes on 4 deeper than the line it continues, and joining gives the text back.
TEST_P(WrapLines, KeepsTheWidthAndJoinsBackToTheText) {
    const WrapCase& test = GetParam();
    const std::string result = wrapped(test.text);
    if (!test.expected.empty()) {
        EXPECT_EQ(lines_of(result), test.expected);
    }
    for (const auto& line : lines_of(result)) {
        // A word wider than the report can't be cut, and a label may stand before it: "control
        // group:" shares its line with a path of 121 characters.
        EXPECT_TRUE(line.size() <= report_width || is_one_word_too_wide(line)) << line;
    }
    EXPECT_EQ(joined_lines(result), unmarked(test.text));
}

// Continuation lines keep one depth: text indented by 2 goes on at 6, text indented by 4 at 8. The
// quoted case needs three lines, and its third is at 8 again, not 12. The lambda at the end names
// each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, WrapLines,
    testing::Values(
        WrapCase{"ShortLinesStayAsTheyAre",
                 "  policy: SCHED_OTHER\n    what to do: nothing",
                 {"  policy: SCHED_OTHER", "    what to do: nothing"}},
        WrapCase{"ProseIsCutAtTheLastSpaceThatFits",
                 long_prose,
                 {"  lower nice value: not available (RLIMIT_NICE is 0 and CAP_SYS_NICE is not "
                  "held, and nothing else",
                  "      this report reads would allow it either)"}},
        WrapCase{"ANumberStaysWithItsUnitAndItsNoun",
                 "  group CPU pressure: some thread waited 3.12% of the last 10 s, 1.48% of 60 s, "
                 "0.61% of 300 s; 88.4 s in all, and 3 threads elsewhere (" +
                     std::string(40, 'p') + ")",
                 {"  group CPU pressure: some thread waited 3.12% of the last 10 s, 1.48% of 60 "
                  "s, 0.61% of 300 s;",
                  "      88.4 s in all, and 3 threads elsewhere (" + std::string(40, 'p') + ")"}},
        WrapCase{
            "ADetailGoesOnDeeperThanItsOwnIndent",
            "    what to do: " + std::string(90, 'a') + " then " + std::string(20, 'b'),
            {"    what to do: " + std::string(90, 'a'), "        then " + std::string(20, 'b')}},
        WrapCase{"AQuotedLineMovesWhole",
                 "    what to do: add the line \"" + std::string(60, 'u') +
                     " - rtprio 99\" to a file in /etc/security/limits.d/",
                 {"    what to do: add the line",
                  "        \"" + std::string(60, 'u') + " - rtprio 99\" to a file in",
                  "        /etc/security/limits.d/"}},
        WrapCase{"ACommandIsCutWhereTheShellGoesOn",
                 "    what to do: as root: " +
                     command("prlimit --rtprio=99:99 /opt/" + std::string(70, 'p') + "/player"),
                 {"    what to do: as root: prlimit --rtprio=99:99 \\",
                  "        /opt/" + std::string(70, 'p') + "/player"}},
        WrapCase{"ACommandThatFitsOnTheNextLineMovesWhole",
                 "    what to do: " + std::string(60, 'w') +
                     " as root: " + command("setcap cap_sys_nice+ep /usr/bin/player"),
                 {"    what to do: " + std::string(60, 'w') + " as root:",
                  "        setcap cap_sys_nice+ep /usr/bin/player"}},
        WrapCase{"NoCutInsideTheShellsQuotes",
                 "    what to do: " + command("setcap cap_sys_nice+ep '/opt/" +
                                              std::string(60, 'q') + " dir/x y z' && echo done"),
                 {"    what to do: setcap cap_sys_nice+ep \\",
                  "        '/opt/" + std::string(60, 'q') + " dir/x y z' && echo done"}},
        WrapCase{"AWordTooLongForAnyLineStaysWhole",
                 "  control group: /" + std::string(120, 'g') + " (cgroup v2)",
                 {"  control group: /" + std::string(120, 'g'), "      (cgroup v2)"}},
        WrapCase{"TheLabelIsNeverLeftAlone",
                 "  " + std::string(120, 'l') + ": value",
                 {"  " + std::string(120, 'l') + ": value"}},
        WrapCase{"EachLineOfTheTextIsCutOnItsOwn",
                 long_prose + "\n    what to do: " + command(std::string(100, 'c')),
                 {}}),
    [](const testing::TestParamInfo<WrapCase>& info) { return info.param.name; });

// What the shell makes of the lines a command was cut into, pasted as they
// are, is what it makes of the command whole: the same words to the program.
TEST(WrapLines, ACutCommandPastedGivesTheProgramTheSameWords) {
    // printf repeats its format for each argument, so the brackets show the word boundaries: [x y]
    // is one word, [x][y] would be two. The 80 letters force a cut, and $'...' is quoting in which
    // bash turns \t into a tab.
    const std::string words = "printf '[%s]' --rtprio=99:99 '/opt/with space/" +
                              std::string(80, 'p') + "' $'tab\\there' \"x y\" last";
    const std::string result = wrapped("    what to do: as root: " + command(words));
    const auto command_at = result.find("printf");
    ASSERT_NE(command_at, std::string::npos);
    // Without a cut both runs would get the same string and the comparison would prove nothing.
    ASSERT_NE(result.find(" \\\n"), std::string::npos) << "the command was not cut:\n" << result;

    test_support::RunOptions pasted;
    // This keeps the backslashes, newlines and deeper indents. The shell drops each backslash with
    // its newline and reads the indent as space between words.
    pasted.arguments = {"-c", result.substr(command_at)};
    test_support::RunOptions whole;
    whole.arguments = {"-c", words};
    const auto from_pasted = test_support::run_process("bash", pasted);
    const auto from_whole = test_support::run_process("bash", whole);
    ASSERT_EQ(from_whole.exit_status, 0) << from_whole.standard_error;
    EXPECT_EQ(from_pasted.exit_status, 0) << from_pasted.standard_error;
    EXPECT_EQ(from_pasted.standard_output, from_whole.standard_output);
}

}  // namespace
}  // namespace kiv::diagnostics
