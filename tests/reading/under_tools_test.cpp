// The utility run under the usual scheduling tools: what they set must show up
// in its report, read from the kernel.

#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "capabilities.hpp"
#include "report/report_lines.hpp"
#include "run_process.hpp"

namespace {

using test_support::describe_ending;
using test_support::holds_cap_sys_nice;
using test_support::run_process;
using test_support::RunOptions;

unsigned last_online_cpu() {
    return static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN) - 1);
}

struct ToolCase {
    std::string label;
    std::vector<std::string> wrapper;
    std::vector<std::string> expected_lines;
    bool needs_cap_sys_nice = false;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ToolCase& tool, std::ostream* out) {
    *out << tool.label;
}

class UnderTools : public testing::TestWithParam<ToolCase> {};

TEST_P(UnderTools, ReportShowsWhatTheToolSet) {
    const ToolCase& tool = GetParam();
    if (tool.needs_cap_sys_nice && !holds_cap_sys_nice()) {
        GTEST_SKIP() << "needs CAP_SYS_NICE";
    }
    RunOptions options;
    options.wrapper = tool.wrapper;
    const auto result = run_process(test_support::utility_path, options);
    ASSERT_EQ(result.exit_status, 0) << describe_ending(result) << '\n' << result.standard_error;
    EXPECT_EQ(result.standard_error, "");
    // Each entry on one line, as it reads before it is cut to the report's width.
    const std::string report = "\n" + kiv::diagnostics::joined_lines(result.standard_output);
    for (const std::string& line : tool.expected_lines) {
        EXPECT_NE(report.find("\n" + line + "\n"), std::string::npos)
            << "missing line \"" << line << "\" in:\n"
            << result.standard_output;
    }
}

