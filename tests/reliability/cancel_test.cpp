// A caller's thread cancelled while it is inside the report, as a program
// cancels a worker it no longer needs: the process must live on, and the
// cancel take effect only after the call has returned.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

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

}  // namespace
