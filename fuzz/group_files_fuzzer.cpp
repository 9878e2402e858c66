// The readers of a control group's cpu files and of the sched_ext state
// against any bytes, the first of which picks the reader, each compared with a
// plain reading of its own: a number file holds digits, a cpu.max two fields,
// cpu.stat "<key> <value>" lines, cpu.pressure lines read left to right
// character by character. A pressure that reads is written back in the
// kernel's form and must read the same again.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz_input.hpp"
#include "reading/group_cpu.hpp"

namespace {

using kiv::diagnostics::CpuMax;
using kiv::diagnostics::CpuPressure;
using kiv::diagnostics::CpuThrottling;
using kiv::diagnostics::SchedExtState;

using fuzz_input::violated;

using fuzz_input::digits_value;

// The text without the newlines and spaces at its end, which the files may have.
std::string_view without_end(std::string_view text) {
    // Only the end is trimmed. A leading space or a tab stays and makes the digit readings fail;
    // text of nothing but spaces and newlines becomes empty.
    const auto last = text.find_last_not_of(" \n");
    return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

// The bounds are inclusive: "100\n" gives 100, while "0" and "10001" give nothing, as does a
// number past 64 bits.
std::optional<std::uint64_t> plain_weight(std::string_view text) {
    const auto weight = digits_value(without_end(text));
    if (!weight || *weight < 1 || *weight > 10000) {
        return std::nullopt;
    }
    return weight;
}

// Splits at the first space, so "50000 100000" gives a quota of 50000 and a period of 100000. A
// second space would stay in front of the period and fail its digits. A quota of 0 is accepted, a
// period of 0 is not.
std::optional<CpuMax> plain_max(std::string_view text) {
    text = without_end(text);
    const auto space = text.find(' ');
    if (space == std::string_view::npos) {
        return std::nullopt;
    }
    CpuMax max;
    if (text.substr(0, space) != "max") {
        max.quota_us = digits_value(text.substr(0, space));
        // An unset quota is how "max" is represented, so a quota that does not read must end the
        // reading here, or it would pass for "max".
        if (!max.quota_us) {
            return std::nullopt;
        }
    }
    const auto period = digits_value(text.substr(space + 1));
    if (!period || *period == 0) {
        return std::nullopt;
    }
    max.period_us = *period;
    return max;
}

// Each of the three keys must appear exactly once, in any order. Lines with other keys are passed
// over whatever they hold.
std::optional<CpuThrottling> plain_throttling(std::string_view text) {
    constexpr std::array<std::string_view, 3> keys{"nr_periods", "nr_throttled", "throttled_usec"};
    std::array<std::optional<std::uint64_t>, 3> values;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        // For a last line without a newline this goes one past the size, which ends the loop.
        at = end + 1;
        for (std::size_t index = 0; index < keys.size(); ++index) {
            const std::string_view key = keys[index];
            // The key must be the whole line or be followed by a space, so "nr_periods_x 1" is
            // another key. A bare key still matches, which makes it fail the reading below rather
            // than be skipped.
            if (line != key &&
                !(line.starts_with(key) && line.size() > key.size() && line[key.size()] == ' ')) {
                continue;
            }
            // A repeated key voids the whole reading, even where both lines give the same value.
            if (values[index]) {
                return std::nullopt;
            }
            // The bound keeps substr within a bare key's line: for "nr_periods", min(10, 11) = 10
            // leaves an empty text, which has no value.
            values[index] = digits_value(line.substr(std::min(line.size(), key.size() + 1)));
            if (!values[index]) {
                return std::nullopt;
            }
        }
    }
    if (!values[0] || !values[1] || !values[2]) {
        return std::nullopt;
    }
    return CpuThrottling{
        .periods = *values[0], .throttled_periods = *values[1], .throttled_us = *values[2]};
}

// Reads a pressure line from the left, one expected piece after another.
class PressureLine {
  public:
    explicit PressureLine(std::string_view line) : rest_(line) {}

    // Consumes the text only when it matches; on a mismatch the rest of the line is left as it
    // was.
    bool literal(std::string_view text) {
        if (!rest_.starts_with(text)) {
            return false;
        }
        rest_.remove_prefix(text.size());
        return true;
    }
    // Digits, a point and two digits, up to 100.00.
    std::optional<std::uint32_t> share() {
        std::uint64_t whole = 0;
        std::size_t digits = 0;
        while (digits < rest_.size() && rest_[digits] >= '0' && rest_[digits] <= '9') {
            // Capping at 1000 keeps a long run of digits from wrapping round to a small value. Any
            // capped number still fails below, since 1000 * 100 is over 10000.
            whole = std::min<std::uint64_t>(whole * 10 + (rest_[digits] - '0'), 1000);
            ++digits;
        }
        // Three more bytes are needed after the digits, for the point and two decimals. Checking
        // the size first keeps the reads of those bytes in range.
        if (digits == 0 || rest_.size() < digits + 3 || rest_[digits] != '.') {
            return std::nullopt;
        }
        const char tenths = rest_[digits + 1];
        const char hundredths = rest_[digits + 2];
        if (tenths < '0' || tenths > '9' || hundredths < '0' || hundredths > '9') {
            return std::nullopt;
        }
        rest_.remove_prefix(digits + 3);
        // The share is kept in hundredths, so "12.34" becomes 12 * 100 + 3 * 10 + 4 = 1234. A
        // third decimal is left in the rest, where the next literal, which starts with a space,
        // fails on it.
        const std::uint64_t value = whole * 100 + (tenths - '0') * 10 + (hundredths - '0');
        if (value > 10000) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(value);
    }
    // Everything left must be digits, so a trailing space or a further line makes the number fail.
    // The rest is emptied either way.
    std::optional<std::uint64_t> number_to_end() {
        const auto value = digits_value(rest_);
        rest_ = {};
        return value;
    }

