/*
 * Turns single facts into report text by appending to a string that the caller owns, so that
 * sections and entries build one string without temporaries. The composite writers are made of the
 * smaller ones: append_waits, for instance, goes through append_duration and append_share, and
 * these through append_number. Arithmetic is in integers except for the share, and each writer
 * deals with its own special values, such as zero, "unlimited" or an unknown policy. Text from
 * outside goes through append_escaped for reading or append_shell_word for pasting into a shell.
 */
#include "report/report_values.hpp"

#include <sched.h>

#include <algorithm>

#include "names.hpp"

namespace kiv::diagnostics::rendering {

void append_unavailable(std::string& out, const Unavailable& unavailable) {
    out += "unavailable (";
    out += unavailable.what_failed;
    out += ": ";
    out += unavailable.reason;
    out += ')';
}

// The empty result is the signal for "not in the table"; append_policy turns it into "unknown
// (n)", so a policy number that the table lacks still reaches the reader.
std::string_view policy_name(int policy) {
    for (const auto& [value, name] : names::scheduling_policies) {
        if (value == policy) {
            return name;
        }
    }
    return {};
}

void append_policy(std::string& out, int policy) {
    if (const auto name = policy_name(policy); !name.empty()) {
        out += name;
        return;
    }
    out += "unknown (";
    append_number(out, policy);
    out += ')';
}

// Expects the CPUs in ascending order without repeats, since it joins a number just to the one
// right after it. For {0, 1, 2, 5} the first pass moves `last` to index 2 and writes "0-2"; the
// second starts at index 3 and adds ",5".
void append_cpu_list(std::string& out, const CpuList& cpus) {
    if (cpus.empty()) {
        out += "none";
        return;
    }
    for (std::size_t first = 0; first < cpus.size();) {
        std::size_t last = first;
        while (last + 1 < cpus.size() && cpus[last + 1] == cpus[last] + 1) {
            ++last;
        }
        // `first` is an index, not a CPU number, so a list that begins with CPU 4 gets no leading
        // comma.
        if (first != 0) {
            out += ',';
        }
        append_number(out, cpus[first]);
        if (last != first) {
            out += '-';
            append_number(out, cpus[last]);
        }
        first = last + 1;
    }
}

void append_limit_value(std::string& out, std::uint64_t value, std::string_view unit) {
    // The special value is tested first, so it is never printed as a number and takes no unit.
    if (value == unlimited) {
        out += "unlimited";
        return;
    }
    append_number(out, value);
    out += unit;
}

void append_limit(std::string& out, const ResourceLimit& limit, std::string_view unit) {
    append_limit_value(out, limit.soft, unit);
    out += " (hard ";
    append_limit_value(out, limit.hard, unit);
    out += ')';
}

// For 50'000 ns, `microseconds` is 50: the whole part is 0 and the fraction 50. Dropping its
// trailing zero leaves 5 with `decimals` at 2, and one zero is put in front, which gives "0.05".
void append_milliseconds(std::string& out, std::chrono::nanoseconds duration) {
    const auto count = duration.count();
    if (count < 0) {
        out += '-';
    }
    // Through unsigned so that the most negative count has a magnitude too.
    const auto magnitude =
        count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
    // Half a microsecond rounds away from zero, as the sign is already written: 1'234'500 ns
    // becomes 1235 microseconds, or "1.235".
    const auto microseconds = magnitude / 1000 + (magnitude % 1000 >= 500 ? 1 : 0);
    append_number(out, microseconds / 1000);
    auto fraction = microseconds % 1000;
    if (fraction == 0) {
        return;
    }
    // Counts the digits that must stand after the point. It falls with each zero dropped, and the
    // loop ends because a fraction of 0 has returned above.
    int decimals = 3;
    while (fraction % 10 == 0) {
        fraction /= 10;
        --decimals;
    }
    out += '.';
    // The fraction is below 1000, so three characters hold it and to_chars cannot run out of room.
    std::array<char, 3> padded{'0', '0', '0'};
    const auto result = std::to_chars(padded.data(), padded.data() + padded.size(), fraction);
    const auto length = static_cast<int>(result.ptr - padded.data());
    out.append(static_cast<std::size_t>(decimals - length), '0');
    out.append(padded.data(), result.ptr);
}

void append_duration(std::string& out, std::uint64_t nanoseconds) {
    constexpr std::uint64_t second = 1'000'000'000;
    constexpr std::uint64_t hour = 3600 * second;
    if (nanoseconds < second) {
        // Below a second the value fits a signed 64-bit count, so the cast loses nothing.
        append_milliseconds(out, std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds)));
        out += " ms";
        return;
    }
    const bool in_hours = nanoseconds >= hour;
    const std::uint64_t unit = in_hours ? hour : second;
    // Divides down to hundredths of the unit before rounding to tenths, so no product can
    // overflow. For 2'346'000'000 ns that is 234 hundredths, then (234 + 5) / 10 = 23, written as
    // "2.3 s".
    const std::uint64_t tenths = (nanoseconds / (unit / 100) + 5) / 10;
    append_number(out, tenths / 10);
    out += '.';
    append_number(out, tenths % 10);
    out += in_hours ? " h" : " s";
}

