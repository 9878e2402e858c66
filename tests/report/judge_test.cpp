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

// CAP_SYS_NICE in every set when held, in none when not.
Fact<CapabilitySets> capability_fact(const Fact<bool>& held) {
    // The null test matters because a capability that is known not to be held still has a value,
    // false. Only a fact that could not be read takes the other path.
    if (const auto* value = known(held)) {
        // Three of the five members follow the flag; the third and the fifth stay false either
        // way.
        return CapabilitySets{*value, *value, false, *value, false};
    }
    // The reason the flag is unknown becomes the reason the sets are unknown, so a row that passes
    // not_permitted makes judge see a failed capget and not an empty set.
    return std::get<Unavailable>(held);
}

// Stands for a capability that could not be read. The expected reasons then say that whether
// CAP_SYS_NICE is held is unknown, where a known false gives "is not held".
const Unavailable not_permitted{"capget", "Operation not permitted"};
// A limit that could not be read, not the absence of a limit: that one is written with
// `unlimited`. The two lead to opposite verdicts, since an unknown limit grants nothing and an
// unlimited one grants the maximum.
const Unavailable no_limit{"getrlimit", "Invalid argument"};

// The facts of an unprivileged process on a usual system; each case changes
// only what it is about.
Facts ordinary_facts() {
    Facts facts;
    // With no capability and both limits at zero, judge answers no to both questions. A yes in a
    // test therefore comes from what that test changed, so raising one of these defaults would let
    // cases pass for the wrong reason.
    facts.permissions.cap_sys_nice = capability_fact(false);
    facts.permissions.nice_limit = ResourceLimit{0, 0};
    facts.permissions.rtprio_limit = ResourceLimit{0, 0};
    // Without a limit here no real-time trial is held back, so untried_because stays empty unless
    // a case gives another cause.
    facts.permissions.rttime_limit = ResourceLimit{unlimited, unlimited};
    // The runtime must not be zero: a zero runtime turns the real-time verdict into a no even with
    // the capability held.
    facts.system.real_time_throttling = RealTimeThrottling{950000, 1000000};
    facts.priority_ranges.fifo = PriorityRange{1, 99};
    // The default scheduling is a known fact, which the nice verdict needs: with the nice value
    // unknown, raise_priority is a no whatever else is granted.
    facts.calling_thread.scheduling = Scheduling{};
    return facts;
}

// One row of the real-time table. The loop copies all four facts over the ordinary ones, so a row
// has to state each of them, the usual values included. They are Facts, so that a row can also
// make one unknown.
struct RealTimeCase {
    std::string_view name;
    Fact<bool> holds_cap_sys_nice;
    Fact<ResourceLimit> rtprio_limit;
    Fact<RealTimeThrottling> throttling;
    Fact<PriorityRange> fifo;
    // Compared whole: the answer, the highest priority (0 for a no), the reason word for word, and
    // untried_because, which is empty where a row leaves it out. Rewording a reason in the code
    // means changing these rows too.
    Verdict expected;
};

