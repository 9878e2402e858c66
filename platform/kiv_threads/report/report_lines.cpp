#include "report/report_lines.hpp"

#include <cstring>
#include <optional>
#include <vector>

namespace kiv::diagnostics {

namespace {

// A space where a line may be cut, whether the cut is inside a command, and
// where the text of the command it is in or comes before ends.
struct Cut {
    std::size_t at;
    bool in_command;
    std::size_t command_end = 0;
};

// Reads a command's quotes as the shell does, so that no cut falls inside one:
// '...' holds everything but its closing quote; $'...' and "..." let a
// backslash keep the next byte; outside them a backslash does the same.
class ShellQuotes {
  public:
    void read(char c) {
        if (escaped_) {
            escaped_ = false;
            return;
        }
        switch (state_) {
            case State::plain:
                if (c == '\\') {
                    escaped_ = true;
                } else if (c == '\'') {
                    state_ = after_dollar_ ? State::ansi_c : State::single;
                } else if (c == '"') {
                    state_ = State::double_quoted;
                }
                break;
            case State::single:
                if (c == '\'') {
                    state_ = State::plain;
                }
                break;
            case State::ansi_c:
            case State::double_quoted:
                if (c == '\\') {
                    escaped_ = true;
                } else if (c == (state_ == State::ansi_c ? '\'' : '"')) {
                    state_ = State::plain;
                }
                break;
        }
        after_dollar_ = state_ == State::plain && c == '$';
    }

    bool quoted() const { return state_ != State::plain || escaped_; }

