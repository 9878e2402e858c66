// The reading of /proc/interrupts against any bytes, for CPUs the input picks:
// the table must be what a plain reading of the format gives, whether the text
// comes whole or in pieces of any size; and a CPU list, as an interrupt's
// affinity file holds it, must read as a plain reading of ranges gives it,
// and meet the asked CPUs exactly where the two lists share one.
//
// The input: a byte that picks the table or a CPU list, eight bytes whose bits
// ask for CPUs 0 to 63, two bytes for one more CPU (none where they are 0), a
// byte for the size of the pieces, then the text.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "reading/device_interrupts.hpp"
#include "reading/kernel_files.hpp"

namespace {

using kiv::diagnostics::CpuList;
using kiv::diagnostics::InterruptTable;
using kiv::diagnostics::NumberedInterruptRow;
using kiv::diagnostics::SystemInterruptRow;

using fuzz_input::digits_value;
using fuzz_input::take;
using fuzz_input::violated;

// A word of a line: where it starts and ends.
struct Word {
    // Offsets into the text that was split, with the end one past the word's last byte. They mean
    // nothing for another text, so words of a substring must be looked up in that same substring.
    std::size_t start = 0;
    std::size_t end = 0;
};

// The words of a text, set apart by spaces.
std::vector<Word> words_of(std::string_view text) {
    // Only the space separates words; a tab or any other byte is part of a word. Runs of spaces
    // give no empty words.
    std::vector<Word> words;
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] == ' ') {
            ++at;
            continue;
        }
        const std::size_t end = std::min(text.find(' ', at), text.size());
        words.push_back({at, end});
        at = end;
    }
    return words;
}

std::string_view word(std::string_view text, const Word& at) {
    return text.substr(at.start, at.end - at.start);
}

std::string_view stripped(std::string_view text) {
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    return text;
}

// Sets no limit on length, unlike digits_value: a 30-digit text passes here but has no 64-bit
// value. Empty text is not a number.
bool digits_only(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char character) {
        return character >= '0' && character <= '9';
    });
}

bool is_hardware(std::string_view text) {
    if (text.starts_with('-') || text == "Level" || text == "Edge" || text.starts_with("Level-") ||
        text.starts_with("Edge-")) {
        return true;
    }
    // The part before the first dash decides, or the whole word if it has none: "24-edge" and "24"
    // count as hardware, "eth0-rx" does not.
    const std::string_view number = text.substr(0, std::min(text.find('-'), text.size()));
    return digits_only(number);
}

// The table read the plain way: the text cut into lines, each line into words.
class PlainReading {
  public:
    // Keeps a reference, so the list must outlive the reader. The table builds up across calls, so
    // one object reads one text.
    explicit PlainReading(const CpuList& cpus) : cpus_(cpus) {}

    std::optional<InterruptTable> read(std::string_view text) {
        std::vector<std::string_view> lines;
        std::size_t at = 0;
        // Only lines ended by a newline are collected. Bytes after the last newline are never
        // parsed as a row, even if they would make a good one.
        for (std::size_t newline; (newline = text.find('\n', at)) != std::string_view::npos;
             at = newline + 1) {
            lines.push_back(text.substr(at, newline - at));
        }
        const bool cut = at < text.size();
        // The header must be read before any row, as it sets the columns that the rows are counted
        // by. With no complete, short enough and valid first line there is no table at all,
        // whereas a bad row later only adds to the count of lines passed over.
        if (lines.empty() || lines.front().size() > kiv::diagnostics::longest_interrupts_line ||
            !header(lines.front())) {
            return std::nullopt;
        }
        // A refused row leaves nothing in the table, because row() appends only once the whole
        // line has been read. A blank line is neither stored nor counted as passed over.
        for (std::size_t index = 1; index < lines.size(); ++index) {
            if (lines[index].size() > kiv::diagnostics::longest_interrupts_line ||
                !row(lines[index])) {
                ++table_.lines_passed_over;
            }
        }
        if (cut) {
            ++table_.lines_passed_over;
        }
        return table_;
    }

