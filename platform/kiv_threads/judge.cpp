#include "verdicts.hpp"

namespace kiv::diagnostics {

// Placeholder until the rules land.
Verdicts judge(const Facts&) {
    return {};
}

Verdicts confirm(Verdicts by_rules, const Trials&) {
    return by_rules;
}

}  // namespace kiv::diagnostics
