#include "reading/device_interrupts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "reading/gather.hpp"
#include "reading/kernel_files.hpp"

namespace kiv::diagnostics {

namespace {

constexpr std::size_t not_counted = std::numeric_limits<std::size_t>::max();

bool is_digit(char character) {
    return character >= '0' && character <= '9';
}

std::size_t after_spaces(std::string_view line, std::size_t at) {
    while (at < line.size() && line[at] == ' ') {
        ++at;
    }
    return at;
}

std::size_t after_digits(std::string_view line, std::size_t at) {
    while (at < line.size() && is_digit(line[at])) {
        ++at;
    }
    return at;
}

std::size_t word_end(std::string_view line, std::size_t at) {
    return std::min(line.find(' ', at), line.size());
}

std::string_view without_spaces_around(std::string_view text) {
    const std::size_t first = after_spaces(text, 0);
    const std::size_t last = text.find_last_not_of(' ');
    return first == text.size() ? std::string_view() : text.substr(first, last + 1 - first);
}

bool all_digits(std::string_view text) {
    return !text.empty() && after_digits(text, 0) == text.size();
}

// Whether a word after the chip's name tells the hardware interrupt or its
// trigger: a number, with the flow handler's name after a dash on x86
// ("5-edge"); "Level" or "Edge" where the kernel shows the trigger (arm64);
// or the handler's name alone, after a dash, where there is no number.
bool is_hardware_word(std::string_view word) {
    if (word.starts_with('-') || word == "Level" || word == "Edge" || word.starts_with("Level-") ||
        word.starts_with("Edge-")) {
        return true;
    }
    const std::size_t digits = after_digits(word, 0);
    return digits > 0 && (digits == word.size() || word[digits] == '-');
}

// Reads a count for each column from just after the label's colon on: digits
// that end at a space or at the line's end, after spaces, which may be none
// before the first, as arm64 writes "IPI0:" and a count of ten digits. Those
// of counted columns go into `counts` at their places; the others are
// stepped over. Gives where the last ended, or nothing where the line holds
// fewer or is out of that form.
std::optional<std::size_t> read_counts(std::string_view line, std::size_t at,
                                       const std::vector<std::size_t>& place_of_column,
                                       std::vector<std::uint64_t>& counts) {
    const std::size_t after_colon = at;
    for (const std::size_t place : place_of_column) {
        const std::size_t start = after_spaces(line, at);
        const std::size_t end = after_digits(line, start);
        if ((start == at && at != after_colon) || end == start ||
            (end < line.size() && line[end] != ' ')) {
            return std::nullopt;
        }
        if (place != not_counted && !parse_number(line.substr(start, end - start), counts[place])) {
            return std::nullopt;
        }
        at = end;
    }
    return at;
}

// The kernel prints every count as an unsigned 32-bit number, right-aligned
// in 10 places after a space: 11 bytes a column, whatever the count.
constexpr std::size_t column_width = 11;

// Whether the column_width bytes before `end` are a space, then a count
// right-aligned in the rest, ended at `end` by a space or the line's end.
bool is_aligned_count(std::string_view line, std::size_t end) {
    if (end < column_width || end > line.size() || (end < line.size() && line[end] != ' ')) {
        return false;
    }
    const std::size_t start = end - column_width;
    if (line[start] != ' ') {
        return false;
    }
    const std::size_t digits = after_spaces(line.substr(0, end), start);
    return digits < end && after_digits(line, digits) == end;
}

// Reads the counts the kernel's way: the first from just after the colon, as
// read_counts does, and each further one ending column_width bytes after the
// one before. Only the counted columns and the last are looked at; the others
// are stepped over without a look at their bytes, which spares reading a row
// of a many-CPU machine byte by byte for the few CPUs asked about. Gives where
// the last ended, or nothing where a column looked at is not where that width
// puts it; read_counts then reads the row column by column.
std::optional<std::size_t> read_counts_by_width(std::string_view line, std::size_t at,
                                                std::size_t columns,
                                                const std::vector<std::size_t>& counted_columns,
                                                std::vector<std::uint64_t>& counts) {
    const std::size_t start = after_spaces(line, at);
    const std::size_t first_end = after_digits(line, start);
    if (columns == 0 || first_end == start || (first_end < line.size() && line[first_end] != ' ')) {
        return std::nullopt;
    }
    const auto end_of = [first_end](std::size_t column) {
        return first_end + column * column_width;
    };
    const std::size_t last_end = end_of(columns - 1);
    if (columns > 1 && !is_aligned_count(line, last_end)) {
        return std::nullopt;
    }
    for (std::size_t place = 0; place < counted_columns.size(); ++place) {
        const std::size_t column = counted_columns[place];
        const std::size_t end = end_of(column);
        if (column > 0 && !is_aligned_count(line, end)) {
            return std::nullopt;
        }
        const std::size_t digits = column == 0 ? start : after_spaces(line, end - column_width);
        if (!parse_number(line.substr(digits, end - digits), counts[place])) {
            return std::nullopt;
        }
    }
    return last_end;
}

// What follows a numbered row's counts: the chip's name, the words of the
// hardware interrupt and its trigger, then the handlers' names, ", " between
// them, which may hold spaces themselves.
void read_what_follows(std::string_view rest, NumberedInterruptRow& row) {
    std::size_t at = after_spaces(rest, 0);
    if (at == rest.size()) {
        return;
    }
    std::size_t end = word_end(rest, at);
    row.chip = rest.substr(at, end - at);
    for (at = after_spaces(rest, end); at < rest.size(); at = after_spaces(rest, end)) {
        end = word_end(rest, at);
        const std::string_view word = rest.substr(at, end - at);
        if (!is_hardware_word(word)) {
            break;
        }
        if (!row.hardware.empty()) {
            row.hardware += ' ';
        }
        row.hardware += word;
    }
    std::string_view actions = rest.substr(at);
    while (!actions.empty()) {
        const std::size_t comma = std::min(actions.find(','), actions.size());
        const std::string_view name = without_spaces_around(actions.substr(0, comma));
        if (!name.empty()) {
            row.actions.emplace_back(name);
        }
        actions.remove_prefix(std::min(comma + 1, actions.size()));
    }
}

}  // namespace

InterruptTableParser::InterruptTableParser(const CpuList& cpus, KeepRow keep,
                                           SystemRows system_rows)
    : cpus_(cpus), keep_(std::move(keep)), system_rows_(system_rows) {}

void InterruptTableParser::feed(std::string_view piece) {
    while (!piece.empty()) {
        const std::size_t newline = piece.find('\n');
        if (newline == std::string_view::npos) {
            if (skipping_long_line_) {
                return;
            }
            if (partial_line_.size() + piece.size() > longest_interrupts_line) {
                partial_line_ = std::string();
                skipping_long_line_ = true;
                pass_over_line();
                return;
            }
            partial_line_ += piece;
            return;
        }
        const std::string_view line = piece.substr(0, newline);
        piece.remove_prefix(newline + 1);
        if (skipping_long_line_) {
            skipping_long_line_ = false;
        } else if (partial_line_.size() + line.size() > longest_interrupts_line) {
            partial_line_.clear();
            pass_over_line();
        } else if (!partial_line_.empty()) {
            partial_line_ += line;
            read_line(partial_line_);
            partial_line_.clear();
        } else {
            read_line(line);
        }
    }
}

std::optional<InterruptTable> InterruptTableParser::finish() {
    // The kernel ends every line with a newline: a last line without one was
    // cut short.
    if (!partial_line_.empty()) {
        partial_line_ = std::string();
        pass_over_line();
    }
    skipping_long_line_ = false;
    if (state_ != State::rows) {
        return std::nullopt;
    }
    return std::move(table_);
}

void InterruptTableParser::pass_over_line() {
    if (state_ == State::header) {
        state_ = State::not_interrupts;
    } else if (state_ == State::rows) {
        ++table_.lines_passed_over;
    }
}

void InterruptTableParser::read_line(std::string_view line) {
    switch (state_) {
        case State::header:
            read_header(line);
            break;
        case State::rows:
            if (after_spaces(line, 0) < line.size()) {
                read_row(line);
            }
            break;
        case State::not_interrupts:
            break;
    }
}

// "           CPU0       CPU1       CPU3       ": the kernel names the CPUs
// online when it writes the file, so numbers may be missing between them.
void InterruptTableParser::read_header(std::string_view line) {
    CpuList columns;
    for (std::size_t at = after_spaces(line, 0); at < line.size();
         at = after_spaces(line, word_end(line, at))) {
        const std::string_view word = line.substr(at, word_end(line, at) - at);
        unsigned cpu = 0;
        if (!word.starts_with("CPU") || !parse_number(word.substr(3), cpu) ||
            (!columns.empty() && cpu <= columns.back())) {
            state_ = State::not_interrupts;
            return;
        }
        columns.push_back(cpu);
    }
    if (columns.empty()) {
        state_ = State::not_interrupts;
        return;
    }
    place_of_column_.assign(columns.size(), not_counted);
    auto asked = cpus_.begin();
    for (std::size_t column = 0; column < columns.size(); ++column) {
        asked = std::lower_bound(asked, cpus_.end(), columns[column]);
        if (asked != cpus_.end() && *asked == columns[column]) {
            place_of_column_[column] = table_.counted_cpus.size();
            table_.counted_cpus.push_back(columns[column]);
            counted_columns_.push_back(column);
        }
    }
    table_.columns = std::move(columns);
    state_ = State::rows;
}

void InterruptTableParser::read_row(std::string_view line) {
    const std::size_t start = after_spaces(line, 0);
    const std::size_t colon = line.find(':', start);
    if (colon == std::string_view::npos) {
        pass_over_line();
        return;
    }
    const std::string_view label = line.substr(start, colon - start);
    if (label.empty() || label.find(' ') != std::string_view::npos) {
        pass_over_line();
        return;
    }
    const std::size_t after_label = colon + 1;
    row_counts_.resize(table_.counted_cpus.size());

    if (all_digits(label)) {
        unsigned number = 0;
        if (!parse_number(label, number) || (last_number_ && number <= *last_number_)) {
            pass_over_line();
            return;
        }
        const auto end = read_counts_of_row(line, after_label, row_counts_);
        if (!end) {
            pass_over_line();
            return;
        }
        ++numbered_rows_;
        last_number_ = number;
        if (keep_ && !keep_(number)) {
            return;
        }
        NumberedInterruptRow row{.number = number, .counts = row_counts_};
        read_what_follows(line.substr(*end), row);
        table_.numbered.push_back(std::move(row));
        return;
    }

    // A count for the whole system: one number and nothing after it.
    const std::size_t first = after_spaces(line, after_label);
    const std::size_t first_end = after_digits(line, first);
    if (first_end > first && after_spaces(line, first_end) == line.size()) {
        std::uint64_t value = 0;
        if (!parse_number(line.substr(first, first_end - first), value)) {
            pass_over_line();
            return;
        }
        if (system_rows_ == SystemRows::kept) {
            table_.system.push_back({.name = std::string(label), .system_wide = value});
        }
        return;
    }
    const auto end = read_counts_of_row(line, after_label, row_counts_);
    if (!end) {
        pass_over_line();
        return;
    }
    if (system_rows_ == SystemRows::counted_alone) {
        return;
    }
    table_.system.push_back({.name = std::string(label),
                             .counts = row_counts_,
                             .description = std::string(without_spaces_around(line.substr(*end)))});
}

std::optional<std::size_t> InterruptTableParser::read_counts_of_row(
    std::string_view line, std::size_t after_label, std::vector<std::uint64_t>& counts) const {
    if (const auto end = read_counts_by_width(line, after_label, place_of_column_.size(),
                                              counted_columns_, counts)) {
        return end;
    }
    return read_counts(line, after_label, place_of_column_, counts);
}

std::optional<InterruptTable> interrupt_table_in(std::string_view text, const CpuList& cpus) {
    InterruptTableParser parser(cpus);
    parser.feed(text);
    return parser.finish();
}

namespace {

// What read_cpu_list gives for a file that holds no CPU list.
constexpr int not_a_cpu_list = -1;

// Reads a file that holds a CPU list into `cpus`. Returns 0, the error number
// or not_a_cpu_list. `contents` and `cpus` keep their room from one file to the
// next.
int read_cpu_list(const char* path, std::string& contents, CpuList& cpus) {
    // An interrupt's list is short: "0-255" on a machine of 256 CPUs, some
    // 600 bytes where it names every other one of them, which takes a second
    // read.
    constexpr std::size_t first_read = 256;
    if (const int error = read_file(AT_FDCWD, path, contents, first_read)) {
        return error;
    }
    return parse_cpu_list_into(contents, cpus) ? 0 : not_a_cpu_list;
}

Unavailable unreadable_list(const std::string& path, int error) {
    return error == not_a_cpu_list ? unexpected_contents(path) : failure_of(path, error);
}

}  // namespace

Fact<DeviceInterrupts> read_device_interrupts(const CpuList& cpus, CountsPerCpu counts,
                                              std::string_view proc) {
    std::string table_path(proc);
    table_path += "/interrupts";
    DeviceInterrupts interrupts{.cpus = cpus};

    // Each numbered interrupt's CPUs, read as its row comes: only the rows of
    // those delivered to the CPUs go into the table, so that a machine of many
    // interrupts keeps no more than those.
    std::string path(proc);
    path += "/irq/";
    const std::size_t folder_end = path.size();
    std::string contents;
    // The CPUs of the rows kept, in their order.
    std::vector<std::pair<CpuList, AffinityFile>> kept;
    CpuList affinity;
    // Makes `path` the interrupt's folder, "<proc>/irq/<number>/", and gives
    // where a file's name goes in it.
    const auto to_folder_of = [&path, folder_end](unsigned number) {
        path.resize(folder_end);
        std::array<char, 16> digits{};
        const auto written = std::to_chars(digits.begin(), digits.end(), number).ptr;
        path.append(digits.data(), written);
        path += '/';
        return path.size();
    };
    const auto delivered_to_cpus = [&](unsigned number) {
        const std::size_t name_at = to_folder_of(number);

        path += "effective_affinity_list";
        AffinityFile file = AffinityFile::effective;
        int error = read_cpu_list(path.c_str(), contents, affinity);
        if (error == ENOENT || (error == 0 && affinity.empty())) {
            path.resize(name_at);
            path += "smp_affinity_list";
            file = AffinityFile::allowed;
            error = read_cpu_list(path.c_str(), contents, affinity);
        }
        if (error != 0) {
            ++interrupts.affinity_unreadable;
            if (!interrupts.first_unreadable) {
                interrupts.first_unreadable = unreadable_list(path, error);
            }
            return false;
        }
        if (!share_a_cpu(affinity, cpus)) {
            return false;
        }
        kept.emplace_back(affinity, file);
        return true;
    };

    std::optional<InterruptTable> table;
    {
        // Without blocking: nothing put in the file's place can stall the caller.
        const FileDescriptor file(
            open(table_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (file.get() < 0) {
            return failure_of(table_path, errno);
        }
        // The report shows the device interrupts alone.
        InterruptTableParser parser(cpus, delivered_to_cpus,
                                    InterruptTableParser::SystemRows::counted_alone);
        // The kernel gives a page a read, or a row where one is longer, however
        // much room a read offers, so the text comes in many reads, parsed as
        // they come rather than gathered whole. The room is larger than a page
        // for a file that gives more a read, such as one mounted in its place,
        // and left unfilled until read into.
        constexpr std::size_t room = std::size_t{64} << 10;
        const auto piece = std::make_unique_for_overwrite<char[]>(room);
        for (std::size_t total = 0; total < longest_interrupts_text;) {
            const ssize_t count =
                read(file.get(), piece.get(), std::min(room, longest_interrupts_text - total));
            if (count < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return failure_of(table_path, errno);
            }
            if (count == 0) {
                break;
            }
            total += static_cast<std::size_t>(count);
            parser.feed(std::string_view(piece.get(), static_cast<std::size_t>(count)));
        }
        table = parser.finish();
        interrupts.numbered_interrupts = parser.numbered_rows();
    }
    if (!table) {
        return unexpected_contents(table_path);
    }
    interrupts.counted_cpus = std::move(table->counted_cpus);
    interrupts.lines_passed_over = table->lines_passed_over;

    interrupts.on_cpus.reserve(kept.size());
    for (std::size_t index = 0; index < kept.size(); ++index) {
        NumberedInterruptRow& row = table->numbered[index];
        auto& [affinity, file] = kept[index];
        DeviceInterrupt interrupt{.affinity = std::move(affinity), .affinity_file = file};
        for (const std::uint64_t count : row.counts) {
            interrupt.count_on_cpus += count;
        }
        if (counts == CountsPerCpu::summed) {
            row.counts = {};
        }
        interrupt.row = std::move(row);
        to_folder_of(interrupt.row.number);
        path += "smp_affinity_list";
        struct stat status {};
        if (stat(path.c_str(), &status) != 0) {
            interrupt.can_be_moved = failure_of(path, errno);
        } else {
            interrupt.can_be_moved = (status.st_mode & S_IWUSR) != 0;
        }
        // A move written to smp_affinity_list takes effect at the interrupt's
        // next arrival, so until then its effective CPUs are still the old
        // ones: the allowed CPUs say where it goes next.
        if (file == AffinityFile::effective && status.st_mode & S_IWUSR) {
            CpuList allowed;
            if (read_cpu_list(path.c_str(), contents, allowed) == 0) {
                interrupt.allowed = std::move(allowed);
            }
        }
        interrupts.on_cpus.push_back(std::move(interrupt));
    }
    return interrupts;
}

}  // namespace kiv::diagnostics
