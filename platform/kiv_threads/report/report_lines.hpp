#pragma once

// The report's lines kept within the width of a terminal beside chrt, ps and
// ulimit: a longer line goes on under its label, indented, and a command that
// must be cut is cut where the shell continues it, so that it still pastes as
// one command.

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv::diagnostics {

// The widest a line of the report may be, but for a row of the thread table
// and a word that alone is wider.
inline constexpr std::size_t report_width = 100;

// How much deeper a line that goes on another's is indented than that line.
inline constexpr std::size_t continuation_indent = 4;

// The marks around a command in the text that wrap_lines is given: it is cut
// only at a space outside the shell's quotes, with " \" at the cut, and the
// marks are taken out. Text from outside is escaped before it reaches the
// report, so these bytes can mean nothing else.
inline constexpr char command_start = '\x02';
inline constexpr char command_end = '\x03';

// Rewrites the lines of `out` from the offset `from` on: each longer than the
// width is cut at its last space that fits, never before the ": " after its
// label, inside double quotes, nor in prose between a number and the word
// after it, and goes on with the line's indent and
// continuation_indent more. A word longer than what is left stays whole on a
// line of its own, since a path cut in two would name nothing.
void wrap_lines(std::string& out, std::size_t from);

// Whether a line is wider than the width only because one word is: it holds
// no space after its label's ": ", or after its indent where it has no label,
// but those that keep a number with the word after it.
bool is_one_word_too_wide(std::string_view line);

// The text of a report with each cut line joined again, as it was before
// wrap_lines: what a reader of the report sees as one entry.
std::string joined_lines(std::string_view report);

}  // namespace kiv::diagnostics
