#pragma once

// Reading a fuzzer's input as the values a target builds its case from.

#include <algorithm>
#include <cstddef>
#include <cstring>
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

}  // namespace fuzz_input
