/*
 * Extracts one counter from each of two kernel texts: the second number of a three-number line,
 * and the value after a key in a text of many lines. Both give nothing when the expected form is
 * missing.
 */
#include "task_waits.hpp"

#include <array>
#include <charconv>

namespace kiv::diagnostics {

namespace {

std::optional<std::uint64_t> whole_number(std::string_view text) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || last != end) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<std::uint64_t> run_delay_in_schedstat(std::string_view schedstat) {
    if (schedstat.ends_with('\n')) {
        schedstat.remove_suffix(1);
    }
    std::array<std::string_view, 3> fields;
    for (std::size_t index = 0; index < fields.size(); ++index) {
        const auto space = schedstat.find(' ');
        const bool last = index + 1 == fields.size();
        // Only the third field may lack a following space: "5 7" fails at index 1, and "5 7 9 1"
        // at index 2.
        if (last != (space == std::string_view::npos)) {
            return std::nullopt;
        }
        fields[index] = schedstat.substr(0, space);
        schedstat.remove_prefix(last ? schedstat.size() : space + 1);
    }
    // The outer fields are checked as well, so a malformed neighbour rejects the whole line.
    for (const auto field : fields) {
        if (!whole_number(field)) {
            return std::nullopt;
        }
    }
    return whole_number(fields[1]);
}

std::optional<std::uint64_t> involuntary_switches_in_status(std::string_view status) {
    constexpr std::string_view key = "nonvoluntary_ctxt_switches:";
    while (!status.empty()) {
        const auto end = status.find('\n');
        std::string_view line = status.substr(0, end);
        // On a last line without a newline, npos + 1 would wrap to 0 and the loop would never
        // advance.
        status.remove_prefix(end == std::string_view::npos ? status.size() : end + 1);
        if (!line.starts_with(key)) {
            continue;
        }
        line.remove_prefix(key.size());
        while (line.starts_with('\t') || line.starts_with(' ')) {
            line.remove_prefix(1);
        }
        // The first line with the key decides, even if its value is malformed.
        return whole_number(line);
    }
    return std::nullopt;
}

}  // namespace kiv::diagnostics