TEST(JudgeRealTime, FollowsTheKernelsRules) {
    const RealTimeThrottling usual{950000, 1000000};
    const PriorityRange full{1, 99};
    const ResourceLimit none{0, 0};
    // The capability is asked first and gives the top of the SCHED_FIFO range. Otherwise the soft
    // limit grants the smaller of itself and that top: a limit of 60 with a range of 1 to 50 gives
    // 50, while the reason still quotes 60. The hard limit comes in only when the soft one is
    // zero. An unknown fact by itself neither grants nor forbids, and an unknown range counts as
    // ending at 99.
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
        // Any process may raise its soft limit to the hard one, so that is a
        // yes on that condition, and not to be tried: the limit is the
        // whole process's.
        {"a hard limit above a zero soft limit grants once the soft limit is raised",
         false,
         ResourceLimit{0, 50},
         usual,
         full,
         {true, 50,
          "RLIMIT_RTPRIO is 0, but its hard limit is 50: the process must first raise its soft "
          "limit to it (setrlimit)",
          "a trial would have to raise the limit of the whole process"}},
        {"a hard limit past the range grants the range's maximum",
         false,
         ResourceLimit{0, unlimited},
         usual,
         full,
         {true, 99,
          "RLIMIT_RTPRIO is 0, but its hard limit is unlimited: the process must first raise its "
          "soft limit to it (setrlimit)",
          "a trial would have to raise the limit of the whole process"}},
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
        // The rows share one expectation, so the row's name in the trace is what tells which of
        // them failed.
        SCOPED_TRACE(test.name);
        // Built anew for each row, so that nothing set for one row reaches the next.
        Facts facts = ordinary_facts();
        facts.permissions.cap_sys_nice = capability_fact(test.holds_cap_sys_nice);
        facts.permissions.rtprio_limit = test.rtprio_limit;
        facts.system.real_time_throttling = test.throttling;
        facts.priority_ranges.fifo = test.fifo;
        // Only the real-time half is compared; the nice verdict for the same facts has its own
        // table in JudgeRaisePriority.
        EXPECT_EQ(judge(facts).real_time, test.expected);
    }
}

// Without CAP_SYS_NICE the kernel also looks at the policy the thread runs
// under: a real-time thread may keep any priority up to its own, and a
// SCHED_IDLE thread may leave it only where RLIMIT_NICE allows its nice value.
TEST(JudgeRealTime, ReckonsWithThePolicyTheThreadRunsUnder) {
    // One row per state of the calling thread. The two limits are plain numbers, used below as
    // soft and hard limit alike. CAP_SYS_NICE is not held in any row, since ordinary_facts leaves
    // it out and the loop does not set it.
    struct PolicyCase {
        std::string_view name;
        int policy;
        int real_time_priority;
        int nice;
        std::uint64_t rtprio;
        std::uint64_t nice_limit;
        Verdict expected;
        // Placed last with a default, so that only the rows about reset-on-fork need to write it.
        bool reset_on_fork = false;
    };
    // Expected as untried_because where the yes rests on the priority the thread already has,
    // which a scratch thread starting under SCHED_OTHER would not have.
    const std::string no_stand_in =
        "with reset-on-fork a new thread starts under SCHED_OTHER, so no scratch thread can "
        "stand in for this one";
    // The 20 is for a thread at nice 0. A limit of n allows nice values down to 20 - n, so keeping
    // nice 0 takes 20 and keeping nice 10 takes only 10, which is why the row at nice 10 passes
    // with a limit of 10.
    const std::string idle_needs =
        "SCHED_IDLE is left only with RLIMIT_NICE at least 20 or CAP_SYS_NICE, and ";
    // A real-time thread gets the larger of its own priority and the limit: 50 against 0 gives 50,
    // 10 against 20 gives 20. At a tie, 30 against 30, the reason names the priority already held.
    // For SCHED_IDLE the nice limit is a gate passed first, and RLIMIT_RTPRIO decides after it:
    // with a nice limit of 40 and an RLIMIT_RTPRIO of 0 the answer is still no, now for the second
    // reason.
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
        // Soft and hard limit are made equal so that the yes on condition of raising the soft
        // limit cannot arise and blur what the policy does.
        facts.permissions.rtprio_limit = ResourceLimit{test.rtprio, test.rtprio};
        facts.permissions.nice_limit = ResourceLimit{test.nice_limit, test.nice_limit};
        EXPECT_EQ(judge(facts).real_time, test.expected);
    }
}

