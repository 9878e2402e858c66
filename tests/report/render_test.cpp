// The report's layout, from made-up facts and verdicts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kiv/threads_version.hpp>

#include "facts.hpp"
#include "report/render.hpp"
#include "report/report_lines.hpp"
#include "sample_facts.hpp"
#include "verdicts.hpp"

namespace kiv::diagnostics {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Not;

// Worked out once at start-up, before main, from the unchanged sample. Tests that alter a fact and
// then look outside the verdict section pass this along, so in their reports the verdict section
// still describes the unaltered sample. A test that reads the verdicts has to run judge on its own
// altered facts instead.
const Verdicts sample_verdicts = judge(sample_facts());

// The text expected for the unchanged sample, with its lines cut to the width.
// WritesTheWholeReport compares it character for character, and ShowsUnavailableFactsInPlace takes
// from it the number of sections to expect, so a section added to the report has to appear here as
// well as in the Section enumeration.
const std::string sample_report = read_sample_report();

// The report with each line that was cut to the width joined again: the tests
// of what an entry says read it so, and the layout's own tests the lines.
std::string rendered_text(const Facts& facts, const Verdicts& verdicts) {
    // joined_lines undoes the cutting that render does, so an expected entry can be written as one
    // long line whatever the width is. WritesTheWholeReport is the one test that calls render
    // itself, because it checks where the cuts fall.
    return joined_lines(render(facts, verdicts));
}

// Cuts the text at each separator and keeps empty parts: "a\n\nb" split at "\n" gives "a", "" and
// "b", and an empty text gives one empty part, so the result is never empty. The separator must
// not be empty itself: find would then match at start every time and the loop would not end.
std::vector<std::string> split(std::string_view text, std::string_view separator) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const auto end = text.find(separator, start);
        // The string is copied out of the view, so the parts outlive the text they were cut from;
        // callers pass temporaries such as the result of rendered_text. When no separator is left,
        // end is npos and end - start is a huge count, which substr shortens to what remains.
        parts.emplace_back(text.substr(start, end - start));
        // This test comes after the part is stored, so the text behind the last separator is kept
        // too, even when it is empty. Moving it up would lose the last section or line.
        if (end == std::string_view::npos) {
            return parts;
        }
        // The search goes on behind the whole separator, not one character further. With "\n\n"
        // this keeps the second newline from starting the next section.
        start = end + separator.size();
    }
}

// Relies on a blank line standing between sections and nowhere within one. A blank line inside a
// section would shift the ones after it, and the Section indexes would then point at the wrong
// text.
std::vector<std::string> sections(std::string_view report) {
    return split(report, "\n\n");
}

// The newlines are taken off, so a line compared with Contains must match from its indentation to
// its last character. That makes "  kernel preemption: PREEMPT" a different line from "  kernel
// preemption: PREEMPT_RT".
std::vector<std::string> lines(std::string_view report) {
    return split(report, "\n");
}

// Indexes into the result of sections, counted from 0 for the title to 9 for the verdict, so the
// order must be the order in which render writes them. The enumeration is unscoped so that a value
// converts to an index by itself. A new section in the middle of the report needs its enumerator
// at the same place here.
enum Section {
    title,
    calling_thread,
    permissions,
    configuration,
    system,
    priority_ranges,
    threads,
    real_time_threads,
    cpus,
    verdict
};

// Compares the output of render as it is, without joining its lines. This is where the line width,
// the breaks, the order of the sections and the blank lines between them are checked together.
TEST(Render, WritesTheWholeReport) {
    EXPECT_EQ(render(sample_facts(), sample_verdicts), sample_report);
}

// One fact made unreadable, and where the report must say so. The section is checked along with
// the text, because a reason printed under another heading would mislead the reader although the
// line itself is right.
struct UnavailableCase {
    std::string_view name;
    // A plain function pointer is enough, since these lambdas capture nothing. A case that needs a
    // local of the test would not convert to it; VerdictWordsCase holds a std::function for that
    // reason.
    void (*make_unavailable)(Facts&);
    Section section;
    // Lines to look for, joined by newlines, not the whole section: the loop below splits them and
    // searches for each. Lines that a section has besides these do not fail the test, and neither
    // does a different order.
    std::string expected;
};

// Each unreadable fact takes the place of its value, in its own section.
TEST(Render, ShowsUnavailableFactsInPlace) {
    const std::vector<UnavailableCase> cases = {
        {"process name",
         [](Facts& facts) {
             // The name stands in parentheses in the title, and so does the reason, hence the two
             // closing ones in the expected text. The version comes from the macro by joining of
             // string literals, so the expected title follows a new version without an edit.
             facts.process_name =
                 Unavailable{.what_failed = "/proc/self/comm", .reason = "Permission denied"};
         },
         title,
         "Priority diagnostics for process 4242 (unavailable (/proc/self/comm: Permission "
         "denied)), libkiv_threads " KIV_THREADS_VERSION},
        {"calling thread's scheduling",
         [](Facts& facts) {
             // One fact feeds four lines: policy, real-time priority, nice and reset on fork. When
             // it cannot be read, each of the four must give the reason, while the affinity, a
             // separate fact, keeps its value of 0-3.
             facts.calling_thread.scheduling =
                 Unavailable{.what_failed = "sched_getattr", .reason = "Function not implemented"};
         },
         calling_thread,
         "Calling thread 4242\n"
         "  policy: unavailable (sched_getattr: Function not implemented)\n"
         "  real-time priority: unavailable (sched_getattr: Function not implemented)\n"
         "  nice: unavailable (sched_getattr: Function not implemented)\n"
         "  reset on fork: unavailable (sched_getattr: Function not implemented)\n"
         "  CPU affinity: 0-3"},
        {"calling thread's affinity",
         [](Facts& facts) {
             // The reverse of the case before: the affinity fails by itself, and the four lines
             // from the scheduling attributes must still show their values.
             facts.calling_thread.affinity =
                 Unavailable{.what_failed = "sched_getaffinity", .reason = "Invalid argument"};
         },
         calling_thread,
         "Calling thread 4242\n"
         "  policy: SCHED_OTHER\n"
         "  real-time priority: 0\n"
         "  nice: 0\n"
         "  reset on fork: no\n"
         "  CPU affinity: unavailable (sched_getaffinity: Invalid argument)"},
        {"permissions",
         [](Facts& facts) {
             // The whole structure is replaced, so the members not listed, such as uid and
             // memlock_limit, go back to their defaults. That does no harm here, as the expected
             // lines come from the listed members and the verdicts are those of the unchanged
             // sample. The failure for in_user_namespace has no line in the expected text; the
             // capability line gives the capget failure.
             facts.permissions = {
                 .cap_sys_nice =
                     Unavailable{.what_failed = "capget", .reason = "Operation not permitted"},
                 .in_user_namespace = Unavailable{.what_failed = "/proc/self/uid_map",
                                                  .reason = "No such file or directory"},
                 .nice_limit = Unavailable{.what_failed = "getrlimit RLIMIT_NICE",
                                           .reason = "Invalid argument"},
                 .rtprio_limit = Unavailable{.what_failed = "getrlimit RLIMIT_RTPRIO",
                                             .reason = "Invalid argument"},
                 .rttime_limit = Unavailable{.what_failed = "getrlimit RLIMIT_RTTIME",
                                             .reason = "Invalid argument"},
                 .no_new_privs = Unavailable{.what_failed = "prctl", .reason = "Invalid argument"},
                 .seccomp = Unavailable{.what_failed = "/proc/thread-self/status",
                                        .reason = "No such file or directory"},
                 .security_labels = Unavailable{.what_failed = "/proc/self/attr/current",
                                                .reason = "Invalid argument"}};
         },
         permissions,
         "Permissions\n"
         "  CAP_SYS_NICE: unavailable (capget: Operation not permitted)\n"
         "  RLIMIT_NICE: unavailable (getrlimit RLIMIT_NICE: Invalid argument)\n"
         "  RLIMIT_RTPRIO: unavailable (getrlimit RLIMIT_RTPRIO: Invalid argument)\n"
         "  RLIMIT_RTTIME: unavailable (getrlimit RLIMIT_RTTIME: Invalid argument)\n"
         "  no_new_privs: unavailable (prctl: Invalid argument)\n"
         "  seccomp: unavailable (/proc/thread-self/status: No such file or directory)\n"
         "  security module: unavailable (/proc/self/attr/current: Invalid argument)"},
        {"system",
         [](Facts& facts) {
             // Each of the seven lines of this section takes its own failure. Several facts come
             // from the same file, so the reason for /proc/self/cgroup is expected three times,
             // once for each line that depends on it.
             facts.system.online_cpus = Unavailable{.what_failed = "/sys/devices/system/cpu/online",
                                                    .reason = "No such file or directory"};
             facts.system.real_time_throttling =
                 Unavailable{.what_failed = "/proc/sys/kernel/sched_rt_runtime_us",
                             .reason = "Permission denied"};
             facts.system.control_group = Unavailable{.what_failed = "/proc/self/cgroup",
                                                      .reason = "No such file or directory"};
             facts.system.group_real_time_budget = Unavailable{
                 .what_failed = "/proc/self/cgroup", .reason = "No such file or directory"};
             facts.system.launch = Unavailable{.what_failed = "/proc/self/cgroup",
                                               .reason = "No such file or directory"};
             // Only the switch is made unreadable; the autogroup's nice value stays as the sample
             // has it. The line must then give the reason alone, since a nice value means nothing
             // while it is unknown whether autogroups are on.
             facts.system.autogroup_enabled =
                 Unavailable{.what_failed = "/proc/sys/kernel/sched_autogroup_enabled",
                             .reason = "Permission denied"};
             // The model running now is left readable, yet the line must show only this failure:
             // without knowing how the kernel was built, the running model is not mentioned.
             facts.system.preemption = Unavailable{.what_failed = "uname", .reason = "Bad address"};
         },
         system,
         "System\n"
         "  online CPUs: unavailable (/sys/devices/system/cpu/online: No such file or directory)\n"
         "  real-time throttling: unavailable (/proc/sys/kernel/sched_rt_runtime_us: Permission "
         "denied)\n"
         "  control group: unavailable (/proc/self/cgroup: No such file or directory)\n"
         "  group real-time budget: unavailable (/proc/self/cgroup: No such file or directory)\n"
         "  started by: unavailable (/proc/self/cgroup: No such file or directory)\n"
         "  autogroup: unavailable (/proc/sys/kernel/sched_autogroup_enabled: Permission "
         "denied)\n"
         "  kernel preemption: unavailable (uname: Bad address)"},
        {"priority ranges",
         [](Facts& facts) {
             // One failure copied into six ranges. The time slice gets a different one, so that
             // the SCHED_RR line, which shows a range and a slice, can be seen to take each reason
             // from the right fact.
             const Unavailable invalid{.what_failed = "sched_get_priority_min",
                                       .reason = "Invalid argument"};
             facts.priority_ranges = {
                 .other = invalid,
                 .batch = invalid,
                 .idle = invalid,
                 .fifo = invalid,
                 .round_robin = invalid,
                 .round_robin_time_slice = Unavailable{.what_failed = "sched_rr_get_interval",
                                                       .reason = "No such process"},
                 .deadline = invalid};
         },
         priority_ranges,
         "Priority ranges\n"
         "  SCHED_OTHER: unavailable (sched_get_priority_min: Invalid argument)\n"
         "  SCHED_BATCH: unavailable (sched_get_priority_min: Invalid argument)\n"
         "  SCHED_IDLE: unavailable (sched_get_priority_min: Invalid argument)\n"
         "  SCHED_FIFO: unavailable (sched_get_priority_min: Invalid argument)\n"
         "  SCHED_RR: unavailable (sched_get_priority_min: Invalid argument); time slice "
         "unavailable (sched_rr_get_interval: No such process)\n"
         "  SCHED_DEADLINE: unavailable (sched_get_priority_min: Invalid argument)"},
        {"time slice alone",
         [](Facts& facts) {
             // The range is still known, so the line keeps 1..99 and adds the failure behind a
             // semicolon. A known slice stands in parentheses instead, as in "1..99 (time slice
             // 100 ms)", which avoids parentheses within parentheses when the reason brings its
             // own.
             facts.priority_ranges.round_robin_time_slice =
                 Unavailable{.what_failed = "sched_rr_get_interval", .reason = "No such process"};
         },
         priority_ranges,
         "Priority ranges\n"
         "  SCHED_OTHER: 0..0\n"
         "  SCHED_BATCH: 0..0\n"
         "  SCHED_IDLE: 0..0\n"
         "  SCHED_FIFO: 1..99\n"
         "  SCHED_RR: 1..99; time slice unavailable (sched_rr_get_interval: No such process)\n"
         "  SCHED_DEADLINE: 0..0"},
        {"thread list",
         [](Facts& facts) {
             // Without a list there is no count either: the heading is "Threads" alone, where a
             // list that was read gives "Threads (3)" and an empty one "Threads (0)". The
             // difference tells a failure from a process with nothing to list.
             facts.threads =
                 Unavailable{.what_failed = "/proc/self/task", .reason = "Too many open files"};
         },
         threads,
         "Threads\n"
         "  unavailable (/proc/self/task: Too many open files)"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // A new copy for each case, so a fact made unreadable in one does not carry over to the
        // next.
        Facts facts = sample_facts();
        test.make_unavailable(facts);
        const auto rendered = sections(rendered_text(facts, sample_verdicts));
        // Must come before the indexing below: with too few sections rendered[test.section] would
        // read past the end, and with one more or less the indexes would name the wrong sections.
        // ASSERT rather than EXPECT, so the test stops here.
        ASSERT_EQ(rendered.size(), sections(sample_report).size());
        // The section is split again for each expected line and searched as a whole-line match, so
        // a longer or shorter line does not pass. A failure message then shows the one missing
        // line instead of two long blocks.
        for (const auto& line : lines(test.expected)) {
            EXPECT_THAT(lines(rendered[test.section]), Contains(line));
        }
    }
}

// A policy number and the words both the calling thread's line and the thread table must use for
// it.
struct PolicyCase {
    int policy;
    std::string_view name;
};

// Deadline parameters are set in every case, so only the policy can decide
// whether they are shown.
TEST(Render, NamesPoliciesAndShowsDeadlineParametersOnlyUnderSchedDeadline) {
    // The six policies with names, then numbers that must be shown as they are. The 4 lies between
    // numbers that have names, 7 lies above them, and -1 must come out with its sign and not as a
    // large unsigned number.
    const std::vector<PolicyCase> cases = {
        {SCHED_OTHER, "SCHED_OTHER"}, {SCHED_BATCH, "SCHED_BATCH"},
        {SCHED_IDLE, "SCHED_IDLE"},   {SCHED_FIFO, "SCHED_FIFO"},
        {SCHED_RR, "SCHED_RR"},       {SCHED_DEADLINE, "SCHED_DEADLINE"},
        {4, "unknown (4)"},           {7, "unknown (7)"},
        {-1, "unknown (-1)"},
    };
    // Three different figures, so that two values swapped in the output would be noticed.
    const std::string deadline_line =
        "  deadline parameters: runtime 500000 ns, deadline 1000000 ns, period 2000000 ns";
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Facts facts = sample_facts();
        // Built from defaults rather than from the sample's scheduling, so that what is not set
        // here, such as flags and nice, cannot influence the result.
        Scheduling scheduling;
        scheduling.attributes.sched_policy = test.policy;
        scheduling.attributes.sched_runtime = 500000;
        scheduling.attributes.sched_deadline = 1000000;
        scheduling.attributes.sched_period = 2000000;
        facts.calling_thread.scheduling = scheduling;
        // The same policy goes into the one row of the table, so that a name known in one place
        // and missing in the other fails the test. The priority of 0 does not fit SCHED_FIFO or
        // SCHED_RR, but no priority is checked here.
        facts.threads = std::vector<ThreadRow>{{.tid = 4242,
                                                .name = "player",
                                                .policy = test.policy,
                                                .real_time_priority = 0,
                                                .nice = 0,
                                                .affinity = CpuList{0}}};

        const auto report_lines = lines(rendered_text(facts, sample_verdicts));
        // Built from the case's name, which doubles as the expected words: the trace and the check
        // cannot drift apart.
        EXPECT_THAT(report_lines, Contains("  policy: " + std::string(test.name)));
        // Two spaces follow the name because the column is as wide as its widest cell or header,
        // with a gap of two. There is just one row and each of these names is longer than the
        // header POLICY, so no padding comes between; the 8 letters of SCHED_RR are the shortest.
        EXPECT_THAT(report_lines,
                    Contains(::testing::StartsWith("  4242  " + std::string(test.name) + "  ")));
        if (test.policy == SCHED_DEADLINE) {
            // Last in its section, after the affinity.
            const auto section = sections(rendered_text(facts, sample_verdicts))[calling_thread];
            // Matches across the line break on purpose. Searching for the parameters alone would
            // accept them anywhere in the section.
            EXPECT_THAT(section, ::testing::HasSubstr("  CPU affinity: 0-3\n" + deadline_line));
        } else {
            // Searches the whole report, not just one section, so that the parameters do not
            // appear elsewhere under another policy either.
            EXPECT_THAT(report_lines, Not(Contains(deadline_line)));
        }
    }
}

