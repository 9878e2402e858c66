/*
 * Reads a report's text back into sections, entries and thread rows, and checks its shape against
 * the layout that kiv::diagnostics gives. The text is first split into sections at empty lines;
 * entry, remedy and thread_rows each do this afresh from the report, look up one section by
 * heading and return copies, so no state is kept between calls. is_well_formed goes from coarse to
 * fine: bytes, blank lines and widths, then the number and headings of sections, then their lines,
 * with the title and thread table last. The later steps index into sections that the earlier ones
 * have counted, so their order matters. Text that cannot be read gives an empty optional, while a
 * broken shape gives an assertion failure that says what was found.
 */
#include "report_text.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <iterator>

#include <kiv/threads_version.hpp>

#include "report/render.hpp"
#include "report/report_lines.hpp"

namespace reliability {

namespace {

// The views point into the text, which must outlive them. A final newline yields one more, empty
// line: "a\n" gives "a" and "", and empty text gives a single empty line, so the result is never
// empty.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (true) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) {
            return lines;
        }
        text.remove_prefix(end + 1);
    }
}

// Accepts decimal digits with at most one leading minus, so "10" and "-5" pass while "", "-" and
// "+5" do not. Only the form is checked; nothing is converted, so a number of any length passes.
bool is_number(std::string_view text) {
    if (text.starts_with('-')) {
        text.remove_prefix(1);
    }
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string_view without_trailing_spaces(std::string_view text) {
    while (text.ends_with(' ')) {
        text.remove_suffix(1);
    }
    return text;
}

// "unavailable (<what failed>: <reason>)", both parts present.
bool is_unavailable_form(std::string_view value) {
    constexpr std::string_view opening = "unavailable (";
    if (!value.starts_with(opening) || !value.ends_with(')')) {
        return false;
    }
    // The first ": " separates the two parts, so a reason may contain further colons. For
    // "unavailable (open: denied)" inner is "open: denied" and separator is 4; both sides are
    // non-empty, since 4 > 0 and 4 + 2 < 12.
    const auto inner = value.substr(opening.size(), value.size() - opening.size() - 1);
    const auto separator = inner.find(": ");
    return separator != std::string_view::npos && separator > 0 && separator + 2 < inner.size();
}

// Checks the section's entries against the layout: every entry that is always
// shown is there, the others only where they belong, all in order, each with a
// value; an unavailable one says what failed and why. An entry that is not
// always shown may repeat, as a note does for each note.
testing::AssertionResult has_entries(const Section& section,
                                     const kiv::diagnostics::SectionLayout& layout) {
    std::size_t next = 0;  // the first entry of the layout the next line may be
    for (const std::string_view line : section.lines) {
        if (line.starts_with("    what to do: ") && section.heading == "Verdict") {
            continue;
        }
        // After an entry that may be absent, the search starts at that same entry again so that it
        // can repeat; after one that is always shown it starts at the following entry, so a second
        // copy of that one is rejected.
        std::size_t candidate =
            next > 0 && !layout.entries[next - 1].always_shown ? next - 1 : next;
        bool matched = false;
        for (; candidate < layout.entries.size(); ++candidate) {
            const std::string prefix = "  " + std::string(layout.entries[candidate].label) + ": ";
            // The longer size means that a value follows the label; a label with nothing after it
            // does not match.
            if (line.starts_with(prefix) && line.size() > prefix.size()) {
                matched = true;
                break;
            }
            // An always shown entry may not be passed over. Without this stop, a later label would
            // match and next would move beyond the missing entry, which the check after the loop
            // would then not see.
            if (candidate >= next && layout.entries[candidate].always_shown) {
                break;
            }
        }
        if (!matched) {
            return testing::AssertionFailure()
                   << "section \"" << section.heading << "\": unexpected line \"" << line << '"';
        }
        next = candidate + 1;
        // The 4 counts the two spaces before the label and the ": " after it.
        const auto value = line.substr(layout.entries[candidate].label.size() + 4);
        if (value.starts_with("unavailable") && !is_unavailable_form(value)) {
            return testing::AssertionFailure() << "malformed unavailable fact: \"" << line << '"';
        }
    }
    // Entries the lines never reached are still owed if they are always shown. This also covers a
    // section without lines, where next is still 0.
    for (std::size_t rest = next; rest < layout.entries.size(); ++rest) {
        if (layout.entries[rest].always_shown) {
            return testing::AssertionFailure()
                   << "section \"" << section.heading << "\" lacks the entry \""
                   << layout.entries[rest].label << '"';
        }
    }
    return testing::AssertionSuccess();
}

// Each verdict is "available <as> <limit> (...)" or "not available (...)",
// and may be followed by what to do; the others follow them in order, each
// shown where it applies, one that names threads on a line for each.
testing::AssertionResult has_verdicts(const Section& section) {
    // Indexed like the layout's entries: the first wording belongs to the first verdict and the
    // second to the second, so the order here must follow the order of the layout.
    constexpr std::array<std::string_view, 2> available_as{"available up to priority ",
                                                           "available down to nice "};
    // Held as a copy, so that the reference to its entries below stays valid for the whole
    // function.
    const auto layout = kiv::diagnostics::report_layout().back();
    const auto& entries = layout.entries;
    // The entry the last line was, one past it before the first.
    std::size_t verdict = 0;
    // One past the last entry accounted for, so it is both where the next line is looked for and
    // where the final check for missing entries begins.
    std::size_t seen = 0;
    for (std::string_view line : section.lines) {
        if (line.starts_with("    what to do: ")) {
            continue;
        }
        const auto label_of = [&entries](std::size_t index) {
            return "  " + std::string(entries[index].label) + ": ";
        };
        // Past the first two, an entry may repeat, and one not always shown
        // may be left out.
        std::size_t next = seen;
        // Only entries after the first two may repeat. With seen at 3, a line that carries the
        // label of entry 2 is taken as another line of that entry, and seen stays at 3.
        if (seen > available_as.size() && line.starts_with(label_of(seen - 1))) {
            next = seen - 1;
        } else {
            // The search moves only over entries that may be absent, and never over the first two.
            // A line that fits neither of those therefore stays at its expected index and is
            // reported as malformed further down.
            while (next < entries.size() && next > available_as.size() - 1 &&
                   !entries[next].always_shown && !line.starts_with(label_of(next))) {
                ++next;
            }
        }
        if (next == entries.size()) {
            return testing::AssertionFailure() << "a line after the verdict: \"" << line << '"';
        }
        for (std::size_t skipped = seen; skipped < next; ++skipped) {
            if (entries[skipped].always_shown) {
                return testing::AssertionFailure()
                       << "the verdict lacks \"" << entries[skipped].label << '"';
            }
        }
        verdict = next;
        seen = next + 1;
        const std::string label = label_of(verdict);
        if (!line.starts_with(label) || line.size() == label.size()) {
            return testing::AssertionFailure() << "malformed verdict: \"" << line << '"';
        }
        line.remove_prefix(label.size());
        // Beyond the first two, a label and some value are enough; the wording that follows
        // applies to the first two alone.
        if (verdict >= available_as.size()) {
            continue;
        }
        if (!line.ends_with(')')) {
            return testing::AssertionFailure() << "malformed verdict: \"" << line << '"';
        }
        if (line.starts_with("not available (")) {
            continue;
        }
        if (!line.starts_with(available_as[verdict])) {
            return testing::AssertionFailure() << "malformed verdict: \"" << line << '"';
        }
        // What is left starts with the limit. "available down to nice -5 (...)" leaves "-5 (...)",
        // so space is 2 and "-5" is tested as a number.
        line.remove_prefix(available_as[verdict].size());
        const auto space = line.find(" (");
        if (space == std::string_view::npos || !is_number(line.substr(0, space))) {
            return testing::AssertionFailure() << "verdict without a limit: \"" << line << '"';
        }
    }
    for (std::size_t rest = seen; rest < entries.size(); ++rest) {
        if (entries[rest].always_shown) {
            return testing::AssertionFailure()
                   << "the verdict lacks \"" << entries[rest].label << '"';
        }
    }
    return testing::AssertionSuccess();
}

// Offsets from the start of a line, taken from the header. Rows are cut at these offsets, so each
// value has to stand under its own heading.
struct Table {
    std::array<std::size_t, 6> starts{};  // TID, POLICY, RTPRIO, NICE, CPUS, NAME
};

// Accepts the six names in this order with nothing but spaces between them, and nothing after
// NAME. In "  TID  POLICY..." TID starts at 2, the search goes on from 5, and POLICY is found at 7
// after a gap of two spaces.
std::optional<Table> read_table_header(std::string_view header) {
    constexpr std::array<std::string_view, 6> names{"TID",  "POLICY", "RTPRIO",
                                                    "NICE", "CPUS",   "NAME"};
    if (!header.starts_with("  TID")) {
        return std::nullopt;
    }
    Table table;
    std::size_t from = 0;
    for (std::size_t column = 0; column < names.size(); ++column) {
        const auto at = header.find(names[column], from);
        if (at == std::string_view::npos ||
            header.substr(from, at - from).find_first_not_of(' ') != std::string_view::npos) {
            return std::nullopt;
        }
        table.starts[column] = at;
        from = at + names[column].size();
    }
    if (from != header.size()) {
        return std::nullopt;
    }
    return table;
}

std::optional<ThreadRowText> read_row(const Table& table, std::string_view line) {
    const auto& starts = table.starts;
    // The offsets increase from column to column, so a line that reaches the CPUS column is long
    // enough for each substr below, which would throw if it started past the end.
    if (!line.starts_with("  ") || line.size() < starts[4]) {
        return std::nullopt;
    }
    std::array<std::string_view, 5> cells;
    for (std::size_t column = 0; column < cells.size(); ++column) {
        // The CPUS cell runs up to the NAME column, or to the end of the line when that comes
        // sooner, as it may in a row without a name.
        const auto end = column + 1 < cells.size() ? starts[column + 1] : starts[5];
        const auto cell = line.substr(starts[column], end - starts[column]);
        // The two spaces before the next column keep the cells apart.
        if (column + 1 < cells.size() && !cell.ends_with("  ")) {
            return std::nullopt;
        }
        // Only trailing spaces go. A value set off from the left edge of its column keeps its
        // leading spaces, and for the TID that makes the number unreadable.
        cells[column] = without_trailing_spaces(cell);
        if (cells[column].empty()) {
            return std::nullopt;
        }
    }
    ThreadRowText row;
    const auto tid_text = cells[0];
    const auto [end, error] =
        std::from_chars(tid_text.data(), tid_text.data() + tid_text.size(), row.tid);
    // Both tests are needed: from_chars stops without an error at the first character that is not
    // a digit, so "12x" would otherwise be read as 12.
    if (error != std::errc{} || end != tid_text.data() + tid_text.size()) {
        return std::nullopt;
    }
    row.policy = cells[1];
    row.real_time_priority = cells[2];
    row.nice = cells[3];
    row.cpus = cells[4];
    // A row may end before the NAME column, and row.name is then left as it was made. When there
    // is more, the two characters before the column must be spaces, or a long CPUS value would run
    // on into the name.
    if (line.size() > starts[5]) {
        if (line.substr(starts[5] - 2, 2) != "  ") {
            return std::nullopt;
        }
        row.name = line.substr(starts[5]);
    }
    return row;
}

// "Threads (<n>)" gives n; a bare "Threads" gives nothing.
std::optional<std::size_t> thread_count_of(std::string_view heading) {
    constexpr std::string_view prefix = "Threads (";
    if (!heading.starts_with(prefix) || !heading.ends_with(')')) {
        return std::nullopt;
    }
    // For "Threads (12)" the prefix takes 9 of the 12 characters and the closing bracket one,
    // leaving "12". Empty brackets give no digits, which from_chars reports as an error.
    const auto digits = heading.substr(prefix.size(), heading.size() - prefix.size() - 1);
    std::size_t count = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (error != std::errc{} || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return count;
}

// The first line wider than the report's width, but for a thread row and a
// line made wide by one word (a path too long to fit anywhere).
std::optional<std::string_view> first_wide_line(std::string_view report) {
    // Set by a line that starts with "Threads" and cleared by the next empty line, so the heading,
    // the table header and the rows are all exempt from the width.
    bool in_thread_table = false;
    for (const auto line : split_lines(report)) {
        if (line.starts_with("Threads")) {
            in_thread_table = true;
        } else if (line.empty()) {
            in_thread_table = false;
        }
        if (line.size() > kiv::diagnostics::report_width && !in_thread_table &&
            !kiv::diagnostics::is_one_word_too_wide(line)) {
            return line;
        }
    }
    return std::nullopt;
}

// Matches the whole heading or its leading words, so "Threads" finds "Threads (3)" but not a
// heading that runs on without a space. The first match wins. The pointer refers into the given
// vector, which must outlive its use; null means no such section.
const Section* find_section(const std::vector<Section>& sections, std::string_view heading) {
    for (const auto& section : sections) {
        if (section.heading == heading ||
            (section.heading.starts_with(heading) && section.heading[heading.size()] == ' ')) {
            return &section;
        }
    }
    return nullptr;
}

}  // namespace

std::vector<Section> split_sections(std::string_view report) {
    std::vector<Section> sections;
    bool starts_section = true;
    // Kept in a named string because the lines iterated below are views into it; the sections then
    // take copies. The width check looks at the report before this joining, so the two see
    // different lines.
    const std::string joined = kiv::diagnostics::joined_lines(report);
    for (const auto line : split_lines(joined)) {
        if (line.empty()) {
            starts_section = true;
            continue;
        }
        // True at the start as well, so the first line that is not empty always opens a section
        // and back() below has one to refer to. Several empty lines in a row do not create empty
        // sections.
        if (starts_section) {
            sections.push_back({std::string(line), {}});
            starts_section = false;
        } else {
            sections.back().lines.emplace_back(line);
        }
    }
    return sections;
}

std::optional<std::string> first_raw_control_byte(std::string_view text) {
    for (std::size_t offset = 0; offset < text.size(); ++offset) {
        // As a plain char, a byte such as 0xc3 could be negative and would be printed with its
        // sign extended.
        const auto byte = static_cast<unsigned char>(text[offset]);
        // Newline is the only control character let through: tabs, carriage returns and the bytes
        // of non-ASCII UTF-8 text are all reported.
        if (byte != '\n' && (byte < 0x20 || byte > 0x7e)) {
            char description[48];
            std::snprintf(description, sizeof description, "0x%02x at offset %zu", byte, offset);
            return description;
        }
    }
    return std::nullopt;
}

testing::AssertionResult is_well_formed(std::string_view report) {
    if (const auto raw = first_raw_control_byte(report)) {
        return testing::AssertionFailure() << "raw byte " << *raw;
    }
    // Checked on the report itself, since split_sections would treat two empty lines in a row just
    // like one.
    if (report.ends_with('\n') || report.find("\n\n\n") != std::string_view::npos) {
        return testing::AssertionFailure() << "sections are not separated by one empty line";
    }
    if (const auto wide = first_wide_line(report)) {
        return testing::AssertionFailure() << "a line wider than " << kiv::diagnostics::report_width
                                           << " columns: \"" << *wide << '"';
    }
    const auto sections = split_sections(report);
    const auto layout = kiv::diagnostics::report_layout();
    // With the counts equal, one index serves both lists in the loop that follows.
    if (sections.size() != layout.size()) {
        return testing::AssertionFailure() << sections.size() << " sections, not " << layout.size();
    }
    for (std::size_t index = 0; index < layout.size(); ++index) {
        const auto& heading = sections[index].heading;
        if (!heading.starts_with(layout[index].heading)) {
            return testing::AssertionFailure() << "section " << index << " is \"" << heading
                                               << "\", not \"" << layout[index].heading << '"';
        }
        // The title and the thread table are checked on their own below.
        if (layout[index].entries.empty()) {
            continue;
        }
        // The last section holds the verdicts, whose values have a wording of their own;
        // has_verdicts fetches the last layout itself, so it must be given the last section.
        const auto result = index + 1 == layout.size()
                                ? has_verdicts(sections[index])
                                : has_entries(sections[index], layout[index]);
        if (!result) {
            return result;
        }
    }

    // "Priority diagnostics for process <pid> (<name>), libkiv_threads <version>"
    const auto& title = sections[0];
    constexpr std::string_view version_end = "), libkiv_threads " KIV_THREADS_VERSION;
    // The loop has shown that the heading starts with the layout's text, so the rest can be cut
    // off by length. The first " (" ends the process id, and the version is matched from the end,
    // so the name between them may itself contain brackets.
    const std::string_view after_pid =
        std::string_view(title.heading).substr(layout[0].heading.size());
    const auto name_start = after_pid.find(" (");
    if (!title.lines.empty() || name_start == std::string_view::npos ||
        !is_number(after_pid.substr(0, name_start)) || !after_pid.ends_with(version_end)) {
        return testing::AssertionFailure() << "malformed title: \"" << title.heading << '"';
    }
    if (!is_number(std::string_view(sections[1].heading).substr(layout[1].heading.size()))) {
        return testing::AssertionFailure() << "malformed heading: \"" << sections[1].heading << '"';
    }

    const auto& threads = *find_section(sections, "Threads");
    const auto count = thread_count_of(threads.heading);
    if (!count) {
        // Without a count, the only form accepted is the bare heading with a single indented line
        // that says what failed and why.
        if (threads.heading != "Threads" || threads.lines.size() != 1 ||
            !threads.lines[0].starts_with("  ") ||
            !is_unavailable_form(std::string_view(threads.lines[0]).substr(2))) {
            return testing::AssertionFailure()
                   << "malformed thread section \"" << threads.heading << '"';
        }
        return testing::AssertionSuccess();
    }
    // One line more than the count, for the table's header: "Threads (3)" needs four lines. The
    // message treats an empty section separately because size() - 1 would wrap around there.
    if (threads.lines.size() != *count + 1) {
        return testing::AssertionFailure()
               << "the header says " << *count << " threads but "
               << (threads.lines.empty() ? 0 : threads.lines.size() - 1) << " rows follow";
    }
    if (!thread_rows(report)) {
        return testing::AssertionFailure() << "a thread row cannot be read";
    }
    return testing::AssertionSuccess();
}

// Gives the value of the first line with this label, so later lines of a repeated entry are not
// seen. Empty when the section or the label is absent. The label is matched together with its
// indent and ": ", so a label that merely begins with the same words does not match.
std::optional<std::string> entry(std::string_view report, std::string_view section,
                                 std::string_view label) {
    const auto sections = split_sections(report);
    const Section* found = find_section(sections, section);
    if (found == nullptr) {
        return std::nullopt;
    }
    const std::string prefix = "  " + std::string(label) + ": ";
    for (const auto& line : found->lines) {
        if (line.starts_with(prefix)) {
            return line.substr(prefix.size());
        }
    }
    return std::nullopt;
}

// Only the line directly after the verdict counts as its remedy. If another entry or the end of
// the section follows, the result is empty, so a remedy further down is not credited to the wrong
// verdict.
std::optional<std::string> remedy(std::string_view report, std::string_view verdict) {
    const auto sections = split_sections(report);
    const Section* found = find_section(sections, "Verdict");
    if (found == nullptr) {
        return std::nullopt;
    }
    const std::string prefix = "  " + std::string(verdict) + ": ";
    constexpr std::string_view remedy_prefix = "    what to do: ";
    const auto& lines = found->lines;
    for (auto line = lines.begin(); line != lines.end(); ++line) {
        if (line->starts_with(prefix)) {
            const auto next = std::next(line);
            if (next == lines.end() || !next->starts_with(remedy_prefix)) {
                return std::nullopt;
            }
            return next->substr(remedy_prefix.size());
        }
    }
    return std::nullopt;
}

// Returns the text between the two markers, with before looked for only past the end of after.
// From "set a to 5 now", the markers "to " and " now" give start 6, from 9 and end 10, so "5". An
// empty string means that a marker is missing or that nothing stands between them.
std::string remedy_part(std::string_view remedy, std::string_view after, std::string_view before) {
    const auto start = remedy.find(after);
    if (start == std::string_view::npos) {
        return {};
    }
    const auto from = start + after.size();
    const auto end = remedy.find(before, from);
    return end == std::string_view::npos ? std::string()
                                         : std::string(remedy.substr(from, end - from));
}

// All or nothing: one unreadable row empties the whole result, so a caller never gets a partial
// table. A header without rows gives an empty vector, not an empty optional. The count in the
// heading must be readable but is not compared with the rows here; is_well_formed does that.
std::optional<std::vector<ThreadRowText>> thread_rows(std::string_view report) {
    const auto sections = split_sections(report);
    const Section* threads = find_section(sections, "Threads");
    if (threads == nullptr || !thread_count_of(threads->heading) || threads->lines.empty()) {
        return std::nullopt;
    }
    const auto table = read_table_header(threads->lines[0]);
    if (!table) {
        return std::nullopt;
    }
    std::vector<ThreadRowText> rows;
    for (std::size_t index = 1; index < threads->lines.size(); ++index) {
        auto row = read_row(*table, threads->lines[index]);
        if (!row) {
            return std::nullopt;
        }
        rows.push_back(std::move(*row));
    }
    return rows;
}

}  // namespace reliability