  private:
    std::string_view rest_;
};

std::optional<CpuPressure> plain_pressure_line(std::string_view line, std::string_view kind) {
    PressureLine reader(line);
    CpuPressure pressure;
    if (!reader.literal(kind)) {
        return std::nullopt;
    }
    // Each key carries its leading space and is paired with the member it fills. The order and the
    // single spaces are therefore fixed: a swapped or missing average fails the line.
    for (const auto& [key, average] :
         {std::pair{std::string_view(" avg10="), &CpuPressure::avg10},
          std::pair{std::string_view(" avg60="), &CpuPressure::avg60},
          std::pair{std::string_view(" avg300="), &CpuPressure::avg300}}) {
        if (!reader.literal(key)) {
            return std::nullopt;
        }
        const auto share = reader.share();
        if (!share) {
            return std::nullopt;
        }
        pressure.*average = *share;
    }
    if (!reader.literal(" total=")) {
        return std::nullopt;
    }
    const auto total = reader.number_to_end();
    if (!total) {
        return std::nullopt;
    }
    pressure.total_us = *total;
    return pressure;
}

std::optional<CpuPressure> plain_pressure(std::string_view text) {
    text = without_end(text);
    const auto newline = text.find('\n');
    // Without a newline, substr takes its npos count as the whole text, so a lone "some" line is
    // enough.
    const auto some = plain_pressure_line(text.substr(0, newline), "some");
    if (!some) {
        return std::nullopt;
    }
    // The "full" line may be absent, but if there is a second line it must read properly, although
    // its numbers are dropped. A third line fails too, because its newline ends up among the
    // digits of the second line's total.
    if (newline != std::string_view::npos &&
        !plain_pressure_line(text.substr(newline + 1), "full")) {
        return std::nullopt;
    }
    return some;
}

// Turns hundredths back into the form that share() reads: 5 becomes "0.05" and 10000 becomes
// "100.00". The zero padding matters, as "0.5" would lack the second decimal. The buffer holds any
// 32-bit value, which takes at most 11 characters and a NUL.
std::string share_text(std::uint32_t hundredths) {
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "%u.%02u", hundredths / 100, hundredths % 100);
    return text.data();
}

std::optional<SchedExtState> plain_sched_ext_state(std::string_view text) {
    text = without_end(text);
    constexpr std::array<std::pair<std::string_view, SchedExtState>, 4> states{{
        {"disabled", SchedExtState::disabled},
        {"enabling", SchedExtState::enabling},
        {"enabled", SchedExtState::enabled},
        {"disabling", SchedExtState::disabling},
    }};
    // Names must match in full after trimming, so "enabled2" or an upper-case name gives nothing.
    for (const auto& [name, state] : states) {
        if (text == name) {
            return state;
        }
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // There is no byte to pick the reader here, and size - 1 would wrap round to a huge length.
    if (size == 0) {
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    namespace diagnostics = kiv::diagnostics;
    // The comparisons below are between optionals, so a reader must refuse exactly the texts that
    // the plain reading refuses, as well as agree on the values.
    switch (data[0] % 5) {
        case 0:
            if (diagnostics::cpu_weight_in(text) != plain_weight(text)) {
                violated("the weight differs from the plain reading");
            }
            break;
        case 1:
            if (diagnostics::cpu_max_in(text) != plain_max(text)) {
                violated("the max differs from the plain reading");
            }
            break;
        case 2:
            if (diagnostics::cpu_throttling_in(text) != plain_throttling(text)) {
                violated("the throttling differs from the plain reading");
            }
            break;
        case 3: {
            const auto pressure = diagnostics::cpu_pressure_in(text);
            if (pressure != plain_pressure(text)) {
                violated("the pressure differs from the plain reading");
            }
            if (pressure) {
                // The pressure has already matched the plain reading, so its shares are at most
                // 10000 and the written text stays within the 100.00 that a share may reach.
                const std::string written = "some avg10=" + share_text(pressure->avg10) +
                                            " avg60=" + share_text(pressure->avg60) +
                                            " avg300=" + share_text(pressure->avg300) +
                                            " total=" + std::to_string(pressure->total_us) + "\n";
                if (diagnostics::cpu_pressure_in(written) != pressure) {
                    violated("the pressure written in the kernel's form reads otherwise");
                }
            }
            break;
        }
        default:
            if (diagnostics::sched_ext_state_in(text) != plain_sched_ext_state(text)) {
                violated("the sched_ext state differs from the plain reading");
            }
            break;
    }
    return 0;
}
