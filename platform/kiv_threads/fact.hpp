#pragma once

// A fact as gathering reads it: its value, or why it could not be read.

#include <string>
#include <variant>
#include <vector>

namespace kiv::diagnostics {

// Why a fact could not be read: what was asked (a call or a file) and the
// system's own words for the failure. Shown as "unavailable (what: reason)".
struct Unavailable {
    std::string what_failed{};
    std::string reason{};

    bool operator==(const Unavailable&) const = default;
};

// A fact as read from the kernel, or why it could not be read.
template <typename Value>
using Fact = std::variant<Value, Unavailable>;

// The value of a fact, or null when it could not be read.
template <typename Value>
const Value* known(const Fact<Value>& fact) {
    return std::get_if<Value>(&fact);
}

// CPU numbers in ascending order, each once.
using CpuList = std::vector<unsigned>;

// Whether two CPU lists name a CPU in common.
inline bool share_a_cpu(const CpuList& some, const CpuList& others) {
    auto one = some.begin();
    auto other = others.begin();
    while (one != some.end() && other != others.end()) {
        if (*one == *other) {
            return true;
        }
        if (*one < *other) {
            ++one;
        } else {
            ++other;
        }
    }
    return false;
}

}  // namespace kiv::diagnostics