// A trial of real-time scheduling could use up a tiny RLIMIT_RTTIME and bring
// SIGXCPU or SIGKILL on the caller, so under such a limit the yes is not tried.
TEST(JudgeRealTime, DoesNotTryUnderAnRttimeLimitATrialCouldReach) {
    // Only the RLIMIT_RTTIME fact varies. What is tested is whether the yes may be tried, not
    // whether it is a yes.
    struct RttimeCase {
        std::string_view name;
        Fact<ResourceLimit> rttime_limit;
        std::string untried_because;
    };
    const std::string could_end = ", so a real-time trial could end the process";
    // The smaller of the two limits decides, and the border lies at 10000 us. With both at 10000
    // the trial is allowed; with a soft limit of 200000 and a hard one of 9999 it is held back, as
    // it is with a soft limit of 0 under an unlimited hard one. A limit that cannot be read holds
    // the trial back too, because it might be that small.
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
        // The capability makes the verdict a yes on every row; without a yes there would be no
        // trial to hold back and the column would go untested.
        facts.permissions.cap_sys_nice = capability_fact(true);
        facts.permissions.rttime_limit = test.rttime_limit;
        // Holding back the trial must leave the answer, the priority and the reason untouched. The
        // remark goes into untried_because alone, and confirm later adds it to the reason.
        EXPECT_EQ(judge(facts).real_time,
                  (Verdict{true, 99, "CAP_SYS_NICE held", test.untried_because}));
        // A no is never tried, so there is nothing to hold back.
        facts.permissions.cap_sys_nice = capability_fact(false);
        // The same RLIMIT_RTTIME is judged again with the capability gone. The RLIMIT_RTPRIO of
        // zero from ordinary_facts then makes the verdict a no.
        EXPECT_EQ(judge(facts).real_time.untried_because, "");
    }
}

// One row of the nice table. As in RealTimeCase, all the facts listed are copied over the ordinary
// ones, and the expected verdict is compared with its wording.
struct RaisePriorityCase {
    std::string_view name;
    Fact<bool> holds_cap_sys_nice;
    Fact<ResourceLimit> nice_limit;
    Fact<Scheduling> scheduling;
    // The number is the lowest nice value within reach. A no carries 0 as well, and 0 is also a
    // real answer, as for a limit of 20 seen from nice 5, so the number means something only when
    // the verdict is a yes.
    Verdict expected;
};

Scheduling at_nice(int nice) {
    Scheduling scheduling;
    // The other members keep their defaults, so these rows differ in the nice value alone.
    scheduling.nice = nice;
    return scheduling;
}

TEST(JudgeRaisePriority, FollowsTheKernelsRules) {
    const ResourceLimit none{0, 0};
    // A soft limit of n reaches nice 20 - n, cut off at -20: 25 gives -5, 2 gives 18, and 60 would
    // give -40 but yields -20. It is a yes only if that lies below the current nice value. At nice
    // 0, a limit of 20 reaches just 0 and a limit of 10 only 10, so both are a no, with different
    // reasons. The hard limit is measured the same way: 25 above a zero soft limit gives a yes on
    // condition, 20 gives nothing. A thread already at -20 gets a no even with the capability.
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
        {"a hard limit above the soft one grants once the soft limit is raised",
         false,
         ResourceLimit{0, 25},
         at_nice(0),
         {true, -5,
          "RLIMIT_NICE is 0, but its hard limit is 25: the process must first raise its soft "
          "limit to it (setrlimit)",
          "a trial would have to raise the limit of the whole process"}},
        {"a hard limit that allows no lower nice changes nothing",
         false,
         ResourceLimit{0, 20},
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
        facts.permissions.cap_sys_nice = capability_fact(test.holds_cap_sys_nice);
        facts.permissions.nice_limit = test.nice_limit;
        // The nice value has to be replaced together with the limit, because the verdict comes
        // from comparing the two.
        facts.calling_thread.scheduling = test.scheduling;
        EXPECT_EQ(judge(facts).raise_priority, test.expected);
    }
}

