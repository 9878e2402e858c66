// The verdicts by the kernel's rules, and how trials on a scratch thread change them.

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "facts.hpp"
#include "verdicts.hpp"

namespace kiv::diagnostics {
namespace {

// CAP_SYS_NICE in every set when held, in none when not.
Fact<CapabilitySets> capability_fact(const Fact<bool>& held) {
    // One flag fills the effective, permitted and bounding sets alike. The inheritable and ambient
    // sets stay false either way, so cases that need only the bounding set, as for a file
    // capability, write out their CapabilitySets themselves.
    if (const auto* value = known(held)) {
        return CapabilitySets{.effective = *value,
                              .permitted = *value,
                              .inheritable = false,
                              .bounding = *value,
                              .ambient = false};
    }
    // An unknown flag becomes an unknown set of capabilities with the same failure and reason.
    // std::get cannot throw here, because known() found no value and the fact then holds its other
    // alternative.
    return std::get<Unavailable>(held);
}

// Builds the verdict a case expects for a change that is allowed. The limit is the furthest value
// that can be reached: the highest priority for real-time, as 99, or the lowest nice value for
// raising the priority, as -5. Remedy and figure keep their defaults, so comparing whole verdicts
// also shows that the judge added neither.
Verdict yes(int limit, Cause cause, Untried untried = Untried::no) {
    Verdict verdict;
    verdict.available = true;
    verdict.limit = limit;
    verdict.cause = cause;
    verdict.untried = untried;
    return verdict;
}

// The counterpart for a change that is not allowed; available is left at its default. The figure
// depends on the cause: 20 is the RLIMIT_NICE that a SCHED_IDLE thread at nice 0 needs, while for
// a refused nice step it is the lowest nice value the limit allows, as 10 for a limit of 10.
Verdict no(Cause cause, Remedy remedy = Remedy::none, int figure = 0) {
    Verdict verdict;
    verdict.cause = cause;
    verdict.remedy = remedy;
    verdict.figure = figure;
    return verdict;
}

// A yes that waits for the process to raise its soft limit, and is not tried.
Verdict once_raised(int limit) {
    // The limit is reckoned from the hard limit, since the soft one can be raised that far. The
    // same condition stands both as the cause of the yes and as the reason it is not tried.
    Verdict verdict = yes(limit, Cause::soft_limit_below_hard, Untried::soft_limit_below_hard);
    verdict.remedy = Remedy::raise_soft_limit;
    return verdict;
}

// The priority is given twice, as the highest that can be asked for and as the figure, because a
// thread that keeps its own priority can reach just that one.
Verdict keeps_own(int priority, Untried untried = Untried::no) {
    Verdict verdict = yes(priority, Cause::already_real_time, untried);
    verdict.figure = priority;
    return verdict;
}

// Stands in the tables for a capability whose state could not be read. The judge has to go by the
// limits then, and neither take the capability as held nor give up on a verdict.
const Unavailable not_permitted{.what_failed = "capget", .reason = "Operation not permitted"};
// Stands for a resource limit that could not be read. The expected no then comes without a remedy,
// as there is no known limit to advise raising.
const Unavailable no_limit{.what_failed = "getrlimit", .reason = "Invalid argument"};

// The facts of an unprivileged process on a usual system; each case changes
// only what it is about.
Facts ordinary_facts() {
    // Cases copy these facts and change a few, so a value altered here shifts the expected
    // verdicts of many tables below. On their own they give a no for real-time and for a lower
    // nice value, both to be remedied by a line in the limits files.
    Facts facts;
    // Known to be absent, which is not the same as unknown. The bounding set is empty too, so no
    // file capability is offered as a remedy unless a case fills that set.
    facts.permissions.cap_sys_nice = capability_fact(false);
    facts.permissions.nice_limit = ResourceLimit{.soft = 0, .hard = 0};
    facts.permissions.rtprio_limit = ResourceLimit{.soft = 0, .hard = 0};
    // No RLIMIT_RTTIME means that a trial is not held back for fear of reaching it. The broker
    // sees it the other way round: it refuses real-time to a process whose limit is unlimited, so
    // its cases set a limit of their own where they want a grant.
    facts.permissions.rttime_limit = ResourceLimit{.soft = unlimited, .hard = unlimited};
    // Real-time threads may use 950000 of each 1000000 microseconds, that is 95 percent. What
    // matters to the verdict is that the runtime is not 0.
    facts.system.real_time_throttling =
        RealTimeThrottling{.runtime_us = 950000, .period_us = 1000000};
    facts.priority_ranges.fifo = PriorityRange{.min = 1, .max = 99};
    facts.calling_thread.scheduling = Scheduling{};
    facts.permissions.no_new_privs = false;
    // With no filter, no label and a known group budget there is nothing to blame for a refusal by
    // the kernel. The Confirm tests build on that and add one suspect at a time.
    facts.permissions.seccomp = SeccompMode::disabled;
    facts.permissions.security_labels = std::vector<SecurityLabel>{};
    facts.system.group_real_time_budget =
        RealTimeThrottling{.runtime_us = 950000, .period_us = 1000000};
    // A session scope marks a process started from a login, so the remedy is a limits line. A
    // service unit or a container in its place changes the remedy, though not the cause.
    facts.system.launch = Launch{.systemd_unit = "session-2.scope"};
    // Not root, which matters in a container: there root is advised to change the container's
    // flags, other users its ulimit.
    facts.permissions.uid = 1000;
    // The user is known but has no lines in the limits files. Cases that add lines can therefore
    // tell a limit that was never configured from one that was configured and did not arrive.
    UserConfiguration configuration;
    configuration.user_name = "alice";
    configuration.uid = 1000;
    facts.configuration = configuration;
    return facts;
}

// The four facts that the real-time verdict is drawn from for an ordinary thread. Each is a Fact,
// so a row can also give it as Unavailable and pin down what the judge makes of not knowing.
struct RealTimeCase {
    std::string_view name;
    Fact<bool> holds_cap_sys_nice;
    Fact<ResourceLimit> rtprio_limit;
    Fact<RealTimeThrottling> throttling;
    Fact<PriorityRange> fifo;
    Verdict expected;
};

// The rows show an order of precedence: a runtime of 0 beats everything, then the capability, then
// the soft limit, then a hard limit above it. What is unknown is passed over in favour of the next
// ground, and it never grants by itself.
TEST(JudgeRealTime, FollowsTheKernelsRules) {
    // A row that varies one fact takes these for the others.
    const RealTimeThrottling usual{.runtime_us = 950000, .period_us = 1000000};
    const PriorityRange full{.min = 1, .max = 99};
    // Both values are 0, as a hard limit above the soft one would already turn the no into a yes
    // on condition.
    const ResourceLimit none{.soft = 0, .hard = 0};
    // A limit grants the smaller of itself and the range's maximum: soft 5 with a range to 99
    // gives 5, soft 60 with a range to 50 gives 50. With soft 0 and hard 50 the answer is still
    // 50, but only once the soft limit is raised.
    const std::vector<RealTimeCase> cases = {
        {"capability grants the policy's maximum", true, none, usual, full,
         yes(99, Cause::capability)},
        {"maximum comes from the range", true, none, usual, PriorityRange{.min = 1, .max = 50},
         yes(50, Cause::capability)},
        {"unknown range falls back to 99", true, none, usual,
         Unavailable{.what_failed = "sched_get_priority_max", .reason = "x"},
         yes(99, Cause::capability)},
        {"capability outranks a small limit", true, ResourceLimit{.soft = 5, .hard = 5}, usual,
         full, yes(99, Cause::capability)},
        {"soft limit grants up to itself", false, ResourceLimit{.soft = 5, .hard = 10}, usual, full,
         yes(5, Cause::rtprio_limit)},
        {"soft limit above the maximum is cut to it", false, ResourceLimit{.soft = 60, .hard = 60},
         usual, PriorityRange{.min = 1, .max = 50}, yes(50, Cause::rtprio_limit)},
        {"unlimited soft limit grants the maximum", false,
         ResourceLimit{.soft = unlimited, .hard = unlimited}, usual, full,
         yes(99, Cause::rtprio_limit)},
        // Any process may raise its soft limit to the hard one, so that is a
        // yes on that condition, and not to be tried: the limit is the
        // whole process's.
        {"a hard limit above a zero soft limit grants once the soft limit is raised", false,
         ResourceLimit{.soft = 0, .hard = 50}, usual, full, once_raised(50)},
        {"a hard limit past the range grants the range's maximum", false,
         ResourceLimit{.soft = 0, .hard = unlimited}, usual, full, once_raised(99)},
        {"neither limit nor capability", false, none, usual, full,
         no(Cause::no_grant, Remedy::limits_line)},
        {"throttling off grants nothing by itself", false, none,
         RealTimeThrottling{.runtime_us = -1, .period_us = 1000000}, full,
         no(Cause::no_grant, Remedy::limits_line)},
        {"zero runtime makes even the capability useless", true,
         ResourceLimit{.soft = 99, .hard = 99},
         RealTimeThrottling{.runtime_us = 0, .period_us = 1000000}, full,
         no(Cause::no_real_time_runtime, Remedy::system_runtime)},
        {"unknown throttling does not stand in the way", true, none,
         Unavailable{.what_failed = "/proc/sys/kernel/sched_rt_runtime_us",
                     .reason = "No such file or directory"},
         full, yes(99, Cause::capability)},
        {"unknown capability with no limit is a no", not_permitted, none, usual, full,
         no(Cause::no_grant, Remedy::limits_line)},
        {"unknown capability, the limit still grants", not_permitted,
         ResourceLimit{.soft = 10, .hard = 10}, usual, full, yes(10, Cause::rtprio_limit)},
        {"unknown limit without the capability is a no", false, no_limit, usual, full,
         no(Cause::no_grant)},
        {"unknown limit, the capability still grants", true, no_limit, usual, full,
         yes(99, Cause::capability)},
        {"nothing known is a no", not_permitted, no_limit, usual, full, no(Cause::no_grant)},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Fresh facts for each row, so that nothing a row sets reaches the next one.
        Facts facts = ordinary_facts();
        facts.permissions.cap_sys_nice = capability_fact(test.holds_cap_sys_nice);
        facts.permissions.rtprio_limit = test.rtprio_limit;
        facts.system.real_time_throttling = test.throttling;
        facts.priority_ranges.fifo = test.fifo;
        // The whole verdict is compared, so a row also fails on a remedy, a figure or a reason for
        // not trying that it did not expect.
        EXPECT_EQ(judge(facts).real_time, test.expected);
    }
}

// Without CAP_SYS_NICE the kernel also looks at the policy the thread runs
// under: a real-time thread may keep any priority up to its own, and a
// SCHED_IDLE thread may leave it only where RLIMIT_NICE allows its nice value.
TEST(JudgeRealTime, ReckonsWithThePolicyTheThreadRunsUnder) {
    // The limits are plain numbers here and not facts, because the rows are about how they meet
    // the thread's policy. The flag comes last with a default, so that just the rows about
    // reset-on-fork need to name it.
    struct PolicyCase {
        std::string_view name;
        int policy;
        int real_time_priority;
        int nice;
        std::uint64_t rtprio;
        std::uint64_t nice_limit;
        Verdict expected;
        bool reset_on_fork = false;
    };
    const std::string no_stand_in =
        "with reset-on-fork a new thread starts under SCHED_OTHER, so no scratch thread can "
        "stand in for this one";
    const std::string idle_needs =
        "SCHED_IDLE is left only with RLIMIT_NICE at least 20 or CAP_SYS_NICE, and ";
    // Leaving SCHED_IDLE takes an RLIMIT_NICE of 20 less the nice value: 20 at nice 0, but 10 at
    // nice 10. That alone is not enough, as the row with a nice limit of 40 and no RLIMIT_RTPRIO
    // shows. A thread at priority 30 under a limit of 30 gains nothing from the limit, so it
    // counts as keeping its own.
    const std::vector<PolicyCase> cases = {
        {"real-time above the limit keeps its own priority", SCHED_FIFO, 50, 0, 0, 0,
         keeps_own(50)},
        {"real-time at the limit", SCHED_RR, 30, 0, 30, 0, keeps_own(30)},
        {"real-time below the limit may rise to it", SCHED_RR, 10, 0, 20, 0,
         yes(20, Cause::rtprio_limit)},
        // A new thread of a thread with reset-on-fork starts under SCHED_OTHER:
        // it can try what RLIMIT_RTPRIO grants, not what the policy keeps.
        {"real-time with reset-on-fork keeps its own priority, untried", SCHED_RR, 30, 0, 0, 0,
         keeps_own(30, Untried::reset_on_fork), true},
        {"real-time with reset-on-fork may rise to the limit, tried", SCHED_FIFO, 10, 0, 20, 0,
         yes(20, Cause::rtprio_limit), true},
        {"idle without the nice limit stays idle", SCHED_IDLE, 0, 0, 5, 0,
         no(Cause::idle_needs_nice_limit, Remedy::none, 20)},
        {"idle with the nice limit may leave", SCHED_IDLE, 0, 0, 5, 20,
         yes(5, Cause::rtprio_limit)},
        {"idle at a higher nice needs less", SCHED_IDLE, 0, 10, 5, 10, yes(5, Cause::rtprio_limit)},
        {"idle without RLIMIT_RTPRIO", SCHED_IDLE, 0, 0, 0, 40,
         no(Cause::no_grant, Remedy::limits_line)},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Facts facts = ordinary_facts();
        // The attributes are filled in as sched_getattr would report them. The capability stays
        // absent from the ordinary facts, since with it the policy would not matter.
        Scheduling scheduling;
        scheduling.attributes.sched_policy = test.policy;
        scheduling.attributes.sched_priority = test.real_time_priority;
        scheduling.attributes.sched_nice = test.nice;
        // The flag decides whether a yes can be tried, not whether it is given: priority 30 is
        // kept with it and without it, but with it the verdict is marked as untried.
        scheduling.attributes.sched_flags = test.reset_on_fork ? sched_flag_reset_on_fork : 0;
        facts.calling_thread.scheduling = scheduling;
        // Soft and hard are equal, so that no row turns into a yes that waits for the soft limit
        // to be raised.
        facts.permissions.rtprio_limit = ResourceLimit{.soft = test.rtprio, .hard = test.rtprio};
        facts.permissions.nice_limit =
            ResourceLimit{.soft = test.nice_limit, .hard = test.nice_limit};
        EXPECT_EQ(judge(facts).real_time, test.expected);
    }
}

// A trial of real-time scheduling could use up a tiny RLIMIT_RTTIME and bring
// SIGXCPU or SIGKILL on the caller, so under such a limit the yes is not tried.
TEST(JudgeRealTime, DoesNotTryUnderAnRttimeLimitATrialCouldReach) {
    // The limit is the one input and the reason for not trying the one output. The rest of the
    // verdict is the same in each row.
    struct RttimeCase {
        std::string_view name;
        Fact<ResourceLimit> rttime_limit;
        Untried untried;
    };
    // The bound lies at 10000 microseconds, a tick of 10 ms: a limit of exactly that is still
    // tried, 9999 is not. Soft and hard both count, so a soft limit of 200000 does not help over a
    // hard one of 9999. An unreadable limit holds the trial back as well, for a reason of its own.
    const std::vector<RttimeCase> cases = {
        {"no limit", ResourceLimit{.soft = unlimited, .hard = unlimited}, Untried::no},
        {"a limit of many ticks", ResourceLimit{.soft = 200'000, .hard = unlimited}, Untried::no},
        {"a limit of one long tick", ResourceLimit{.soft = 10'000, .hard = 10'000}, Untried::no},
        {"zero", ResourceLimit{.soft = 0, .hard = 0}, Untried::rttime_limit},
        {"zero soft limit", ResourceLimit{.soft = 0, .hard = unlimited}, Untried::rttime_limit},
        {"hard limit under a tick", ResourceLimit{.soft = 200'000, .hard = 9'999},
         Untried::rttime_limit},
        {"unknown", Unavailable{.what_failed = "getrlimit", .reason = "Operation not permitted"},
         Untried::rttime_unknown},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Facts facts = ordinary_facts();
        // The capability provides the yes, as the ordinary facts would give a no, for which there
        // is no trial to hold back.
        facts.permissions.cap_sys_nice = capability_fact(true);
        facts.permissions.rttime_limit = test.rttime_limit;
        // The limit leaves the yes and its maximum of 99 as they are and changes only whether it
        // is tried.
        EXPECT_EQ(judge(facts).real_time, yes(99, Cause::capability, test.untried));
        // A no is never tried, so there is nothing to hold back.
        facts.permissions.cap_sys_nice = capability_fact(false);
        // Judged again with the same RLIMIT_RTTIME, so even a limit of 0 must leave no mark on a
        // no.
        EXPECT_EQ(judge(facts).real_time.untried, Untried::no);
    }
}

// The scheduling is a Fact here, since the verdict depends on the thread's current nice value and
// one row has to leave that unknown.
struct RaisePriorityCase {
    std::string_view name;
    Fact<bool> holds_cap_sys_nice;
    Fact<ResourceLimit> nice_limit;
    Fact<Scheduling> scheduling;
    Verdict expected;
};

// Sets the nice value alone; the policy and the other attributes keep the defaults of Scheduling.
Scheduling at_nice(int nice) {
    Scheduling scheduling;
    scheduling.attributes.sched_nice = nice;
    return scheduling;
}

// RLIMIT_NICE counts upwards while nice values count downwards: the lowest nice value it allows is
// 20 less the limit. A yes needs that value to lie below the current one, and -20 is the end
// whatever grants it.
TEST(JudgeRaisePriority, FollowsTheKernelsRules) {
    const ResourceLimit none{.soft = 0, .hard = 0};
    // A limit of 25 gives 20 - 25 = -5, and 60 would give -40 but is cut to -20. In a no the
    // figure is that same value: 10 for a limit of 10, and 19 for a limit of 0, where 20 is cut to
    // the highest nice value there is. With soft 0 and hard 20 raising the soft limit would reach
    // just the current 0, so it stays a no.
    const std::vector<RaisePriorityCase> cases = {
        {"capability reaches -20", true, none, at_nice(0), yes(-20, Cause::capability)},
        {"nothing is below -20", true, ResourceLimit{.soft = 40, .hard = 40}, at_nice(-20),
         no(Cause::lowest_nice_already)},
        {"limit of 25 reaches -5", false, ResourceLimit{.soft = 25, .hard = 25}, at_nice(0),
         yes(-5, Cause::nice_limit)},
        {"limit of 40 reaches -20", false, ResourceLimit{.soft = 40, .hard = 40}, at_nice(0),
         yes(-20, Cause::nice_limit)},
        {"limit above 40 is cut to -20", false, ResourceLimit{.soft = 60, .hard = 60}, at_nice(0),
         yes(-20, Cause::nice_limit)},
        {"unlimited reaches -20", false, ResourceLimit{.soft = unlimited, .hard = unlimited},
         at_nice(10), yes(-20, Cause::nice_limit)},
        {"limit of 20 from nice 5 reaches 0", false, ResourceLimit{.soft = 20, .hard = 20},
         at_nice(5), yes(0, Cause::nice_limit)},
        {"limit of 2 lets nice 19 step down", false, ResourceLimit{.soft = 2, .hard = 2},
         at_nice(19), yes(18, Cause::nice_limit)},
        {"already at what the limit allows", false, ResourceLimit{.soft = 20, .hard = 20},
         at_nice(0), no(Cause::lowest_allowed_already, Remedy::limits_line, 0)},
        {"already there, capability unknown", not_permitted, ResourceLimit{.soft = 20, .hard = 20},
         at_nice(0), no(Cause::lowest_allowed_already, Remedy::limits_line, 0)},
        {"zero limit and no capability", false, none, at_nice(0),
         no(Cause::no_grant, Remedy::limits_line, 19)},
        {"a hard limit above the soft one grants once the soft limit is raised", false,
         ResourceLimit{.soft = 0, .hard = 25}, at_nice(0), once_raised(-5)},
        {"a hard limit that allows no lower nice changes nothing", false,
         ResourceLimit{.soft = 0, .hard = 20}, at_nice(0),
         no(Cause::no_grant, Remedy::limits_line, 19)},
        {"limit allows less than the current nice", false, ResourceLimit{.soft = 10, .hard = 10},
         at_nice(0), no(Cause::no_grant, Remedy::limits_line, 10)},
        {"unknown capability, the limit still grants", not_permitted,
         ResourceLimit{.soft = 25, .hard = 25}, at_nice(0), yes(-5, Cause::nice_limit)},
        {"unknown capability and zero limit", not_permitted, none, at_nice(0),
         no(Cause::no_grant, Remedy::limits_line, 19)},
        {"unknown limit without the capability", false, no_limit, at_nice(0), no(Cause::no_grant)},
        {"unknown limit, the capability still grants", true, no_limit, at_nice(5),
         yes(-20, Cause::capability)},
        {"unknown current nice", true, ResourceLimit{.soft = 40, .hard = 40},
         Unavailable{.what_failed = "sched_getattr", .reason = "Operation not permitted"},
         no(Cause::nice_unknown)},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Facts facts = ordinary_facts();
        // The capability and the limit are set apart, so that rows can leave one of them unknown
        // and see the other decide.
        facts.permissions.cap_sys_nice = capability_fact(test.holds_cap_sys_nice);
        facts.permissions.nice_limit = test.nice_limit;
        facts.calling_thread.scheduling = test.scheduling;
        // An unknown nice value gives a no even with the capability held, because it cannot be
        // said whether a lower value is left to reach.
        EXPECT_EQ(judge(facts).raise_priority, test.expected);
    }
}

// A seccomp filter may end the process at any call, and its rules cannot be
// read, so under one, or where it is unknown whether there is one, no trial is
// made.
TEST(JudgeTrialRisk, HoldsBackBothTrialsUnderAnySeccompFilter) {
    // The mode is read from the thread's status file, so failing to read that file leaves it open
    // whether there is a filter. That holds back the trials just as a filter does.
    const Unavailable no_status{.what_failed = "/proc/thread-self/status",
                                .reason = "No such file or directory"};
    // A yes keeps its availability in each row. What the filter changes is the reason for not
    // trying it and the remedy, and both must be the same for real-time and for the nice value.
    struct Case {
        std::string_view name;
        Fact<SeccompMode> seccomp;
        Launch launch;
        Untried untried;
        // What to change should the kernel refuse all the same.
        Remedy if_refused;
    };
    // A system service gets its filter from its unit, so the remedy points there. In a login the
    // filter came from something else, and the remedy names the filter alone.
    const Launch service{.systemd_unit = "player.service"};
    const Launch login{.systemd_unit = "session-2.scope"};
    for (const auto& test : std::vector<Case>{
             {"no filter", SeccompMode::disabled, login, Untried::no, Remedy::none},
             {"a filter", SeccompMode::filter, login, Untried::seccomp_filter,
              Remedy::seccomp_filter_if_refused},
             {"a system service's filter", SeccompMode::filter, service, Untried::seccomp_filter,
              Remedy::seccomp_unit_if_refused},
             {"mode unknown", no_status, login, Untried::seccomp_unknown, Remedy::none},
         }) {
        SCOPED_TRACE(test.name);
        Facts facts = ordinary_facts();
        // Gives both changes a yes by the rules, without which there would be no trial to hold
        // back.
        facts.permissions.cap_sys_nice = capability_fact(true);
        facts.permissions.seccomp = test.seccomp;
        facts.system.launch = test.launch;
        const Verdicts verdicts = judge(facts);
        // The filter is not a reason for a no: the rules still grant both changes, and the
        // verdicts only say that this was not tried.
        EXPECT_TRUE(verdicts.real_time.available);
        EXPECT_TRUE(verdicts.raise_priority.available);
        EXPECT_EQ(verdicts.real_time.untried, test.untried);
        EXPECT_EQ(verdicts.raise_priority.untried, test.untried);
        // A remedy on a yes is advice for the case that the kernel refuses after all. With the
        // mode unknown there is none, as it is not known that a filter exists.
        EXPECT_EQ(verdicts.real_time.remedy, test.if_refused);
        EXPECT_EQ(verdicts.raise_priority.remedy, test.if_refused);
        // The plan is made from the verdicts just judged, so this checks the two steps together: a
        // reason for not trying that judge sets must keep plan_trials from ordering the trial.
        const TrialOrders orders = plan_trials(facts, verdicts);
        EXPECT_EQ(orders.try_real_time, test.untried == Untried::no);
        EXPECT_EQ(orders.try_raise_priority, test.untried == Untried::no);
    }
}

// A trial tries what the caller would: one nice step below its own, and a
// real-time caller's own policy and priority rather than a lower one, which
// would wait behind the caller's other real-time threads.
TEST(PlanTrials, TriesWhatTheCallerWouldAsk) {
    // The same three verdicts serve for either change. Their limit of 99 makes no sense as a nice
    // value, but the orders do not follow it: what is tried comes from the caller's scheduling and
    // the range.
    const Verdict granted = yes(99, Cause::capability);
    const Verdict refused = no(Cause::no_grant);
    const Verdict held_back = yes(99, Cause::capability, Untried::rttime_limit);
    // Describes the calling thread by the three attributes that the orders are drawn from.
    const auto running = [](int policy, int priority, int nice) {
        Scheduling scheduling;
        scheduling.attributes.sched_policy = policy;
        scheduling.attributes.sched_priority = priority;
        scheduling.attributes.sched_nice = nice;
        return scheduling;
    };
    // The verdicts are given ready-made, real-time first and the nice step second, so a row can
    // combine a yes and a no that judge might not give together.
    struct Case {
        std::string_view name;
        Scheduling scheduling;
        Fact<PriorityRange> fifo;
        Verdicts by_rules;
        TrialOrders expected;
    };
    // The nice value to try is the caller's own less one: 5 gives 4, and 0 gives -1. Where no nice
    // step is ordered it stays 0, even for the caller at nice -3. The priority is the range's
    // minimum, as 3 for a range from 3 to 50, unless the caller is real-time already. Where
    // nothing is to be tried, the orders equal default ones.
    for (const auto& test : std::vector<Case>{
             {"an ordinary thread tries the lowest SCHED_FIFO priority and one nice step",
              running(SCHED_OTHER, 0, 5),
              PriorityRange{.min = 1, .max = 99},
              {granted, granted},
              {.try_raise_priority = true,
              .nice = 4,
              .try_real_time = true,
              .policy = SCHED_FIFO,
              .real_time_priority = 1}},
             {"the lowest priority comes from the range",
              running(SCHED_BATCH, 0, 0),
              PriorityRange{.min = 3, .max = 50},
              {granted, refused},
              {.try_raise_priority = false,
              .nice = 0,
              .try_real_time = true,
              .policy = SCHED_FIFO,
              .real_time_priority = 3}},
             {"an unknown range falls back to 1",
              running(SCHED_OTHER, 0, 0),
              Unavailable{.what_failed = "sched_get_priority_min", .reason = "Invalid argument"},
              {granted, refused},
              {.try_raise_priority = false,
              .nice = 0,
              .try_real_time = true,
              .policy = SCHED_FIFO,
              .real_time_priority = 1}},
             {"a SCHED_RR caller keeps its policy and priority",
              running(SCHED_RR, 30, 0),
              PriorityRange{.min = 1, .max = 99},
              {granted, granted},
              {.try_raise_priority = true,
              .nice = -1,
              .try_real_time = true,
              .policy = SCHED_RR,
              .real_time_priority = 30}},
             {"a SCHED_FIFO caller keeps its policy and priority",
              running(SCHED_FIFO, 10, -3),
              PriorityRange{.min = 1, .max = 99},
              {granted, refused},
              {.try_raise_priority = false,
              .nice = 0,
              .try_real_time = true,
              .policy = SCHED_FIFO,
              .real_time_priority = 10}},
             {"nothing where the rules say no",
              running(SCHED_OTHER, 0, 0),
              PriorityRange{.min = 1, .max = 99},
              {refused, refused},
              {}},
             {"nothing where a trial is held back",
              running(SCHED_OTHER, 0, 0),
              PriorityRange{.min = 1, .max = 99},
              {held_back, refused},
              {}},
         }) {
        SCOPED_TRACE(test.name);
        Facts facts = ordinary_facts();
        facts.calling_thread.scheduling = test.scheduling;
        facts.priority_ranges.fifo = test.fifo;
        // The orders are compared whole, so values left over in an order that is switched off
        // would fail the row as well.
        EXPECT_EQ(plan_trials(facts, test.by_rules), test.expected);
    }
}

// Root of a user namespace of its own holds CAP_SYS_NICE there, but the kernel
// asks for it in the initial namespace, so only the limits decide.
TEST(JudgeCapability, HeldOnlyInAUserNamespaceDoesNotCount) {
    // Whether the capability is held in a namespace of its own is the one thing the rows vary; the
    // limits stay at 0 and could not grant anything in its place.
    struct Case {
        std::string_view name;
        Fact<bool> in_user_namespace;
        Verdicts expected;
    };
    // Not knowing the namespace counts in favour of the capability, unlike an unknown seccomp
    // mode, which counts against a trial. In the last row the figure 19 belongs to the nice step
    // alone: it is the lowest nice value that a limit of 0 allows.
    for (const auto& test : std::vector<Case>{
             {"initial namespace",
              false,
              {yes(99, Cause::capability), yes(-20, Cause::capability)}},
             {"namespace unknown: the capability is taken at its word",
              Unavailable{.what_failed = "/proc/self/uid_map",
              .reason = "No such file or directory"},
              {yes(99, Cause::capability), yes(-20, Cause::capability)}},
             {"a user namespace of its own",
              true,
              {no(Cause::user_namespace_only, Remedy::user_namespace_limits),
               no(Cause::user_namespace_only, Remedy::user_namespace_limits, 19)}},
         }) {
        SCOPED_TRACE(test.name);
        Facts facts = ordinary_facts();
        facts.permissions.cap_sys_nice = capability_fact(true);
        facts.permissions.in_user_namespace = test.in_user_namespace;
        // The two verdicts are compared one by one because judge also fills in others, such as
        // those on the broker and on memory locking, that the rows say nothing about.
        const Verdicts verdicts = judge(facts);
        EXPECT_EQ(verdicts.real_time, test.expected.real_time);
        EXPECT_EQ(verdicts.raise_priority, test.expected.raise_priority);
    }
    // Where no login can raise a hard limit, what starts the sessions must;
    // root of a user namespace is not the container's root.
    for (const auto& [launch, remedy] :
         {std::pair{Launch{.in_container = true}, Remedy::container_ulimit},
          std::pair{Launch{.systemd_unit = "session-2.scope"}, Remedy::session_starter_limit}}) {
        SCOPED_TRACE(launch.in_container ? "in a container" : "in a login");
        Facts facts = ordinary_facts();
        facts.permissions.cap_sys_nice = capability_fact(true);
        // The capability is held but does not count, so the cause names the namespace and not a
        // missing grant, while the remedy goes by where the process was started.
        facts.permissions.in_user_namespace = true;
        // In a container uid 0 would otherwise lead to advice on the container's flags. Here it
        // must not, since adding capabilities would not help the root of a nested namespace, so
        // the ulimit is expected.
        facts.permissions.uid = 0;
        // With CAP_SYS_RESOURCE out of the bounding set a login cannot raise a hard limit, so a
        // line in the limits files would have no effect and must not be the remedy.
        facts.permissions.cap_sys_resource_bounding = false;
        facts.system.launch = launch;
        EXPECT_EQ(judge(facts).real_time, no(Cause::user_namespace_only, remedy));
    }
    // Where the limits grant the change, they decide the yes.
    Facts facts = ordinary_facts();
    // The capability is still set, to show that it is passed over and not merely absent: if it
    // counted, the answers would be 99 and -20.
    facts.permissions.cap_sys_nice = capability_fact(true);
    facts.permissions.in_user_namespace = true;
    facts.permissions.rtprio_limit = ResourceLimit{.soft = 20, .hard = 20};
    facts.permissions.nice_limit = ResourceLimit{.soft = 25, .hard = 25};
    // A limit of 20 grants real-time up to priority 20, and a nice limit of 25 reaches 20 - 25 =
    // -5. The causes name the limits, with no trace of the namespace.
    const Verdicts verdicts = judge(facts);
    EXPECT_EQ(verdicts.real_time, yes(20, Cause::rtprio_limit));
    EXPECT_EQ(verdicts.raise_priority, yes(-5, Cause::nice_limit));
}

// What the rules say, what the trials found and what remains of the verdicts after both.
struct ConfirmCase {
    std::string_view name;
    Verdicts by_rules;
    Trials trials;
    Verdicts expected;
};

// The verdict after a trial that did not confirm it, for the table below.
Verdict unconfirmed(Verdict verdict, const TrialResult& trial) {
    // Only the trial is added. The yes itself, its limit and its cause stay, as a trial that never
    // ran to an end proves nothing against them.
    verdict.trial = trial;
    return verdict;
}

// A refusal keeps what allowed the yes it overturned, for its words.
Verdict refused_by_kernel(const Verdict& overturned, const TrialResult& trial, Suspects suspects,
                          Remedy remedy) {
    // Starts from a no and not from a copy of the yes, so the limit that was granted before is
    // gone. The figure is carried over, and the former cause moves to allowed_by, as cause now
    // names the refusal.
    Verdict verdict = no(Cause::refused_by_kernel, remedy, overturned.figure);
    verdict.allowed_by = overturned.cause;
    verdict.trial = trial;
    verdict.suspects = suspects;
    return verdict;
}

// Of the outcomes only a refusal turns a yes into a no. The ones that decided nothing are noted on
// the verdict, and success leaves it untouched. The two changes are confirmed independently of one
// another.
TEST(Confirm, LetsTrialsOverturnOrQualifyAYes) {
    // The two yeses have different causes and limits, so a mix-up between them in confirm would
    // show in the comparison.
    const Verdict real_time_yes = yes(99, Cause::capability);
    const Verdict raise_yes = yes(-5, Cause::nice_limit);
    const Verdicts both_yes{real_time_yes, raise_yes};
    const Verdict real_time_no = no(Cause::no_grant, Remedy::limits_line);
    const Verdict raise_no = no(Cause::no_grant, Remedy::limits_line, 19);
    const TrialResult allowed{.outcome = TrialResult::Outcome::allowed, .reason = ""};
    const TrialResult refused{.outcome = TrialResult::Outcome::refused,
                              .reason = "Operation not permitted"};
    // The scratch thread could not be created, which says something about the process's room for
    // threads and nothing about its scheduling. So it is kept apart from a refusal, though both
    // carry a reason.
    const TrialResult not_started{.outcome = TrialResult::Outcome::not_started,
                                  .reason = "Resource temporarily unavailable"};
    const TrialResult timed_out{.outcome = TrialResult::Outcome::timed_out, .reason = ""};
    // Told apart from a trial that timed out itself: here the new trial was not made because one
    // from before had not finished.
    const TrialResult earlier_unfinished{.outcome = TrialResult::Outcome::earlier_unfinished,
                                         .reason = ""};
    // A yes that already carries a reason for not being tried. It is paired below with an empty
    // trial, as plan_trials orders none for such a verdict.
    const Verdict held_back = yes(99, Cause::capability, Untried::rttime_limit);

    // Each row gives the real-time part first and the nice step second. Empty trials mean that
    // neither was made. In the last row even an allowed trial leaves the no unchanged, down to not
    // being recorded on it, so a trial cannot grant what the rules deny.
    const std::vector<ConfirmCase> cases = {
        {"no trials leave the rules' word", both_yes, {}, both_yes},
        {"allowed trials change nothing", both_yes, {allowed, allowed}, both_yes},
        // The ordinary facts know the group's budget and find no filter and no
        // module, so nothing is left to suspect.
        {"refused real-time overturns only that yes",
         both_yes,
         {refused, allowed},
         {refused_by_kernel(real_time_yes, refused, {}, Remedy::none), raise_yes}},
        {"refused nice step overturns only that yes",
         both_yes,
         {allowed, refused},
         {real_time_yes, refused_by_kernel(raise_yes, refused, {}, Remedy::none)}},
        {"no scratch thread keeps the yes but says so",
         both_yes,
         {not_started, not_started},
         {unconfirmed(real_time_yes, not_started), unconfirmed(raise_yes, not_started)}},
        {"a yes held back from trial keeps the yes and says why",
         {held_back, raise_yes},
         {std::nullopt, allowed},
         {held_back, raise_yes}},
        {"a trial that did not finish in time keeps the yes but says so",
         both_yes,
         {timed_out, timed_out},
         {unconfirmed(real_time_yes, timed_out), unconfirmed(raise_yes, timed_out)}},
        {"an earlier trial still running keeps the yes but says so",
         both_yes,
         {earlier_unfinished, earlier_unfinished},
         {unconfirmed(real_time_yes, earlier_unfinished),
          unconfirmed(raise_yes, earlier_unfinished)}},
        {"a no stays a no whatever a trial says",
         {real_time_no, raise_no},
         {allowed, not_started},
         {real_time_no, raise_no}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // The ordinary facts would lead to a no by themselves, but confirm takes the verdicts as
        // given and uses the facts for naming suspects. Whole verdicts are compared, so the parts
        // that trials do not concern must pass through unchanged.
        EXPECT_EQ(confirm(ordinary_facts(), test.by_rules, test.trials), test.expected);
    }
}

// A refusal the rules did not foresee names what the facts leave open, and a
// remedy only where one suspect is left.
TEST(Confirm, NamesWhatCouldHaveRefused) {
    const TrialResult refused{.outcome = TrialResult::Outcome::refused,
                              .reason = "Operation not permitted"};
    // Both changes start from a yes, so that each can be overturned and has suspects to name.
    const Verdicts both_yes{yes(99, Cause::capability), yes(-20, Cause::capability)};
    // A plain function pointer is enough for the change, as the lambdas here capture nothing.
    // Suspects and remedy are stated for each change separately, since not every suspect can
    // refuse both.
    struct Case {
        std::string_view name;
        void (*change)(Facts&);
        // The three flags stand for the group's budget, the seccomp filter and the security
        // module, in that order: {false, true, false} is the filter alone.
        Suspects real_time;
        Remedy real_time_remedy;
        Suspects raise_priority;
        Remedy raise_priority_remedy;
    };
    for (const auto& test : std::vector<Case>{
             {"a seccomp filter alone",
              [](Facts& facts) { facts.permissions.seccomp = SeccompMode::filter; },
              {false, true, false},
              Remedy::seccomp_filter,
              {false, true, false},
              Remedy::seccomp_filter},
             {"a confining module alone",
              [](Facts& facts) {
                  // A profile in enforce mode can refuse the call, so the module is a suspect for
                  // either change.
                  facts.permissions.security_labels = std::vector<SecurityLabel>{
                      {.module = "apparmor", .label = "player (enforce)"}};
              },
              {false, false, true},
              Remedy::security_module,
              {false, false, true},
              Remedy::security_module},
             {"an unconfined label rules the module out",
              [](Facts& facts) {
                  // The module has no name, as with a label read from the shared attribute file.
                  // The label has to be recognised as unconfined by its text, here with SELinux's
                  // four parts and not just the word AppArmor uses.
                  facts.permissions.security_labels = std::vector<SecurityLabel>{
                      {.module = "", .label = "unconfined_u:unconfined_r:unconfined_t:s0"}};
              },
              {},
              Remedy::none,
              {},
              Remedy::none},
             // A group's budget bounds only real-time scheduling.
             {"an unknown budget",
              [](Facts& facts) {
                  // A budget known to be 0 would have been a no by the rules. An unknown one
                  // passes them, so a refusal makes it a suspect, but for real-time alone: the
                  // refused nice step is left with no suspect and no remedy.
                  facts.system.group_real_time_budget =
                      Unavailable{.what_failed = "/sys/fs/cgroup/cpu.rt_runtime_us",
                                  .reason = "No such file or directory"};
              },
              {true, false, false},
              Remedy::group_budget,
              {},
              Remedy::none},
             {"several suspects get no remedy",
              [](Facts& facts) {
                  // An unreadable label counts as a suspect too, since a module might be confining
                  // the process. Two suspects remain, and advice on either could be advice on the
                  // wrong one.
                  facts.permissions.seccomp = SeccompMode::filter;
                  facts.permissions.security_labels = Unavailable{
                      .what_failed = "/proc/self/attr/current", .reason = "Permission denied"};
              },
              {false, true, true},
              Remedy::none,
              {false, true, true},
              Remedy::none},
         }) {
        SCOPED_TRACE(test.name);
        Facts facts = ordinary_facts();
        // The change comes after the ordinary facts, which hold no suspect of their own, so those
        // named are the ones the row brought in.
        test.change(facts);
        // Both trials are refused in each row, with the same reason. The differences between the
        // rows come from the facts alone.
        const Verdicts verdicts = confirm(facts, both_yes, {refused, refused});
        EXPECT_EQ(verdicts.real_time.cause, Cause::refused_by_kernel);
        EXPECT_EQ(verdicts.real_time.suspects, test.real_time);
        EXPECT_EQ(verdicts.real_time.remedy, test.real_time_remedy);
        EXPECT_EQ(verdicts.raise_priority.suspects, test.raise_priority);
        EXPECT_EQ(verdicts.raise_priority.remedy, test.raise_priority_remedy);
    }
}

// The deciding cause among the parts of the system, and the remedy that suits
// where the process was started.
TEST(JudgeCause, NamesThePartOfTheSystemThatDecides) {
    // A limits line as read from a file. The domain decides how it applies: to the user by name,
    // or through a group that the user is now listed in but the process does not hold yet. File
    // and line number are the same for all, as no row expects a certain one.
    const auto line = [](LimitDomain domain, LimitItem item, std::uint64_t limit) {
        LimitsLine limits_line;
        limits_line.file = "/etc/security/limits.d/audio.conf";
        limits_line.line_number = 3;
        limits_line.domain_text = domain == LimitDomain::user ? "alice" : "@audio";
        limits_line.domain = domain;
        limits_line.item = item;
        limits_line.limit = limit;
        return limits_line;
    };
    // The same user as in the ordinary facts, now with lines. It replaces the whole configuration,
    // so a row has exactly the lines it lists.
    const auto configured = [](std::vector<LimitsLine> lines) {
        UserConfiguration configuration;
        configuration.user_name = "alice";
        configuration.uid = 1000;
        configuration.lines = std::move(lines);
        return configuration;
    };
    // A std::function takes the change here, because some rows capture the two helpers above by
    // reference. Cause and remedy are given for each change, as a limits line for one item leaves
    // the other without a grant.
    struct Case {
        std::string_view name;
        std::function<void(Facts&)> change;
        Cause real_time;
        Remedy real_time_remedy;
        Cause raise_priority;
        Remedy raise_priority_remedy;
    };
    for (const auto& test : std::vector<Case>{
             {"nothing grants it, in a login", [](Facts&) {}, Cause::no_grant, Remedy::limits_line,
              Cause::no_grant, Remedy::limits_line},
             {"a program file could get the capability",
              [](Facts& facts) {
                  // The capability is in the bounding set alone: the process does not hold it, but
                  // a program file could bring it in on execve, as file capabilities are bounded
                  // by that set. This is what adds the second remedy to the limits line.
                  facts.permissions.cap_sys_nice = CapabilitySets{.effective = false,
                                                                  .permitted = false,
                                                                  .inheritable = false,
                                                                  .bounding = true,
                                                                  .ambient = false};
                  facts.permissions.no_new_privs = false;
              },
              Cause::no_grant, Remedy::limits_line_or_file_capability, Cause::no_grant,
              Remedy::limits_line_or_file_capability},
             {"no_new_privs keeps a program file's capabilities out",
              [](Facts& facts) {
                  // The same sets as in the row before, so that no_new_privs alone makes the
                  // difference.
                  facts.permissions.cap_sys_nice = CapabilitySets{.effective = false,
                                                                  .permitted = false,
                                                                  .inheritable = false,
                                                                  .bounding = true,
                                                                  .ambient = false};
                  // Under no_new_privs execve grants nothing from a file's capabilities, so
                  // setting them on the program would not help.
                  facts.permissions.no_new_privs = true;
              },
              Cause::no_grant, Remedy::limits_line, Cause::no_grant, Remedy::limits_line},
             {"a system service",
              [](Facts& facts) { facts.system.launch = Launch{.systemd_unit = "player.service"}; },
              Cause::no_grant, Remedy::service_settings, Cause::no_grant, Remedy::service_settings},
             {"a user's service, whose manager applies the limits files when it starts",
              [](Facts& facts) {
                  // The user_manager tells a user's service from a system service of the same unit
                  // name. Its limits come down from that manager and not from the unit's settings
                  // alone, so the remedy is a different one.
                  facts.system.launch =
                      Launch{.systemd_unit = "player.service", .user_manager = "user@1000.service"};
              },
              Cause::no_grant, Remedy::user_manager_limits, Cause::no_grant,
              Remedy::user_manager_limits},
             {"a user's own service manager is a login",
              [](Facts& facts) {
                  // The unit is the manager itself and no user_manager is set, so it must not be
                  // taken for a system service in spite of its .service ending.
                  facts.system.launch = Launch{.systemd_unit = "user@1000.service"};
              },
              Cause::no_grant, Remedy::limits_line, Cause::no_grant, Remedy::limits_line},
             {"a program that finds its libraries through $ORIGIN",
              [](Facts& facts) {
                  facts.permissions.cap_sys_nice = CapabilitySets{.effective = false,
                                                                  .permitted = false,
                                                                  .inheritable = false,
                                                                  .bounding = true,
                                                                  .ambient = false};
                  // A program that gains capabilities from its file runs in the loader's secure
                  // mode, where $ORIGIN is not followed freely, so it might no longer find its
                  // libraries. The remedy therefore warns against the file capability. $ORIGIN
                  // stands in the second entry, so the whole path has to be searched.
                  facts.program_run_path = std::string("/opt/lib:$ORIGIN/../lib");
              },
              Cause::no_grant, Remedy::limits_line_not_file_capability, Cause::no_grant,
              Remedy::limits_line_not_file_capability},
             {"the same, written ${ORIGIN}",
              [](Facts& facts) {
                  facts.permissions.cap_sys_nice = CapabilitySets{.effective = false,
                                                                  .permitted = false,
                                                                  .inheritable = false,
                                                                  .bounding = true,
                                                                  .ambient = false};
                  // The loader accepts both spellings, so a search for $ORIGIN without braces
                  // would miss this one.
                  facts.program_run_path = std::string("${ORIGIN}/lib");
              },
              Cause::no_grant, Remedy::limits_line_not_file_capability, Cause::no_grant,
              Remedy::limits_line_not_file_capability},
             {"a run path that could not be read offers no setcap",
              [](Facts& facts) {
                  facts.permissions.cap_sys_nice = CapabilitySets{.effective = false,
                                                                  .permitted = false,
                                                                  .inheritable = false,
                                                                  .bounding = true,
                                                                  .ambient = false};
                  // Without the run path it cannot be told whether a file capability would break
                  // the program's start, so only the limits line is advised, with no word on the
                  // other way.
                  facts.program_run_path =
                      Unavailable{.what_failed = "the program's dynamic section",
                                  .reason = "its string table is missing"};
              },
              Cause::no_grant, Remedy::limits_line, Cause::no_grant, Remedy::limits_line},
             {"a container's root",
              [](Facts& facts) {
                  // Root in a container is told to change the container's flags, through which it
                  // can be given capabilities.
                  facts.system.launch = Launch{.in_container = true};
                  facts.permissions.uid = 0;
              },
              Cause::no_grant, Remedy::container_flags, Cause::no_grant, Remedy::container_flags},
             // --cap-add fills only root's sets.
             {"a container's other user",
              [](Facts& facts) { facts.system.launch = Launch{.in_container = true}; },
              Cause::no_grant, Remedy::container_ulimit, Cause::no_grant, Remedy::container_ulimit},
             {"a container's other user, whose program file could get the capability",
              [](Facts& facts) {
                  // The uid stays 1000. A capability added to the container would not reach this
                  // user's sets, but one on the program file would, as the bounding set has it, so
                  // that is offered next to the ulimit.
                  facts.system.launch = Launch{.in_container = true};
                  facts.permissions.cap_sys_nice = CapabilitySets{.effective = false,
                                                                  .permitted = false,
                                                                  .inheritable = false,
                                                                  .bounding = true,
                                                                  .ambient = false};
              },
              Cause::no_grant, Remedy::container_ulimit_or_file_capability, Cause::no_grant,
              Remedy::container_ulimit_or_file_capability},
             {"logins that cannot raise a hard limit",
              [](Facts& facts) { facts.permissions.cap_sys_resource_bounding = false; },
              Cause::no_grant, Remedy::session_starter_limit, Cause::no_grant,
              Remedy::session_starter_limit},
             {"limits files that a login cannot apply",
              [&](Facts& facts) {
                  // The configured 95 is above the process's 0, so the line ought to have worked.
                  // The cause becomes the login's inability to raise a hard limit, and for
                  // real-time only: with no line for nice that change keeps the plain cause.
                  facts.permissions.cap_sys_resource_bounding = false;
                  facts.configuration =
                      configured({line(LimitDomain::user, LimitItem::rtprio, 95)});
              },
              Cause::login_cannot_raise_hard_limit, Remedy::session_starter_limit, Cause::no_grant,
              Remedy::session_starter_limit},
             {"a group that a new login would bring, but not the limit",
              [&](Facts& facts) {
                  // Logging in again would bring the group but still not the limit. The obstacle
                  // that would remain is therefore the one named, ahead of the stale group.
                  facts.permissions.cap_sys_resource_bounding = false;
                  facts.configuration =
                      configured({line(LimitDomain::stale_group, LimitItem::rtprio, 95)});
              },
              Cause::login_cannot_raise_hard_limit, Remedy::session_starter_limit, Cause::no_grant,
              Remedy::session_starter_limit},
             {"limits files that a login in a container cannot apply",
              [&](Facts& facts) {
                  // The cause is the same as outside a container, but it is the container's ulimit
                  // that sets the hard limit its logins start from.
                  facts.system.launch = Launch{.in_container = true};
                  facts.permissions.cap_sys_resource_bounding = false;
                  facts.configuration =
                      configured({line(LimitDomain::user, LimitItem::rtprio, 95)});
              },
              Cause::login_cannot_raise_hard_limit, Remedy::container_ulimit, Cause::no_grant,
              Remedy::container_ulimit},
             {"a group with no budget refuses even the capability",
              [](Facts& facts) {
                  // The capability is held so that only the budget can be the reason for the no.
                  // The nice step is not bound by the budget and is granted by the capability.
                  facts.permissions.cap_sys_nice = capability_fact(true);
                  facts.system.group_real_time_budget =
                      RealTimeThrottling{.runtime_us = 0, .period_us = 1000000};
              },
              Cause::group_without_budget, Remedy::group_budget, Cause::capability, Remedy::none},
             {"a container's group with no budget",
              [](Facts& facts) {
                  // The uid is not 0, so the nice step points to the ulimit, while real-time
                  // points to the budget that the container is given. One process can thus need
                  // two different remedies.
                  facts.system.launch = Launch{.in_container = true};
                  facts.system.group_real_time_budget =
                      RealTimeThrottling{.runtime_us = 0, .period_us = 1000000};
              },
              Cause::group_without_budget, Remedy::container_budget, Cause::no_grant,
              Remedy::container_ulimit},
             {"limits files that grant more than the process has",
              [&](Facts& facts) {
                  // Two lines, one for each item, and both above the process's limits of 0, so
                  // both changes get the cause. No login facts are given, which leaves the general
                  // remedy about a session without pam_limits.
                  facts.configuration = configured({line(LimitDomain::user, LimitItem::rtprio, 95),
                                                    line(LimitDomain::user, LimitItem::nice, 30)});
              },
              Cause::limits_not_applied, Remedy::session_without_pam_limits,
              Cause::limits_not_applied, Remedy::session_without_pam_limits},
             {"limits files that a service does not read",
              [&](Facts& facts) {
                  // A system service does not go through PAM's limits, so the line is named as the
                  // cause, but the remedy is the service's own settings.
                  facts.system.launch = Launch{.systemd_unit = "player.service"};
                  facts.configuration =
                      configured({line(LimitDomain::user, LimitItem::rtprio, 95)});
              },
              Cause::limits_not_applied, Remedy::service_settings, Cause::no_grant,
              Remedy::service_settings},
             {"limits files written after the user's service manager started",
              [&](Facts& facts) {
                  // The user's manager took its limits when it started, and its services inherit
                  // them. A line that is there now needs the manager restarted; the nice step has
                  // no line yet, so it needs one first.
                  facts.system.launch =
                      Launch{.systemd_unit = "player.service", .user_manager = "user@1000.service"};
                  facts.configuration =
                      configured({line(LimitDomain::user, LimitItem::rtprio, 95)});
              },
              Cause::limits_not_applied, Remedy::restart_user_manager, Cause::no_grant,
              Remedy::user_manager_limits},
             {"a group the user's service manager did not hold when it started",
              [&](Facts& facts) {
                  // For a user's service logging in again may not be enough, as the manager can
                  // outlive a session and keep its old groups. So the cause is the stale group,
                  // but the remedy is the manager's restart.
                  facts.system.launch =
                      Launch{.systemd_unit = "player.service", .user_manager = "user@1000.service"};
                  facts.configuration =
                      configured({line(LimitDomain::stale_group, LimitItem::rtprio, 95)});
              },
              Cause::stale_group, Remedy::restart_user_manager, Cause::no_grant,
              Remedy::user_manager_limits},
             {"limits files that the session's PAM service did not apply",
              [&](Facts& facts) {
                  // Knowing the session's PAM service narrows the remedy down to that service's
                  // file, in place of the general one about a session without pam_limits.
                  facts.system.logins = Logins{
                      .manager_runs = true, .session = "2", .pam_service = "lightdm-autologin"};
                  facts.configuration =
                      configured({line(LimitDomain::user, LimitItem::rtprio, 95)});
              },
              Cause::limits_not_applied, Remedy::session_pam_file, Cause::no_grant,
              Remedy::limits_line},
             {"limits files that no PAM session applied",
              [&](Facts& facts) {
                  // A login manager runs but the process belongs to no session, so there is no PAM
                  // file to point at.
                  facts.system.logins =
                      Logins{.manager_runs = true, .session = "", .pam_service = ""};
                  facts.configuration =
                      configured({line(LimitDomain::user, LimitItem::rtprio, 95)});
              },
              Cause::limits_not_applied, Remedy::no_pam_session, Cause::no_grant,
              Remedy::limits_line},
             {"a group the session does not hold yet",
              [&](Facts& facts) {
                  // The login facts are not given and nothing else stands in the way, so a new
                  // login is enough: it brings the group, and with it the line.
                  facts.configuration =
                      configured({line(LimitDomain::stale_group, LimitItem::rtprio, 95)});
              },
              Cause::stale_group, Remedy::log_in_again, Cause::no_grant, Remedy::limits_line},
             {"limits files that grant no more than the process has",
              [&](Facts& facts) {
                  // A line counts only if it grants more than the process has. 0 is not above 0,
                  // so the cause stays a missing grant.
                  facts.configuration = configured({line(LimitDomain::user, LimitItem::rtprio, 0)});
              },
              Cause::no_grant, Remedy::limits_line, Cause::no_grant, Remedy::limits_line},
         }) {
        SCOPED_TRACE(test.name);
        Facts facts = ordinary_facts();
        test.change(facts);
        const Verdicts verdicts = judge(facts);
        EXPECT_EQ(verdicts.real_time.cause, test.real_time);
        EXPECT_EQ(verdicts.real_time.remedy, test.real_time_remedy);
        EXPECT_EQ(verdicts.raise_priority.cause, test.raise_priority);
        EXPECT_EQ(verdicts.raise_priority.remedy, test.raise_priority_remedy);
        // These three causes blame a line in the limits files, so the verdict has to carry the
        // line for the report to name it. For the others it must be absent, or a line would be
        // blamed that decided nothing. The check covers the real-time verdict.
        const bool names_a_line = test.real_time == Cause::limits_not_applied ||
                                  test.real_time == Cause::login_cannot_raise_hard_limit ||
                                  test.real_time == Cause::stale_group;
        EXPECT_EQ(verdicts.real_time.configuration_line.has_value(), names_a_line);
    }
}

// A child's budget and its siblings' may not exceed its parent's, so the
// budgets are given from the top down, and none is taken from a sibling.
TEST(BudgetChanges, GiveTheGroupABudgetFromTheTopDown) {
    // Three nested groups, each path the parent of the next; a row lists its levels in that order.
    const std::string top = "/sys/fs/cgroup/cpu";
    const std::string a = top + "/a";
    const std::string b = a + "/b";
    // A level is its path, runtime, period and the sum of its siblings' runtimes, which use up the
    // same parent's budget. A change is a path and its new runtime, in the order in which they
    // have to be written.
    struct Case {
        std::string_view name;
        std::vector<BudgetLevel> levels;
        std::vector<BudgetChange> expected;
    };
    // A group gets 100000 where its parent has the room, else what is left: 950000 - 940000 =
    // 10000. With 30000 in the parent and 10000 at siblings, 20000 is left and the parent stays as
    // it is. A parent whose 10000 is used up by siblings is first raised to 100000 + 10000 =
    // 110000. Where the top has nothing left, there is no level above, or the periods differ, no
    // change is offered.
    for (const auto& test : std::vector<Case>{
             {"a child of the top, with room",
              {{top, 950000, 1000000, 0}, {a, 0, 1000000, 0}},
              {{a, 100000}}},
             {"a child of the top, with little room",
              {{top, 950000, 1000000, 0}, {a, 0, 1000000, 940000}},
              {{a, 10000}}},
             {"a parent with room to spare changes alone",
              {{top, 950000, 1000000, 0}, {a, 30000, 1000000, 0}, {b, 0, 1000000, 10000}},
              {{b, 20000}}},
             {"a parent with none gets the child's share and its other children's",
              {{top, 950000, 1000000, 0}, {a, 10000, 1000000, 0}, {b, 0, 1000000, 10000}},
              {{a, 110000}, {b, 100000}}},
             {"no room left at the top",
              {{top, 950000, 1000000, 0}, {a, 0, 1000000, 950000}, {b, 0, 1000000, 0}},
              {}},
             {"the top group alone", {{top, 0, 1000000, 0}}, {}},
             {"periods that differ", {{top, 950000, 1000000, 0}, {a, 0, 500000, 0}}, {}},
         }) {
        SCOPED_TRACE(test.name);
        // The order counts in this comparison. Writing the child first would ask for more than its
        // parent has at that moment.
        EXPECT_EQ(budget_changes(test.levels), test.expected);
    }
}

// The notes tell what the thread's present policy means for it, apart from the verdicts. They
// depend on policy, priority, flag, limit and capability taken together.
TEST(NotesOnCallingThread, SayWhatThePolicyAllows) {
    // Like the helper of the PlanTrials test, with the flag added as a last argument that most
    // rows leave out.
    const auto running = [](int policy, int priority, int nice, bool reset_on_fork = false) {
        Scheduling scheduling;
        scheduling.attributes.sched_policy = policy;
        scheduling.attributes.sched_priority = priority;
        scheduling.attributes.sched_nice = nice;
        scheduling.attributes.sched_flags = reset_on_fork ? sched_flag_reset_on_fork : 0;
        return scheduling;
    };
    struct Case {
        std::string_view name;
        Scheduling scheduling;
        std::uint64_t rtprio;
        bool capability;
        std::vector<ThreadNote> expected;
    };
    // Priority 50 over a limit of 20 is capped, 10 is not, and with a limit of 0 the policy is
    // fixed. The capability lifts these and the note on SCHED_IDLE, but not the one on a deadline
    // thread, whose row holds it and still gets the note.
    for (const auto& test : std::vector<Case>{
             {"an ordinary thread", running(SCHED_OTHER, 0, 0), 0, false, {}},
             {"real-time without a limit",
              running(SCHED_FIFO, 50, 0),
              0,
              false,
              {ThreadNote::real_time_policy_fixed}},
             {"real-time above its limit",
              running(SCHED_RR, 50, 0),
              20,
              false,
              {ThreadNote::real_time_priority_capped}},
             {"real-time within its limit", running(SCHED_RR, 10, 0), 20, false, {}},
             {"real-time with the capability", running(SCHED_FIFO, 50, 0), 0, true, {}},
             {"reset-on-fork",
              running(SCHED_OTHER, 0, 0, true),
              0,
              false,
              {ThreadNote::reset_on_fork}},
             {"deadline",
              running(SCHED_DEADLINE, 0, 0),
              0,
              true,
              {ThreadNote::deadline_cannot_start_threads}},
             {"idle for good", running(SCHED_IDLE, 0, 0), 0, false, {ThreadNote::idle_for_good}},
             {"idle with the capability", running(SCHED_IDLE, 0, 0), 0, true, {}},
         }) {
        SCOPED_TRACE(test.name);
        Facts facts = ordinary_facts();
        facts.calling_thread.scheduling = test.scheduling;
        // The nice limit keeps its 0 from the ordinary facts. That is why the SCHED_IDLE thread
        // without the capability cannot leave its policy: at nice 0 it would need 20.
        facts.permissions.rtprio_limit = ResourceLimit{.soft = test.rtprio, .hard = test.rtprio};
        facts.permissions.cap_sys_nice = capability_fact(test.capability);
        EXPECT_EQ(notes_on_calling_thread(facts), test.expected);
    }
}

// The broker's own rules: an RLIMIT_RTTIME within its maximum for real-time
// scheduling, and for either change a local login session and a pid namespace
// it can see into.
TEST(JudgeBroker, FollowsTheBrokersRules) {
    using State = BrokerVerdict::State;
    // A broker that would grant both changes but for RLIMIT_RTTIME, which belongs to the process
    // and is unlimited in the ordinary facts. Rows start from this and spoil one thing; those
    // about sessions mostly set a small limit too, to be rid of that second refusal.
    const RealTimeBroker local{
        .limits =
            BrokerLimits{
                .max_real_time_priority = 20, .min_nice_level = -15, .rttime_usec_max = 200000},
        .session = LoginSession{.source = LoginSession::Source::own, .id = "2", .seat = "seat0"},
        .in_own_pid_namespace = false,
        .has_seats = true};
    // The refusals are a list, as several can hold at once, and their order matters. The single
    // remedy is the one for the first refusal that has any.
    struct Case {
        std::string_view name;
        std::function<void(Facts&)> change;
        State state;
        bool real_time;
        bool nice;
        std::vector<BrokerRefusal> refusals;
        Remedy remedy;
    };
    for (const auto& test : std::vector<Case>{
             {"granted within its maximum",
              [&](Facts& facts) {
                  facts.broker = local;
                  // The soft limit is exactly the broker's maximum and the hard one is unlimited:
                  // the bound is included, and the soft limit alone is judged.
                  facts.permissions.rttime_limit = ResourceLimit{.soft = 200000, .hard = unlimited};
              },
              State::answered,
              true,
              true,
              {},
              Remedy::none},
             {"an unlimited RLIMIT_RTTIME refuses real-time only",
              [&](Facts& facts) { facts.broker = local; },
              State::answered,
              false,
              true,
              {BrokerRefusal::rttime_unlimited},
              Remedy::broker_rttime},
             {"an RLIMIT_RTTIME above its maximum",
              [&](Facts& facts) {
                  facts.broker = local;
                  // One microsecond over the maximum is enough for the refusal. It touches
                  // real-time only, so the nice value is still granted.
                  facts.permissions.rttime_limit = ResourceLimit{.soft = 200001, .hard = 200001};
              },
              State::answered,
              false,
              true,
              {BrokerRefusal::rttime_above_maximum},
              Remedy::broker_rttime},
             {"no login session refuses both, and its remedy comes first",
              [&](Facts& facts) {
                  facts.broker = local;
                  // An empty session stands for none at all. RLIMIT_RTTIME is left unlimited on
                  // purpose, so that two refusals meet and their order shows: the session comes
                  // first and provides the remedy, as fixing the limit alone would gain nothing.
                  facts.broker->session = LoginSession{};
              },
              State::answered,
              false,
              false,
              {BrokerRefusal::no_login_session, BrokerRefusal::rttime_unlimited},
              Remedy::broker_local_session},
             {"no session, where no login manager records a seat",
              [&](Facts& facts) {
                  facts.broker = local;
                  facts.broker->session = LoginSession{};
                  // Where no seat is recorded no session can be at one, so the advice to use a
                  // local session would lead nowhere and another remedy takes its place.
                  facts.broker->has_seats = false;
                  facts.permissions.rttime_limit = ResourceLimit{.soft = 5000, .hard = 5000};
              },
              State::answered,
              false,
              false,
              {BrokerRefusal::no_login_session},
              Remedy::broker_no_local_sessions},
             {"no session, where seats are recorded",
              [&](Facts& facts) {
                  facts.broker = local;
                  facts.broker->session = LoginSession{};
                  // A login manager that runs but knows no session for the process. The broker's
                  // has_seats stays true from the start value, so a local session remains the
                  // advice.
                  facts.system.logins =
                      Logins{.manager_runs = true, .session = "", .pam_service = ""};
                  facts.permissions.rttime_limit = ResourceLimit{.soft = 5000, .hard = 5000};
              },
              State::answered,
              false,
              false,
              {BrokerRefusal::no_login_session},
              Remedy::broker_local_session},
             {"a remote session",
              [&](Facts& facts) {
                  facts.broker = local;
                  // No seat is given either, but being remote is the one refusal listed: a session
                  // is not blamed twice.
                  facts.broker->session =
                      LoginSession{.source = LoginSession::Source::own, .id = "7", .remote = true};
                  facts.permissions.rttime_limit = ResourceLimit{.soft = 5000, .hard = 5000};
              },
              State::answered,
              false,
              false,
              {BrokerRefusal::remote_session},
              Remedy::broker_local_session},
             {"a session at no seat, as su -l from a service makes",
              [&](Facts& facts) {
                  facts.broker = local;
                  // The session is local but has an empty seat, which alone is enough for a
                  // refusal of both changes.
                  facts.broker->session =
                      LoginSession{.source = LoginSession::Source::own, .id = "c3"};
                  facts.permissions.rttime_limit = ResourceLimit{.soft = 5000, .hard = 5000};
              },
              State::answered,
              false,
              false,
              {BrokerRefusal::session_at_no_seat},
              Remedy::broker_local_session},
             // A user's service or a desktop's application, in no session of
             // its own, is judged by its user's display session.
             {"judged by an active display session at a seat",
              [&](Facts& facts) {
                  facts.broker = local;
                  // The source says whose session this is: not the process's own but the one its
                  // user's display runs in. Being at a seat it grants as much as an own session,
                  // with a limit of exactly 200000.
                  facts.broker->session = LoginSession{.source = LoginSession::Source::display,
                                                       .user_id = 1000,
                                                       .user_name = "alice",
                                                       .id = "3",
                                                       .seat = "seat0",
                                                       .active = true};
                  facts.permissions.rttime_limit = ResourceLimit{.soft = 200000, .hard = 200000};
              },
              State::answered,
              true,
              true,
              {},
              Remedy::none},
             {"an inactive display session at a seat still grants, as the polkit rules do",
              [&](Facts& facts) {
                  facts.broker = local;
                  // The same session as in the row before but for active, so the equal outcome
                  // shows that this flag is not looked at for the grant.
                  facts.broker->session = LoginSession{.source = LoginSession::Source::display,
                                                       .user_id = 1000,
                                                       .user_name = "alice",
                                                       .id = "3",
                                                       .seat = "seat0",
                                                       .active = false};
                  facts.permissions.rttime_limit = ResourceLimit{.soft = 200000, .hard = 200000};
              },
              State::answered,
              true,
              true,
              {},
              Remedy::none},
             {"a display session at no seat",
              [&](Facts& facts) {
                  facts.broker = local;
                  // The counterpart of the own session at no seat, with a refusal and a remedy of
                  // its own: it is the user's display session that has to be replaced, not the one
                  // the process was started from.
                  facts.broker->session = LoginSession{.source = LoginSession::Source::display,
                                                       .user_id = 1000,
                                                       .user_name = "alice",
                                                       .id = "c4"};
                  facts.permissions.rttime_limit = ResourceLimit{.soft = 5000, .hard = 5000};
              },
              State::answered,
              false,
              false,
              {BrokerRefusal::display_session_at_no_seat},
              Remedy::broker_replace_display},
             {"a remote display session",
              [&](Facts& facts) {
                  facts.broker = local;
                  // RLIMIT_RTTIME is left unlimited, so the second refusal shows up behind the
                  // session's. The remedy again follows the first.
                  facts.broker->session = LoginSession{.source = LoginSession::Source::display,
                                                       .user_id = 1000,
                                                       .user_name = "alice",
                                                       .id = "5",
                                                       .remote = true};
              },
              State::answered,
              false,
              false,
              {BrokerRefusal::display_session_remote, BrokerRefusal::rttime_unlimited},
              Remedy::broker_replace_display},
             {"a user with no display session",
              [&](Facts& facts) {
                  facts.broker = local;
                  // The user is known but has no display session to be judged by. This differs
                  // from an empty LoginSession, where there is no user to look up either, and it
                  // asks for a login at the display.
                  facts.broker->session = LoginSession{.source = LoginSession::Source::no_display,
                                                       .user_id = 1000,
                                                       .user_name = "alice"};
                  facts.permissions.rttime_limit = ResourceLimit{.soft = 5000, .hard = 5000};
              },
              State::answered,
              false,
              false,
              {BrokerRefusal::no_display_session},
              Remedy::broker_display_login},
             {"no display session, where no login manager records a seat",
              [&](Facts& facts) {
                  facts.broker = local;
                  facts.broker->session = LoginSession{.source = LoginSession::Source::no_display,
                                                       .user_id = 1000,
                                                       .user_name = "alice"};
                  // As for a process without a session, missing seats outweigh the usual remedy,
                  // whichever way the session is lacking.
                  facts.broker->has_seats = false;
                  facts.permissions.rttime_limit = ResourceLimit{.soft = 5000, .hard = 5000};
              },
              State::answered,
              false,
              false,
              {BrokerRefusal::no_display_session},
              Remedy::broker_no_local_sessions},
             {"a pid namespace of its own",
              [&](Facts& facts) {
                  facts.broker = local;
                  // The session is in order here; the namespace alone refuses both changes, since
                  // the broker cannot see the threads it would have to change.
                  facts.broker->in_own_pid_namespace = true;
                  facts.permissions.rttime_limit = ResourceLimit{.soft = 5000, .hard = 5000};
              },
              State::answered,
              false,
              false,
              {BrokerRefusal::own_pid_namespace},
              Remedy::broker_outside_namespace},
             {"an unknown session has no remedy of its own",
              [&](Facts& facts) {
                  facts.broker = local;
                  // Not knowing the session refuses both changes, but there is nothing to advise
                  // about it. The remedy is then taken from the next refusal, the unlimited
                  // RLIMIT_RTTIME, although the unknown session stands first.
                  facts.broker->session = Unavailable{.what_failed = "sd_pid_get_session",
                                                      .reason = "Permission denied"};
              },
              State::answered,
              false,
              false,
              {BrokerRefusal::session_unknown, BrokerRefusal::rttime_unlimited},
              Remedy::broker_rttime},
             {"no answer",
              [&](Facts& facts) {
                  facts.broker = local;
                  // The limits come from the broker's answer, so without them there is no ruling
                  // at all: the state says so, and neither refusals nor a remedy are given, even
                  // though RLIMIT_RTTIME is unlimited.
                  facts.broker->limits = Unavailable{.what_failed = "org.freedesktop.RealtimeKit1",
                                                     .reason = "no answer within 100 ms"};
              },
              State::unavailable,
              false,
              false,
              {},
              Remedy::none},
             {"not asked under a seccomp filter",
              [](Facts& facts) { facts.permissions.seccomp = SeccompMode::filter; },
              State::not_asked_seccomp_filter,
              false,
              false,
              {},
              Remedy::none},
             {"not asked where the seccomp mode is unknown",
              [](Facts& facts) {
                  // No broker facts are set, as the question is not put. The state keeps the
                  // unknown mode apart from a filter that was found.
                  facts.permissions.seccomp = Unavailable{.what_failed = "/proc/thread-self/status",
                                                          .reason = "Permission denied"};
              },
              State::not_asked_seccomp_unknown,
              false,
              false,
              {},
              Remedy::none},
             {"not asked with the capability",
              [&](Facts& facts) {
                  facts.broker = local;
                  // The broker's facts are present all the same, to show that the capability
                  // decides before they are looked at.
                  facts.permissions.cap_sys_nice = capability_fact(true);
              },
              State::not_asked_capability,
              false,
              false,
              {},
              Remedy::none},
         }) {
        SCOPED_TRACE(test.name);
        Facts facts = ordinary_facts();
        test.change(facts);
        // The parts are compared one by one, so that a failure names the one that differs. Both
        // grants are false in each state other than answered.
        const BrokerVerdict verdict = judge(facts).broker;
        EXPECT_EQ(verdict.state, test.state);
        EXPECT_EQ(verdict.grants_real_time, test.real_time);
        EXPECT_EQ(verdict.grants_nice, test.nice);
        EXPECT_EQ(verdict.refusals, test.refusals);
        EXPECT_EQ(verdict.remedy, test.remedy);
    }
}

// The broker is asked only where the process cannot get real-time by itself,
// and never under a seccomp filter.
TEST(JudgeBroker, IsAskedOnlyWhereItCouldHelpAndCannotHarm) {
    // The ordinary process has no way to real-time of its own and no filter, which is just the
    // case where asking is worthwhile.
    Facts facts = ordinary_facts();
    EXPECT_TRUE(broker_to_be_asked(facts));
    facts.permissions.seccomp = SeccompMode::filter;
    EXPECT_FALSE(broker_to_be_asked(facts));
    // An unknown mode counts as a filter might: asking could end the process, while not asking
    // only loses an answer.
    facts.permissions.seccomp =
        Unavailable{.what_failed = "/proc/self/status", .reason = "No such file or directory"};
    EXPECT_FALSE(broker_to_be_asked(facts));
    // Starts afresh, since the unknown mode set above would give a false by itself and hide the
    // effect of the capability.
    facts = ordinary_facts();
    facts.permissions.cap_sys_nice = capability_fact(true);
    EXPECT_FALSE(broker_to_be_asked(facts));
    // Held only in a user namespace, it does not count.
    facts.permissions.in_user_namespace = true;
    EXPECT_TRUE(broker_to_be_asked(facts));
}

// Locking all memory needs CAP_IPC_LOCK or an unlimited RLIMIT_MEMLOCK; what
// is missing is named as for the other limits, but never with a file
// capability, which would have to be CAP_IPC_LOCK's.
TEST(JudgeMemoryLocking, NeedsTheCapabilityOrNoLimit) {
    // 8 << 20 is 8388608 bytes. It is a real limit and not 0, so the rows show that anything short
    // of unlimited is a no for locking all memory.
    const ResourceLimit eight_mib{.soft = 8 << 20, .hard = 8 << 20};
    // The judge goes by the number in limit; the text is the same whatever the number, and no row
    // looks at it.
    const auto memlock_line = [](std::uint64_t limit) {
        LimitsLine line;
        line.file = "/etc/security/limits.d/audio.conf";
        line.line_number = 2;
        line.domain_text = "alice";
        line.domain = LimitDomain::user;
        line.item = LimitItem::memlock;
        line.value_text = "unlimited";
        line.limit = limit;
        return line;
    };
    // The figure and the limit are not stated, as nothing here is a matter of degree: all memory
    // can be locked or it cannot.
    struct Case {
        std::string_view name;
        std::function<void(Facts&)> change;
        bool available;
        Cause cause;
        Remedy remedy;
    };
    for (const auto& test : std::vector<Case>{
             {"CAP_IPC_LOCK held", [](Facts& facts) { facts.permissions.cap_ipc_lock = true; },
              true, Cause::capability, Remedy::none},
             {"CAP_IPC_LOCK held in a user namespace of its own only",
              [](Facts& facts) {
                  // The same rule as for CAP_SYS_NICE: the kernel asks for the capability in the
                  // initial namespace, so the finite limit decides and the answer is no.
                  facts.permissions.cap_ipc_lock = true;
                  facts.permissions.in_user_namespace = true;
              },
              false, Cause::user_namespace_only, Remedy::user_namespace_limits},
             {"no limit",
              [](Facts& facts) {
                  facts.permissions.memlock_limit =
                      ResourceLimit{.soft = unlimited, .hard = unlimited};
              },
              true, Cause::memlock_unlimited, Remedy::none},
             {"the soft limit below an unlimited hard one",
              [&](Facts& facts) {
                  // Only an unlimited hard limit helps. Raising the soft one to a finite hard
                  // limit would still leave a bound on what can be locked.
                  facts.permissions.memlock_limit =
                      ResourceLimit{.soft = eight_mib.soft, .hard = unlimited};
              },
              true, Cause::soft_limit_below_hard, Remedy::raise_soft_limit},
             {"a limit, in a login", [](Facts&) {}, false, Cause::no_grant, Remedy::limits_line},
             {"a limit, where a program file could get CAP_SYS_NICE",
              [](Facts& facts) {
                  // The facts that would bring a file capability into the advice for real-time:
                  // the bounding set has CAP_SYS_NICE and the run path is known and free of
                  // $ORIGIN. For memory the limits line must stand alone, as that capability does
                  // not lock memory.
                  facts.permissions.cap_sys_nice = CapabilitySets{.bounding = true};
                  facts.program_run_path = std::string();
              },
              false, Cause::no_grant, Remedy::limits_line},
             {"a limit, in a system service",
              [](Facts& facts) { facts.system.launch = Launch{.systemd_unit = "player.service"}; },
              false, Cause::no_grant, Remedy::service_settings},
             {"a limit, as a user in a container",
              [](Facts& facts) { facts.system.launch = Launch{.in_container = true}; }, false,
              Cause::no_grant, Remedy::container_ulimit},
             {"a limits line that did not reach the process",
              [&](Facts& facts) {
                  // Takes a copy of the ordinary configuration and adds the line to it, so the
                  // user stays the one from the ordinary facts. std::get would throw if those
                  // facts ever held an unknown configuration.
                  auto configuration = std::get<UserConfiguration>(facts.configuration);
                  configuration.lines = {memlock_line(unlimited)};
                  facts.configuration = configuration;
              },
              false, Cause::limits_not_applied, Remedy::session_without_pam_limits},
             {"a limits line for no more than the process has",
              [&](Facts& facts) {
                  auto configuration = std::get<UserConfiguration>(facts.configuration);
                  // Equal to the limit the process has, so the line has arrived or makes no
                  // difference, and the cause stays a missing grant.
                  configuration.lines = {memlock_line(8 << 20)};
                  facts.configuration = configuration;
              },
              false, Cause::no_grant, Remedy::limits_line},
             {"the limit unknown", [](Facts& facts) { facts.permissions.memlock_limit = no_limit; },
              false, Cause::no_grant, Remedy::none},
         }) {
        SCOPED_TRACE(test.name);
        Facts facts = ordinary_facts();
        // Set before the row's change, so that a row can override each of them. The row for a
        // login changes nothing and shows what these values give.
        facts.permissions.memlock_limit = eight_mib;
        facts.permissions.cap_ipc_lock = false;
        facts.permissions.in_user_namespace = false;
        test.change(facts);
        const Verdict verdict = judge(facts).memory_locking;
        EXPECT_EQ(verdict.available, test.available);
        EXPECT_EQ(verdict.cause, test.cause);
        EXPECT_EQ(verdict.remedy, test.remedy);
        // Holds even for the yes that waits for the soft limit to be raised, which for real-time
        // is marked as untried: no trial of locking is planned, so there is none to hold back.
        EXPECT_EQ(verdict.untried, Untried::no);
    }
}

// A real-time or deadline thread is named once it waited for a CPU a
// hundredth of its life and at least a millisecond; an ordinary one never.
TEST(JudgeKeptWaiting, NamesRealTimeThreadsThatWaitedLong) {
    // The waits and lifetimes are in nanoseconds, so this is one millisecond.
    constexpr std::uint64_t ms = 1'000'000;
    struct Case {
        std::string_view name;
        int policy;
        // An empty optional means that the waits were not read, Unavailable that reading them
        // failed. Neither may name the thread, as nothing is known of how long it waited.
        std::optional<Fact<ThreadWaits>> waits;
        bool named;
    };
    // 10 ms of 1000 ms is exactly a hundredth and counts, one nanosecond less does not. Nearly 1
    // ms of 2 ms is almost half the thread's life but stays below the millisecond. A lifetime of 0
    // leaves the share without meaning, and 2 ms is then enough for the thread to be named.
    for (const auto& test : std::vector<Case>{
             {"a hundredth of its life", SCHED_FIFO,
              ThreadWaits{.run_delay_ns = 10 * ms, .lifetime_ns = 1000 * ms}, true},
             {"just under a hundredth", SCHED_FIFO,
              ThreadWaits{.run_delay_ns = 10 * ms - 1, .lifetime_ns = 1000 * ms}, false},
             {"a large share, but under a millisecond", SCHED_RR,
              ThreadWaits{.run_delay_ns = ms - 1, .lifetime_ns = 2 * ms}, false},
             {"a deadline thread", SCHED_DEADLINE,
              ThreadWaits{.run_delay_ns = 50 * ms, .lifetime_ns = 100 * ms}, true},
             {"an ordinary thread that waited long", SCHED_OTHER,
              ThreadWaits{.run_delay_ns = 50 * ms, .lifetime_ns = 100 * ms}, false},
             {"waits that could not be read", SCHED_FIFO,
              Unavailable{.what_failed = "schedstat", .reason = "No such file or directory"},
              false},
             {"waits not read", SCHED_FIFO, std::nullopt, false},
             {"a lifetime of 0", SCHED_FIFO, ThreadWaits{.run_delay_ns = 2 * ms}, true},
         }) {
        SCOPED_TRACE(test.name);
        Facts facts = ordinary_facts();
        // Thread 10 is an ordinary one without waits and is there to be left out, so the result
        // has to pick by thread and not just say yes or no. Thread 11 is the one the row
        // describes.
        facts.threads = std::vector<ThreadRow>{
            {.tid = 10, .policy = SCHED_OTHER},
            {.tid = 11, .policy = test.policy, .real_time_priority = 10, .waits = test.waits},
        };
        const auto kept_waiting = judge(facts).kept_waiting;
        // The list holds thread ids, and an empty one means that no thread waited too long.
        EXPECT_EQ(kept_waiting, test.named ? std::vector<pid_t>{11} : std::vector<pid_t>{});
    }
}

}  // namespace
}  // namespace kiv::diagnostics