  private:
    bool header(std::string_view line) {
        for (const Word& at : words_of(line)) {
            const std::string_view name = word(line, at);
            const auto cpu = name.starts_with("CPU") ? digits_value(name.substr(3)) : std::nullopt;
            // CPU numbers must rise strictly but may leave gaps: "CPU0 CPU2" is a header, "CPU2
            // CPU0" is not. The UINT_MAX test comes before the casts below, which would otherwise
            // cut the number short.
            if (!cpu || *cpu > UINT_MAX ||
                (!table_.columns.empty() && *cpu <= table_.columns.back())) {
                return false;
            }
            table_.columns.push_back(static_cast<unsigned>(*cpu));
            // Counted CPUs are those both asked for and named in the header, in the header's
            // order. An asked CPU without a column is left out without an error.
            if (std::find(cpus_.begin(), cpus_.end(), *cpu) != cpus_.end()) {
                table_.counted_cpus.push_back(static_cast<unsigned>(*cpu));
            }
        }
        return !table_.columns.empty();
    }

    // Whether `field` is a space, then a count right-aligned in ten places.
    static bool kernels_field(std::string_view field) {
        if (field.size() != 11 || field.front() != ' ') {
            return false;
        }
        // Stripping takes spaces off both ends, so the ends_with test below is what refuses a
        // count with spaces after it. A field such as " 12 34" padded to 11 bytes fails because
        // the inner space is not a digit.
        const std::string_view count = stripped(field);
        return digits_only(count) && field.ends_with(count);
    }

    // Reads the counts by the kernel's width, where the counted columns and
    // the last end 11 bytes a column after the first count, each a field of
    // the kernel's, followed by a space or nothing.
    std::optional<std::size_t> read_counts_by_width(std::string_view rest,
                                                    const std::vector<Word>& words,
                                                    std::vector<std::uint64_t>& counts) {
        // The end of the first count anchors all the others, so it must be a number. It may have
        // any width, as the spacing before it is not checked.
        if (words.empty() || !digits_only(word(rest, words.front()))) {
            return std::nullopt;
        }
        const std::size_t columns = table_.columns.size();
        std::vector<std::uint64_t> read;
        for (std::size_t column = 0; column < columns; ++column) {
            const bool counted = std::find(table_.counted_cpus.begin(), table_.counted_cpus.end(),
                                           table_.columns[column]) != table_.counted_cpus.end();
            // Uncounted columns are skipped unread, so odd bytes there do not fail the row. The
            // last column is checked even if uncounted, because the row's tail starts where it
            // ends.
            if (!counted && column + 1 < columns) {
                continue;
            }
            // If the first count ends at 11, column 2 ends at 11 + 22 = 33 and its field is bytes
            // 22 to 32.
            const std::size_t end = words.front().end + 11 * column;
            std::string_view count = word(rest, words.front());
            if (column > 0) {
                // The size is tested first so that neither the byte after the field nor the field
                // itself is read past the end. A non-space right after the field means the count
                // is wider than its place.
                if (end > rest.size() || (end < rest.size() && rest[end] != ' ') ||
                    !kernels_field(rest.substr(end - 11, 11))) {
                    return std::nullopt;
                }
                count = stripped(rest.substr(end - 11, 11));
            }
            if (counted) {
                const auto value = digits_value(count);
                // Only the first count can fail here, since the later fields hold at most ten
                // digits and always fit 64 bits.
                if (!value) {
                    return std::nullopt;
                }
                read.push_back(*value);
            }
        }
        // The caller's vector is touched only on success, so a failed attempt leaves it empty for
        // the word-by-word reading that follows.
        counts = std::move(read);
        return words.front().end + 11 * (columns - 1);
    }

