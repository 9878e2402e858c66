/*
 * Turns text already read from a thread's schedstat and status files into single counts. Both
 * parsers finish in the same strict number check, and give nothing rather than a partial value
 * when the text doesn't fit.
 */
#include "reading/task_waits.hpp"

#include <array>
#include <charconv>

#include "reading/kernel_files.hpp"

namespace kiv::diagnostics {

namespace {

std::optional<std::uint64_t> whole_number(std::string_view text) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    // from_chars stops at the first non-digit without an error, so "12x" is refused only because
    // last falls short of end.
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
        // Only the last field may lack a space after it: "5 7" fails at index 1, "5 7 9 1" at
        // index 2.
        if (last != (space == std::string_view::npos)) {
            return std::nullopt;
        }
        fields[index] = schedstat.substr(0, space);
        schedstat.remove_prefix(last ? schedstat.size() : space + 1);
    }
    // A doubled space leaves an empty field, which is refused here.
    for (const auto field : fields) {
        if (!whole_number(field)) {
            return std::nullopt;
        }
    }
    return whole_number(fields[1]);
}

std::optional<std::uint64_t> involuntary_switches_in_status(std::string_view status) {
    const auto value = status_value(status, "nonvoluntary_ctxt_switches");
    if (!value) {
        return std::nullopt;
    }
    // Digits only: a blank left around the number would give nothing.
    return whole_number(*value);
}

}  // namespace kiv::diagnostics