// For 1 of 3 the sum is 333.8, cut to 333 and written as "33.3%"; 1 of 10'000 is cut to 0 and
// becomes "under 0.1%". A part larger than the whole is allowed and gives more than 100%, which a
// CPU quota above one CPU needs.
void append_share(std::string& out, std::uint64_t part, std::uint64_t whole) {
    if (whole == 0) {
        out += "-";
        return;
    }
    // In thousandths, through long double so that no product overflows.
    const auto thousandths = static_cast<std::uint64_t>(
        static_cast<long double>(part) * 1000 / static_cast<long double>(whole) + 0.5L);
    if (thousandths == 0 && part > 0) {
        out += "under 0.1%";
        return;
    }
    append_number(out, thousandths / 10);
    out += '.';
    append_number(out, thousandths % 10);
    out += '%';
}

void append_waits(std::string& out, const ThreadWaits& waits) {
    append_duration(out, waits.run_delay_ns);
    out += " in the ";
    append_duration(out, waits.lifetime_ns);
    out += " since it started (";
    append_share(out, waits.run_delay_ns, waits.lifetime_ns);
    out += "); ";
    append_number(out, waits.involuntary_switches);
    out += waits.involuntary_switches == 1 ? " involuntary context switch"
                                           : " involuntary context switches";
}

// A thread table that could not be read gives false, so the answer does not tell "none" from "not
// known".
bool has_real_time_threads(const Facts& facts) {
    const auto* rows = known(facts.threads);
    return rows != nullptr && std::any_of(rows->begin(), rows->end(), [](const ThreadRow& row) {
               return is_real_time_or_deadline(row.policy);
           });
}

void append_bytes(std::string& out, std::uint64_t bytes) {
    append_number(out, bytes);
    out += " bytes";
    constexpr std::uint64_t kib = 1024;
    // Zero divides evenly by anything, so it is kept out by name. 65536 gets "(64 KiB)", 1048576
    // gets "(1 MiB)", and 1572864, being one and a half MiB, gets "(1536 KiB)".
    if (bytes != 0 && bytes % kib == 0) {
        out += " (";
        if (bytes % (kib * kib) == 0) {
            append_number(out, bytes / (kib * kib));
            out += " MiB)";
        } else {
            append_number(out, bytes / kib);
            out += " KiB)";
        }
    }
}

std::string_view preemption_name(Preemption preemption) {
    const auto& model = names::preemption_models[preemption];
    return preemption == Preemption::none ? model.at_boot : model.configuration;
}

std::string_view seccomp_mode_name(SeccompMode mode) {
    return names::seccomp_modes[mode];
}

void append_yes_no(std::string& out, bool value) {
    out += value ? "yes" : "no";
}

void append_throttling(std::string& out, const RealTimeThrottling& throttling) {
    // The kernel's own value for no throttling; the period then has no effect and is left out.
    if (throttling.runtime_us == -1) {
        out += "off";
        return;
    }
    append_number(out, throttling.runtime_us);
    out += " us per ";
    append_number(out, throttling.period_us);
    out += " us";
}

void append_range(std::string& out, const PriorityRange& range) {
    append_number(out, range.min);
    out += "..";
    append_number(out, range.max);
}

