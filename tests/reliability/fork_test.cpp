// A program whose thread forks while another makes the process's first report:
// the child has only the forking thread, and whatever the report held at that
// moment (a lock, a guard of a one-time set-up) no thread of the child will
// ever let go. The child's own reports, first and later, must complete.

#include <gtest/gtest.h>

#include <string>

#include "emulator.hpp"
#include "run_process.hpp"

namespace {

using test_support::RunOptions;

TEST(ForkDuringFirstCall, TheChildsReportsComplete) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's allocator may be held by another thread when the fork "
                    "happens, and its child then waits for it for good, whatever the report does";
#endif
    if (test_support::under_user_mode_emulator()) {
        GTEST_SKIP() << "qemu-user forks without holding its own lock for new threads: a child "
                        "forked while another thread was being started waits on that lock for "
                        "good when it starts one (more than half of such children, with no "
                        "library involved), so a hang here would be the emulator's";
    }
    // The first report takes a millisecond or two; the forks are spread over
    // its first few hundred microseconds, where its set-up happens.
    constexpr int runs = 300;
    constexpr int spread_us = 400;
    int failures = 0;
    std::string first_failure;
    for (int run = 0; run < runs; ++run) {
        RunOptions options;
        options.arguments = {"1", std::to_string(run * 7 % spread_us)};
        options.timeout = std::chrono::seconds(30);
        const auto result = test_support::run_process(CONCURRENT_CALLERS_PATH, options);
        if (result.exit_status != 0) {
            ++failures;
            if (first_failure.empty()) {
                first_failure = "fork after " + options.arguments[1] +
                                " us: " + test_support::describe_ending(result) + ": " +
                                result.standard_error;
            }
        }
    }
    EXPECT_EQ(failures, 0) << "of " << runs << " runs; the first: " << first_failure;
}

}  // namespace
