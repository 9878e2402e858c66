// Callers under a seccomp filter that answers one kind of call in one way: a
// refusal, the end of the process or of the thread, or a trap with no handler.
// A filter's rules cannot be read from inside, so whatever the filter, the
// report must make none of the calls that it could answer with death: no
// trial, no lock that passes priority on. The caller lives, and every yes that
// would have rested on a trial says why it was not confirmed.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "emulator.hpp"
#include "report_run.hpp"

namespace {

using reliability::ended_cleanly;
using reliability::entry;
using reliability::run_for_report;
using test_support::RunOptions;

constexpr std::string_view unconfirmed =
    "not confirmed: the thread runs under a seccomp filter, which may answer a trial's call by "
    "ending the process, and whose rules cannot be read)";

struct FilterCase {
    std::string calls;  // a call group of refuse_system_calls
    std::string action;
    std::string error;  // the error number's name for a refusal, or empty for the group's own
    // Four callers at once and a fork child, for the calls that only
    // contended locks and forks reach; else the utility.
    bool many_callers = false;
};

void PrintTo(const FilterCase& test, std::ostream* out) {
    *out << test.calls << " " << test.action << (test.error.empty() ? "" : " " + test.error)
         << (test.many_callers ? ", four callers and a fork" : "");
}

std::string name_of(const FilterCase& test) {
    std::string name =
        test.calls + "_" + test.action + (test.error.empty() ? "" : "_" + test.error);
    for (char& character : name) {
        if (character == '-') {
            character = '_';
        }
    }
    return name;
}

class SystemCallFilter : public testing::TestWithParam<FilterCase> {};

TEST_P(SystemCallFilter, TheCallerLivesAndNoYesRestsOnATrial) {
    if (test_support::under_user_mode_emulator()) {
        GTEST_SKIP() << "qemu-user has no seccomp: it refuses to install the filter that this "
                        "test runs the caller under";
    }
    const FilterCase& test = GetParam();
    RunOptions options;
    if (test.many_callers) {
        options.arguments = {"4", "200"};
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer's allocator may be held by another thread when the
        // fork happens, and its child then waits for it for good: there the
        // four callers run without the fork.
        options.arguments.pop_back();
#endif
    }
    // At exit the leak checker starts a thread, which some of these filters
    // would refuse or answer with death.
    reliability::without_leak_checks_under_address_sanitizer(options);
    const auto program = test.many_callers ? CONCURRENT_CALLERS_PATH : test_support::utility_path;
    const auto unfiltered = run_for_report(program, options);
    options.wrapper = {REFUSE_SYSTEM_CALLS_PATH, "--action=" + test.action};
    if (!test.error.empty()) {
        options.wrapper.push_back("--error=" + test.error);
    }
    options.wrapper.push_back(test.calls);
    const auto filtered = run_for_report(program, options);
    if (filtered.process.exit_status == 127 &&
        filtered.process.standard_error.find("seccomp") != std::string::npos) {
        GTEST_SKIP() << filtered.process.standard_error;
    }

    ASSERT_TRUE(ended_cleanly(filtered, !test.many_callers));
    for (const char* label : reliability::verdict_labels) {
        const auto allowed = entry(unfiltered.report, "Verdict", label);
        if (!allowed || !allowed->starts_with("available")) {
            continue;  // nothing that a trial would have confirmed
        }
        const auto verdict = entry(filtered.report, "Verdict", label);
        ASSERT_TRUE(verdict) << filtered.report;
        // The same yes, its parenthesis ending in why it was not confirmed. On
        // a loaded machine the unfiltered run's own trial may not finish in
        // time, which its yes then says; that part is not the filter's doing.
        auto grounds = allowed->substr(0, allowed->find("; not confirmed: "));
        if (grounds.ends_with(')')) {
            grounds.pop_back();
        }
        EXPECT_EQ(*verdict, grounds + "; " + std::string(unconfirmed)) << label;
    }
    // The filter changes what may be done, not what is read.
    for (const auto* label : {"CAP_SYS_NICE", "RLIMIT_NICE", "RLIMIT_RTPRIO"}) {
        EXPECT_EQ(entry(filtered.report, "Permissions", label),
                  entry(unfiltered.report, "Permissions", label))
            << label;
    }
    EXPECT_EQ(entry(filtered.report, "Permissions", "seccomp"), "filter");
}

INSTANTIATE_TEST_SUITE_P(, SystemCallFilter,
                         testing::Values(FilterCase{"priority-changes", "refuse", ""},
                                         FilterCase{"priority-changes", "kill-process", ""},
                                         FilterCase{"priority-changes", "kill-thread", ""},
                                         FilterCase{"priority-changes", "trap", ""},
                                         FilterCase{"new-threads", "refuse", ""},
                                         FilterCase{"new-threads", "kill-process", ""},
                                         FilterCase{"new-threads", "trap", ""},
                                         FilterCase{"clone3", "refuse", ""},
                                         FilterCase{"clone3", "kill-process", ""},
                                         FilterCase{"pi-futexes", "refuse", "EPERM", true},
                                         FilterCase{"pi-futexes", "refuse", "ENOSYS", true},
                                         FilterCase{"pi-futexes", "kill-process", "", true},
                                         FilterCase{"pi-futexes", "trap", "", true}),
                         [](const auto& info) { return name_of(info.param); });

}  // namespace
