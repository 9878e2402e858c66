// A trial that runs long, as when the scratch thread is preempted or a sandbox
// answers slowly: the caller waits for it only a short while, then reports the
// yes as not confirmed; while it still runs, later calls make no trial of their
// own; and no report lists the scratch thread, however long it lingers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "emulator.hpp"
#include "report_run.hpp"

namespace {

using reliability::ended_cleanly;
using reliability::entry;
using reliability::granted_verdicts;
using reliability::run_for_report;
using test_support::RunOptions;
using test_support::utility_path;

constexpr std::string_view timed_out = "not confirmed: the trial did not finish within 100 ms";
constexpr std::string_view earlier_running = "not confirmed: an earlier trial has not finished";

// The stand-in whose first sched_setscheduler or setpriority sleeps a second.
RunOptions with_slow_first_trial() {
    RunOptions options;
    test_support::preload(options, SLOW_FIRST_TRIAL_PATH);
    return options;
}

// The verdicts the rules grant to a process like the ones run here.
std::vector<std::string> granted_here() {
    const auto run = run_for_report(utility_path);
    EXPECT_TRUE(ended_cleanly(run, true));
    return granted_verdicts(run.report);
}

testing::AssertionResult every_verdict_says(std::string_view report,
                                            const std::vector<std::string>& labels,
                                            std::string_view words) {
    for (const auto& label : labels) {
        const auto verdict = entry(report, "Verdict", label);
        if (!verdict || !verdict->starts_with("available") ||
            verdict->find(words) == std::string::npos) {
            return testing::AssertionFailure()
                   << label << " does not read \"available ... " << words << "\":\n"
                   << report;
        }
    }
    return testing::AssertionSuccess();
}

TEST(TrialBound, AYesWhoseTrialRunsLongIsReportedUnconfirmed) {
    const auto granted = granted_here();
    if (granted.empty()) {
        GTEST_SKIP() << "needs a process whose limits allow a change, such as root";
    }
    const auto run = run_for_report(utility_path, with_slow_first_trial());

    ASSERT_TRUE(ended_cleanly(run, true));
    EXPECT_TRUE(every_verdict_says(run.report, granted, timed_out));
}

// What repeated_reports printed, cut at its "<end>" lines; nothing when
// anything follows the last of them.
std::vector<std::string> parts_of(std::string_view output) {
    constexpr std::string_view end = "\n<end>\n";
    std::vector<std::string> parts;
    for (auto found = output.find(end); found != std::string_view::npos; found = output.find(end)) {
        parts.emplace_back(output.substr(0, found));
        output.remove_prefix(found + end.size());
    }
    return output.empty() ? parts : std::vector<std::string>{};
}

std::set<pid_t> tids_of(std::string_view report) {
    std::set<pid_t> tids;
    if (const auto rows = reliability::thread_rows(report)) {
        for (const auto& row : *rows) {
            tids.insert(row.tid);
        }
    }
    return tids;
}

TEST(TrialBound, WhileAnEarlierTrialRunsNoOtherIsMadeAndNoReportListsIt) {
    const auto granted = granted_here();
    if (granted.empty()) {
        GTEST_SKIP() << "needs a process whose limits allow a change, such as root";
    }
    const auto run = test_support::run_process(REPEATED_REPORTS_PATH, with_slow_first_trial());
    ASSERT_EQ(run.exit_status, 0) << test_support::describe_ending(run) << "; standard error:\n"
                                  << run.standard_error;
    EXPECT_EQ(run.standard_error, "");

    // The process's own threads, the first report, the threads before the
    // second call, then the second and third reports.
    const auto parts = parts_of(run.standard_output);
    ASSERT_EQ(parts.size(), 5U) << run.standard_output;
    const auto tids_in = [](const std::string& line) {
        std::set<pid_t> tids;
        std::istringstream words(line);
        for (pid_t tid = 0; words >> tid;) {
            tids.insert(tid);
        }
        return tids;
    };
    const std::set<pid_t> own = tids_in(parts[0]);
    ASSERT_TRUE(own.contains(run.pid)) << parts[0];
    // The held-up scratch thread is alive during the second call, for its
    // table to leave out.
    const std::set<pid_t> before_second = tids_in(parts[2]);
    ASSERT_TRUE(std::includes(before_second.begin(), before_second.end(), own.begin(), own.end()) &&
                before_second.size() > own.size())
        << "threads before the second call: " << parts[2] << "; own: " << parts[0];
    const std::vector<std::string> reports{parts[1], parts[3], parts[4]};

    for (std::size_t index = 0; index < reports.size(); ++index) {
        const auto& report = reports[index];
        SCOPED_TRACE("report " + std::to_string(index + 1));
        ASSERT_TRUE(reliability::is_well_formed(report)) << report;
        EXPECT_EQ(tids_of(report), own) << report;
    }
    // The first trial is held up past the bound; the second call finds it
    // still running; by the third it has ended and trials are made again.
    EXPECT_TRUE(every_verdict_says(reports[0], granted, timed_out));
    EXPECT_TRUE(every_verdict_says(reports[1], granted, earlier_running));
    EXPECT_TRUE(every_verdict_says(reports[2], granted, ""));
    EXPECT_EQ(reports[2].find("not confirmed"), std::string::npos) << reports[2];
}

}  // namespace