void append_security_labels(std::string& out, const std::vector<SecurityLabel>& labels) {
    if (labels.empty()) {
        out += "none active";
        return;
    }
    for (std::size_t index = 0; index < labels.size(); ++index) {
        if (index != 0) {
            out += ", ";
        }
        // A label without a module name is written alone, with no stray colon.
        if (!labels[index].module.empty()) {
            out += labels[index].module;
            out += ": ";
        }
        append_escaped(out, labels[index].label);
    }
}

std::string_view limit_type_text(LimitType type) {
    return names::limit_types[type];
}

std::string_view limit_item_text(LimitItem item) {
    return names::limit_items[item];
}

void append_file_and_line(std::string& out, std::string_view file, unsigned line_number) {
    append_escaped(out, file);
    // Line number 0 stands for no line, so the file is written by itself.
    if (line_number != 0) {
        out += ':';
        append_number(out, line_number);
    }
}

// Tries three forms, from the plainest on. An empty word is not plain, yet all_of holds for it in
// the printable test, so it comes out as '' and still counts as an argument.
void append_shell_word(std::string& out, std::string_view word) {
    const auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("/._+-:@%,=").find(c) != std::string_view::npos;
    };
    if (!word.empty() && std::all_of(word.begin(), word.end(), plain)) {
        out += word;
        return;
    }
    const bool printable = std::all_of(word.begin(), word.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte <= 0x7e;
    });
    if (printable) {
        out += '\'';
        for (const char c : word) {
            // A single-quoted shell string cannot hold a quote, so the string is closed, an
            // escaped quote added and the string opened again: it's becomes 'it'\''s'.
            if (c == '\'') {
                out += "'\\''";
            } else {
                out += c;
            }
        }
        out += '\'';
        return;
    }
    constexpr std::string_view hex_digits = "0123456789abcdef";
    out += "$'";
    for (const char c : word) {
        // Through unsigned char, since a negative char would index hex_digits out of range below.
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\'' || byte == '\\') {
            out += '\\';
            out += c;
        } else if (byte >= 0x20 && byte <= 0x7e) {
            out += c;
        } else {
            // Two digits are written even for small bytes, as in \x0a. Bash reads at most two
            // after \x, so a letter or digit that follows is not taken into the escape.
            const char escape[] = {'\\', 'x', hex_digits[byte >> 4], hex_digits[byte & 0x0f]};
            out.append(escape, sizeof escape);
        }
    }
    out += '\'';
}

// The binary search needs the rows in ascending order of tid. The pointer leads into the vector
// held by `facts` and lasts no longer than that vector stays unchanged.
const ThreadRow* row_of(const Facts& facts, pid_t tid) {
    if (const auto* rows = known(facts.threads)) {
        const auto row = std::lower_bound(
            rows->begin(), rows->end(), tid,
            [](const ThreadRow& candidate, pid_t wanted) { return candidate.tid < wanted; });
        // lower_bound gives the first row that is not below the wanted tid, which may be the end
        // or another thread.
        if (row != rows->end() && row->tid == tid) {
            return &*row;
        }
    }
    return nullptr;
}

}  // namespace kiv::diagnostics::rendering

namespace kiv::diagnostics {

// Copies runs of plain characters in one go and breaks off at each byte that needs an escape. A
// tab between a and b gives a\x09b. The backslash is doubled, so a name that really holds the four
// characters \x09 reads differently, as \\x09.
void append_escaped(std::string& out, std::string_view name) {
    constexpr std::string_view hex_digits = "0123456789abcdef";
    std::size_t plain_start = 0;
    for (std::size_t index = 0; index < name.size(); ++index) {
        const auto byte = static_cast<unsigned char>(name[index]);
        const bool printable = byte >= 0x20 && byte <= 0x7e;
        if (printable && byte != '\\') {
            continue;
        }
        out.append(name, plain_start, index - plain_start);
        plain_start = index + 1;
        if (byte == '\\') {
            out += "\\\\";
            continue;
        }
        const char escape[] = {'\\', 'x', hex_digits[byte >> 4], hex_digits[byte & 0x0f]};
        out.append(escape, sizeof escape);
    }
    // Adds the last run. After an escape at the very end `plain_start` equals the size, which
    // append accepts and takes as nothing to add.
    out.append(name, plain_start);
}

}  // namespace kiv::diagnostics
