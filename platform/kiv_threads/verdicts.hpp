#pragma once

// Judging: whether the calling thread could get real-time scheduling or a lower
// nice value, from the facts alone, by the kernel's rules.

#include <optional>
#include <string>
#include <utility>

#include "facts.hpp"

namespace kiv::diagnostics {

struct Verdict {
    Verdict() = default;
    Verdict(bool available, int limit, std::string why, std::string untried_because = {})
        : available(available),
          limit(limit),
          why(std::move(why)),
          untried_because(std::move(untried_because)) {}

    bool available = false;
    // When available: the highest real-time priority, or the lowest nice value.
    int limit = 0;
    // The deciding fact, e.g. "CAP_SYS_NICE held".
    std::string why;
    // Why a yes is not to be confirmed by a trial, when a trial could harm the
    // caller; empty when it may be tried.
    std::string untried_because;

    bool operator==(const Verdict&) const = default;
};

struct Verdicts {
    Verdict real_time;       // SCHED_FIFO / SCHED_RR
    Verdict raise_priority;  // a lower nice value

    bool operator==(const Verdicts&) const = default;
};

// What the kernel said when a change was tried on a scratch thread.
struct TrialResult {
    enum class Outcome { allowed, refused, not_started };
    Outcome outcome = Outcome::allowed;
    // The system's words for the failure when refused or not started.
    std::string reason;

    bool operator==(const TrialResult&) const = default;
};

// A trial is made only where the rules say yes; an empty one was not made.
struct Trials {
    std::optional<TrialResult> real_time;       // lowest SCHED_FIFO priority
    std::optional<TrialResult> raise_priority;  // one nice step down

    bool operator==(const Trials&) const = default;
};

// The verdicts by the kernel's rules alone.
Verdicts judge(const Facts& facts);

// The verdicts once the trials have had their say: a refusal overturns a yes,
// and a yes that was not tried says so.
Verdicts confirm(Verdicts by_rules, const Trials& trials);

}  // namespace kiv::diagnostics