// A process that catches SIGSYS under a seccomp filter has a sandbox that traps
// calls; the C library blocks every signal while it starts a thread, so a
// trapped start would end the process, and no trial is made.
TEST(JudgeTrialRisk, HoldsBackBothTrialsUnderATrappingSandbox) {
    // Gives the seccomp mode as unknown, which counts like a filter: it holds the trials back when
    // SIGSYS is caught, and not when it is known not to be.
    const Unavailable no_status{"/proc/self/status", "No such file or directory"};
    const std::string consequence =
        ", so a thread start that a filter trapped would end the process";
    struct Case {
        std::string_view name;
        Fact<SeccompMode> seccomp;
        Fact<bool> catches_sigsys;
        std::string untried_because;  // empty: the trials are made
    };
    // Both conditions have to hold, or be unknown, before the trials are held back. A handler
    // without a filter does not do it, nor does a filter without a handler. The reason names
    // whichever part is unknown, so the three rows that hold back differ in their first half and
    // share the consequence.
    for (const auto& test : std::vector<Case>{
             {"no filter", SeccompMode::disabled, true, ""},
             {"a filter, SIGSYS not caught", SeccompMode::filter, false, ""},
             {"mode unknown, SIGSYS not caught", no_status, false, ""},
             {"a filter, SIGSYS caught", SeccompMode::filter, true,
              "the process catches SIGSYS under a seccomp filter" + consequence},
             {"mode unknown, SIGSYS caught", no_status, true,
              "the process catches SIGSYS and its seccomp mode is unknown" + consequence},
             {"a filter, handler unknown", SeccompMode::filter,
              Unavailable{"sigaction", "Bad system call"},
              "whether the process catches SIGSYS is unknown under a seccomp filter" + consequence},
         }) {
        SCOPED_TRACE(test.name);
        Facts facts = ordinary_facts();
        // With the capability held both verdicts are a yes, so each has a trial that the sandbox
        // can hold back.
        facts.permissions.cap_sys_nice = capability_fact(true);
        facts.permissions.seccomp = test.seccomp;
        facts.permissions.catches_sigsys = test.catches_sigsys;
        const Verdicts verdicts = judge(facts);
        // The risk concerns the trial only: both answers stay a yes, on the rows that hold the
        // trial back too.
        EXPECT_TRUE(verdicts.real_time.available);
        EXPECT_TRUE(verdicts.raise_priority.available);
        EXPECT_EQ(verdicts.real_time.untried_because, test.untried_because);
        EXPECT_EQ(verdicts.raise_priority.untried_because, test.untried_because);
        // Takes the verdicts just judged to the next step, to show that a reason in
        // untried_because does stop the trial. Checking the text alone would not show that
        // plan_trials heeds it.
        const TrialOrders orders = plan_trials(facts, verdicts);
        EXPECT_EQ(orders.try_real_time, test.untried_because.empty());
        EXPECT_EQ(orders.try_raise_priority, test.untried_because.empty());
    }
}