std::vector<ToolCase> tool_cases() {
    const std::string cpu = std::to_string(last_online_cpu());
    const std::string not_held_real_time =
        "  real-time scheduling: not available (RLIMIT_RTPRIO is 0 and CAP_SYS_NICE is not held)";
    return {
        {"nice", {"nice", "-n", "5"}, {"  nice: 5", "  policy: SCHED_OTHER"}},
        {"batch", {"chrt", "--batch", "0"}, {"  policy: SCHED_BATCH", "  reset on fork: no"}},
        {"idle", {"chrt", "--idle", "0"}, {"  policy: SCHED_IDLE"}},
        {"batch_reset_on_fork",
         {"chrt", "--reset-on-fork", "--batch", "0"},
         {"  policy: SCHED_BATCH", "  reset on fork: yes"}},
        {"fifo",
         {"chrt", "--fifo", "7"},
         {"  policy: SCHED_FIFO", "  real-time priority: 7"},
         true},
        {"round_robin",
         {"chrt", "--rr", "3"},
         {"  policy: SCHED_RR", "  real-time priority: 3"},
         true},
        {"taskset", {"taskset", "--cpu-list", cpu}, {"  CPU affinity: " + cpu}},
        {"prlimit_rttime",
         {"prlimit", "--rttime=500000:1000000"},
         {"  RLIMIT_RTTIME: 500000 us (hard 1000000 us); ulimit -R; no limits.conf item"}},
        {"privileged",
         {"nice", "-n", "3"},
         {"  CAP_SYS_NICE: held",
          "  real-time scheduling: available up to priority 99 (CAP_SYS_NICE held)",
          "  lower nice value: available down to nice -20 (CAP_SYS_NICE held)"},
         true},
        // Root of a user namespace of its own holds every capability there, but
        // the kernel asks for CAP_SYS_NICE in the initial one: only the limits count.
        {"user_namespace",
         {"prlimit", "--rtprio=0:0", "--nice=0:0", "unshare", "--user", "--map-root-user"},
         {"  CAP_SYS_NICE: held in this process's user namespace only; the kernel asks for it in "
          "the initial one",
          "  real-time scheduling: not available (RLIMIT_RTPRIO is 0 and CAP_SYS_NICE is held "
          "only in a user namespace, where it does not count)",
          "  lower nice value: not available (RLIMIT_NICE is 0 and CAP_SYS_NICE is held only in a "
          "user namespace, where it does not count)"}},
        // A real-time thread without privileges may keep its priority: the
        // trial must then keep its policy too.
        {"unprivileged_fifo",
         {"prlimit", "--rtprio=0:0", "chrt", "--fifo", "50", "setpriv", "--bounding-set=-all",
          "--inh-caps=-all"},
         {"  policy: SCHED_FIFO",
          "  CAP_SYS_NICE: not held, nor in the bounding set, so no program this process starts "
          "can get it",
          "  real-time scheduling: available up to priority 50 (already real-time at priority 50, "
          "and RLIMIT_RTPRIO is 0)"},
         true},
        {"unprivileged_round_robin",
         {"prlimit", "--rtprio=0:0", "chrt", "--rr", "30", "setpriv", "--bounding-set=-all",
          "--inh-caps=-all"},
         {"  policy: SCHED_RR",
          "  real-time scheduling: available up to priority 30 (already real-time at priority 30, "
          "and RLIMIT_RTPRIO is 0)"},
         true},
        // Its scratch thread would start under SCHED_OTHER, where the kernel
        // refuses what the caller may do: the yes stands, untried.
        {"unprivileged_round_robin_reset_on_fork",
         {"prlimit", "--rtprio=0:0", "chrt", "--rr", "--reset-on-fork", "30", "setpriv",
          "--bounding-set=-all", "--inh-caps=-all"},
         {"  reset on fork: yes",
          "  real-time scheduling: available up to priority 30 (already real-time at priority 30, "
          "and RLIMIT_RTPRIO is 0; not confirmed: with reset-on-fork a new thread starts under "
          "SCHED_OTHER, so no scratch thread can stand in for this one)"},
         true},
        // Limits can only be lowered and capabilities only dropped, so this case
        // holds on any machine.
        {"unprivileged",
         {"prlimit", "--rtprio=0:0", "--nice=0:0", "setpriv", "--bounding-set=-all",
          "--inh-caps=-all", "nice", "-n", "5"},
         {"  CAP_SYS_NICE: not held, nor in the bounding set, so no program this process starts "
          "can get it",
          "  RLIMIT_NICE: 0 (hard 0); ulimit -e; limits.conf item nice, whose nice N makes 20 - N",
          "  RLIMIT_RTPRIO: 0 (hard 0); ulimit -r; limits.conf item rtprio", not_held_real_time,
          "  lower nice value: not available (RLIMIT_NICE is 0 and CAP_SYS_NICE is not held)"}},
    };
}

// A real-time trial under RLIMIT_RTTIME 0 would be signalled at the first
// scheduler tick that found it running, killing the caller now and then, so it
// must not be made: many runs, every one whole.
TEST(UnderTinyRttime, TheRealTimeTrialIsNotMadeAndTheCallerLives) {
    if (!holds_cap_sys_nice()) {
        GTEST_SKIP() << "needs CAP_SYS_NICE, without which no real-time trial is made anyway";
    }
    RunOptions options;
    options.wrapper = {"prlimit", "--rttime=0:0"};
    for (int run = 0; run < 200; ++run) {
        const auto result = run_process(test_support::utility_path, options);
        ASSERT_EQ(result.exit_status, 0) << "run " << run << ": " << describe_ending(result);
        ASSERT_NE(kiv::diagnostics::joined_lines(result.standard_output)
                      .find("\n  real-time scheduling: available up to priority 99 (CAP_SYS_NICE "
                            "held; "
                            "not confirmed: RLIMIT_RTTIME is 0 us, hard 0 us, so a real-time trial "
                            "could end the process)\n"),
                  std::string::npos)
            << result.standard_output;
    }
}

INSTANTIATE_TEST_SUITE_P(SchedulingTools, UnderTools, testing::ValuesIn(tool_cases()),
                         [](const testing::TestParamInfo<ToolCase>& info) {
                             return info.param.label;
                         });

}  // namespace
