#pragma once

// Reading a fuzzer's input as the values a target builds its case from.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace fuzz_input {

// Takes a value's bytes from the front of the input, as zeros where it runs out.
template <typename Value>
Value take(std::string_view& input) {
    Value value{};
    const std::size_t taken = std::min(sizeof value, input.size());
    std::memcpy(&value, input.data(), taken);
    input.remove_prefix(taken);
    return value;
}

// Ends the run as a finding, naming the property the target broke.
[[noreturn]] inline void violated(const char* property) {
    std::fprintf(stderr, "property violated: %s\n", property);
    std::abort();
}

// Digits that name a 64-bit number, or nothing: the plain reading that a
// parser's numbers are checked against.
inline std::optional<std::uint64_t> digits_value(std::string_view digits) {
    if (digits.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char digit : digits) {
        if (digit < '0' || digit > '9') {
            return std::nullopt;
        }
        const auto added = static_cast<std::uint64_t>(digit - '0');
        // Leading zeros count for nothing; past 64 bits no digit brings it back.
        if (value > (UINT64_MAX - added) / 10) {
            return std::nullopt;
        }
        value = value * 10 + added;
    }
    return value;
}

}  // namespace fuzz_input
