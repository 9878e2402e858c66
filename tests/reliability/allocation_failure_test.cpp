// The report where one allocation fails, for each allocation the call makes in
// turn: the caller gets a report or std::bad_alloc, which it can catch; the
// process never exits, aborts or hangs because of it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "emulator.hpp"
#include "run_process.hpp"

namespace {

using test_support::RunOptions;

class AllocationFailure : public testing::TestWithParam<bool> {};

TEST_P(AllocationFailure, EachEndsInAReportOrBadAllocThrownToTheCaller) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's runtime replaces malloc itself, so the test program cannot";
#endif
    const bool unprivileged = GetParam();
    const auto run = [unprivileged](std::vector<std::string> arguments) {
        RunOptions options;
        if (unprivileged) {
            arguments.insert(arguments.begin(), "--unprivileged");
        }
        options.arguments = std::move(arguments);
        options.timeout = std::chrono::minutes(10);
        return test_support::run_process(ALLOCATION_FAILURES_PATH, options);
    };
    const auto counted = run({"count"});
    ASSERT_EQ(counted.exit_status, 0)
        << test_support::describe_ending(counted) << ": " << counted.standard_error;
    const long allocations = std::atol(counted.standard_output.c_str());
    ASSERT_GT(allocations, 0) << counted.standard_output;
    // Every allocation of the call fails in its own run; under an emulator,
    // where each run is slow, a spread of about a hundred of them.
    const long stride = test_support::under_user_mode_emulator() ? allocations / 100 + 1 : 1;
    const auto swept = run({"sweep", "1", std::to_string(allocations + 2), std::to_string(stride)});
    EXPECT_EQ(swept.exit_status, 0) << test_support::describe_ending(swept) << ": "
                                    << swept.standard_output << swept.standard_error;
    std::cout << "[ figures  ] " << allocations << " allocations; " << swept.standard_output;
}

INSTANTIATE_TEST_SUITE_P(, AllocationFailure, testing::Bool(), [](const auto& info) {
    return info.param ? "WithoutTheCapabilityAskingTheBroker" : "AsTheTestRuns";
});

}  // namespace