// A change to the sample and the one line it must produce. No section is named, since the label at
// the start of each line already tells where it belongs.
struct LineCase {
    std::string_view name;
    void (*change)(Facts&);
    std::string expected_line;
};

// One line of the report for each way a value can be written: units, unlimited, negative, empty or
// unknown. The cases share nothing but the sample, so a new one can be added anywhere in the list.
TEST(Render, FormatsValues) {
    // A case gives the line as it is after joining, so a long entry is one string here, put
    // together from adjacent literals.
    const std::vector<LineCase> cases = {
        {"reset on fork",
         [](Facts& facts) {
             Scheduling scheduling;
             scheduling.attributes.sched_flags = true ? sched_flag_reset_on_fork : 0;
             scheduling.attributes.sched_nice = -5;
             facts.calling_thread.scheduling = scheduling;
         },
         "  reset on fork: yes"},
        {"negative nice",
         [](Facts& facts) {
             // The whole scheduling fact is replaced. Designated initializers must follow the
             // order in which the members are declared, which is why nice stands before the
             // priority. Under SCHED_OTHER the nice value is in effect, so the line carries no
             // remark.
             facts.calling_thread.scheduling = Scheduling{
                 .attributes = {
                     .sched_policy = SCHED_OTHER, .sched_nice = -5, .sched_priority = 0}};
         },
         "  nice: -5"},
        {"real-time priority",
         [](Facts& facts) {
             // The policy is one that uses real-time priorities, so 42 is a value a thread could
             // have; it must be taken from sched_priority, not from nice, which is 0 here.
             facts.calling_thread.scheduling = Scheduling{
                 .attributes = {.sched_policy = SCHED_RR, .sched_nice = 0, .sched_priority = 42}};
         },
         "  real-time priority: 42"},
        {"capability held",
         [](Facts& facts) {
             // The effective set decides the word "held". The inheritable and ambient sets are
             // false to show that the line does not depend on them.
             facts.permissions.cap_sys_nice = CapabilitySets{.effective = true,
                                                             .permitted = true,
                                                             .inheritable = false,
                                                             .bounding = true,
                                                             .ambient = false};
         },
         "  CAP_SYS_NICE: held"},
        {"capability held in a user namespace",
         [](Facts& facts) {
             // The same sets as in the case before; the namespace flag alone turns a plain "held"
             // into a warning. The kernel checks for this capability in the initial namespace, so
             // one held in another must not read as a yes.
             facts.permissions.cap_sys_nice = CapabilitySets{.effective = true,
                                                             .permitted = true,
                                                             .inheritable = false,
                                                             .bounding = true,
                                                             .ambient = false};
             facts.permissions.in_user_namespace = true;
         },
         "  CAP_SYS_NICE: held in this process's user namespace only; the kernel asks for it in "
         "the initial one"},
        {"unlimited limits",
         [](Facts& facts) {
             // Both values at the top must be written as a word. The line also tells how a
             // limits.conf value turns into the limit: nice N makes 20 - N, so -20 gives 40.
             facts.permissions.nice_limit = ResourceLimit{.soft = unlimited, .hard = unlimited};
         },
         "  RLIMIT_NICE: unlimited (hard unlimited); ulimit -e; limits.conf item nice, whose nice "
         "N "
         "makes 20 - N"},
        {"soft below an unlimited hard",
         [](Facts& facts) {
             // Soft and hard are written independently: a number for one and the word for the
             // other. The remark on 20 - N belongs to the nice limit and must not follow this one.
             facts.permissions.rtprio_limit = ResourceLimit{.soft = 5, .hard = unlimited};
         },
         "  RLIMIT_RTPRIO: 5 (hard unlimited); ulimit -r; limits.conf item rtprio"},
        {"real-time time limit fully unlimited",
         [](Facts& facts) {
             // The unit of microseconds belongs to numbers; with no limit it must not be written,
             // so the line says "unlimited" and not "unlimited us".
             facts.permissions.rttime_limit = ResourceLimit{.soft = unlimited, .hard = unlimited};
         },
         "  RLIMIT_RTTIME: unlimited (hard unlimited); ulimit -R; no limits.conf item"},
        {"real-time time limit in microseconds",
         [](Facts& facts) {
             // The counterpart of the case before: a finite value carries "us" in both places, so
             // nobody takes 1000 for seconds or milliseconds.
             facts.permissions.rttime_limit = ResourceLimit{.soft = 1000, .hard = 5000};
         },
         "  RLIMIT_RTTIME: 1000 us (hard 5000 us); ulimit -R; no limits.conf item"},
        {"largest finite limit",
         [](Facts& facts) {
             // One below the value that stands for no limit, 18446744073709551614, so it must be
             // printed as a number. It catches a test for "unlimited" that takes in more than the
             // exact value, and a conversion to a signed type. The hard limit of 0 lies below the
             // soft one, and the line still prints both as they are.
             facts.permissions.nice_limit = ResourceLimit{.soft = unlimited - 1, .hard = 0};
         },
         "  RLIMIT_NICE: 18446744073709551614 (hard 0); ulimit -e; limits.conf item nice, whose "
         "nice N "
         "makes 20 - N"},
        {"seccomp filter", [](Facts& facts) { facts.permissions.seccomp = SeccompMode::filter; },
         "  seccomp: filter"},
        {"seccomp strict", [](Facts& facts) { facts.permissions.seccomp = SeccompMode::strict; },
         "  seccomp: strict"},
        {"throttling off",
         [](Facts& facts) {
             // A runtime of -1 is the kernel's way to say that throttling is off, so no figures
             // are shown; "-1 us per 1000000 us" would make no sense to a reader.
             facts.system.real_time_throttling =
                 RealTimeThrottling{.runtime_us = -1, .period_us = 1000000};
         },
         "  real-time throttling: off"},
        {"throttling with no runtime",
         [](Facts& facts) {
             // 0 is the opposite of off: real-time threads get no time at all. A check for "not
             // positive" would mix the two up, so this case stands beside the one with -1.
             facts.system.real_time_throttling =
                 RealTimeThrottling{.runtime_us = 0, .period_us = 1000000};
         },
         "  real-time throttling: 0 us per 1000000 us"},
        {"negative autogroup nice", [](Facts& facts) { facts.system.autogroup_nice = -19; },
         "  autogroup: on, nice -19 (a lower nice value counts only against threads of the same "
         "session)"},
        {"autogroup off", [](Facts& facts) { facts.system.autogroup_enabled = false; },
         "  autogroup: off"},
        {"preemption built in",
         [](Facts& facts) { facts.system.preemption = Preemption::voluntary; },
         "  kernel preemption: PREEMPT_VOLUNTARY"},
        {"preemption chosen at boot unknown",
         [](Facts& facts) {
             // Only the running model is unreadable here. How the kernel was built is still known,
             // PREEMPT_DYNAMIC in the sample, and the line must keep it and put the reason behind
             // it. The other preemption cases set a model that is fixed at build time and expect
             // no running model.
             facts.system.preemption_now = Unavailable{
                 .what_failed = "/sys/kernel/debug/sched/preempt", .reason = "Permission denied"};
         },
         "  kernel preemption: PREEMPT_DYNAMIC, running model unavailable "
         "(/sys/kernel/debug/sched/preempt: Permission denied)"},
        {"capability permitted only",
         [](Facts& facts) {
             // Not usable now, but the process could switch it on with capset, so the line must
             // differ both from "held" and from "not held". Empty sets, with the bounding set
             // false too, give the third wording below, which adds that no program started from
             // here can get it.
             facts.permissions.cap_sys_nice = CapabilitySets{.effective = false,
                                                             .permitted = true,
                                                             .inheritable = false,
                                                             .bounding = true,
                                                             .ambient = false};
         },
         "  CAP_SYS_NICE: not effective, but permitted: the process may make it effective "
         "(capset)"},
        {"capability outside the bounding set",
         [](Facts& facts) { facts.permissions.cap_sys_nice = CapabilitySets{}; },
         "  CAP_SYS_NICE: not held, nor in the bounding set, so no program this process starts "
         "can get it"},
        {"no security module",
         [](Facts& facts) { facts.permissions.security_labels = std::vector<SecurityLabel>{}; },
         "  security module: none active"},
        {"a label without its module's name",
         [](Facts& facts) {
             // With an empty module name the label stands alone, without a leading colon or space.
             // An empty list of labels, in the case before, is a different thing and reads "none
             // active".
             facts.permissions.security_labels = std::vector<SecurityLabel>{
                 {.module = "", .label = "system_u:system_r:player_t:s0"}};
         },
         "  security module: system_u:system_r:player_t:s0"},
        {"nice without effect under a real-time policy",
         [](Facts& facts) {
             // A nice value stays stored under SCHED_FIFO but does nothing there. The line shows
             // it with a remark, so that -5 is not taken for the reason a thread runs early.
             facts.calling_thread.scheduling = Scheduling{.attributes = {.sched_policy = SCHED_FIFO,
                                                                         .sched_nice = -5,
                                                                         .sched_priority = 10}};
         },
         "  nice: -5 (no effect under SCHED_FIFO)"},
        {"a line that sets no limits",
         [](Facts& facts) {
             // The fact is copied out, changed and put back, so the rest of the sample's
             // configuration stays. std::get throws if the sample's configuration is an
             // Unavailable, so the sample has to hold a real one.
             auto configuration = std::get<UserConfiguration>(facts.configuration);
             // A line with a domain and a dash but no item tells pam_limits to stop. It is kept
             // apart from the lines that set limits, and the expected text says what it does,
             // since it looks like a mistake in the file.
             configuration.no_limits_lines = {{.file = "/etc/security/limits.conf",
                                               .line_number = 12,
                                               .domain_text = "alice",
                                               .domain = LimitDomain::user}};
             facts.configuration = configuration;
         },
         "  no limits: /etc/security/limits.conf:12: alice - (pam_limits stops there and sets no "
         "limit at login)"},
        {"an ignored drop-in and line",
         [](Facts& facts) {
             auto configuration = std::get<UserConfiguration>(facts.configuration);
             // Two entries of different kinds: a file passed over because of its name, with 0 for
             // the line number, and a single line passed over because of its item. The expected
             // line is that of the second, where the number 7 and the unknown word in quotes lead
             // the user to the place.
             configuration.ignored = {{.file = "/etc/security/limits.d/rt",
                                       .line_number = 0,
                                       .reason = IgnoredBecause::not_named_conf,
                                       .text = "rt"},
                                      {.file = "/etc/security/limits.conf",
                                       .line_number = 7,
                                       .reason = IgnoredBecause::unknown_item,
                                       .text = "rtpriority"}};
             facts.configuration = configuration;
         },
         "  ignored: /etc/security/limits.conf:7: unknown item \"rtpriority\""},
        {"a container's control group",
         [](Facts& facts) {
             // A version 1 control group, as unified is false, outside any unit.
             facts.system.control_group = ControlGroup{
                 .path = "/docker/abc", .unified = false, .directory = "/sys/fs/cgroup/cpu"};
             // The launch is replaced as a whole, so no systemd unit is left from the sample. Both
             // halves of the expected text come from this one fact: the absent unit and the
             // container.
             facts.system.launch = Launch{.in_container = true};
         },
         "  started by: no systemd unit, in a container"},
        {"real-time preemption",
         [](Facts& facts) { facts.system.preemption = Preemption::real_time; },
         "  kernel preemption: PREEMPT_RT"},
        {"full preemption", [](Facts& facts) { facts.system.preemption = Preemption::full; },
         "  kernel preemption: PREEMPT"},
        {"no preemption", [](Facts& facts) { facts.system.preemption = Preemption::none; },
         "  kernel preemption: none"},
        {"negative priority range",
         [](Facts& facts) { facts.priority_ranges.other = PriorityRange{.min = -20, .max = 19}; },
         "  SCHED_OTHER: -20..19"},
        {"process name escaped",
         [](Facts& facts) { facts.process_name = std::string("a\\b\x1b[2J) (\n"); },
         "Priority diagnostics for process 4242 (a\\\\b\\x1b[2J) (\\x0a), "
         "libkiv_threads " KIV_THREADS_VERSION},
        {"empty process name", [](Facts& facts) { facts.process_name = std::string(); },
         "Priority diagnostics for process 4242 (), libkiv_threads " KIV_THREADS_VERSION},
        {"empty thread list", [](Facts& facts) { facts.threads = std::vector<ThreadRow>{}; },
         "Threads (0)"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // A new copy of the sample, so the cases can stand in any order.
        Facts facts = sample_facts();
        test.change(facts);
        // A whole-line match also guards the escaping cases: the process name with a raw newline
        // would break the title into two lines if it were not written as \x0a, and neither half
        // would match.
        EXPECT_THAT(lines(rendered_text(facts, sample_verdicts)), Contains(test.expected_line));
    }
}

// Checks the complete verdict section, with its entries in order, for a process that may do what
// it asks. Where the words for causes and remedies are tested below, the section is cut off before
// the broker's line; this test shows what follows it.
TEST(Render, WritesAvailableVerdictsWithTheirLimits) {
    Facts facts = sample_facts();
    // With the capability held, the broker is not asked, and the line must give this as the reason
    // rather than a failure.
    facts.permissions.cap_sys_nice = CapabilitySets{.effective = true,
                                                    .permitted = true,
                                                    .inheritable = false,
                                                    .bounding = true,
                                                    .ambient = false};
    // A limit of 25 alone would allow nice down to 20 - 25 = -5. The expected text says -20, since
    // CAP_SYS_NICE goes beyond the limit, and the verdict must name the stronger of the two.
    facts.permissions.nice_limit = ResourceLimit{.soft = 25, .hard = 25};
    // A CPU with nothing else to delay its thread, so that the verdicts above
    // are all there is.
    facts.cpu_delays = CpuDelays{.sets = {{.cpus = {2}, .threads = {4243}}}, .cpus = {2}};
    // judge runs again on the altered facts; the ready-made sample_verdicts would still refuse.
    // The comparison covers the whole section, so an entry that is added, dropped or moved fails
    // here.
    EXPECT_EQ(sections(rendered_text(facts, judge(facts)))[verdict],
              "Verdict\n"
              "  real-time scheduling: available up to priority 99 (CAP_SYS_NICE held)\n"
              "  lower nice value: available down to nice -20 (CAP_SYS_NICE held)\n"
              "  real-time broker: not asked, since CAP_SYS_NICE is held\n"
              "  what nice decides: the order of threads within the control group "
              "/user.slice/user-1000.slice/session-2.scope only: its cpu.weight 100 shares the "
              "CPU between it and the groups beside it\n"
              "  locking all memory: not available (RLIMIT_MEMLOCK is 8388608 and CAP_IPC_LOCK "
              "is not held)\n"
              "    what to do: add the line \"alice - memlock unlimited\" to a file in "
              "/etc/security/limits.d/ whose name ends in .conf, then log in again\n"
              "  real-time threads kept waiting: thread 4243 (audio) waited 2.7% of its life for "
              "a CPU (146.3 s): 3 threads elsewhere at its priority or above may run on its CPUs\n"
              "    what to do: give it a priority above theirs, or CPUs they do not use "
              "(sched_setaffinity); see its rivals under Real-time threads\n"
              "  page faults: thread 4243 (audio) waited for the disk in 3 major page faults "
              "since it started, and none of the process's memory is locked\n"
              "    what to do: call mlockall(MCL_CURRENT | MCL_FUTURE) in the program before its "
              "real-time work starts, which needs locking all memory to be available (see its "
              "line)");
}

// The facts that lead to a verdict, what the kernel answered when it was tried, and the words the
// user gets. It takes the whole path at once, so a failure here may come from judge, from confirm
// or from render.
struct VerdictWordsCase {
    std::string_view name;
    // A std::function, since several cases capture the helper lambdas of the test. They capture by
    // reference, which holds because the cases are used up within the same function.
    std::function<void(Facts&)> change;
    // The real-time trial first, then the one for nice, as the last case shows by giving them
    // different results. Empty braces mean that neither was run.
    Trials trials;
    std::string expected;  // the verdict section
};

// One case for each cause and each remedy, from facts through judge and the
// trials to the words.
TEST(Render, NamesEachCauseAndItsRemedy) {
    const auto user_line = [](LimitDomain domain, std::string domain_text, LimitItem item,
                              std::string value_text, std::uint64_t limit) {
        LimitsLine line;
        line.file = "/etc/security/limits.d/audio.conf";
        line.line_number = 3;
        line.domain_text = std::move(domain_text);
        line.domain = domain;
        // A dash in the file sets the soft and the hard limit together. The cases need the hard
        // one as well, since it decides how far a process can raise itself.
        line.type = LimitType::both;
        line.item = item;
        line.value_text = std::move(value_text);
        line.limit = limit;
        return line;
    };
    // Replaces the limits lines and keeps the rest of the sample's configuration, such as the
    // user's name, which the expected remedies cite. It changes a copy and puts it back, so the
    // sample must hold a configuration that was read.
    const auto with_lines = [](Facts& facts, std::vector<LimitsLine> lines) {
        auto configuration = std::get<UserConfiguration>(facts.configuration);
        configuration.lines = std::move(lines);
        facts.configuration = configuration;
    };
    // The reason is repeated word for word in the verdict after "the kernel refused:".
    const TrialResult refused{.outcome = TrialResult::Outcome::refused,
                              .reason = "Operation not permitted"};
    // A trial without an answer is neither a yes nor a no: the verdict stays available but is
    // marked as not confirmed. It has no reason of its own; the words about 100 ms come from the
    // outcome.
    const TrialResult timed_out{.outcome = TrialResult::Outcome::timed_out, .reason = ""};
    // Each case starts from the sample, where neither the capability nor the limits allow
    // anything, so a case sets just what its cause needs. The sample's "not available (RLIMIT_NICE
    // is 0 and CAP_SYS_NICE is not held)" for nice therefore returns in many of the expected
    // texts.
    const std::vector<VerdictWordsCase> cases = {
        {"a group without a real-time budget, whose groups are not known",
         [](Facts& facts) {
             // With the capability held nothing but the group's budget can stand in the way, so
             // the verdict must put the blame there. The nice line stays a yes, as a real-time
             // budget has no bearing on nice.
             facts.permissions.cap_sys_nice = CapabilitySets{.effective = true,
                                                             .permitted = true,
                                                             .inheritable = false,
                                                             .bounding = true,
                                                             .ambient = false};
             facts.system.control_group = ControlGroup{
                 .path = "/audio", .unified = false, .directory = "/sys/fs/cgroup/cpu/audio"};
             // A runtime of 0 is what makes the kernel refuse, root included. The budgets of the
             // groups around it are not set here, and the remedy offers 950000 and warns that
             // writing it is lost at the next boot.
             facts.system.group_real_time_budget =
                 RealTimeThrottling{.runtime_us = 0, .period_us = 1000000};
         },
         {},
         "Verdict\n"
         "  real-time scheduling: not available (the control group /audio has a real-time "
         "budget of 0 in cpu.rt_runtime_us, so the kernel refuses real-time scheduling in "
         "it, even to root)\n"
         "    what to do: give the group a budget, as root: echo 950000 > "
         "/sys/fs/cgroup/cpu/audio/cpu.rt_runtime_us (each figure leaves the groups beside it "
         "their budgets); this is lost at reboot, so to keep it write it from a unit that runs at "
         "boot or through the tool that made the groups; or run the program in a group that has "
         "a budget\n"
         "  lower nice value: available down to nice -20 (CAP_SYS_NICE held)"},
        // The kernel takes a child's budget only where its parent has room.
        {"a nested group without a real-time budget, whose parent has none either",
         [](Facts& facts) {
             // The capability is held again, to leave the budget as the only cause.
             facts.permissions.cap_sys_nice = CapabilitySets{.effective = true,
                                                             .permitted = true,
                                                             .inheritable = false,
                                                             .bounding = true,
                                                             .ambient = false};
             // The space in the name is there for the command to paste: the child's path must be
             // quoted for the shell, and the parent's, which has no space, must not.
             facts.system.control_group =
                 ControlGroup{.path = "/audio/my player",
                              .unified = false,
                              .directory = "/sys/fs/cgroup/cpu/audio/my player"};
             facts.system.group_real_time_budget =
                 RealTimeThrottling{.runtime_us = 0, .period_us = 1000000};
             // From the root down to the group itself. The root has 950000 and the groups beside
             // /audio hold 900000 of it, which leaves 50000. /audio has 0 and needs that much
             // first; inside it nothing else holds any, so the child can take the same 50000. The
             // remedy therefore writes the parent before the child and joins the two with &&, so
             // that the second is tried only after the first has worked.
             facts.system.budget_levels =
                 std::vector<BudgetLevel>{{.directory = "/sys/fs/cgroup/cpu",
                                           .runtime_us = 950000,
                                           .period_us = 1000000,
                                           .siblings_runtime_us = 0},
                                          {.directory = "/sys/fs/cgroup/cpu/audio",
                                           .runtime_us = 0,
                                           .period_us = 1000000,
                                           .siblings_runtime_us = 900000},
                                          {.directory = "/sys/fs/cgroup/cpu/audio/my player",
                                           .runtime_us = 0,
                                           .period_us = 1000000,
                                           .siblings_runtime_us = 0}};
         },
         {},
         "Verdict\n"
         "  real-time scheduling: not available (the control group /audio/my player has a "
         "real-time budget of 0 in cpu.rt_runtime_us, so the kernel refuses real-time scheduling "
         "in it, even to root)\n"
         "    what to do: give the group a budget, as root: echo 50000 > "
         "/sys/fs/cgroup/cpu/audio/cpu.rt_runtime_us && echo 50000 > "
         "'/sys/fs/cgroup/cpu/audio/my player/cpu.rt_runtime_us' (each figure leaves the groups "
         "beside it their budgets); this is lost at reboot, so to keep it write it from a unit "
         "that runs at boot or through the tool that made the groups; or run the program in a "
         "group that has a budget\n"
         "  lower nice value: available down to nice -20 (CAP_SYS_NICE held)"},
        {"a group whose siblings hold all the budget there is",
         [](Facts& facts) {
             facts.permissions.cap_sys_nice = CapabilitySets{.effective = true,
                                                             .permitted = true,
                                                             .inheritable = false,
                                                             .bounding = true,
                                                             .ambient = false};
             facts.system.control_group = ControlGroup{
                 .path = "/audio", .unified = false, .directory = "/sys/fs/cgroup/cpu/audio"};
             facts.system.group_real_time_budget =
                 RealTimeThrottling{.runtime_us = 0, .period_us = 1000000};
             // The groups beside /audio hold 950000 of the root's 950000, so 950000 - 950000 = 0
             // is left. An echo command would fail or write 0, so the remedy must speak of taking
             // budget from another group or of moving to one that has some.
             facts.system.budget_levels =
                 std::vector<BudgetLevel>{{.directory = "/sys/fs/cgroup/cpu",
                                           .runtime_us = 950000,
                                           .period_us = 1000000,
                                           .siblings_runtime_us = 0},
                                          {.directory = "/sys/fs/cgroup/cpu/audio",
                                           .runtime_us = 0,
                                           .period_us = 1000000,
                                           .siblings_runtime_us = 950000}};
         },
         {},
         "Verdict\n"
         "  real-time scheduling: not available (the control group /audio has a real-time "
         "budget of 0 in cpu.rt_runtime_us, so the kernel refuses real-time scheduling in "
         "it, even to root)\n"
         "    what to do: no budget is left to give the group: the groups beside it and above it "
         "hold all the real-time time there is, so another group must give some up first (as "
         "root, a lower cpu.rt_runtime_us in its folder); or run the program in a group that has "
         "a budget\n"
         "  lower nice value: available down to nice -20 (CAP_SYS_NICE held)"},
        {"a container's group without a budget",
         [](Facts& facts) {
             // Two causes at once for real-time scheduling: the group's budget is 0, and neither
             // limit nor capability allows it. The text must name both, joined by "and besides",
             // with a remedy for each, since curing one alone would still end in a refusal. Nice
             // has the second cause only.
             facts.system.launch = Launch{.in_container = true};
             facts.system.group_real_time_budget =
                 RealTimeThrottling{.runtime_us = 0, .period_us = 1000000};
         },
         {},
         "Verdict\n"
         "  real-time scheduling: not available (the control group "
         "/user.slice/user-1000.slice/session-2.scope has a real-time budget of 0 "
         "in cpu.rt_runtime_us, so the kernel refuses real-time scheduling in it, even to "
         "root; and besides, RLIMIT_RTPRIO is 0 and CAP_SYS_NICE is not held)\n"
         "    what to do: start the container with --cpu-rt-runtime=950000 (its daemon "
         "needs a budget of its own first); and besides, start the container with --ulimit "
         "rtprio=99, or give the program the capability, as root: setcap cap_sys_nice+ep "
         "/usr/bin/player (--cap-add=SYS_NICE gives nothing to a user other than root)\n"
         "  lower nice value: not available (RLIMIT_NICE is 0 and CAP_SYS_NICE is not "
         "held)\n"
         "    what to do: start the container with --ulimit nice=40, or give the program the "
         "capability, as root: setcap cap_sys_nice+ep /usr/bin/player (--cap-add=SYS_NICE "
         "gives nothing to a user other than root)"},
        {"a container's root",
         [](Facts& facts) {
             // The uid is what sets this case apart from the container before: for root --cap-add
             // gives the capability, so it is offered as a choice, while another user is told that
             // it gives nothing. The figure in --ulimit nice=40 is the limit for nice -20, from 20
             // + 20.
             facts.system.launch = Launch{.in_container = true};
             facts.permissions.uid = 0;
         },
         {},
         "Verdict\n"
         "  real-time scheduling: not available (RLIMIT_RTPRIO is 0 and CAP_SYS_NICE is not "
         "held)\n"
         "    what to do: start the container with --ulimit rtprio=99 or --cap-add=SYS_NICE\n"
         "  lower nice value: not available (RLIMIT_NICE is 0 and CAP_SYS_NICE is not held)\n"
         "    what to do: start the container with --ulimit nice=40 or --cap-add=SYS_NICE"},
        {"a program that finds its libraries through $ORIGIN",
         [](Facts& facts) { facts.program_run_path = std::string("$ORIGIN/../lib"); },
         {},
         "Verdict\n"
         "  real-time scheduling: not available (RLIMIT_RTPRIO is 0 and CAP_SYS_NICE is not "
         "held)\n"
         "    what to do: add the line \"alice - rtprio 99\" to a file in "
         "/etc/security/limits.d/ whose name ends in .conf, then log in again (setcap on the "
         "program would not do: it finds its libraries through $ORIGIN in its run path, which "
         "the loader ignores in a program with file capabilities, so it would no longer start; "
         "it would do once its libraries are installed where the loader finds them, such as "
         "/usr/local/lib, and ldconfig has run)\n"
         "  lower nice value: not available (RLIMIT_NICE is 0 and CAP_SYS_NICE is not held)\n"
         "    what to do: add the line \"alice - nice -20\" to a file in "
         "/etc/security/limits.d/ whose name ends in .conf, then log in again (setcap on the "
         "program would not do: it finds its libraries through $ORIGIN in its run path, which "
         "the loader ignores in a program with file capabilities, so it would no longer start; "
         "it would do once its libraries are installed where the loader finds them, such as "
         "/usr/local/lib, and ldconfig has run)"},
        {"limits files that a login cannot apply",
         [&](Facts& facts) {
             // Without CAP_SYS_RESOURCE in the bounding set no login can raise a hard limit, so
             // telling the user to log in again would not help, whatever the files say.
             facts.permissions.cap_sys_resource_bounding = false;
             // The files grant a real-time priority but say nothing on nice. The cause for
             // real-time scheduling therefore cites the file, while the one for nice does not;
             // both share the remedy, since the login is powerless in either case.
             with_lines(facts,
                        {user_line(LimitDomain::user, "alice", LimitItem::rtprio, "95", 95)});
         },
         {},
         "Verdict\n"
         "  real-time scheduling: not available (RLIMIT_RTPRIO is 0, hard 0, though "
         "/etc/security/limits.d/audio.conf:3 grants rtprio 95: a login here cannot raise a "
         "hard limit, since CAP_SYS_RESOURCE is not in the bounding set, so the hard limit of "
         "what starts the sessions decides)\n"
         "    what to do: a login here cannot raise a hard limit, since CAP_SYS_RESOURCE is not "
         "in the bounding set, and pam_limits starts a login's limits from those of process 1, "
         "so neither a limits line nor the limit of what starts the sessions reaches the "
         "program: give what starts the sessions that capability "
         "(CapabilityBoundingSet=CAP_SYS_RESOURCE in the [Service] section of its systemd "
         "unit, or --cap-add=SYS_RESOURCE for the container it runs in), have the line \"alice "
         "- rtprio 99\" in a file in /etc/security/limits.d/ whose name ends in .conf, then log "
         "in again; or start the program without a login, with LimitRTPRIO=99 in the [Service] "
         "section of its own unit\n"
         "  lower nice value: not available (RLIMIT_NICE is 0 and CAP_SYS_NICE is not held)\n"
         "    what to do: a login here cannot raise a hard limit, since CAP_SYS_RESOURCE is not "
         "in the bounding set, and pam_limits starts a login's limits from those of process 1, "
         "so neither a limits line nor the limit of what starts the sessions reaches the "
         "program: give what starts the sessions that capability "
         "(CapabilityBoundingSet=CAP_SYS_RESOURCE in the [Service] section of its systemd "
         "unit, or --cap-add=SYS_RESOURCE for the container it runs in), have the line \"alice "
         "- nice -20\" in a file in /etc/security/limits.d/ whose name ends in .conf, then log "
         "in again; or start the program without a login, with LimitNICE=-20 in the [Service] "
         "section of its own unit"},
        {"limits files that the session did not apply",
         [&](Facts& facts) {
             // The first line names the user, the second everyone with "*", and both apply to
             // alice. The files grant what the process does not have, so the session, not the
             // files, is at fault. The value -10 is quoted as the file has it, while 30 is the
             // limit it makes.
             with_lines(facts, {user_line(LimitDomain::user, "alice", LimitItem::rtprio, "95", 95),
                                user_line(LimitDomain::everyone, "*", LimitItem::nice, "-10", 30)});
         },
         {},
         "Verdict\n"
         "  real-time scheduling: not available (RLIMIT_RTPRIO is 0, hard 0, though "
         "/etc/security/limits.d/audio.conf:3 grants rtprio 95: the limits files did not "
         "reach this process)\n"
         "    what to do: the way this session was started does not apply pam_limits, and no "
         "login manager records which PAM service started it: add the line \"session required "
         "pam_limits.so\" to the file in /etc/pam.d/ named for the program that started the "
         "login (such as login, sshd or the display manager), then log in again\n"
         "  lower nice value: not available (RLIMIT_NICE is 0, hard 0, though "
         "/etc/security/limits.d/audio.conf:3 grants nice -10: the limits files did not "
         "reach this process)\n"
         "    what to do: the way this session was started does not apply pam_limits, and no "
         "login manager records which PAM service started it: add the line \"session required "
         "pam_limits.so\" to the file in /etc/pam.d/ named for the program that started the "
         "login (such as login, sshd or the display manager), then log in again"},
        {"limits files that the session's PAM service did not apply",
         [&](Facts& facts) {
             // Here the login manager knows which PAM service opened the session, so the remedy
             // can name the file to edit. In the case before it could not, and had to describe how
             // to find it.
             facts.system.logins =
                 Logins{.manager_runs = true, .session = "2", .pam_service = "lightdm-autologin"};
             // Only real-time scheduling is granted by the files. Nice is not, so its remedy is
             // the usual one, to add a line, and does not mention the PAM service.
             with_lines(facts,
                        {user_line(LimitDomain::user, "alice", LimitItem::rtprio, "95", 95)});
         },
         {},
         "Verdict\n"
         "  real-time scheduling: not available (RLIMIT_RTPRIO is 0, hard 0, though "
         "/etc/security/limits.d/audio.conf:3 grants rtprio 95: the limits files did not "
         "reach this process)\n"
         "    what to do: the PAM service lightdm-autologin that started this session does not "
         "apply pam_limits: add the line \"session required pam_limits.so\" to "
         "/etc/pam.d/lightdm-autologin, then log in again\n"
         "  lower nice value: not available (RLIMIT_NICE is 0 and CAP_SYS_NICE is not held)\n"
         "    what to do: add the line \"alice - nice -20\" to a file in "
         "/etc/security/limits.d/ whose name ends in .conf, then log in again; or give the "
         "program the capability, as root: setcap cap_sys_nice+ep /usr/bin/player"},
        {"limits files that no PAM session applied",
         [&](Facts& facts) {
             // A login manager runs and knows of no session for this process, so no PAM service
             // was involved and no file in /etc/pam.d/ can help. That differs from the case where
             // nobody records the service, and the remedy turns to the unit or to prlimit.
             facts.system.logins = Logins{.manager_runs = true, .session = "", .pam_service = ""};
             with_lines(facts,
                        {user_line(LimitDomain::user, "alice", LimitItem::rtprio, "95", 95)});
         },
         {},
         "Verdict\n"
         "  real-time scheduling: not available (RLIMIT_RTPRIO is 0, hard 0, though "
         "/etc/security/limits.d/audio.conf:3 grants rtprio 95: the limits files did not "
         "reach this process)\n"
         "    what to do: no PAM session started this process (it is in no login session, as "
         "under setpriv, start-stop-daemon or a service's plain fork), so no file in "
         "/etc/pam.d/ applies: set LimitRTPRIO=99 in the [Service] section of the unit that "
         "starts it, or raise the hard limit where it is started, as root: prlimit "
         "--rtprio=99:99 before its command\n"
         "  lower nice value: not available (RLIMIT_NICE is 0 and CAP_SYS_NICE is not held)\n"
         "    what to do: add the line \"alice - nice -20\" to a file in "
         "/etc/security/limits.d/ whose name ends in .conf, then log in again; or give the "
         "program the capability, as root: setcap cap_sys_nice+ep /usr/bin/player"},
        {"a service with limits files it does not read",
         [&](Facts& facts) {
             // A system service does not pass through pam_limits, so the limits line in the files
             // is cited as the cause but not as the cure. The remedy names the unit's own
             // settings, and the unit itself, to be restarted.
             facts.system.launch = Launch{.systemd_unit = "player.service"};
             with_lines(facts,
                        {user_line(LimitDomain::user, "alice", LimitItem::rtprio, "95", 95)});
         },
         {},
         "Verdict\n"
         "  real-time scheduling: not available (RLIMIT_RTPRIO is 0, hard 0, though "
         "/etc/security/limits.d/audio.conf:3 grants rtprio 95: the limits files did not "
         "reach this process)\n"
         "    what to do: set LimitRTPRIO=99 (or AmbientCapabilities=CAP_SYS_NICE) in the "
         "[Service] section of player.service, then restart it; a service does not go "
         "through pam_limits\n"
         "  lower nice value: not available (RLIMIT_NICE is 0 and CAP_SYS_NICE is not "
         "held)\n"
         "    what to do: set LimitNICE=-20 (or AmbientCapabilities=CAP_SYS_NICE) in the "
         "[Service] section of player.service, then restart it; a service does not go "
         "through pam_limits"},
        {"a user's service, with limits files its manager started before",
         [&](Facts& facts) {
             // A user's service gets its limits from the user's manager. The file already grants
             // the priority, so restarting the manager is enough; for nice a line must be added
             // first. LimitNICE in the unit is ruled out in the text, because a unit cannot go
             // above the hard limit of its manager.
             facts.system.launch =
                 Launch{.systemd_unit = "player.service", .user_manager = "user@1000.service"};
             with_lines(facts,
                        {user_line(LimitDomain::user, "alice", LimitItem::rtprio, "95", 95)});
         },
         {},
         "Verdict\n"
         "  real-time scheduling: not available (RLIMIT_RTPRIO is 0, hard 0, though "
         "/etc/security/limits.d/audio.conf:3 grants rtprio 95: the limits files did not "
         "reach this process)\n"
         "    what to do: the user's service manager started before the limits files granted "
         "this: restart it, as root: systemctl restart user@1000.service (this restarts the "
         "user's services)\n"
         "  lower nice value: not available (RLIMIT_NICE is 0 and CAP_SYS_NICE is not "
         "held)\n"
         "    what to do: add the line \"alice - nice -20\" to a file in "
         "/etc/security/limits.d/ whose name ends in .conf, then restart the user's service "
         "manager, which applies it as it starts, as root: systemctl restart user@1000.service "
         "(this restarts the user's services; LimitNICE=-20 in player.service cannot go above "
         "the manager's own hard limit)"},
        {"a system service under a seccomp filter",
         [&](Facts& facts) {
             // The unit is named because the remedy depends on it: the filter may come from the
             // unit's settings or from the program, and the text tells how to find out which.
             facts.system.launch = Launch{.systemd_unit = "player.service"};
             // Limits of 99 and 40 allow all there is, the latter nice 20 - 40 = -20. The verdicts
             // are yeses, and just the filter keeps them from being confirmed.
             facts.permissions.rtprio_limit = ResourceLimit{.soft = 99, .hard = 99};
             facts.permissions.nice_limit = ResourceLimit{.soft = 40, .hard = 40};
             // Under a filter a call may end the process, so the trial is not made and the verdict
             // says why. The two remedies differ in the call to let through: sched_setscheduler
             // for one, setpriority for the other.
             facts.permissions.seccomp = SeccompMode::filter;
         },
         {},
         "Verdict\n"
         "  real-time scheduling: available up to priority 99 (RLIMIT_RTPRIO is 99; not "
         "confirmed: the thread runs under a seccomp filter, which may answer a trial's call "
         "by ending the process, and whose rules cannot be read)\n"
         "    what to do: if the program is refused all the same, the seccomp filter is the "
         "likely reason: where systemctl show -p SystemCallFilter player.service lists calls, "
         "add the line \"SystemCallFilter=sched_setscheduler\" below the SystemCallFilter= lines "
         "of "
         "player.service (a later line allows the call), then restart it; "
         "where it lists none, the program set the filter up, and must let it allow "
         "sched_setscheduler\n"
         "  lower nice value: available down to nice -20 (RLIMIT_NICE is 40; not confirmed: the "
         "thread runs under a seccomp filter, which may answer a trial's call by ending the "
         "process, and whose rules cannot be read)\n"
         "    what to do: if the program is refused all the same, the seccomp filter is the "
         "likely reason: where systemctl show -p SystemCallFilter player.service lists calls, "
         "add the line \"SystemCallFilter=setpriority\" below the SystemCallFilter= lines of "
         "player.service (a later line allows the call), then restart it; "
         "where it lists none, the program set the filter up, and must let it allow "
         "setpriority"},
        {"a group the session does not hold yet",
         [&](Facts& facts) {
             // The user was added to the group after this session began, so the line applies to
             // the next login and not to this process. The @ marks a group in the file and must
             // not appear in the words "the group audio".
             with_lines(facts, {user_line(LimitDomain::stale_group, "@audio", LimitItem::rtprio,
                                          "95", 95)});
         },
         {},
         "Verdict\n"
         "  real-time scheduling: not available (RLIMIT_RTPRIO is 0, hard 0; "
         "/etc/security/limits.d/audio.conf:3 grants rtprio 95 to the group audio, which "
         "the user is in but this process does not hold)\n"
         "    what to do: log out and in again, so that the session holds the group "
         "audio\n"
         "  lower nice value: not available (RLIMIT_NICE is 0 and CAP_SYS_NICE is not "
         "held)\n"
         "    what to do: add the line \"alice - nice -20\" to a file in "
         "/etc/security/limits.d/ whose name ends in .conf, then log in again; or give "
         "the program the capability, as root: setcap cap_sys_nice+ep /usr/bin/player"},
        {"a user namespace of its own",
         [](Facts& facts) {
             // Effective, but in the wrong namespace, as the next statement says. The verdict must
             // fall back to the limits, which are 0, and tell the user why the capability does not
             // count.
             facts.permissions.cap_sys_nice = CapabilitySets{.effective = true,
                                                             .permitted = true,
                                                             .inheritable = false,
                                                             .bounding = true,
                                                             .ambient = false};
             // A hard limit cannot be raised from inside, so the remedy has to be taken before the
             // namespace is made. It gives one way for a login and one for a container, since
             // either may have made it.
             facts.permissions.in_user_namespace = true;
         },
         {},
         "Verdict\n"
         "  real-time scheduling: not available (RLIMIT_RTPRIO is 0 and CAP_SYS_NICE is "
         "held only in a user namespace, where it does not count)\n"
         "    what to do: set RLIMIT_RTPRIO before the user namespace is made, since "
         "nothing inside it can raise a hard limit: for a login, the line \"alice - "
         "rtprio 99\" in a .conf file in /etc/security/limits.d/ and a new login; for a "
         "container, --ulimit rtprio=99\n"
         "  lower nice value: not available (RLIMIT_NICE is 0 and CAP_SYS_NICE is held "
         "only in a user namespace, where it does not count)\n"
         "    what to do: set RLIMIT_NICE before the user namespace is made, since "
         "nothing inside it can raise a hard limit: for a login, the line \"alice - nice "
         "-20\" in a .conf file in /etc/security/limits.d/ and a new login; for a "
         "container, --ulimit nice=40"},
        {"soft limits below the hard ones",
         [](Facts& facts) {
             // The soft limit refuses now, but the process may raise it to the hard one without
             // any right, so the verdict is a yes with a condition. The priority named is the hard
             // limit, 50, not the 99 the kernel would allow.
             facts.permissions.rtprio_limit = ResourceLimit{.soft = 0, .hard = 50};
             // A hard limit of 30 reaches nice 20 - 30 = -10. Trying it out would change the limit
             // for the whole process, which a report must not do, so both verdicts say that they
             // are not confirmed.
             facts.permissions.nice_limit = ResourceLimit{.soft = 0, .hard = 30};
         },
         {},
         "Verdict\n"
         "  real-time scheduling: available up to priority 50 (RLIMIT_RTPRIO is 0, but "
         "its hard limit is 50: the process must first raise its soft limit to it "
         "with setrlimit; not confirmed: a trial would have to raise the limit of the whole "
         "process)\n"
         "    what to do: start the program with the soft limit raised to the hard one: "
         "ulimit -r 50 in the bash shell that starts it, or put prlimit --rtprio=50:50 before "
         "its command, as in: prlimit --rtprio=50:50 /usr/bin/player; or call "
         "setrlimit(RLIMIT_RTPRIO) in the program before asking\n"
         "  lower nice value: available down to nice -10 (RLIMIT_NICE is 0, but its hard "
         "limit is 30: the process must first raise its soft limit to it with setrlimit; not "
         "confirmed: a trial would have to raise the limit of the whole process)\n"
         "    what to do: start the program with the soft limit raised to the hard one: "
         "ulimit -e 30 in the bash shell that starts it, or put prlimit --nice=30:30 before "
         "its command, as in: prlimit --nice=30:30 /usr/bin/player; or call "
         "setrlimit(RLIMIT_NICE) in the program before asking"},
        {"no real-time runtime at all",
         [](Facts& facts) {
             // This setting stops real-time threads for the whole system, so it is named as the
             // cause before the process's own limits. Nice is untouched by it and keeps its usual
             // cause and remedy.
             facts.system.real_time_throttling =
                 RealTimeThrottling{.runtime_us = 0, .period_us = 1000000};
         },
         {},
         "Verdict\n"
         "  real-time scheduling: not available (sched_rt_runtime_us is 0, so real-time "
         "threads get no CPU time)\n"
         "    what to do: as root: sysctl kernel.sched_rt_runtime_us=950000, the kernel's "
         "default\n"
         "  lower nice value: not available (RLIMIT_NICE is 0 and CAP_SYS_NICE is not "
         "held)\n"
         "    what to do: add the line \"alice - nice -20\" to a file in "
         "/etc/security/limits.d/ whose name ends in .conf, then log in again; or give "
         "the program the capability, as root: setcap cap_sys_nice+ep /usr/bin/player"},
        {"a refusal with nothing left to suspect",
         [](Facts& facts) {
             // Both limits allow a request, so the refusal of the trial contradicts what judge
             // found. confirm has to turn the yes into a no and say what could be behind it.
             facts.permissions.rtprio_limit = ResourceLimit{.soft = 10, .hard = 10};
             facts.permissions.nice_limit = ResourceLimit{.soft = 25, .hard = 25};
             // A budget above 0, so that the group can be ruled out. With no filter and no
             // confining module in the sample either, nothing is left to suspect, and the text
             // says so instead of offering a remedy that would not help.
             facts.system.group_real_time_budget =
                 RealTimeThrottling{.runtime_us = 950000, .period_us = 1000000};
         },
         {refused, refused},
         "Verdict\n"
         "  real-time scheduling: not available (RLIMIT_RTPRIO 10 allows it, but the kernel "
         "refused: Operation not permitted; nothing this report reads explains it: the "
         "control group's budget, seccomp and the security modules are ruled out)\n"
         "  lower nice value: not available (RLIMIT_NICE 25 allows it, but the kernel refused: "
         "Operation not permitted; nothing this report reads explains it: the control "
         "group's budget, seccomp and the security modules are ruled out)"},
        {"a refusal under a confining module",
         [](Facts& facts) {
             facts.permissions.rtprio_limit = ResourceLimit{.soft = 10, .hard = 10};
             facts.permissions.nice_limit = ResourceLimit{.soft = 25, .hard = 25};
             // An enforcing module is a suspect for both requests. For nice it is the only one, so
             // a remedy follows. For real-time scheduling the group's budget, unreadable in this
             // case, remains a suspect too, and no remedy is given.
             facts.permissions.security_labels =
                 std::vector<SecurityLabel>{{.module = "apparmor", .label = "player (enforce)"}};
             // Whether the kernel keeps a budget for the group is not known.
             facts.system.group_real_time_budget =
                 Unavailable{.what_failed = "/boot/config-6.1", .reason = "Permission denied"};
         },
         {refused, refused},
         "Verdict\n"
         "  real-time scheduling: not available (RLIMIT_RTPRIO 10 allows it, but the kernel "
         "refused: Operation not permitted; a control group's real-time budget or a "
         "security module may forbid it)\n"
         "  lower nice value: not available (RLIMIT_NICE 25 allows it, but the kernel refused: "
         "Operation not permitted; of what this report reads, only a security module can "
         "forbid it)\n"
         "    what to do: the policy of the security module for apparmor: player "
         "(enforce) must allow the change: look for its denial in the kernel log or the "
         "audit log"},
        // The capability's yes, not the limits', is what the kernel overturned.
        {"a refusal of what CAP_SYS_NICE allows",
         [](Facts& facts) {
             // The limits are not what allowed the request here, so the text must begin with
             // CAP_SYS_NICE and not with RLIMIT_RTPRIO, as it does in the cases before.
             facts.permissions.cap_sys_nice = CapabilitySets{.effective = true,
                                                             .permitted = true,
                                                             .inheritable = false,
                                                             .bounding = true,
                                                             .ambient = false};
             facts.system.group_real_time_budget =
                 RealTimeThrottling{.runtime_us = 950000, .period_us = 1000000};
         },
         {refused, refused},
         "Verdict\n"
         "  real-time scheduling: not available (CAP_SYS_NICE allows it, but the kernel "
         "refused: Operation not permitted; nothing this report reads explains it: the "
         "control group's budget, seccomp and the security modules are ruled out)\n"
         "  lower nice value: not available (CAP_SYS_NICE allows it, but the kernel refused: "
         "Operation not permitted; nothing this report reads explains it: the control "
         "group's budget, seccomp and the security modules are ruled out)"},
        {"yeses not confirmed",
         [](Facts& facts) {
             facts.permissions.rtprio_limit = ResourceLimit{.soft = 10, .hard = 10};
             // A short limit on real-time CPU time makes the kernel signal, and in the end kill, a
             // process that uses it up. A trial could trigger that, so none was made, which the
             // empty first trial stands for.
             facts.permissions.rttime_limit = ResourceLimit{.soft = 5000, .hard = 5000};
             // 20 - 25 = -5 is the nice value to expect. This trial was made but gave no answer,
             // so the two lines end in different reasons for not being confirmed.
             facts.permissions.nice_limit = ResourceLimit{.soft = 25, .hard = 25};
         },
         {std::nullopt, timed_out},
         "Verdict\n"
         "  real-time scheduling: available up to priority 10 (RLIMIT_RTPRIO is 10; not "
         "confirmed: RLIMIT_RTTIME is 5000 us, hard 5000 us, so a real-time trial could "
         "end the process)\n"
         "  lower nice value: available down to nice -5 (RLIMIT_NICE is 25; not "
         "confirmed: the trial did not finish within 100 ms)"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Facts facts = sample_facts();
        test.change(facts);
        // The order matters: judge draws its conclusions from the facts alone, and confirm then
        // changes or qualifies them by the trials. It is given the facts as well, for the reasons
        // why a trial was not made or may have been refused.
        const Verdicts verdicts = confirm(facts, judge(facts), test.trials);
        // The broker's line has a test of its own.
        const auto section = sections(rendered_text(facts, verdicts))[verdict];
        // Compares the two verdicts ahead of the broker's line and leaves the rest of the section
        // out. If the broker's line were missing, find would give npos and the whole section would
        // be compared, which fails rather than passes unseen.
        EXPECT_EQ(section.substr(0, section.find("\n  real-time broker: ")), test.expected);
    }
}

// A limit the limits files grant is what the next login sets, unless a login
// here cannot raise a hard limit at all.
TEST(Render, SaysWhereALoginCannotSetTheLimitsFilesGrant) {
    // One line of a limits file shared by the three cases, which differ only in what the process
    // and its login may do. It grants priority 99 to the user by name.
    LimitsLine line;
    line.file = "/etc/security/limits.d/audio.conf";
    line.line_number = 3;
    line.domain_text = "alice";
    line.domain = LimitDomain::user;
    line.item = LimitItem::rtprio;
    line.value_text = "99";
    line.limit = 99;
    // The two inputs that decide whether the grant can take effect: the right to raise a hard
    // limit, and the hard limit there is already.
    struct Case {
        std::string_view name;
        bool cap_sys_resource_bounding;
        // Taken as what a login would start with, so the remark gives it in parentheses. When it
        // is 99 already there is nothing to raise and the missing capability does not matter, as
        // the third case shows.
        std::uint64_t process_hard;
        std::string expected;
    };
    for (const auto& test : std::vector<Case>{
             {"the login can raise it", true, 0, "99 (hard 99)"},
             {"the login cannot raise it", false, 0,
              "99 (hard 99), which a login here cannot set: without CAP_SYS_RESOURCE in the "
              "bounding set it cannot raise the hard limit above the one it starts with (0 in "
              "this process)"},
             {"nothing to raise", false, 99, "99 (hard 99)"},
         }) {
        SCOPED_TRACE(test.name);
        Facts facts = sample_facts();
        auto configuration = std::get<UserConfiguration>(facts.configuration);
        configuration.lines = {line};
        facts.configuration = configuration;
        facts.permissions.cap_sys_resource_bounding = test.cap_sys_resource_bounding;
        // The soft limit stays 0 in all three cases, so the hard one alone makes the difference.
        facts.permissions.rtprio_limit = ResourceLimit{.soft = 0, .hard = test.process_hard};
        // The line stands under the configuration, where the report tells what the next login
        // sets, so it must be whole there: the grant first, and the remark only when the login
        // would fail to set it.
        EXPECT_THAT(lines(rendered_text(facts, judge(facts))),
                    Contains("  RLIMIT_RTPRIO at login: " + test.expected));
    }
}

// In a user namespace, the configuration is the user's outside it.
TEST(Render, NamesTheUidInsideAUserNamespaceBesideTheUserOutside) {
    Facts facts = sample_facts();
    auto configuration = std::get<UserConfiguration>(facts.configuration);
    // 0 inside stands for uid 1000 outside. Without the remark a user who is root in the namespace
    // would look for root's limits, while the files apply to alice.
    configuration.uid_inside = 0;
    facts.configuration = configuration;
    EXPECT_THAT(lines(rendered_text(facts, judge(facts))),
                Contains("Configuration for user alice (uid 1000; uid 0 in the process's user "
                         "namespace)"));
}

// The program's path in a command to paste is one word for the shell, however
// it is spelt.
TEST(Render, QuotesTheProgramForTheShell) {
    // A path as it is on disk, and the word that a shell turns back into it. Both are written as
    // C++ literals, so a backslash in the text appears doubled here.
    struct Case {
        std::string path;
        std::string expected;
    };
    // A plain path stays bare. Spaces and characters such as $, ; and ` need single quotes, within
    // which the shell expands nothing. A single quote itself closes the quotes, stands escaped and
    // opens them again. A newline calls for the $'...' form: there it becomes \x0a, a backslash
    // becomes two and a quote gets one before it. The b that follows \x0a is a hex digit too, but
    // bash reads at most two.
    for (const auto& test : std::vector<Case>{
             {"/usr/bin/player", "/usr/bin/player"},
             {"/opt/My Player/bin/player", "'/opt/My Player/bin/player'"},
             {"/opt/it's/player", "'/opt/it'\\''s/player'"},
             {"/tmp/$(reboot);`id`&*", "'/tmp/$(reboot);`id`&*'"},
             {"/tmp/line\nbreak\\'", "$'/tmp/line\\x0abreak\\\\\\''"},
         }) {
        SCOPED_TRACE(test.path);
        Facts facts = sample_facts();
        facts.program = test.path;
        const auto section = sections(rendered_text(facts, judge(facts)))[verdict];
        // The newline after the path makes sure that nothing follows it: without it the bare
        // /usr/bin/player would also match a longer path. It holds because the setcap command ends
        // the remedy and another entry follows.
        EXPECT_NE(section.find("as root: setcap cap_sys_nice+ep " + test.expected + "\n"),
                  std::string::npos)
            << section;
    }
}

// The broker's line, and what to do where it would refuse.
TEST(Render, SaysWhatTheBrokerWouldGrant) {
    // A state of the broker and the session, and the complete entry it must give, with the remedy
    // where there is one.
    struct Case {
        std::string_view name;
        std::function<void(Facts&)> change;
        std::string expected;
    };
    // Stands in each answer in which the broker's limits are known, whether it would grant or
    // refuse, so it is written once. In a refusal it comes before the remedy, and before the
    // remark on a display session.
    const std::string limits =
        " (MaxRealtimePriority 20, MinNiceLevel -15, RTTimeUSecMax 200000 us)";
    // The first case changes nothing: the sample's session is good enough, and its RLIMIT_RTTIME
    // of 200000 us does not exceed the maximum of the same size, so both requests are granted.
    for (const auto& test : std::vector<Case>{
             {"granted", [](Facts&) {},
              "  real-time broker: RealtimeKit1 would grant real-time scheduling up to priority "
              "20 and nice down to -15" +
                  limits},
             {"an unlimited RLIMIT_RTTIME",
              [](Facts& facts) {
                  // The broker wants real-time threads held by this limit, and no limit at all is
                  // above its maximum. It matters for real-time scheduling only, so the answer is
                  // split: nice is granted and the rest refused, with ways to lower the limit.
                  facts.permissions.rttime_limit =
                      ResourceLimit{.soft = unlimited, .hard = unlimited};
              },
              "  real-time broker: RealtimeKit1 would grant nice down to -15, but not real-time "
              "scheduling: RLIMIT_RTTIME is unlimited, and it asks for at most 200000 us" +
                  limits +
                  "\n    what to do: start the program with RLIMIT_RTTIME at most 200000 us: "
                  "ulimit -R 200000 in the bash shell that starts it, or put prlimit "
                  "--rttime=200000:200000 before its command, as in: prlimit "
                  "--rttime=200000:200000 /usr/bin/player; or call setrlimit(RLIMIT_RTTIME) in "
                  "the program before asking it"},
             {"no session, in a pid namespace of its own",
              [](Facts& facts) {
                  // An empty LoginSession stands for a process in no session. Writing through the
                  // optional needs the sample to have a broker, which it does.
                  facts.broker->session = LoginSession{};
                  // A second reason, independent of the first. Both must be named, joined by a
                  // semicolon, while one remedy serves them: a local login has neither problem.
                  facts.broker->in_own_pid_namespace = true;
              },
              "  real-time broker: RealtimeKit1 would grant neither: the process is in no login "
              "session; the process is in a pid namespace of its own, so the broker cannot find "
              "its threads" +
                  limits +
                  "\n    what to do: run the program from a local login session, such as a "
                  "desktop or console login, rather than from a service, ssh or a container"},
             {"no session, where none can exist",
              [](Facts& facts) {
                  facts.broker->session = LoginSession{};
                  // With no seat on the machine a local login is impossible, so the usual advice
                  // would send the user in circles. The remedy points to the limits or the
                  // capability instead.
                  facts.broker->has_seats = false;
              },
              "  real-time broker: RealtimeKit1 would grant neither: the process is in no login "
              "session" +
                  limits +
                  "\n    what to do: no local login session can exist here: no login manager "
                  "records a seat (/run/systemd/seats names none), so the broker grants nothing "
                  "to any process; get real-time scheduling through the real-time verdict's "
                  "remedy instead, which needs no broker"},
             {"a remote session",
              [](Facts& facts) {
                  // A session of the process's own but a remote one, such as over ssh. The id goes
                  // into the text, so the user can look the session up.
                  facts.broker->session =
                      LoginSession{.source = LoginSession::Source::own, .id = "c7", .remote = true};
              },
              "  real-time broker: RealtimeKit1 would grant neither: the process's login session "
              "c7 is remote" +
                  limits +
                  "\n    what to do: run the program from a local login session, such as a "
                  "desktop or console login, rather than from a service, ssh or a container"},
             {"a session at no seat",
              [](Facts& facts) {
                  // Not remote, but no seat is set. The broker's rules ask for one, so the text
                  // must explain it, since the session would seem local to the user.
                  facts.broker->session =
                      LoginSession{.source = LoginSession::Source::own, .id = "c3"};
              },
              "  real-time broker: RealtimeKit1 would grant neither: the process's login session "
              "c3 is at no seat, and the broker's polkit rules grant only to sessions at one, a "
              "console or desktop login" +
                  limits +
                  "\n    what to do: run the program from a local login session, such as a "
                  "desktop or console login, rather than from a service, ssh or a container"},
             {"a user's service, judged by the user's display session",
              [](Facts& facts) {
                  // The process has no session of its own and the user's display session stands in
                  // for it. The grant is the same as for an own session, but a remark names whose
                  // session decides and in what state it is, as the answer changes when that
                  // session ends.
                  facts.broker->session = LoginSession{.source = LoginSession::Source::display,
                                                       .user_id = 1000,
                                                       .user_name = "alice",
                                                       .id = "3",
                                                       .seat = "seat0",
                                                       .active = true};
              },
              "  real-time broker: RealtimeKit1 would grant real-time scheduling up to priority "
              "20 and nice down to -15" +
                  limits +
                  "; the process is in no login session of its own, so the broker judges it by "
                  "alice's display session 3 (seat0, active)"},
             {"judged by an inactive display session, with an unlimited RLIMIT_RTTIME",
              [](Facts& facts) {
                  // The same session, inactive. That alone does not bring a refusal: nice is still
                  // granted, and real-time scheduling fails for the limit set below.
                  facts.broker->session = LoginSession{.source = LoginSession::Source::display,
                                                       .user_id = 1000,
                                                       .user_name = "alice",
                                                       .id = "3",
                                                       .seat = "seat0",
                                                       .active = false};
                  // Checks the order of three parts in one entry: the limits first, then the
                  // remark on the display session, and the remedy on a line of its own at the end.
                  facts.permissions.rttime_limit =
                      ResourceLimit{.soft = unlimited, .hard = unlimited};
              },
              "  real-time broker: RealtimeKit1 would grant nice down to -15, but not real-time "
              "scheduling: RLIMIT_RTTIME is unlimited, and it asks for at most 200000 us" +
                  limits +
                  "; the process is in no login session of its own, so the broker judges it by "
                  "alice's display session 3 (seat0, inactive)"
                  "\n    what to do: start the program with RLIMIT_RTTIME at most 200000 us: "
                  "ulimit -R 200000 in the bash shell that starts it, or put prlimit "
                  "--rttime=200000:200000 before its command, as in: prlimit "
                  "--rttime=200000:200000 /usr/bin/player; or call setrlimit(RLIMIT_RTTIME) in "
                  "the program before asking it"},
             {"a display session at no seat",
              [](Facts& facts) {
                  // The display session fails at its seat, and the process cannot change that by
                  // being started elsewhere. The remedy must therefore speak of which session the
                  // login manager takes for this user, and names the one in the way, c4.
                  facts.broker->session = LoginSession{.source = LoginSession::Source::display,
                                                       .user_id = 1000,
                                                       .user_name = "alice",
                                                       .id = "c4"};
              },
              "  real-time broker: RealtimeKit1 would grant neither: the process is in no login "
              "session of its own, and the broker judges it by alice's display session c4, "
              "which is at no seat, while the broker's polkit rules grant only to sessions at "
              "one, a console or desktop login" +
                  limits +
                  "\n    what to do: log in as alice at the machine's desktop, which the login "
                  "manager prefers to session c4 as alice's display session; or log out of "
                  "session c4 first, then log in at the machine's console: the broker judges "
                  "alice's services and the applications a desktop starts by that session"},
             {"a remote display session",
              [](Facts& facts) {
                  // The same remedy as for a session at no seat, with another cause. The id
                  // changes in three places of the text, so a fixed or forgotten id would be
                  // noticed.
                  facts.broker->session = LoginSession{.source = LoginSession::Source::display,
                                                       .user_id = 1000,
                                                       .user_name = "alice",
                                                       .id = "5",
                                                       .remote = true};
              },
              "  real-time broker: RealtimeKit1 would grant neither: the process is in no login "
              "session of its own, and the broker judges it by alice's display session 5, "
              "which is remote" +
                  limits +
                  "\n    what to do: log in as alice at the machine's desktop, which the login "
                  "manager prefers to session 5 as alice's display session; or log out of "
                  "session 5 first, then log in at the machine's console: the broker judges "
                  "alice's services and the applications a desktop starts by that session"},
             {"a user with no display session, whose name is escaped",
              [](Facts& facts) {
                  // A user name comes from outside and may hold control characters, so it must be
                  // escaped in each place it is used: once in the cause and three times in the
                  // remedy. In the literal the letter i ends the \x1b, as it is not a hex digit.
                  facts.broker->session = LoginSession{.source = LoginSession::Source::no_display,
                                                       .user_id = 1000,
                                                       .user_name = "al\x1bice"};
              },
              "  real-time broker: RealtimeKit1 would grant neither: the process is in no login "
              "session of its own, and al\\x1bice has no display session for the broker to "
              "judge it by" +
                  limits +
                  "\n    what to do: log in as al\\x1bice at the machine's desktop or console, a "
                  "login at a seat, and keep that login open: the login manager makes it "
                  "al\\x1bice's display session, by which the broker judges al\\x1bice's "
                  "services and the applications a desktop starts"},
             {"a user the login manager names not, shown by uid",
              [](Facts& facts) {
                  // Without a name the uid takes its place, as "user 1000", also in the possessive
                  // "user 1000's" of the remedy. An empty name must not leave a gap in the
                  // sentences.
                  facts.broker->session =
                      LoginSession{.source = LoginSession::Source::no_display, .user_id = 1000};
              },
              "  real-time broker: RealtimeKit1 would grant neither: the process is in no login "
              "session of its own, and user 1000 has no display session for the broker to judge "
              "it by" +
                  limits +
                  "\n    what to do: log in as user 1000 at the machine's desktop or console, a "
                  "login at a seat, and keep that login open: the login manager makes it user "
                  "1000's display session, by which the broker judges user 1000's services and "
                  "the applications a desktop starts"},
             {"no bus",
              [](Facts& facts) {
                  // Without an answer from the bus there are no limits to compare, so the entry is
                  // the failure alone. It leaves out the suffix with the limits and the remedy,
                  // though the sample's session is still there.
                  facts.broker->limits = Unavailable{.what_failed = "system bus",
                                                     .reason = "No such file or directory"};
              },
              "  real-time broker: unavailable (system bus: No such file or directory)"},
             {"a bus that does not answer",
              [](Facts& facts) {
                  // A bus that is there but silent takes the same form, with its own reason. It
                  // must read as unknown and not as a refusal by the broker.
                  facts.broker->limits =
                      Unavailable{.what_failed = "system bus", .reason = "no answer within 100 ms"};
              },
              "  real-time broker: unavailable (system bus: no answer within 100 ms)"},
             {"not asked under a filter",
              [](Facts& facts) {
                  // Without a value the broker was not asked at all, which is not the same as a
                  // failed question. render finds the reason in the seccomp mode, so the two have
                  // to be set together.
                  facts.broker.reset();
                  facts.permissions.seccomp = SeccompMode::filter;
              },
              "  real-time broker: not asked: under a seccomp filter, a call that the look-up "
              "makes could end the process"},
             {"not asked where a filter may be",
              [](Facts& facts) {
                  facts.broker.reset();
                  // When the mode cannot be read a filter must be reckoned with, so the broker is
                  // not asked either. The words admit the doubt instead of claiming a filter.
                  facts.permissions.seccomp = Unavailable{.what_failed = "/proc/thread-self/status",
                                                          .reason = "Permission denied"};
              },
              "  real-time broker: not asked: whether a seccomp filter is in place is unknown, "
              "and under one a call that the look-up makes could end the process"},
         }) {
        SCOPED_TRACE(test.name);
        Facts facts = sample_facts();
        test.change(facts);
        const auto section = sections(rendered_text(facts, judge(facts)))[verdict];
        // Steps over the newline, so that the entry starts with its indentation. If the line is
        // missing, npos + 1 wraps to 0 and the cut begins at the heading, so the comparison below
        // fails.
        const auto broker_line = section.find("\n  real-time broker: ") + 1;
        // The next entry, not a detail of this one.
        auto next_entry = section.find("\n  ", broker_line);
        // An entry is indented by two spaces and its details by four. The match begins at the
        // newline, so the character at offset 3 is the first after two spaces: another space there
        // means a detail, such as "what to do", which still belongs to this entry.
        while (next_entry != std::string::npos && section[next_entry + 3] == ' ') {
            next_entry = section.find("\n  ", next_entry + 1);
        }
        // When no entry follows, next_entry is npos and the count is still huge after the
        // subtraction, so substr takes the rest of the section.
        EXPECT_EQ(section.substr(broker_line, next_entry - broker_line), test.expected);
    }
}

struct CpuListCase {
    CpuList cpus;
    std::string expected;
};

// The list 0, 1 and so on up to and including last. last must be below the largest unsigned value:
// with that value the condition would hold for every cpu, the counter would wrap to 0 and the loop
// would not end.
CpuList cpus_up_to(unsigned last) {
    CpuList cpus;
    for (unsigned cpu = 0; cpu <= last; ++cpu) {
        cpus.push_back(cpu);
    }
    return cpus;
}

TEST(Render, WritesCpuListsInTheKernelsStyle) {
    // Neighbours are joined by a dash even when there are just two, 0-1, and a single CPU stands
    // alone. Runs are tried at the start, in the middle and at the end of a list, where the last
    // one must not be lost. An empty list reads "none". The pair at the top of the unsigned range
    // catches a search for the next CPU that adds 1 and wraps to 0.
    const std::vector<CpuListCase> cases = {
        {{}, "none"},
        {{5}, "5"},
        {{0, 1}, "0-1"},
        {{0, 1, 2, 3, 6}, "0-3,6"},
        {{0, 2, 4}, "0,2,4"},
        {{0, 1, 3, 4, 5, 7}, "0-1,3-5,7"},
        {{1, 2, 3, 10, 11}, "1-3,10-11"},
        {{7, 9, 10}, "7,9-10"},
        {cpus_up_to(1023), "0-1023"},
        {{4294967294u, 4294967295u}, "4294967294-4294967295"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.expected);
        Facts facts = sample_facts();
        // The same list goes to two lines of the report, the thread's affinity and the CPUs
        // online, so both must use the same style.
        facts.calling_thread.affinity = test.cpus;
        facts.system.online_cpus = test.cpus;
        const auto report_lines = lines(rendered_text(facts, sample_verdicts));
        EXPECT_THAT(report_lines, Contains("  CPU affinity: " + test.expected));
        EXPECT_THAT(report_lines, Contains("  online CPUs: " + test.expected));
    }
}

// A length in nanoseconds and the number in front of "ms", without the unit, which the test adds.
struct TimeSliceCase {
    std::chrono::nanoseconds slice;
    std::string expected;
};

TEST(Render, WritesTheTimeSliceInMilliseconds) {
    // Rounded to whole microseconds, then shown in milliseconds without trailing zeros. 1234567 ns
    // are 1234.567 us, rounded to 1235, hence 1.235. 999999 ns become 1000 us, so 1 and not
    // 0.1000. 4010 us keep the zero behind the point, 4.01. The last value is 1000 s, which must
    // come out as 1000000 with no exponent.
    const std::vector<TimeSliceCase> cases = {
        {100ms, "100"},       {0ns, "0"},
        {1500us, "1.5"},      {1250us, "1.25"},
        {4010us, "4.01"},     {1us, "0.001"},
        {30005us, "30.005"},  {1234567ns, "1.235"},  // rounded to the microsecond
        {100000400ns, "100"},                        // rounds down to a whole number
        {999999ns, "1"},                             // rounds up across the point
        {400ns, "0"},         {std::chrono::nanoseconds(1'000'000'000'000), "1000000"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.expected);
        Facts facts = sample_facts();
        facts.priority_ranges.round_robin_time_slice = test.slice;
        // Compares the complete line, so a digit too many before " ms" fails as well. The range of
        // 1..99 comes from the sample.
        EXPECT_THAT(lines(rendered_text(facts, sample_verdicts)),
                    Contains("  SCHED_RR: 1..99 (time slice " + test.expected + " ms)"));
    }
}

// The verdict on locking all memory names RLIMIT_MEMLOCK's own words: its
// ulimit flag, its unit setting, docker's -1 and CAP_IPC_LOCK.
TEST(Render, SaysHowToLockAllMemory) {
    // A state of the memory limit or the capability, and the entry it gives. The text may run over
    // two lines, entry and remedy, joined by a newline.
    struct Case {
        std::string_view name;
        std::function<void(Facts&)> change;
        std::string expected;
    };
    // The case that changes nothing shows the sample's state: a finite limit of 8388608 is not
    // enough for locking all memory, as the process may grow past it. The unit of a login's remedy
    // is the word "unlimited", not a number.
    for (const auto& test : std::vector<Case>{
             {"CAP_IPC_LOCK held", [](Facts& facts) { facts.permissions.cap_ipc_lock = true; },
              "  locking all memory: available without limit (CAP_IPC_LOCK held)"},
             {"no limit",
              [](Facts& facts) {
                  facts.permissions.memlock_limit =
                      ResourceLimit{.soft = unlimited, .hard = unlimited};
              },
              "  locking all memory: available without limit (RLIMIT_MEMLOCK is unlimited)"},
             {"a limit, in a login", [](Facts&) {},
              "  locking all memory: not available (RLIMIT_MEMLOCK is 8388608 and CAP_IPC_LOCK "
              "is not held)\n"
              "    what to do: add the line \"alice - memlock unlimited\" to a file in "
              "/etc/security/limits.d/ whose name ends in .conf, then log in again"},
             {"the soft limit below an unlimited hard one",
              [](Facts& facts) {
                  // The hard limit decides what can be had and the soft one what must be done
                  // first, so this is a yes with a remedy. The same figure goes into ulimit -l and
                  // prlimit as the word "unlimited".
                  facts.permissions.memlock_limit = ResourceLimit{.soft = 65536, .hard = unlimited};
              },
              "  locking all memory: available without limit (RLIMIT_MEMLOCK is 65536, but its "
              "hard limit is unlimited: the process must first raise its soft limit to it with "
              "setrlimit)\n"
              "    what to do: start the program with the soft limit raised to the hard one: "
              "ulimit -l unlimited in the bash shell that starts it, or put prlimit "
              "--memlock=unlimited:unlimited before its command, as in: prlimit "
              "--memlock=unlimited:unlimited /usr/bin/player; or call setrlimit(RLIMIT_MEMLOCK) "
              "in the program before asking"},
             {"a system service",
              [](Facts& facts) { facts.system.launch = Launch{.systemd_unit = "player.service"}; },
              "  locking all memory: not available (RLIMIT_MEMLOCK is 8388608 and CAP_IPC_LOCK "
              "is not held)\n"
              "    what to do: set LimitMEMLOCK=infinity (or AmbientCapabilities=CAP_IPC_LOCK) in "
              "the [Service] section of player.service, then restart it; a service does not go "
              "through pam_limits"},
             {"root in a container",
              [](Facts& facts) {
                  // For root in a container docker's own options are offered. There no limit is
                  // written -1, where systemd says infinity and limits.conf unlimited.
                  facts.system.launch = Launch{.in_container = true};
                  facts.permissions.uid = 0;
              },
              "  locking all memory: not available (RLIMIT_MEMLOCK is 8388608 and CAP_IPC_LOCK "
              "is not held)\n"
              "    what to do: start the container with --ulimit memlock=-1 or "
              "--cap-add=IPC_LOCK"},
         }) {
        SCOPED_TRACE(test.name);
        Facts facts = sample_facts();
        test.change(facts);
        const auto text = rendered_text(facts, judge(facts));
        // Looks through the whole text rather than line by line, since the expected entry may
        // contain a newline. On failure the report is printed, as a failed find says nothing by
        // itself.
        EXPECT_NE(text.find(test.expected), std::string::npos) << text;
    }
}

// A thread's waits against its life, and the clamps and slice only where the
// kernel keeps them.
TEST(Render, SaysHowLongTheCallingThreadWaitedAndWhatItIsClampedTo) {
    // Nanoseconds in a millisecond, the unit of the two durations below, so the cases can be
    // written in milliseconds.
    constexpr std::uint64_t ms = 1'000'000;
    struct Case {
        std::string_view name;
        std::function<void(Facts&)> change;
        std::string expected;
    };
    // Scheduling attributes as a kernel would answer them. The size tells how much of the
    // structure the kernel filled in: 56 bytes include the two clamps, 48 end before them. The
    // slice is returned in sched_runtime.
    const auto attributes = [](std::uint32_t size, std::uint32_t min, std::uint32_t max,
                               std::uint64_t slice) {
        return Scheduling{.attributes = {.size = size,
                                         .sched_runtime = slice,
                                         .sched_util_min = min,
                                         .sched_util_max = max}};
    };
    for (const auto& test : std::vector<Case>{
             {"waits",
              [](Facts& facts) {
                  // 1500 ms in 3 h, or 10800 s, are 0.014%, too little for one decimal place, so
                  // the text says "under 0.1%" instead of 0.0%. The count of 1 tries the singular
                  // "switch".
                  facts.calling_thread.waits = ThreadWaits{.run_delay_ns = 1500 * ms,
                                                           .involuntary_switches = 1,
                                                           .lifetime_ns = 3 * 3600'000 * ms};
              },
              "  waited for a CPU: 1.5 s in the 3.0 h since it started (under 0.1%); 1 "
              "involuntary context switch"},
             {"waits of a young thread",
              [](Facts& facts) {
                  // Short times stay in milliseconds: 2 of 8 ms are 25.0%. The count of 7 takes
                  // the plural.
                  facts.calling_thread.waits = ThreadWaits{
                      .run_delay_ns = 2 * ms, .involuntary_switches = 7, .lifetime_ns = 8 * ms};
              },
              "  waited for a CPU: 2 ms in the 8 ms since it started (25.0%); 7 involuntary "
              "context switches"},
             {"waits unknown",
              [](Facts& facts) {
                  // The three figures are one fact, so a failure replaces the entire line and not
                  // just the wait.
                  facts.calling_thread.waits =
                      Unavailable{.what_failed = "/proc/self/task/<tid>/schedstat",
                                  .reason = "No such file or directory"};
              },
              "  waited for a CPU: unavailable (/proc/self/task/<tid>/schedstat: No such file or "
              "directory)"},
             {"clamps",
              [&](Facts& facts) {
                  // Both conditions are met here: the kernel keeps clamps, and its answer of 56
                  // bytes includes them. The scale ends at 1024, so the line gives the two values
                  // against it.
                  facts.calling_thread.scheduling = attributes(56, 200, 800, 0);
                  facts.calling_thread.kernel_has_utilization_clamps = true;
              },
              "  utilization clamps: 200..800 of 1024"},
             {"no clamp",
              [&](Facts& facts) {
                  // 0 to 1024 is the full range and so no restriction. The figures are still
                  // shown, with a remark for readers who do not know the scale.
                  facts.calling_thread.scheduling = attributes(56, 0, 1024, 0);
                  facts.calling_thread.kernel_has_utilization_clamps = true;
              },
              "  utilization clamps: 0..1024 of 1024 (no clamp)"},
             {"a kernel built without them, which answers 0..0",
              [&](Facts& facts) {
                  // Such a kernel answers 0 for both, which read as a clamp would hold the thread
                  // at the lowest speed. The flag, not the values, must decide.
                  facts.calling_thread.scheduling = attributes(56, 0, 0, 0);
                  facts.calling_thread.kernel_has_utilization_clamps = false;
              },
              "  utilization clamps: none: this kernel keeps none per thread"},
             {"a kernel from before them, which answers a shorter struct",
              [&](Facts& facts) {
                  // Here the flag says yes but the answer ends before the clamps, so the zeros
                  // were never written by the kernel. The size has to be checked as well as the
                  // flag.
                  facts.calling_thread.scheduling = attributes(48, 0, 0, 0);
                  facts.calling_thread.kernel_has_utilization_clamps = true;
              },
              "  utilization clamps: none: this kernel keeps none per thread"},
             {"a slice",
              [&](Facts& facts) {
                  // 2800 * 1000 ns are 2.8 ms. A slice of 0, in the next case, must not be shown
                  // as a length: it means that the kernel does not tell.
                  facts.calling_thread.scheduling = attributes(56, 0, 1024, 2800 * 1000);
              },
              "  time slice: 2.8 ms (sched_runtime; a shorter slice runs sooner after a "
              "wake-up)"},
             {"no slice shown",
              [&](Facts& facts) { facts.calling_thread.scheduling = attributes(56, 0, 1024, 0); },
              "  time slice: not shown by this kernel (sched_getattr answers 0)"},
         }) {
        SCOPED_TRACE(test.name);
        Facts facts = sample_facts();
        test.change(facts);
        EXPECT_THAT(lines(rendered_text(facts, sample_verdicts)), Contains(test.expected));
    }
}

// Each real-time thread with its waits and rivals, the strongest named; and the
// verdict on those that waited long, which says what this report can tell of why.
TEST(Render, ShowsEachRealTimeThreadsWaitsAndRivals) {
    constexpr std::uint64_t ms = 1'000'000;
    // A kernel thread that is the only one of its process, with pid equal to tid, so the text says
    // "process 20" without a thread id.
    const Rival migration{.pid = 20,
                          .tid = 20,
                          .name = "migration/2",
                          .policy = SCHED_FIFO,
                          .real_time_priority = 99,
                          .affinity = {2}};
    // Here pid and tid differ, and the text must give both: "thread 903 of process 900". A thread
    // under SCHED_DEADLINE has no real-time priority, so none is set and none may be printed,
    // while SCHED_FIFO is followed by its 99.
    const Rival mixer{.pid = 900,
                      .tid = 903,
                      .name = "mixer",
                      .policy = SCHED_DEADLINE,
                      .affinity = {0, 1, 2, 3}};
    // 100 ms out of 200 ms is half the thread's life, enough for the verdict to speak of a thread
    // kept waiting.
    const ThreadWaits long_wait{
        .run_delay_ns = 100 * ms, .involuntary_switches = 12, .lifetime_ns = 200 * ms};
    struct Case {
        std::string_view name;
        // Optional, because rivals are looked for just for real-time threads, and a fact, because
        // the search may fail. Each case fills it, once with a failure.
        std::optional<Fact<Rivals>> rivals;
        std::string rivals_line;
        std::string verdict;
    };
    // Five rivals with two named leave "and 3 more". The verdict goes by the count and advises a
    // higher priority or other CPUs. With no rivals that advice would be pointless, so it lists
    // what else takes a CPU away. When the rivals are unknown it says so and gives no advice.
    for (
        const auto& test : std::vector<Case>{
            {"rivals, more than are named", Rivals{.count = 5, .strongest = {mixer, migration}},
             "    rivals: 5 elsewhere at priority 10 or above, or under SCHED_DEADLINE, may run "
             "on its CPUs: mixer (thread 903 of process 900, SCHED_DEADLINE, CPUs 0-3), "
             "migration/2 (process 20, SCHED_FIFO 99, CPUs 2), and 3 more",
             "  real-time threads kept waiting: thread 4243 (audio) waited 50.0% of its life for "
             "a CPU (100 ms): 5 threads elsewhere at its priority or above may run on its CPUs\n"
             "    what to do: give it a priority above theirs, or CPUs they do not use "
             "(sched_setaffinity); see its rivals under Real-time threads"},
            {"no rivals", Rivals{},
             "    rivals: none elsewhere at priority 10 or above, or under SCHED_DEADLINE, may run "
             "on its CPUs",
             "  real-time threads kept waiting: thread 4243 (audio) waited 50.0% of its life for "
             "a CPU (100 ms): no thread elsewhere at its priority or above may run on its CPUs, so "
             "threads of its own process at a higher priority, real-time throttling or the fair "
             "server's share for waiting ordinary threads took them"},
            {"rivals unknown", Unavailable{.what_failed = "/proc", .reason = "Permission denied"},
             "    rivals: unavailable (/proc: Permission denied)",
             "  real-time threads kept waiting: thread 4243 (audio) waited 50.0% of its life for "
             "a CPU (100 ms): which threads elsewhere may run on its CPUs is unknown"},
        }) {
        SCOPED_TRACE(test.name);
        Facts facts = sample_facts();
        // A reference into the facts, so the row is changed in place. It throws if the sample's
        // thread list is not a real one.
        auto& rows = std::get<std::vector<ThreadRow>>(facts.threads);
        // The second row is thread 4243, audio, at SCHED_FIFO 10. The sample's order matters here,
        // as the expected texts cite that thread.
        rows[1].waits = long_wait;
        rows[1].rivals = test.rivals;
        // Threaded interrupt handlers run at SCHED_FIFO 50, above this thread's 10, so the section
        // says so once, ahead of the threads.
        facts.system.interrupt_threads = InterruptThreads::threadirqs;
        const auto text = rendered_text(facts, judge(facts));
        const auto report_lines = lines(text);
        // Only one of the sample's threads is real-time, and the heading must count just that one,
        // unlike the table of all threads.
        EXPECT_THAT(report_lines, Contains("Real-time threads (1)"));
        EXPECT_THAT(report_lines,
                    Contains("  interrupt handlers: threaded (threadirqs on the kernel command "
                             "line): their irq/ threads run at SCHED_FIFO 50, ahead of real-time "
                             "threads below it"));
        EXPECT_THAT(report_lines, Contains("  thread 4243: audio, SCHED_FIFO 10, CPUs 2"));
        EXPECT_THAT(report_lines,
                    Contains("    waited for a CPU: 100 ms in the 200 ms since it started "
                             "(50.0%); 12 involuntary context switches"));
        EXPECT_THAT(report_lines, Contains(test.rivals_line));
        // Searched in the whole text, since the first case's verdict goes over two lines with its
        // remedy.
        EXPECT_NE(text.find(test.verdict), std::string::npos) << text;
    }
}

TEST(Render, SaysWhenNoThreadIsRealTime) {
    Facts facts = sample_facts();
    auto& rows = std::get<std::vector<ThreadRow>>(facts.threads);
    // Only the policy changes; the row keeps its priority, waits and other values. So the policy,
    // not a leftover priority, must decide that the thread is not a real-time one.
    rows[1].policy = SCHED_OTHER;
    const auto report_lines = lines(rendered_text(facts, judge(facts)));
    EXPECT_THAT(report_lines, Contains("Real-time threads (0)"));
    EXPECT_THAT(report_lines, Contains("  none: no thread of the process is real-time or "
                                       "deadline, so no rivals were looked for"));
    // With no such thread the verdict on waiting must be left out altogether, and not say that
    // none waited. Each line is looked at, so the failure shows the one that should not be there.
    for (const auto& line : report_lines) {
        EXPECT_FALSE(line.starts_with("  real-time threads kept waiting")) << line;
    }
}

// In a Flatpak sandbox the portal's answer is judged by RLIMIT_RTTIME, as the
// broker's is; outside one it is not mentioned.
TEST(Render, SaysWhatTheSandboxsPortalWouldGrant) {
    // The portal's limits with only the maximum of RLIMIT_RTTIME left open, since the cases
    // compare that with the sample's 200000 us. They use the same type as the broker's, which is
    // why the two are judged alike.
    const auto portal = [](std::int64_t rttime_max) {
        return BrokerLimits{
            .max_real_time_priority = 20, .min_nice_level = -15, .rttime_usec_max = rttime_max};
    };
    struct Case {
        std::string_view name;
        std::function<void(Facts&)> change;
        std::string expected;  // empty where the entry is not shown
    };
    // 200000 us against a maximum of 200000 is still within it, and against 50000 it is too much.
    // A maximum of 0 gets words of its own and no remedy: lowering the limit to it would make the
    // kernel end the process as soon as a real-time thread runs.
    for (const auto& test : std::vector<Case>{
             {"not in a sandbox", [](Facts& facts) { facts.in_flatpak_sandbox = false; }, ""},
             {"within its maximum", [&](Facts& facts) { facts.real_time_portal = portal(200000); },
              "  real-time portal: the Realtime portal would grant real-time scheduling up to "
              "priority 20 and nice down to -15 (MaxRealtimePriority 20, MinNiceLevel -15, "
              "RTTimeUSecMax 200000 us)"},
             {"above its maximum", [&](Facts& facts) { facts.real_time_portal = portal(50000); },
              "  real-time portal: the Realtime portal would grant nice down to -15, but not "
              "real-time scheduling: RLIMIT_RTTIME is 200000 us, above its maximum of 50000 us "
              "(MaxRealtimePriority 20, MinNiceLevel -15, RTTimeUSecMax 50000 us)\n"
              "    what to do: start the program with RLIMIT_RTTIME at most 50000 us: ulimit -R "
              "50000 in the bash shell that starts it, or put prlimit --rttime=50000:50000 before "
              "its command, as in: prlimit --rttime=50000:50000 /usr/bin/player; or call "
              "setrlimit(RLIMIT_RTTIME) in the program before asking it"},
             {"a maximum of 0", [&](Facts& facts) { facts.real_time_portal = portal(0); },
              "  real-time portal: the Realtime portal would grant nice down to -15, but not "
              "real-time scheduling: its maximum RLIMIT_RTTIME is 0 us, under which the kernel "
              "ends the process at the first tick a real-time thread runs (MaxRealtimePriority "
              "20, MinNiceLevel -15, RTTimeUSecMax 0 us)"},
             {"no answer",
              [](Facts& facts) {
                  // Asked without success, so the entry is unavailable. The name of the service
                  // stands where other facts have a file or a call.
                  facts.real_time_portal =
                      Unavailable{.what_failed = "org.freedesktop.portal.Desktop",
                                  .reason = "not on the session bus"};
              },
              "  real-time portal: unavailable (org.freedesktop.portal.Desktop: not on the "
              "session bus)"},
             {"under a seccomp filter",
              [](Facts& facts) {
                  // Not asked at all. As with the broker, the reason comes from the seccomp mode,
                  // so it is set along with the missing answer.
                  facts.real_time_portal.reset();
                  facts.permissions.seccomp = SeccompMode::filter;
              },
              "  real-time portal: not asked: under a seccomp filter, a call that the look-up "
              "makes could end the process"},
             {"whether in a sandbox unknown",
              [](Facts& facts) {
                  // Whether there is a portal to ask depends on this fact. When it is unknown the
                  // entry must appear and say so, since leaving it out would mean that there is no
                  // sandbox.
                  facts.in_flatpak_sandbox =
                      Unavailable{.what_failed = "/.flatpak-info", .reason = "Permission denied"};
              },
              "  real-time portal: whether the process is in a Flatpak sandbox is unavailable "
              "(/.flatpak-info: Permission denied)"},
         }) {
        SCOPED_TRACE(test.name);
        Facts facts = sample_facts();
        // Set before the case makes its change, so that the first and the last case can overrule
        // it. After the change it would undo them.
        facts.in_flatpak_sandbox = true;
        test.change(facts);
        const auto text = rendered_text(facts, judge(facts));
        if (test.expected.empty()) {
            // Searches for the label anywhere in the text, so neither the entry nor a mention in
            // another one may be left outside a sandbox.
            EXPECT_EQ(text.find("real-time portal"), std::string::npos) << text;
        } else {
            // The newline makes sure that the last line of the entry ends where the expected text
            // does, so additional words behind it are noticed.
            EXPECT_NE(text.find(test.expected + "\n"), std::string::npos) << text;
        }
    }
}

// On cgroup v2, each cpu controller file's value, its normal absence in words
// of its own, or why it could not be read; and what that leaves nice to decide.
TEST(Render, ShowsWhatTheGroupsCpuControllerDoes) {
    // The change is given the group's cpu controller directly, as the cases concern nothing else.
    // One case may expect several lines, from the system section as well as from the verdict.
    struct Case {
        std::string_view name;
        std::function<void(GroupCpu&)> change;
        std::vector<std::string> expected;
    };
    for (const auto& test : std::vector<Case>{
             {"a cap that held the group back",
              [](GroupCpu& group) {
                  group.weight = std::uint64_t{250};
                  // 50000 us in each 100000 us are half of one CPU, hence 50.0%. More than one
                  // CPU's worth would be possible too, so the text says "of one CPU".
                  group.max = CpuMax{.quota_us = 50000, .period_us = 100000};
                  // 1234000 us are 1.2 s. Because some periods were throttled, the verdict adds
                  // how often the cap held the group back and gives a remedy, which a cap alone
                  // does not prove to be needed.
                  group.throttling = CpuThrottling{
                      .periods = 3400, .throttled_periods = 12, .throttled_us = 1'234'000};
              },
              {"  group CPU weight: 250 (cpu.weight, 100 by default: it shares the CPU between "
               "groups, and nice only between threads of the same group)",
               "  group CPU cap: 50000 us per 100000 us (cpu.max), 50.0% of one CPU",
               "  group throttled: 12 of 3400 periods, 1.2 s in all (cpu.stat)",
               "  what nice decides: the order of threads within the control group "
               "/user.slice/user-1000.slice/session-2.scope only: its cpu.weight 250 shares the "
               "CPU between it and the groups beside it, and its cpu.max caps it at 50.0% of one "
               "CPU, which held it back in 12 of 3400 periods",
               "    what to do: raise or remove the group's cap (cpu.max in its folder; for a "
               "systemd unit, CPUQuota=), or give the group a higher cpu.weight (for a systemd "
               "unit, CPUWeight=)"}},
             {"the controller not enabled",
              [](GroupCpu& group) {
                  // The files are absent because the parent does not pass the controller on. That
                  // is a normal state, so the line says "none" with the reason, not "unavailable".
                  group.weight = NoCpuFile::controller_not_enabled;
                  group.max = NoCpuFile::controller_not_enabled;
              },
              {"  group CPU weight: none: the cpu controller is not enabled for this group (its "
               "parent's cgroup.subtree_control lacks cpu)",
               "  group CPU cap: none: the cpu controller is not enabled for this group (its "
               "parent's cgroup.subtree_control lacks cpu)"}},
             {"the root group, a kernel without caps or pressure",
              [](GroupCpu& group) {
                  // Three normal absences with three different reasons. Mixing them up would send
                  // the user to a setting that is not the cause, so each has its own value and its
                  // own words.
                  group.weight = NoCpuFile::root_group;
                  group.throttling = NoCpuFile::no_bandwidth_control;
                  group.pressure = NoCpuFile::pressure_off;
              },
              {"  group CPU weight: none: the root group has none",
               "  group throttled: none: this kernel keeps no cap per group",
               "  group CPU pressure: none: pressure stall information is off"}},
             {"pressure, and a file that could not be read",
              [](GroupCpu& group) {
                  // The averages are in hundredths of a percent: 5 is 0.05% and 10000 is 100.00%.
                  // Two decimals must be kept, or 0.05 would turn into 0.5. The total is not set
                  // and counts as 0 ms.
                  group.pressure = CpuPressure{.avg10 = 5, .avg60 = 10000, .avg300 = 0};
                  group.max = Unavailable{.what_failed = "cpu.max", .reason = "Permission denied"};
              },
              {"  group CPU pressure: some thread waited 0.05% of the last 10 s, 100.00% of 60 s, "
               "0.00% of 300 s; 0 ms in all (cpu.pressure)",
               "  group CPU cap: unavailable (cpu.max: Permission denied)"}},
         }) {
        SCOPED_TRACE(test.name);
        Facts facts = sample_facts();
        // The group's controller is an optional, filled in the sample. The cases alter parts of
        // it, so the values they leave alone, such as the weight in the last case, remain those of
        // the sample.
        test.change(*facts.system.group_cpu);
        const auto report_lines = lines(rendered_text(facts, judge(facts)));
        for (const auto& line : test.expected) {
            EXPECT_THAT(report_lines, Contains(line));
        }
        // Without a weight, nice orders what it always does, and no more is said.
        const bool weighed = known(facts.system.group_cpu->weight) != nullptr;
        // Compares presence with expectation in both directions: the line must be there when the
        // weight is known and must be missing when it is not. A plain search would test only one
        // of the two.
        EXPECT_EQ(std::any_of(report_lines.begin(), report_lines.end(),
                              [](const std::string& line) {
                                  return line.starts_with("  what nice decides: ");
                              }),
                  weighed);
    }
    // On cgroup v1 none of it is shown.
    Facts facts = sample_facts();
    // An empty optional stands for cgroup v1, where these files do not exist. Neither the lines of
    // the system section nor the verdict that builds on them may appear, not even as "none".
    facts.system.group_cpu.reset();
    const auto text = rendered_text(facts, judge(facts));
    EXPECT_EQ(text.find("group CPU"), std::string::npos);
    EXPECT_EQ(text.find("what nice decides"), std::string::npos);
}

TEST(Render, SaysWhetherSchedExtSchedulesInstead) {
    // No name is needed, as the expected line is different in each case and serves as the trace.
    struct Case {
        Fact<SchedExt> sched_ext;
        std::string expected;
    };
    // A kernel without it reads differently from one where it is switched off. When it is enabled
    // the line names the scheduler and warns that nice may mean something else. That name comes
    // from the loaded program, so it is escaped: its newline must appear as \x0a and not break the
    // line.
    for (
        const auto& test : std::vector<Case>{
            {SchedExt{}, "  sched_ext: not in this kernel"},
            {SchedExt{.built_in = true, .state = SchedExtState::disabled}, "  sched_ext: disabled"},
            {SchedExt{.built_in = true, .state = SchedExtState::enabling}, "  sched_ext: enabling"},
            {SchedExt{.built_in = true, .state = SchedExtState::enabled, .scheduler = "lavd\n"},
             "  sched_ext: enabled: the BPF scheduler lavd\\x0a schedules ordinary threads instead "
             "of the kernel's own, and decides what nice means"},
            {Unavailable{.what_failed = "/sys/kernel/sched_ext/state",
            .reason = "Permission denied"},
             "  sched_ext: unavailable (/sys/kernel/sched_ext/state: Permission denied)"},
        }) {
        SCOPED_TRACE(test.expected);
        Facts facts = sample_facts();
        facts.system.sched_ext = test.sched_ext;
        EXPECT_THAT(lines(rendered_text(facts, sample_verdicts)), Contains(test.expected));
    }
}

// Every column is as wide as its widest cell or header, whichever is wider; the
// name is never padded, so a row with no name ends at its CPUS cell.
TEST(Render, AlignsTheThreadTable) {
    Facts facts = sample_facts();
    // The widths come from the cells: 7 for the TID 1234567, 14 for SCHED_DEADLINE and 28 for the
    // unreadable affinity, while RTPRIO and NICE are as wide as their headers. A dash stands where
    // a value has no meaning: the priority under SCHED_OTHER, and both under SCHED_DEADLINE. For
    // the unknown policy 42 both figures are shown, as nothing is known against them. The second
    // name holds a terminal sequence that must come out escaped.
    facts.threads = std::vector<ThreadRow>{
        {.tid = 7,
         .name = "a",
         .policy = SCHED_OTHER,
         .real_time_priority = 0,
         .nice = -20,
         .affinity = CpuList{0}},
        {.tid = 1234567,
         .name = "\x1b]0;pwned\x07\\\n",
         .policy = SCHED_DEADLINE,
         .real_time_priority = 0,
         .nice = 0,
         .affinity = Unavailable{.what_failed = "affinity", .reason = "gone"}},
        {.tid = 99,
         .name = "",
         .policy = 42,
         .real_time_priority = 99,
         .nice = 19,
         .affinity = CpuList{0, 1, 2, 3, 8, 9}},
    };
    // Compares the whole section, spaces included. The last row must end at its CPUs without
    // trailing spaces, since the empty name leaves nothing to align.
    EXPECT_EQ(sections(rendered_text(facts, sample_verdicts))[threads],
              "Threads (3)\n"
              "  TID      POLICY          RTPRIO  NICE  CPUS                          NAME\n"
              "  7        SCHED_OTHER     -       -20   0                             a\n"
              "  1234567  SCHED_DEADLINE  -       -     unavailable (affinity: gone)  "
              "\\x1b]0;pwned\\x07\\\\\\x0a\n"
              "  99       unknown (42)    99      19    0-3,8-9");
}

TEST(Render, KeepsEveryThreadOfALargeProcess) {
    Facts facts = sample_facts();
    std::vector<ThreadRow> rows;
    // 1000 up to but not including 2024 makes 1024 rows, with TIDs of the same width, so each row
    // looks alike but for its number.
    for (pid_t tid = 1000; tid < 2024; ++tid) {
        rows.push_back({.tid = tid,
                        .name = "worker",
                        .policy = SCHED_OTHER,
                        .real_time_priority = 0,
                        .nice = 0,
                        .affinity = CpuList{0, 1}});
    }
    facts.threads = rows;
    const auto section = sections(rendered_text(facts, sample_verdicts))[threads];
    const auto section_lines = lines(section);
    // The heading and the line of column names come before the rows, hence the 2. ASSERT, since
    // the next lines index into the list and would read past the end if it were shorter.
    ASSERT_EQ(section_lines.size(), 2u + 1024u);
    EXPECT_EQ(section_lines[0], "Threads (1024)");
    EXPECT_EQ(section_lines[1], "  TID   POLICY       RTPRIO  NICE  CPUS  NAME");
    EXPECT_EQ(section_lines[2], "  1000  SCHED_OTHER  -       0     0-1   worker");
    // Together with the count this shows that the list was neither cut short nor ended by a
    // summary line. The last TID is 2023, one below the loop's end.
    EXPECT_EQ(section_lines.back(), "  2023  SCHED_OTHER  -       0     0-1   worker");
}

// The text is held as a view with a length, not as a pointer, so that one with a NUL inside can be
// a case.
struct EscapeCase {
    std::string_view name;
    std::string_view raw;
    std::string_view expected;
};

TEST(AppendEscaped, LeavesOnlyPrintableAscii) {
    using namespace std::string_view_literals;
    // Printable means from the space to the tilde; the other bytes become \x and two hex digits.
    // The backslash is printable but doubled, so that the four characters \x41 in a name cannot be
    // taken for an escaped byte. The NUL case needs the sv suffix, as a plain literal would end at
    // the NUL. Bytes from 0x80 up are negative where char is signed and must still give two
    // digits, as in \x80.
    const std::vector<EscapeCase> cases = {
        {"empty", "", ""},
        {"plain", "worker-1.2 [x]", "worker-1.2 [x]"},
        {"printable edges", " ~", " ~"},
        {"parentheses", ") (", ") ("},
        {"control bytes", "\x01\t\x1f", "\\x01\\x09\\x1f"},
        {"nul", "a\0b"sv, "a\\x00b"},
        {"newline", "line\nforged", "line\\x0aforged"},
        {"delete", "\x7f", "\\x7f"},
        {"high bytes", "\x80\xc3\xa9\xff", "\\x80\\xc3\\xa9\\xff"},
        {"backslash", "a\\b\\", "a\\\\b\\\\"},
        {"backslash before x", "\\x41", "\\\\x41"},
        {"terminal escapes", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"window title", "\x1b]0;title\x07", "\\x1b]0;title\\x07"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Starts with text already in it, so the test also shows that append_escaped adds at the
        // end and leaves what was there untouched and unescaped.
        std::string out = "before:";
        append_escaped(out, test.raw);
        EXPECT_EQ(out, "before:" + std::string(test.expected));
    }
}

}  // namespace
}  // namespace kiv::diagnostics
