// A caller's thread cancelled while it is inside the report, as a program
// cancels a worker it no longer needs: the process must live on, and the
// cancel take effect only after the call has returned.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "run_process.hpp"

namespace {

test_support::ProcessResult run_rounds(std::vector<std::string> arguments) {
    test_support::RunOptions options;
    options.arguments = std::move(arguments);
    options.timeout = std::chrono::seconds(30);
    return test_support::run_process(CANCEL_DURING_REPORT_PATH, options);
}

TEST(CancelDuringReport, EveryCancelTakesEffectAfterTheCallReturns) {
    const auto run = run_rounds({});

    EXPECT_EQ(run.exit_status, 0) << test_support::describe_ending(run) << "; standard error:\n"
                                  << run.standard_error;
    EXPECT_EQ(run.standard_error, "");
    std::cout << run.standard_output;
}

// Asynchronous cancellation may act the moment the call puts the caller's
// cancel state back: that must unwind the thread, not end the process.
TEST(CancelDuringReport, AnAsynchronousCancelEndsTheThreadNotTheProcess) {
    const auto run = run_rounds({"300", "asynchronous"});

    EXPECT_EQ(run.exit_status, 0) << test_support::describe_ending(run) << "; standard error:\n"
                                  << run.standard_error;
    EXPECT_EQ(run.standard_error, "");
    std::cout << run.standard_output;
}

}  // namespace
