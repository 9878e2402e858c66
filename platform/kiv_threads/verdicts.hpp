#pragma once

// Judging: whether the calling thread could get real-time scheduling or a lower
// nice value, from the facts alone, by the kernel's rules.

#include <chrono>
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

// How long a report waits for its trials; a scratch thread that takes longer
// finishes on its own.
inline constexpr std::chrono::milliseconds trial_time_limit{100};

// The changes a scratch thread is to try on itself, each where the rules say
// yes and a trial cannot harm the caller.
struct TrialOrders {
    bool try_raise_priority = false;
    int nice = 0;  // one step below the calling thread's
    bool try_real_time = false;
    // The calling thread's own real-time policy and priority when it has one,
    // else SCHED_FIFO at its lowest priority.
    int policy = 0;
    int real_time_priority = 0;

    bool operator==(const TrialOrders&) const = default;
};

// What came of a change tried on a scratch thread.
struct TrialResult {
    enum class Outcome {
        allowed,
        refused,             // the kernel said no
        not_started,         // no scratch thread could be started
        timed_out,           // the scratch thread did not finish in time
        earlier_unfinished,  // an earlier report's scratch thread is still running
    };
    Outcome outcome = Outcome::allowed;
    // The system's words for the failure when refused or not started.
    std::string reason;

    bool operator==(const TrialResult&) const = default;
};

// A trial is made only where the rules say yes; an empty one was not made.
struct Trials {
    std::optional<TrialResult> real_time;
    std::optional<TrialResult> raise_priority;

    bool operator==(const Trials&) const = default;
};

// The verdicts by the kernel's rules alone.
Verdicts judge(const Facts& facts);

// The trials that would confirm the rules' yeses.
TrialOrders plan_trials(const Facts& facts, const Verdicts& by_rules);

// The verdicts once the trials have had their say: a refusal overturns a yes,
// and a yes that was not tried says so.
Verdicts confirm(Verdicts by_rules, const Trials& trials);

}  // namespace kiv::diagnostics
