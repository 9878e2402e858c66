// A caller inside a sandbox that traps the calls it does not allow to its own
// SIGSYS handler, which fakes a failure. A call trapped where every signal is
// blocked (on a thread born that way, or while the C library starts a thread)
// cannot reach the handler, and the kernel ends the whole process instead; the
// report must never make such a call, and every yes that rests on a trial must
// say that it was refused or not confirmed.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "emulator.hpp"
#include "report_run.hpp"

namespace {

using reliability::ended_cleanly;
using reliability::entry;
using reliability::run_for_report;
using test_support::RunOptions;

reliability::ReportRun run_in_sandbox(const std::string& what) {
    RunOptions options;
    options.arguments = {what};
    // At exit the leak checker starts a thread, which the filter would refuse.
    reliability::without_leak_checks_under_address_sanitizer(options);
    return run_for_report(TRAPPING_SANDBOX_PATH, options);
}

class TrappingSandbox : public testing::TestWithParam<std::string> {};

TEST_P(TrappingSandbox, TheProcessLivesAndNoYesRestsOnATrialThatWasNotMade) {
    if (test_support::under_user_mode_emulator()) {
        GTEST_SKIP() << "qemu-user has no seccomp: it refuses to install the filter that this "
                        "test runs the caller under";
    }
    const auto unsandboxed = run_in_sandbox("none");
    ASSERT_TRUE(ended_cleanly(unsandboxed, false));
    const auto granted = reliability::granted_verdicts(unsandboxed.report);
    if (granted.empty()) {
        GTEST_SKIP() << "needs a process whose limits allow a change, such as root";
    }

    const auto sandboxed = run_in_sandbox(GetParam());
    if (sandboxed.process.exit_status == reliability::cannot_run_here_status) {
        GTEST_SKIP() << sandboxed.process.standard_error;
    }
    ASSERT_TRUE(ended_cleanly(sandboxed, false));
    for (const auto& label : granted) {
        const auto verdict = entry(sandboxed.report, "Verdict", label);
        ASSERT_TRUE(verdict) << sandboxed.report;
        if (verdict->starts_with("not available")) {
            continue;  // a trial was made, safely, and refused
        }
        // A yes left standing says why it was not tried: the filter and its handler.
        EXPECT_TRUE(verdict->starts_with("available")) << label << ": " << *verdict;
        const auto unconfirmed = verdict->find("not confirmed: ");
        ASSERT_NE(unconfirmed, std::string::npos) << label << ": " << *verdict;
        EXPECT_NE(verdict->find("seccomp", unconfirmed), std::string::npos)
            << label << ": " << *verdict;
    }
}

INSTANTIATE_TEST_SUITE_P(, TrappingSandbox, testing::Values("priority-changes", "new-threads"),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