// A trial tries what the caller would: one nice step below its own, and a
// real-time caller's own policy and priority rather than a lower one, which
// would wait behind the caller's other real-time threads.
TEST(PlanTrials, TriesWhatTheCallerWouldAsk) {
    // Verdicts written by hand instead of taken from judge, so that each row sets the rules'
    // answer apart from the thread's state. The same `yes` serves for both questions although its
    // number is 99: the expected orders follow the thread's scheduling and the range, not the
    // number in the verdict.
    const Verdict yes{true, 99, "CAP_SYS_NICE held"};
    const Verdict no{false, 0, "RLIMIT_RTPRIO is 0 and CAP_SYS_NICE is not held"};
    const Verdict held_back{true, 99, "CAP_SYS_NICE held", "RLIMIT_RTTIME is 0 us"};
    const auto running = [](int policy, int priority, int nice) {
        Scheduling scheduling;
        scheduling.policy = policy;
        scheduling.real_time_priority = priority;
        scheduling.nice = nice;
        return scheduling;
    };
    struct Case {
        std::string_view name;
        Scheduling scheduling;
        Fact<PriorityRange> fifo;
        Verdicts by_rules;
        TrialOrders expected;
    };
    // The two aggregates run in opposite order: by_rules gives the real-time verdict first, while
    // expected starts with the nice trial and its target, then the real-time trial with its policy
    // and priority. So {yes, no} leads to {false, 0, true, ...}. The nice target is the current
    // value less one, 5 to 4 or 0 to -1, and remains 0 when that trial is not ordered. Empty
    // braces mean that neither trial is ordered.
    for (const auto& test : std::vector<Case>{
             {"an ordinary thread tries the lowest SCHED_FIFO priority and one nice step",
              running(SCHED_OTHER, 0, 5),
              PriorityRange{1, 99},
              {yes, yes},
              {true, 4, true, SCHED_FIFO, 1}},
             {"the lowest priority comes from the range",
              running(SCHED_BATCH, 0, 0),
              PriorityRange{3, 50},
              {yes, no},
              {false, 0, true, SCHED_FIFO, 3}},
             {"an unknown range falls back to 1",
              running(SCHED_OTHER, 0, 0),
              Unavailable{"sched_get_priority_min", "Invalid argument"},
              {yes, no},
              {false, 0, true, SCHED_FIFO, 1}},
             {"a SCHED_RR caller keeps its policy and priority",
              running(SCHED_RR, 30, 0),
              PriorityRange{1, 99},
              {yes, yes},
              {true, -1, true, SCHED_RR, 30}},
             {"a SCHED_FIFO caller keeps its policy and priority",
              running(SCHED_FIFO, 10, -3),
              PriorityRange{1, 99},
              {yes, no},
              {false, 0, true, SCHED_FIFO, 10}},
             {"nothing where the rules say no",
              running(SCHED_OTHER, 0, 0),
              PriorityRange{1, 99},
              {no, no},
              {}},
             {"nothing where a trial is held back",
              running(SCHED_OTHER, 0, 0),
              PriorityRange{1, 99},
              {held_back, no},
              {}},
         }) {
        SCOPED_TRACE(test.name);
        Facts facts = ordinary_facts();
        // Both the nice target and the choice between keeping the caller's policy and starting at
        // the lowest SCHED_FIFO priority are read from this.
        facts.calling_thread.scheduling = test.scheduling;
        facts.priority_ranges.fifo = test.fifo;
        EXPECT_EQ(plan_trials(facts, test.by_rules), test.expected);
    }
}

// Root of a user namespace of its own holds CAP_SYS_NICE there, but the kernel
// asks for it in the initial namespace, so only the limits decide.
TEST(JudgeCapability, HeldOnlyInAUserNamespaceDoesNotCount) {
    // Takes the place of "CAP_SYS_NICE is not held" in the reasons, so the report does not deny a
    // capability that the process can see in its own sets.
    const std::string in_namespace =
        "CAP_SYS_NICE is held only in a user namespace, where it does not count";
    struct Case {
        std::string_view name;
        Fact<bool> in_user_namespace;
        Verdicts expected;
    };
    // Only a namespace known to be the process's own discounts the capability. If that cannot be
    // read the yes stands, unlike an unknown SIGSYS handler, which counts against the trial.
    for (const auto& test : std::vector<Case>{
             {"initial namespace",
              false,
              {{true, 99, "CAP_SYS_NICE held"}, {true, -20, "CAP_SYS_NICE held"}}},
             {"namespace unknown: the capability is taken at its word",
              Unavailable{"/proc/self/uid_map", "No such file or directory"},
              {{true, 99, "CAP_SYS_NICE held"}, {true, -20, "CAP_SYS_NICE held"}}},
             {"a user namespace of its own",
              true,
              {{false, 0, "RLIMIT_RTPRIO is 0 and " + in_namespace},
               {false, 0, "RLIMIT_NICE is 0 and " + in_namespace}}},
         }) {
        SCOPED_TRACE(test.name);
        Facts facts = ordinary_facts();
        facts.permissions.cap_sys_nice = capability_fact(true);
        facts.permissions.in_user_namespace = test.in_user_namespace;
        // Both verdicts are compared at once, since the same capability decides the two of them.
        EXPECT_EQ(judge(facts), test.expected);
    }
    // Where the limits grant the change, they decide the yes.
    Facts facts = ordinary_facts();
    facts.permissions.cap_sys_nice = capability_fact(true);
    facts.permissions.in_user_namespace = true;
    // The limits are chosen so that their results differ from the capability's: 20 and 20 - 25 =
    // -5, against 99 and -20. Had the capability still counted, the numbers would show it as well
    // as the reasons.
    facts.permissions.rtprio_limit = ResourceLimit{20, 20};
    facts.permissions.nice_limit = ResourceLimit{25, 25};
    EXPECT_EQ(judge(facts),
              (Verdicts{{true, 20, "RLIMIT_RTPRIO is 20"}, {true, -5, "RLIMIT_NICE is 25"}}));
}

