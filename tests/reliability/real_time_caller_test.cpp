// A real-time caller beside a busy real-time thread of its own with a lower
// priority, all on one CPU: the report, trial included, must be done without
// waiting for the busy thread, and leave the caller's scheduling alone.

#include <gtest/gtest.h>

#include <string>

#include "report_run.hpp"

namespace {

using reliability::entry;

TEST(RealTimeCaller, TheReportDoesNotWaitBehindABusyThreadOfLowerPriority) {
    const auto run = reliability::run_for_report(REAL_TIME_CALLER_PATH);
    if (run.process.exit_status == reliability::cannot_run_here_status) {
        GTEST_SKIP() << run.process.standard_error;
    }
    ASSERT_TRUE(reliability::ended_cleanly(run, false));
    EXPECT_EQ(entry(run.report, "Calling thread", "policy"), "SCHED_FIFO");
    EXPECT_EQ(entry(run.report, "Calling thread", "real-time priority"), "10");
    // Made at the caller's own priority, above the busy thread, the trial
    // finished rather than running out of time.
    const auto verdict = entry(run.report, "Verdict", "real-time scheduling");
    ASSERT_TRUE(verdict) << run.report;
    EXPECT_TRUE(verdict->starts_with("available")) << *verdict;
    EXPECT_EQ(verdict->find("not confirmed"), std::string::npos) << *verdict;
}

}  // namespace