    // Reads the counts by the kernel's width, or else from the first `columns`
    // words of `rest`; gives where the last ended, or nothing.
    std::optional<std::size_t> read_counts(std::string_view rest, const std::vector<Word>& words,
                                           std::vector<std::uint64_t>& counts) {
        // The width reading comes first and wins where both would work. A count of more than ten
        // digits pushes later columns out of place, and then the words are taken in order instead.
        if (const auto end = read_counts_by_width(rest, words, counts)) {
            return end;
        }
        if (words.size() < table_.columns.size()) {
            return std::nullopt;
        }
        for (std::size_t column = 0; column < table_.columns.size(); ++column) {
            const std::string_view count = word(rest, words[column]);
            // Here every column must be digits, counted or not, but only a counted one must also
            // fit 64 bits.
            if (!digits_only(count)) {
                return std::nullopt;
            }
            const auto counted = std::find(table_.counted_cpus.begin(), table_.counted_cpus.end(),
                                           table_.columns[column]);
            if (counted != table_.counted_cpus.end()) {
                const auto value = digits_value(count);
                if (!value) {
                    return std::nullopt;
                }
                counts.push_back(*value);
            }
        }
        return words[table_.columns.size() - 1].end;
    }

    // Whether the line is a row, or blank; a row goes into the table.
    bool row(std::string_view line) {
        const std::vector<Word> line_words = words_of(line);
        if (line_words.empty()) {
            return true;
        }
        const std::string_view first = word(line, line_words.front());
        const std::size_t colon = first.find(':');
        // The colon must be in the first word with something before it, so " : 5" and "CPU 0: 5"
        // are refused.
        if (colon == std::string_view::npos || colon == 0) {
            return false;
        }
        const std::string_view label = first.substr(0, colon);
        // The rest starts right after the colon, even inside the first word, so "24:7" still has 7
        // as its first count.
        const std::string_view rest = line.substr(line_words.front().start + colon + 1);
        const std::vector<Word> words = words_of(rest);
        if (digits_only(label)) {
            const auto number = digits_value(label);
            // Interrupt numbers must rise strictly down the table, so a repeated or smaller number
            // makes its row one of those passed over.
            if (!number || *number > UINT_MAX ||
                (!table_.numbered.empty() && *number <= table_.numbered.back().number)) {
                return false;
            }
            NumberedInterruptRow numbered{.number = static_cast<unsigned>(*number)};
            const auto end = read_counts(rest, words, numbered.counts);
            if (!end) {
                return false;
            }
            // After the counts comes the chip, then any hardware words, then the actions. From "
            // PCI-MSI 524288-edge  eth0, eth1" come chip "PCI-MSI", hardware "524288-edge" and
            // actions "eth0" and "eth1". Any of the three may be missing.
            const std::string_view tail = rest.substr(*end);
            const std::vector<Word> tail_words = words_of(tail);
            std::size_t index = 0;
            if (index < tail_words.size()) {
                numbered.chip = word(tail, tail_words[index++]);
            }
            for (; index < tail_words.size() && is_hardware(word(tail, tail_words[index]));
                 ++index) {
                // Hardware words are joined by one space, however many stood between them in the
                // line.
                numbered.hardware += (numbered.hardware.empty() ? "" : " ");
                numbered.hardware += word(tail, tail_words[index]);
            }
            if (index < tail_words.size()) {
                // The actions run from the first word that is not hardware to the end of the line,
                // and are split at commas only, so a name may hold spaces.
                std::string_view actions = tail.substr(tail_words[index].start);
                for (std::size_t comma; !actions.empty(); actions.remove_prefix(comma)) {
                    const std::size_t end_of_name = std::min(actions.find(','), actions.size());
                    // This is the number of bytes to drop, comma included. It is at least 1, so
                    // the loop ends, and never more than remain, as remove_prefix requires.
                    comma = std::min(end_of_name + 1, actions.size());
                    const std::string_view name = stripped(actions.substr(0, end_of_name));
                    if (!name.empty()) {
                        numbered.actions.emplace_back(name);
                    }
                }
            }
            table_.numbered.push_back(std::move(numbered));
            return true;
        }
        SystemInterruptRow system{.name = std::string(label)};
        // A lone number is taken as one total for the system, and the counts stay empty. This is
        // tested before the columns are, so in a table with a single CPU "NMI: 5" is also a total
        // and not that CPU's count.
        if (words.size() == 1 && digits_only(word(rest, words.front()))) {
            system.system_wide = digits_value(word(rest, words.front()));
            if (!system.system_wide) {
                return false;
            }
            table_.system.push_back(std::move(system));
            return true;
        }
        const auto end = read_counts(rest, words, system.counts);
        if (!end) {
            return false;
        }
        // The spaces at the ends go, those between the words of the description stay.
        system.description = stripped(rest.substr(*end));
        table_.system.push_back(std::move(system));
        return true;
    }