// There are no Facts in a row: confirm works from the rules' verdicts and the trials' results
// alone. Both pairs put real-time first and the nice step second, and a trial that was not made is
// an empty optional.
struct ConfirmCase {
    std::string_view name;
    Verdicts by_rules;
    Trials trials;
    Verdicts expected;
};

TEST(Confirm, LetsTrialsOverturnOrQualifyAYes) {
    // The two verdicts differ in number and reason, so a result applied to the wrong one of them
    // would show up in the comparison.
    const Verdict real_time_yes{true, 99, "CAP_SYS_NICE held"};
    const Verdict raise_yes{true, -5, "RLIMIT_NICE is 25"};
    const Verdicts both_yes{real_time_yes, raise_yes};
    const Verdict real_time_no{false, 0, "RLIMIT_RTPRIO is 0 and CAP_SYS_NICE is not held"};
    const Verdict raise_no{false, 0, "RLIMIT_NICE is 0 and CAP_SYS_NICE is not held"};
    const TrialResult allowed{TrialResult::Outcome::allowed, ""};
    // The text beside the outcome is the system's error message, which confirm is expected to
    // quote inside the reason. For an allowed trial or one that ran out of time it is empty.
    const TrialResult refused{TrialResult::Outcome::refused, "Operation not permitted"};
    const TrialResult not_started{TrialResult::Outcome::not_started,
                                  "Resource temporarily unavailable"};
    // Added after the rules' own reason, which stays in front, so the reader still learns what
    // grants the change.
    const std::string not_confirmed =
        "; not confirmed: no scratch thread could be started: Resource temporarily unavailable";
    const TrialResult timed_out{TrialResult::Outcome::timed_out, ""};
    const TrialResult earlier_unfinished{TrialResult::Outcome::earlier_unfinished, ""};

    // Only a refusal overturns a yes: the number falls to 0 and the reason is replaced. Where a
    // trial gave no answer, the yes and its number stay and the reason gains a "not confirmed"
    // part. A trial that is absent changes nothing by itself; the words are added only if
    // untried_because says why it was held back, and that member is kept in the result. A no is
    // left as it is even when the trial was allowed.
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
        {"a trial that did not finish in time keeps the yes but says so",
         both_yes,
         {timed_out, timed_out},
         {{true, 99, "CAP_SYS_NICE held; not confirmed: the trial did not finish within 100 ms"},
          {true, -5, "RLIMIT_NICE is 25; not confirmed: the trial did not finish within 100 ms"}}},
        {"an earlier trial still running keeps the yes but says so",
         both_yes,
         {earlier_unfinished, earlier_unfinished},
         {{true, 99, "CAP_SYS_NICE held; not confirmed: an earlier trial has not finished"},
          {true, -5, "RLIMIT_NICE is 25; not confirmed: an earlier trial has not finished"}}},
        {"a no stays a no whatever a trial says",
         {real_time_no, raise_no},
         {allowed, not_started},
         {real_time_no, raise_no}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Comparing the pair also shows that a trial of one kind leaves the other verdict alone,
        // as in the rows where just one of the two is refused.
        EXPECT_EQ(confirm(test.by_rules, test.trials), test.expected);
    }
}

}  // namespace
}  // namespace kiv::diagnostics
