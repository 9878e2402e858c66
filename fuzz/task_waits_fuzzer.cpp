// The readers of a thread's waits against any bytes, each compared with a
// plain reading of its own: a schedstat line is three runs of digits apart by
// single spaces, with one newline at most at its end; a status holds the count
// on the first line that starts with the key.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "reading/task_waits.hpp"

namespace {

using fuzz_input::violated;

using fuzz_input::digits_value;

std::optional<std::uint64_t> plain_run_delay(std::string_view text) {
    if (text.ends_with('\n')) {
        text.remove_suffix(1);
    }
    const auto first = text.find(' ');
    const auto second = first == std::string_view::npos ? first : text.find(' ', first + 1);
    if (second == std::string_view::npos) {
        return std::nullopt;
    }
    const auto on_cpu = digits_value(text.substr(0, first));
    const auto delay = digits_value(text.substr(first + 1, second - first - 1));
    const auto slices = digits_value(text.substr(second + 1));
    if (!on_cpu || !delay || !slices) {
        return std::nullopt;
    }
    return delay;
}

std::optional<std::uint64_t> plain_switches(std::string_view status) {
    constexpr std::string_view key = "nonvoluntary_ctxt_switches:";
    std::size_t at = 0;
    while (at <= status.size()) {
        const auto end = std::min(status.find('\n', at), status.size());
        std::string_view line = status.substr(at, end - at);
        if (line.starts_with(key)) {
            line.remove_prefix(key.size());
            line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
            return digits_value(line);
        }
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (kiv::diagnostics::run_delay_in_schedstat(text) != plain_run_delay(text)) {
        violated("the run delay differs from the plain reading");
    }
    // The key as a status file would have it, after what the input holds.
    const std::string status = std::string(text) + "\nnonvoluntary_ctxt_switches:\t" +
                               std::string(text.substr(0, std::min<std::size_t>(size, 24)));
    for (const std::string_view candidate : {text, std::string_view(status)}) {
        if (kiv::diagnostics::involuntary_switches_in_status(candidate) !=
            plain_switches(candidate)) {
            violated("the involuntary switches differ from the plain reading");
        }
    }
    return 0;
}
