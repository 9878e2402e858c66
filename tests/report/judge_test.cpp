// The verdicts by the kernel's rules, and how trials on a scratch thread change them.

#include <gtest/gtest.h>
#include <sched.h>

#include <string>
#include <string_view>
#include <vector>

#include "facts.hpp"
#include "verdicts.hpp"

namespace kiv::diagnostics {
namespace {

const Unavailable not_permitted{"capget", "Operation not permitted"};
const Unavailable no_limit{"getrlimit", "Invalid argument"};

// The facts of an unprivileged process on a usual system; each case changes
// only what it is about.
Facts ordinary_facts() {
    Facts facts;
    facts.permissions.holds_cap_sys_nice = false;
    facts.permissions.nice_limit = ResourceLimit{0, 0};
    facts.permissions.rtprio_limit = ResourceLimit{0, 0};
    facts.permissions.rttime_limit = ResourceLimit{unlimited, unlimited};
    facts.system.real_time_throttling = RealTimeThrottling{950000, 1000000};
    facts.priority_ranges.fifo = PriorityRange{1, 99};
    facts.calling_thread.scheduling = Scheduling{};
    return facts;
}

struct RealTimeCase {
    std::string_view name;
    Fact<bool> holds_cap_sys_nice;
    Fact<ResourceLimit> rtprio_limit;
    Fact<RealTimeThrottling> throttling;
    Fact<PriorityRange> fifo;
    Verdict expected;
};

TEST(JudgeRealTime, FollowsTheKernelsRules) {
    const RealTimeThrottling usual{950000, 1000000};
    const PriorityRange full{1, 99};
    const ResourceLimit none{0, 0};
    const std::vector<RealTimeCase> cases = {
        {"capability grants the policy's maximum",
         true,
         none,
         usual,
         full,
         {true, 99, "CAP_SYS_NICE held"}},
        {"maximum comes from the range",
         true,
         none,
         usual,
         PriorityRange{1, 50},
         {true, 50, "CAP_SYS_NICE held"}},
        {"unknown range falls back to 99",
         true,
         none,
         usual,
         Unavailable{"sched_get_priority_max", "x"},
         {true, 99, "CAP_SYS_NICE held"}},
        {"capability outranks a small limit",
         true,
         ResourceLimit{5, 5},
         usual,
         full,
         {true, 99, "CAP_SYS_NICE held"}},
        {"soft limit grants up to itself",
         false,
         ResourceLimit{5, 10},
         usual,
         full,
         {true, 5, "RLIMIT_RTPRIO is 5"}},
        {"soft limit above the maximum is cut to it",
         false,
         ResourceLimit{60, 60},
         usual,
         PriorityRange{1, 50},
         {true, 50, "RLIMIT_RTPRIO is 60"}},
        {"unlimited soft limit grants the maximum",
         false,
         ResourceLimit{unlimited, unlimited},
         usual,
         full,
         {true, 99, "RLIMIT_RTPRIO is unlimited"}},
        {"only the soft limit counts",
         false,
         ResourceLimit{0, 99},
         usual,
         full,
         {false, 0, "RLIMIT_RTPRIO is 0 and CAP_SYS_NICE is not held"}},
        {"neither limit nor capability",
         false,
         none,
         usual,
         full,
         {false, 0, "RLIMIT_RTPRIO is 0 and CAP_SYS_NICE is not held"}},
        {"throttling off grants nothing by itself",
         false,
         none,
         RealTimeThrottling{-1, 1000000},
         full,
         {false, 0, "RLIMIT_RTPRIO is 0 and CAP_SYS_NICE is not held"}},
        {"zero runtime makes even the capability useless",
         true,
         ResourceLimit{99, 99},
         RealTimeThrottling{0, 1000000},
         full,
         {false, 0, "sched_rt_runtime_us is 0, so real-time threads get no CPU time"}},
        {"unknown throttling does not stand in the way",
         true,
         none,
         Unavailable{"/proc/sys/kernel/sched_rt_runtime_us", "No such file or directory"},
         full,
         {true, 99, "CAP_SYS_NICE held"}},
        {"unknown capability with no limit is a no",
         not_permitted,
         none,
         usual,
         full,
         {false, 0, "RLIMIT_RTPRIO is 0 and whether CAP_SYS_NICE is held is unknown"}},
        {"unknown capability, the limit still grants",
         not_permitted,
         ResourceLimit{10, 10},
         usual,
         full,
         {true, 10, "RLIMIT_RTPRIO is 10"}},
        {"unknown limit without the capability is a no",
         false,
         no_limit,
         usual,
         full,
         {false, 0, "RLIMIT_RTPRIO is unknown and CAP_SYS_NICE is not held"}},
        {"unknown limit, the capability still grants",
         true,
         no_limit,
         usual,
         full,
         {true, 99, "CAP_SYS_NICE held"}},
        {"nothing known is a no",
         not_permitted,
         no_limit,
         usual,
         full,
         {false, 0, "RLIMIT_RTPRIO is unknown and whether CAP_SYS_NICE is held is unknown"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Facts facts = ordinary_facts();
        facts.permissions.holds_cap_sys_nice = test.holds_cap_sys_nice;
        facts.permissions.rtprio_limit = test.rtprio_limit;
        facts.system.real_time_throttling = test.throttling;
        facts.priority_ranges.fifo = test.fifo;
        EXPECT_EQ(judge(facts).real_time, test.expected);
    }
}

// Without CAP_SYS_NICE the kernel also looks at the policy the thread runs
// under: a real-time thread may keep any priority up to its own, and a
// SCHED_IDLE thread may leave it only where RLIMIT_NICE allows its nice value.
TEST(JudgeRealTime, ReckonsWithThePolicyTheThreadRunsUnder) {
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
    const std::vector<PolicyCase> cases = {
        {"real-time above the limit keeps its own priority",
         SCHED_FIFO,
         50,
         0,
         0,
         0,
         {true, 50, "already real-time at priority 50, and RLIMIT_RTPRIO is 0"}},
        {"real-time at the limit",
         SCHED_RR,
         30,
         0,
         30,
         0,
         {true, 30, "already real-time at priority 30, and RLIMIT_RTPRIO is 30"}},
        {"real-time below the limit may rise to it",
         SCHED_RR,
         10,
         0,
         20,
         0,
         {true, 20, "RLIMIT_RTPRIO is 20"}},
        // A new thread of a thread with reset-on-fork starts under SCHED_OTHER:
        // it can try what RLIMIT_RTPRIO grants, not what the policy keeps.
        {"real-time with reset-on-fork keeps its own priority, untried",
         SCHED_RR,
         30,
         0,
         0,
         0,
         {true, 30, "already real-time at priority 30, and RLIMIT_RTPRIO is 0", no_stand_in},
         true},
        {"real-time with reset-on-fork may rise to the limit, tried",
         SCHED_FIFO,
         10,
         0,
         20,
         0,
         {true, 20, "RLIMIT_RTPRIO is 20"},
         true},
        {"idle without the nice limit stays idle",
         SCHED_IDLE,
         0,
         0,
         5,
         0,
         {false, 0, idle_needs + "RLIMIT_NICE is 0 and CAP_SYS_NICE is not held"}},
        {"idle with the nice limit may leave",
         SCHED_IDLE,
         0,
         0,
         5,
         20,
         {true, 5, "RLIMIT_RTPRIO is 5"}},
        {"idle at a higher nice needs less",
         SCHED_IDLE,
         0,
         10,
         5,
         10,
         {true, 5, "RLIMIT_RTPRIO is 5"}},
        {"idle without RLIMIT_RTPRIO",
         SCHED_IDLE,
         0,
         0,
         0,
         40,
         {false, 0, "RLIMIT_RTPRIO is 0 and CAP_SYS_NICE is not held"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Facts facts = ordinary_facts();
        Scheduling scheduling;
        scheduling.policy = test.policy;
        scheduling.real_time_priority = test.real_time_priority;
        scheduling.nice = test.nice;
        scheduling.reset_on_fork = test.reset_on_fork;
        facts.calling_thread.scheduling = scheduling;
        facts.permissions.rtprio_limit = ResourceLimit{test.rtprio, test.rtprio};
        facts.permissions.nice_limit = ResourceLimit{test.nice_limit, test.nice_limit};
        EXPECT_EQ(judge(facts).real_time, test.expected);
    }
}

// A trial of real-time scheduling could use up a tiny RLIMIT_RTTIME and bring
// SIGXCPU or SIGKILL on the caller, so under such a limit the yes is not tried.
TEST(JudgeRealTime, DoesNotTryUnderAnRttimeLimitATrialCouldReach) {
    struct RttimeCase {
        std::string_view name;
        Fact<ResourceLimit> rttime_limit;
        std::string untried_because;
    };
    const std::string could_end = ", so a real-time trial could end the process";
    const std::vector<RttimeCase> cases = {
        {"no limit", ResourceLimit{unlimited, unlimited}, ""},
        {"a limit of many ticks", ResourceLimit{200'000, unlimited}, ""},
        {"a limit of one long tick", ResourceLimit{10'000, 10'000}, ""},
        {"zero", ResourceLimit{0, 0}, "RLIMIT_RTTIME is 0 us (hard 0 us)" + could_end},
        {"zero soft limit", ResourceLimit{0, unlimited},
         "RLIMIT_RTTIME is 0 us (hard unlimited)" + could_end},
        {"hard limit under a tick", ResourceLimit{200'000, 9'999},
         "RLIMIT_RTTIME is 200000 us (hard 9999 us)" + could_end},
        {"unknown", Unavailable{"getrlimit", "Operation not permitted"},
         "RLIMIT_RTTIME is unknown, and a real-time trial could exceed it"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Facts facts = ordinary_facts();
        facts.permissions.holds_cap_sys_nice = true;
        facts.permissions.rttime_limit = test.rttime_limit;
        EXPECT_EQ(judge(facts).real_time,
                  (Verdict{true, 99, "CAP_SYS_NICE held", test.untried_because}));
        // A no is never tried, so there is nothing to hold back.
        facts.permissions.holds_cap_sys_nice = false;
        EXPECT_EQ(judge(facts).real_time.untried_because, "");
    }
}

struct RaisePriorityCase {
    std::string_view name;
    Fact<bool> holds_cap_sys_nice;
    Fact<ResourceLimit> nice_limit;
    Fact<Scheduling> scheduling;
    Verdict expected;
};

Scheduling at_nice(int nice) {
    Scheduling scheduling;
    scheduling.nice = nice;
    return scheduling;
}

TEST(JudgeRaisePriority, FollowsTheKernelsRules) {
    const ResourceLimit none{0, 0};
    const std::vector<RaisePriorityCase> cases = {
        {"capability reaches -20", true, none, at_nice(0), {true, -20, "CAP_SYS_NICE held"}},
        {"nothing is below -20",
         true,
         ResourceLimit{40, 40},
         at_nice(-20),
         {false, 0, "already at nice -20, the lowest there is"}},
        {"limit of 25 reaches -5",
         false,
         ResourceLimit{25, 25},
         at_nice(0),
         {true, -5, "RLIMIT_NICE is 25"}},
        {"limit of 40 reaches -20",
         false,
         ResourceLimit{40, 40},
         at_nice(0),
         {true, -20, "RLIMIT_NICE is 40"}},
        {"limit above 40 is cut to -20",
         false,
         ResourceLimit{60, 60},
         at_nice(0),
         {true, -20, "RLIMIT_NICE is 60"}},
        {"unlimited reaches -20",
         false,
         ResourceLimit{unlimited, unlimited},
         at_nice(10),
         {true, -20, "RLIMIT_NICE is unlimited"}},
        {"limit of 20 from nice 5 reaches 0",
         false,
         ResourceLimit{20, 20},
         at_nice(5),
         {true, 0, "RLIMIT_NICE is 20"}},
        {"limit of 2 lets nice 19 step down",
         false,
         ResourceLimit{2, 2},
         at_nice(19),
         {true, 18, "RLIMIT_NICE is 2"}},
        {"already at what the limit allows",
         false,
         ResourceLimit{20, 20},
         at_nice(0),
         {false, 0, "already at nice 0, the lowest RLIMIT_NICE 20 allows"}},
        {"already there, capability unknown",
         not_permitted,
         ResourceLimit{20, 20},
         at_nice(0),
         {false, 0,
          "already at nice 0, the lowest RLIMIT_NICE 20 allows; whether CAP_SYS_NICE is held is "
          "unknown"}},
        {"zero limit and no capability",
         false,
         none,
         at_nice(0),
         {false, 0, "RLIMIT_NICE is 0 and CAP_SYS_NICE is not held"}},
        {"only the soft limit counts",
         false,
         ResourceLimit{0, 40},
         at_nice(0),
         {false, 0, "RLIMIT_NICE is 0 and CAP_SYS_NICE is not held"}},
        {"limit allows less than the current nice",
         false,
         ResourceLimit{10, 10},
         at_nice(0),
         {false, 0,
          "RLIMIT_NICE is 10, which allows nice 10 at the lowest, and CAP_SYS_NICE is not held"}},
        {"unknown capability, the limit still grants",
         not_permitted,
         ResourceLimit{25, 25},
         at_nice(0),
         {true, -5, "RLIMIT_NICE is 25"}},
        {"unknown capability and zero limit",
         not_permitted,
         none,
         at_nice(0),
         {false, 0, "RLIMIT_NICE is 0 and whether CAP_SYS_NICE is held is unknown"}},
        {"unknown limit without the capability",
         false,
         no_limit,
         at_nice(0),
         {false, 0, "RLIMIT_NICE is unknown and CAP_SYS_NICE is not held"}},
        {"unknown limit, the capability still grants",
         true,
         no_limit,
         at_nice(5),
         {true, -20, "CAP_SYS_NICE held"}},
        {"unknown current nice",
         true,
         ResourceLimit{40, 40},
         Unavailable{"sched_getattr", "Operation not permitted"},
         {false, 0, "the calling thread's nice value is unknown"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Facts facts = ordinary_facts();
        facts.permissions.holds_cap_sys_nice = test.holds_cap_sys_nice;
        facts.permissions.nice_limit = test.nice_limit;
        facts.calling_thread.scheduling = test.scheduling;
        EXPECT_EQ(judge(facts).raise_priority, test.expected);
    }
}

struct ConfirmCase {
    std::string_view name;
    Verdicts by_rules;
    Trials trials;
    Verdicts expected;
};

TEST(Confirm, LetsTrialsOverturnOrQualifyAYes) {
    const Verdict real_time_yes{true, 99, "CAP_SYS_NICE held"};
    const Verdict raise_yes{true, -5, "RLIMIT_NICE is 25"};
    const Verdicts both_yes{real_time_yes, raise_yes};
    const Verdict real_time_no{false, 0, "RLIMIT_RTPRIO is 0 and CAP_SYS_NICE is not held"};
    const Verdict raise_no{false, 0, "RLIMIT_NICE is 0 and CAP_SYS_NICE is not held"};
    const TrialResult allowed{TrialResult::Outcome::allowed, ""};
    const TrialResult refused{TrialResult::Outcome::refused, "Operation not permitted"};
    const TrialResult not_started{TrialResult::Outcome::not_started,
                                  "Resource temporarily unavailable"};
    const std::string not_confirmed =
        "; not confirmed: no scratch thread could be started: Resource temporarily unavailable";

    const std::vector<ConfirmCase> cases = {
        {"no trials leave the rules' word", both_yes, {}, both_yes},
        {"allowed trials change nothing", both_yes, {allowed, allowed}, both_yes},
        {"refused real-time overturns only that yes",
         both_yes,
         {refused, allowed},
         {{false, 0,
           "the limits allow it, but the kernel refused: Operation not permitted; a control "
           "group's real-time budget or a security policy may forbid it"},
          raise_yes}},
        {"refused nice step overturns only that yes",
         both_yes,
         {allowed, refused},
         {real_time_yes,
          {false, 0,
           "the limits allow it, but the kernel refused: Operation not permitted; a security "
           "policy may forbid it"}}},
        {"no scratch thread keeps the yes but says so",
         both_yes,
         {not_started, not_started},
         {{true, 99, "CAP_SYS_NICE held" + not_confirmed},
          {true, -5, "RLIMIT_NICE is 25" + not_confirmed}}},
        {"a yes held back from trial keeps the yes and says why",
         {{true, 99, "CAP_SYS_NICE held",
           "RLIMIT_RTTIME is 0 us (hard 0 us), so a real-time "
           "trial could end the process"},
          raise_yes},
         {std::nullopt, allowed},
         {{true, 99,
           "CAP_SYS_NICE held; not confirmed: RLIMIT_RTTIME is 0 us (hard 0 us), so a real-time "
           "trial could end the process",
           "RLIMIT_RTTIME is 0 us (hard 0 us), so a real-time trial could end the process"},
          raise_yes}},
        {"a no stays a no whatever a trial says",
         {real_time_no, raise_no},
         {allowed, not_started},
         {real_time_no, raise_no}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(confirm(test.by_rules, test.trials), test.expected);
    }
}

}  // namespace
}  // namespace kiv::diagnostics