    const CpuList& cpus_;
    InterruptTable table_;
};

void check_table(std::string_view text, const CpuList& cpus, std::size_t piece) {
    const auto whole = kiv::diagnostics::interrupt_table_in(text, cpus);
    if (whole != PlainReading(cpus).read(text)) {
        violated("the table differs from the plain reading");
    }
    kiv::diagnostics::InterruptTableParser parser(cpus);
    // The piece must be at least 1 or the loop would not advance. Empty text feeds nothing, and
    // finish() must then still agree with the whole reading.
    for (std::size_t at = 0; at < text.size(); at += piece) {
        parser.feed(text.substr(at, piece));
    }
    if (parser.finish() != whole) {
        violated("the table read in pieces differs from the table read whole");
    }
}

std::optional<CpuList> plain_cpu_list(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    CpuList cpus;
    // An empty list is a valid reading with no CPUs, which differs from the nothing returned for a
    // malformed text.
    if (text.empty()) {
        return cpus;
    }
    // Running while at equals the size lets a trailing comma show: "1," comes round again with an
    // empty range, which has no digits and fails the list.
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t end = std::min(text.find(',', at), text.size());
        const std::string_view range = text.substr(at, end - at);
        const std::size_t dash = range.find('-');
        // Without a dash, substr takes the whole range, and the last CPU is then the first.
        const auto first = digits_value(range.substr(0, dash));
        const auto last =
            dash == std::string_view::npos ? first : digits_value(range.substr(dash + 1));
        // Ranges must rise and not overlap: "0-2,5" gives 0, 1, 2 and 5, while "3-1" and "0-2,2"
        // give nothing. Testing the last CPU against most_cpus before the loop below also keeps a
        // huge range from being expanded.
        if (!first || !last || *first > *last || *last >= kiv::diagnostics::most_cpus ||
            (!cpus.empty() && *first <= cpus.back())) {
            return std::nullopt;
        }
        for (std::uint64_t cpu = *first; cpu <= *last; ++cpu) {
            cpus.push_back(static_cast<unsigned>(cpu));
        }
        at = end + 1;
    }
    return cpus;
}

void check_cpu_list(std::string_view text, const CpuList& cpus) {
    const auto list = kiv::diagnostics::parse_cpu_list(text);
    if (list != plain_cpu_list(text)) {
        violated("the CPU list differs from the plain reading");
    }
    if (!list) {
        return;
    }
    // Compares every pair, so the expected answer does not depend on either list being sorted.
    const bool meet = std::any_of(list->begin(), list->end(), [&cpus](unsigned cpu) {
        return std::find(cpus.begin(), cpus.end(), cpu) != cpus.end();
    });
    if (kiv::diagnostics::share_a_cpu(*list, cpus) != meet) {
        violated("the lists meet otherwise than where they share a CPU");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // The order of these calls is the layout of the first 12 bytes; changing it gives existing
    // inputs another meaning. Inputs shorter than that read the missing values as zeros.
    const auto kind = take<std::uint8_t>(input);
    const auto mask = take<std::uint64_t>(input);
    const auto extra = take<std::uint16_t>(input);
    const auto piece = take<std::uint8_t>(input);
    CpuList cpus;
    for (unsigned cpu = 0; cpu < 64; ++cpu) {
        if ((mask >> cpu) & 1) {
            cpus.push_back(cpu);
        }
    }
    // Values 1 to 63 are ignored as well as 0, since the mask already covers those CPUs. The list
    // therefore stays in rising order without duplicates.
    if (extra >= 64) {
        cpus.push_back(extra);
    }
    if (kind % 2 == 0) {
        // Adding 1 gives pieces of 1 to 256 bytes, so check_table never gets a size of 0. The sum
        // is made in size_t, where 255 + 1 does not wrap.
        check_table(input, cpus, std::size_t{piece} + 1);
    } else {
        check_cpu_list(input, cpus);
    }
    return 0;
}
