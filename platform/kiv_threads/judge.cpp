#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "verdicts.hpp"

namespace kiv::diagnostics {

namespace {

// The kernel's bounds: real-time priorities run 1..99 and nice values -20..19.
constexpr int default_real_time_maximum = 99;
constexpr int lowest_nice = -20;
constexpr int highest_nice = 19;

Verdict available(int limit, std::string why) {
    return {true, limit, std::move(why)};
}

Verdict not_available(std::string why) {
    return {false, 0, std::move(why)};
}

std::string limit_text(std::uint64_t value) {
    return value == unlimited ? "unlimited" : std::to_string(value);
}

// Any process may raise its own soft limit up to the hard one, so a change the
// hard limit allows is a yes on that condition. Trying it would mean changing
// the limit of the whole process, so it is not tried.
Verdict once_soft_limit_raised(int limit, std::string_view name, const ResourceLimit& values) {
    Verdict verdict(true, limit,
                    std::string(name) + " is " + limit_text(values.soft) +
                        ", but its hard limit is " + limit_text(values.hard) +
                        ": the process must first raise its soft limit to it (setrlimit)");
    verdict.untried_because = "a trial would have to raise the limit of the whole process";
    return verdict;
}

// Whether CAP_SYS_NICE lets the thread change its scheduling: held, and not
// only in a user namespace of its own.
bool capability_counts(const Permissions& permissions) {
    const auto* sets = known(permissions.cap_sys_nice);
    const auto* in_user_namespace = known(permissions.in_user_namespace);
    return sets && sets->effective && !(in_user_namespace && *in_user_namespace);
}

// Names the capability fact for a "why" when the capability did not grant the
// change: it is missing, held where it does not count, or nobody could tell.
std::string_view capability_missing(const Permissions& permissions) {
    const auto* sets = known(permissions.cap_sys_nice);
    if (!sets) {
        return "whether CAP_SYS_NICE is held is unknown";
    }
    return sets->effective
               ? "CAP_SYS_NICE is held only in a user namespace, where it does not count"
               : "CAP_SYS_NICE is not held";
}

bool is_real_time(int policy) {
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

// sched_setscheduler(2): a real-time policy needs CAP_SYS_NICE or a nonzero
// RLIMIT_RTPRIO, and then only up to that limit; a thread that is real-time
// already may keep any priority up to its own. Leaving SCHED_IDLE also needs
// an RLIMIT_NICE that would allow the thread's nice value. Throttling with a
// zero runtime lets a real-time thread exist but never run, so no permission
// makes it worth having.
Verdict judge_real_time(const Facts& facts) {
    if (const auto* throttling = known(facts.system.real_time_throttling);
        throttling && throttling->runtime_us == 0) {
        return not_available("sched_rt_runtime_us is 0, so real-time threads get no CPU time");
    }
    const auto* fifo = known(facts.priority_ranges.fifo);
    const int maximum = fifo ? fifo->max : default_real_time_maximum;

    const auto& permissions = facts.permissions;
    if (capability_counts(permissions)) {
        return available(maximum, "CAP_SYS_NICE held");
    }
    const auto* rtprio = known(permissions.rtprio_limit);
    const std::string rtprio_text =
        rtprio ? "RLIMIT_RTPRIO is " + limit_text(rtprio->soft) : "RLIMIT_RTPRIO is unknown";
    const std::string capability(capability_missing(permissions));
    const auto* scheduling = known(facts.calling_thread.scheduling);

    if (scheduling && is_real_time(scheduling->policy)) {
        const int own = scheduling->real_time_priority;
        if (!rtprio || rtprio->soft <= static_cast<std::uint64_t>(own)) {
            Verdict verdict = available(own, "already real-time at priority " +
                                                 std::to_string(own) + ", and " + rtprio_text);
            if (scheduling->reset_on_fork) {
                // This yes rests on a policy that no new thread of this one gets.
                verdict.untried_because =
                    "with reset-on-fork a new thread starts under SCHED_OTHER, so no scratch "
                    "thread can stand in for this one";
            }
            return verdict;
        }
    }
    if (!rtprio || rtprio->soft == 0) {
        const bool leaves_idle = !scheduling || scheduling->policy != SCHED_IDLE;
        if (rtprio && rtprio->hard > 0 && leaves_idle) {
            const auto limit =
                std::min<std::uint64_t>(rtprio->hard, static_cast<std::uint64_t>(maximum));
            return once_soft_limit_raised(static_cast<int>(limit), "RLIMIT_RTPRIO", *rtprio);
        }
        return not_available(rtprio_text + " and " + capability);
    }
    if (scheduling && scheduling->policy == SCHED_IDLE) {
        const auto needed = static_cast<std::uint64_t>(20 - scheduling->nice);
        const auto* nice_limit = known(permissions.nice_limit);
        if (!nice_limit || nice_limit->soft < needed) {
            const std::string nice_text = nice_limit
                                              ? "RLIMIT_NICE is " + limit_text(nice_limit->soft)
                                              : "RLIMIT_NICE is unknown";
            return not_available("SCHED_IDLE is left only with RLIMIT_NICE at least " +
                                 std::to_string(needed) + " or CAP_SYS_NICE, and " + nice_text +
                                 " and " + capability);
        }
    }
    const auto limit = std::min<std::uint64_t>(rtprio->soft, static_cast<std::uint64_t>(maximum));
    return available(static_cast<int>(limit), rtprio_text);
}

// The kernel counts a real-time thread's run time in scheduler ticks, 10 ms at
// the most, and signals the whole process (SIGXCPU, then SIGKILL at the hard
// limit) once the count passes RLIMIT_RTTIME rounded up to ticks. A trial runs
// for far less than a tick, so only a limit below one tick can be reached; under
// such a limit the trial is not made rather than risk the caller.
constexpr std::uint64_t shortest_rttime_safe_to_try_us = 10'000;

std::string real_time_trial_risk(const Fact<ResourceLimit>& rttime_limit) {
    const auto* rttime = known(rttime_limit);
    if (!rttime) {
        return "RLIMIT_RTTIME is unknown, and a real-time trial could exceed it";
    }
    if (rttime->soft < shortest_rttime_safe_to_try_us ||
        rttime->hard < shortest_rttime_safe_to_try_us) {
        auto microseconds = [](std::uint64_t value) {
            return value == unlimited ? limit_text(value) : limit_text(value) + " us";
        };
        return "RLIMIT_RTTIME is " + microseconds(rttime->soft) + " (hard " +
               microseconds(rttime->hard) + "), so a real-time trial could end the process";
    }
    return {};
}

// The C library blocks every signal while it starts a thread, and the kernel
// ends a process whose blocked SIGSYS a seccomp filter raises. A process that
// catches SIGSYS under a filter has a sandbox that traps calls and answers them
// in that handler, so a thread start that the filter trapped would end it, and
// a trapped trial could meet a handler that ends the process on purpose.
std::string sandbox_trial_risk(const Permissions& permissions) {
    const auto* catches_sigsys = known(permissions.catches_sigsys);
    const auto* seccomp = known(permissions.seccomp);
    if ((catches_sigsys && !*catches_sigsys) || (seccomp && *seccomp != SeccompMode::filter)) {
        return {};
    }
    std::string risk = catches_sigsys ? "the process catches SIGSYS"
                                      : "whether the process catches SIGSYS is unknown";
    risk += seccomp ? " under a seccomp filter" : " and its seccomp mode is unknown";
    return risk + ", so a thread start that a filter trapped would end the process";
}

void hold_back_trial(Verdict& verdict, std::string risk) {
    if (verdict.available && verdict.untried_because.empty()) {
        verdict.untried_because = std::move(risk);
    }
}

// setpriority(2): anyone may raise their nice value; lowering it needs
// CAP_SYS_NICE or an RLIMIT_NICE of at least 20 - nice.
int lowest_nice_allowed_by(const ResourceLimit& nice_limit) {
    // Checked before the subtraction: the limit may be far beyond any int.
    constexpr std::uint64_t enough_for_lowest = 20 - lowest_nice;
    if (nice_limit.soft >= enough_for_lowest) {
        return lowest_nice;
    }
    // A limit of 0 or 1 allows nothing below 19, which anyone may set.
    return std::min(20 - static_cast<int>(nice_limit.soft), highest_nice);
}

Verdict judge_raise_priority(const Facts& facts) {
    const auto* scheduling = known(facts.calling_thread.scheduling);
    if (!scheduling) {
        return not_available("the calling thread's nice value is unknown");
    }
    const int current = scheduling->nice;
    if (current <= lowest_nice) {
        return not_available("already at nice -20, the lowest there is");
    }

    const auto& permissions = facts.permissions;
    if (capability_counts(permissions)) {
        return available(lowest_nice, "CAP_SYS_NICE held");
    }
    const auto* nice_limit = known(permissions.nice_limit);
    const std::string capability(capability_missing(permissions));
    if (!nice_limit) {
        return not_available("RLIMIT_NICE is unknown and " + capability);
    }

    const int lowest = lowest_nice_allowed_by(*nice_limit);
    const std::string limit = limit_text(nice_limit->soft);
    if (lowest < current) {
        return available(lowest, "RLIMIT_NICE is " + limit);
    }
    if (const int lowest_by_hard = lowest_nice_allowed_by({nice_limit->hard, nice_limit->hard});
        lowest_by_hard < current) {
        return once_soft_limit_raised(lowest_by_hard, "RLIMIT_NICE", *nice_limit);
    }
    if (lowest == current) {
        std::string why = "already at nice " + std::to_string(current) +
                          ", the lowest RLIMIT_NICE " + limit + " allows";
        // Plainly not held goes without saying here; unknown, or held where it
        // does not count, does not.
        if (const auto* sets = known(permissions.cap_sys_nice); !sets || sets->effective) {
            why += "; " + capability;
        }
        return not_available(std::move(why));
    }
    // Only a limit above 1 lets any nice value be reached from below; saying what
    // it allows would then be noise.
    if (nice_limit->soft <= 1) {
        return not_available("RLIMIT_NICE is " + limit + " and " + capability);
    }
    return not_available("RLIMIT_NICE is " + limit + ", which allows nice " +
                         std::to_string(lowest) + " at the lowest, and " + capability);
}

// Applies a trial to a verdict the rules granted; a verdict they refused had no
// trial and stays as it is.
Verdict apply_trial(Verdict by_rules, const std::optional<TrialResult>& trial,
                    std::string_view what_may_forbid) {
    if (!by_rules.available) {
        return by_rules;
    }
    if (!by_rules.untried_because.empty()) {
        by_rules.why += "; not confirmed: " + by_rules.untried_because;
        return by_rules;
    }
    if (!trial) {
        return by_rules;
    }
    switch (trial->outcome) {
        case TrialResult::Outcome::allowed:
            return by_rules;
        case TrialResult::Outcome::refused:
            return not_available("the limits allow it, but the kernel refused: " + trial->reason +
                                 "; " + std::string(what_may_forbid) + " may forbid it");
        case TrialResult::Outcome::not_started:
            by_rules.why += "; not confirmed: no scratch thread could be started: " + trial->reason;
            return by_rules;
        case TrialResult::Outcome::timed_out:
            by_rules.why += "; not confirmed: the trial did not finish within " +
                            std::to_string(trial_time_limit.count()) + " ms";
            return by_rules;
        case TrialResult::Outcome::earlier_unfinished:
            by_rules.why += "; not confirmed: an earlier trial has not finished";
            return by_rules;
    }
    return by_rules;
}

}  // namespace

Verdicts judge(const Facts& facts) {
    Verdicts verdicts{judge_real_time(facts), judge_raise_priority(facts)};
    if (auto risk = sandbox_trial_risk(facts.permissions); !risk.empty()) {
        hold_back_trial(verdicts.real_time, risk);
        hold_back_trial(verdicts.raise_priority, std::move(risk));
    }
    if (auto risk = real_time_trial_risk(facts.permissions.rttime_limit); !risk.empty()) {
        hold_back_trial(verdicts.real_time, std::move(risk));
    }
    return verdicts;
}

TrialOrders plan_trials(const Facts& facts, const Verdicts& by_rules) {
    const auto to_be_tried = [](const Verdict& verdict) {
        return verdict.available && verdict.untried_because.empty();
    };
    TrialOrders orders;
    // The rules say yes to a lower nice only when the nice value is known.
    const auto* scheduling = known(facts.calling_thread.scheduling);
    if (to_be_tried(by_rules.raise_priority) && scheduling) {
        orders.try_raise_priority = true;
        orders.nice = scheduling->nice - 1;
    }
    if (to_be_tried(by_rules.real_time)) {
        orders.try_real_time = true;
        // A real-time caller's trial stays at its own policy and priority: one
        // below it would wait behind the caller's other real-time threads.
        if (scheduling && is_real_time(scheduling->policy)) {
            orders.policy = scheduling->policy;
            orders.real_time_priority = scheduling->real_time_priority;
        } else {
            const auto* fifo = known(facts.priority_ranges.fifo);
            orders.policy = SCHED_FIFO;
            orders.real_time_priority = fifo ? fifo->min : 1;
        }
    }
    return orders;
}

Verdicts confirm(Verdicts by_rules, const Trials& trials) {
    // A control group's real-time budget bounds only real-time policies.
    return {apply_trial(std::move(by_rules.real_time), trials.real_time,
                        "a control group's real-time budget or a security policy"),
            apply_trial(std::move(by_rules.raise_priority), trials.raise_priority,
                        "a security policy")};
}

}  // namespace kiv::diagnostics