  private:
    enum class State { plain, single, ansi_c, double_quoted };
    State state_ = State::plain;
    bool escaped_ = false;
    bool after_dollar_ = false;
};

// Whether the space at `at` stands between a number and a word, as in "88.4 s"
// or "3 threads".
bool joins_number_and_word(std::string_view text, std::size_t at) {
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    return at > 0 && at + 1 < text.size() && is_digit(text[at - 1]) && is_letter(text[at + 1]);
}

std::size_t indent_of(std::string_view line) {
    const auto indent = line.find_first_not_of(' ');
    return indent == std::string_view::npos ? line.size() : indent;
}

// Appends one line of the report, cut where it is too wide.
void append_wrapped(std::string& out, std::string_view line) {
    // The line without its command marks, copied a run at a time, and where
    // in it each mark stood.
    struct Mark {
        std::size_t at;
        bool starts_command;
    };
    std::string text;
    text.reserve(line.size());
    std::vector<Mark> marks;
    // Each mark found with memchr, not a byte at a time: most lines have none.
    const auto next_mark_in = [&line](std::size_t from) {
        const std::size_t left = line.size() - from;
        const auto* start = static_cast<const char*>(std::memchr(line.data() + from, command_start, left));
        const auto* end = static_cast<const char*>(std::memchr(line.data() + from, command_end, left));
        const char* nearer = start == nullptr ? end : end == nullptr ? start : std::min(start, end);
        return nearer == nullptr ? line.size() : static_cast<std::size_t>(nearer - line.data());
    };
    std::size_t run = 0;
    for (std::size_t index = next_mark_in(0); index < line.size(); index = next_mark_in(run)) {
        text.append(line, run, index - run);
        marks.push_back({text.size(), line[index] == command_start});
        run = index + 1;
    }
    text.append(line, run);
    const auto label_end = line.find(": ");
    if (text.size() <= report_width || label_end == std::string_view::npos) {
        out += text;
        return;
    }

    // Where it may be cut: a span of the text at a time, from one mark to the
    // next, each wholly in a command or wholly out of one.
    std::vector<Cut> cuts;
    bool in_command = false;
    bool in_quotes = false;
    ShellQuotes shell;
    std::size_t first_cut_of_command = 0;
    const std::size_t first_cut = label_end + 2;  // no cut before the label's ": "
    for (std::size_t mark = 0, span_start = 0; span_start <= text.size(); ++mark) {
        const std::size_t span_end = mark < marks.size() ? marks[mark].at : text.size();
        if (in_command) {
            for (std::size_t at = span_start; at < span_end; ++at) {
                const char c = text[at];
                if (c == ' ' && !shell.quoted() && at >= first_cut) {
                    cuts.push_back({at, true});
                }
                shell.read(c);
            }
        } else {
            for (std::size_t at = span_start; at < span_end; ++at) {
                const char c = text[at];
                if (c == ' ') {
                    if (!in_quotes && at >= first_cut) {
                        cuts.push_back({at, false});
                    }
                } else if (c == '"') {
                    in_quotes = !in_quotes;
                }
            }
        }
        if (mark == marks.size()) {
            break;
        }
        in_command = marks[mark].starts_command;
        if (in_command) {
            shell = ShellQuotes{};
            // The cut just before the command, if any, leads into it.
            first_cut_of_command =
                cuts.empty() || cuts.back().at + 1 != span_end ? cuts.size() : cuts.size() - 1;
        } else {
            for (std::size_t index = first_cut_of_command; index < cuts.size(); ++index) {
                cuts[index].command_end = span_end;
            }
        }
        span_start = span_end;
    }

    // Of a run of spaces only the last is a cut, so that the spaces before it
    // stay at the end of the line, where joining finds them. In prose a number
    // stays with the unit or the noun after it: no cut between "88.4" and "s".
    std::erase_if(cuts, [&text](const Cut& cut) {
        return (cut.at + 1 < text.size() && text[cut.at + 1] == ' ') ||
               (!cut.in_command && joins_number_and_word(text, cut.at));
    });

    const std::string indent(indent_of(line) + continuation_indent, ' ');
    std::size_t start = 0;         // where the rest of the text begins
    std::size_t start_column = 0;  // the column it begins at: the indent on a continuation
    std::size_t next_cut = 0;
    while (start_column + (text.size() - start) > report_width) {
        // The last cut that fits, or else the first there is.
        std::optional<Cut> chosen;
        for (; next_cut < cuts.size(); ++next_cut) {
            const Cut& cut = cuts[next_cut];
            const std::size_t width = start_column + (cut.at - start) + (cut.in_command ? 2 : 0);
            if (width > report_width && chosen) {
                break;
            }
            chosen = cut;
            if (width > report_width) {
                ++next_cut;
                break;
            }
        }
        if (!chosen) {
            break;
        }
        // A command that fits whole on the next line goes there rather than
        // being cut, so that it is read, and pasted, as one: the cut is moved
        // to the space that leads into it.
        if (chosen->in_command) {
            std::size_t lead = next_cut - 1;
            while (lead > 0 && cuts[lead].in_command) {
                --lead;
            }
            const Cut& before = cuts[lead];
            if (!before.in_command && before.command_end == chosen->command_end &&
                before.at > start &&
                indent.size() + (before.command_end - before.at - 1) <= report_width) {
                chosen = before;
                next_cut = lead + 1;
            }
        }
        out.append(text, start, chosen->at - start);
        out += chosen->in_command ? " \\\n" : "\n";
        out += indent;
        start = chosen->at + 1;
        start_column = indent.size();
    }
    out.append(text, start);
}

}  // namespace

bool is_one_word_too_wide(std::string_view line) {
    const auto label_end = line.find(": ");
    const auto words = label_end == std::string_view::npos ? indent_of(line) : label_end + 2;
    if (line.size() <= report_width) {
        return false;
    }
    for (auto space = line.find(' ', words); space != std::string_view::npos;
         space = line.find(' ', space + 1)) {
        if (!joins_number_and_word(line, space)) {
            return false;
        }
    }
    return true;
}

namespace {

// Whether a line fits and holds no command marks, as most do: it is then left
// as it is. Searched a line at a time, not a byte at a time: a report is some
// sixty such lines, and this runs for each entry.
bool fits_as_it_is(std::string_view line) {
    return line.size() <= report_width &&
           std::memchr(line.data(), command_start, line.size()) == nullptr &&
           std::memchr(line.data(), command_end, line.size()) == nullptr;
}

// The line of `text` that starts at `start`, without its newline.
std::string_view line_at(std::string_view text, std::size_t start) {
    const auto end = text.find('\n', start);
    return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

}  // namespace

void wrap_lines(std::string& out, std::size_t from) {
    // The first line that must be rewritten; those before it stay in place.
    std::size_t start = from;
    while (true) {
        const std::string_view line = line_at(out, start);
        if (!fits_as_it_is(line)) {
            break;
        }
        start += line.size() + 1;
        if (start > out.size()) {
            return;
        }
    }
    const std::string lines = out.substr(start);
    out.resize(start);
    for (std::size_t at = 0;;) {
        const std::string_view line = line_at(lines, at);
        if (fits_as_it_is(line)) {
            out += line;
        } else {
            append_wrapped(out, line);
        }
        at += line.size() + 1;
        if (at > lines.size()) {
            return;
        }
        out += '\n';
    }
}

std::string joined_lines(std::string_view report) {
    std::string joined;
    joined.reserve(report.size());
    std::size_t indent = 0;  // of the line the next may go on
    bool first = true;
    while (true) {
        const auto end = report.find('\n');
        const std::string_view line = report.substr(0, end);
        const std::size_t line_indent = indent_of(line);
        if (!first && !line.empty() && line_indent >= indent + continuation_indent) {
            if (joined.ends_with(" \\")) {
                joined.pop_back();
            } else {
                joined += ' ';
            }
            joined += line.substr(line_indent);
        } else {
            if (!first) {
                joined += '\n';
            }
            joined += line;
            indent = line_indent;
        }
        first = false;
        if (end == std::string_view::npos) {
            return joined;
        }
        report.remove_prefix(end + 1);
    }
}

}  // namespace kiv::diagnostics
