// The cutting of report lines against any entries: no line is left wider than
// the report but for one word or text in quotes, no command mark is left in,
// and joining the lines again gives the text as it was, so a reader who joins them, or a shell
// that is given a cut command, reads what was meant.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "report/report_lines.hpp"

namespace {

using kiv::diagnostics::command_end;
using kiv::diagnostics::command_start;

using fuzz_input::violated;

// Entries as the report writes them, from the input's bytes: a line is an
// entry at indent 2 or, after the first, a detail at indent 4, "label: " and then words, with
// quotes, shell quoting and commands among them. What the report never writes
// (a word starting a line with a space, a lone backslash before a space, or
// control bytes) is not made.
std::string entries_from(std::string_view input) {
    constexpr std::string_view letters = "abcdefghij/.-=_0123456789";
    std::string text;
    bool in_command = false;
    bool line_started = false;
    for (const char byte : input) {
        const auto value = static_cast<unsigned char>(byte);
        if (!line_started) {
            // A detail only ever follows an entry.
            text += value % 2 == 0 || text.empty() ? "  label: " : "    what to do: ";
            line_started = true;
        }
        switch (value % 16) {
            case 0:
                if (in_command) {
                    text += command_end;
                    in_command = false;
                }
                text += '\n';
                line_started = false;
                break;
            case 1:
            case 2:
            case 3:
                if (!text.ends_with(' ') && !text.ends_with(command_start)) {
                    text += ' ';
                } else {
                    text += letters[value % letters.size()];
                }
                break;
            case 4:
                text += in_command ? command_end : command_start;
                in_command = !in_command;
                break;
            case 5:
                text += '"';
                break;
            case 6:
                text += '\'';
                break;
            case 7:
                text += "$'";
                break;
            case 8:
                text += "  ";
                break;
            default:
                text += letters[value % letters.size()];
                break;
        }
    }
    if (in_command) {
        text += command_end;
    }
    return text;
}

std::string without_marks(std::string_view text) {
    std::string plain;
    for (const char c : text) {
        if (c != command_start && c != command_end) {
            plain += c;
        }
    }
    return plain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string entries =
        entries_from(std::string_view(reinterpret_cast<const char*>(data), size));
    constexpr std::string_view before = "Section\n";
    std::string out(before);
    out += entries;
    kiv::diagnostics::wrap_lines(out, before.size());

    if (!std::string_view(out).starts_with(before)) {
        violated("what was already written changed");
    }
    const bool quoted = entries.find_first_of("'\"") != std::string::npos;
    std::string_view rest(out);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const auto line = rest.substr(0, end);
        // A run of spaces is cut only at its last, so the spaces before it,
        // which no one sees, may reach past the width.
        auto seen = line;
        if (seen.ends_with(" \\")) {
            seen.remove_suffix(2);
        }
        while (seen.ends_with(' ')) {
            seen.remove_suffix(1);
        }
        // Text in quotes is never cut, so a line with quotes may be wider.
        if (seen.size() > kiv::diagnostics::report_width && !quoted &&
            !kiv::diagnostics::is_one_word_too_wide(seen)) {
            violated("a line is wider than the report where it could have been cut");
        }
        if (line.find(command_start) != std::string_view::npos ||
            line.find(command_end) != std::string_view::npos) {
            violated("a command mark was left in");
        }
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    if (kiv::diagnostics::joined_lines(out) != std::string(before) + without_marks(entries)) {
        violated("the cut lines do not join back to the text");
    }
    return 0;
}
