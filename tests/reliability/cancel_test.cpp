// A caller's thread cancelled while it is inside the report, as a program
// cancels a worker it no longer needs: the process must live on, and the
// cancel take effect only after the call has returned.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "report_run.hpp"
#include "run_process.hpp"

namespace {

TEST(CancelDuringReport, EveryCancelTakesEffectAfterTheCallReturns) {
    test_support::RunOptions options;
    options.timeout = std::chrono::seconds(30);
    const auto run = test_support::run_process(CANCEL_DURING_REPORT_PATH, options);

    EXPECT_EQ(run.exit_status, 0) << test_support::describe_ending(run) << "; standard error:\n"
                                  << run.standard_error;
    EXPECT_EQ(run.standard_error, "");
    std::cout << run.standard_output;
}

// A thread under asynchronous cancellation, cancelled while it is inside the
// report: the call holds the cancellation off and acts on it as it puts the
// cancel state back, which must unwind the thread rather than end the process.
// A stand-in holds the trial up, so the call surely lasts past the cancel.
TEST(CancelDuringReport, AnAsynchronousCancelEndsTheThreadNotTheProcess) {
    const auto plain = reliability::run_for_report(test_support::utility_path);
    if (reliability::granted_verdicts(plain.report).empty()) {
        GTEST_SKIP() << "needs a process whose limits allow a change, such as root, so that a "
                        "trial is made for the stand-in to hold up";
    }
    test_support::RunOptions options;
    test_support::preload(options, SLOW_FIRST_TRIAL_PATH);
    const auto run = test_support::run_process(CANCEL_ASYNCHRONOUSLY_PATH, options);

    EXPECT_EQ(run.exit_status, 0) << test_support::describe_ending(run) << "; standard error:\n"
                                  << run.standard_error;
    EXPECT_EQ(run.standard_error, "");
}

}  // namespace
