#pragma once

// The median of a few measurements, for the test programs that time
// something over and over and want a figure that one slow run does not move.

#include <algorithm>
#include <vector>

namespace test_support {

// The middle value, or the mean of the two middle ones when the count is even.
// There must be at least one value.
template <typename Value>
Value median(std::vector<Value> values) {
    std::sort(values.begin(), values.end());
    const auto middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace test_support
