#pragma once

// A program run from the outside for its report: the utility, whose report is
// followed by the notice, or a test program that prints the report alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "report_text.hpp"
#include "run_process.hpp"

namespace reliability {

inline constexpr std::string_view notice = "This is very much a work in progress....";

struct ReportRun {
    test_support::ProcessResult process;
    std::string report;  // standard output without the notice and final newline
    bool had_notice = false;
};

inline ReportRun run_for_report(std::string_view program,
                                const test_support::RunOptions& options = {}) {
    ReportRun run{test_support::run_process(program, options), {}, false};
    const std::string ending = "\n" + std::string(notice) + "\n";
    std::string_view output = run.process.standard_output;
    if (output.ends_with(ending)) {
        output.remove_suffix(ending.size());
        run.had_notice = true;
    } else if (output.ends_with('\n')) {
        output.remove_suffix(1);
    }
    run.report = output;
    return run;
}

// Exit status 0, nothing on standard error, the notice when it is expected,
// and a well formed report.
inline testing::AssertionResult ended_cleanly(const ReportRun& run, bool expect_notice) {
    const auto& process = run.process;
    if (process.exit_status != 0 || !process.standard_error.empty()) {
        return testing::AssertionFailure()
               << test_support::describe_ending(process) << "; standard error:\n"
               << process.standard_error << "\nstandard output:\n"
               << process.standard_output;
    }
    if (expect_notice && !run.had_notice) {
        return testing::AssertionFailure() << "no notice at the end:\n" << process.standard_output;
    }
    if (const auto raw = first_raw_control_byte(process.standard_output)) {
        return testing::AssertionFailure() << "raw byte " << *raw << " in standard output";
    }
    auto shape = is_well_formed(run.report);
    if (!shape) {
        return shape << "\n" << run.report;
    }
    return testing::AssertionSuccess();
}

inline constexpr std::array<const char*, 2> verdict_labels{"real-time scheduling",
                                                           "lower nice value"};

// The labels of the verdicts that say yes in a report.
inline std::vector<std::string> granted_verdicts(std::string_view report) {
    std::vector<std::string> granted;
    for (const char* label : verdict_labels) {
        const auto verdict = entry(report, "Verdict", label);
        if (verdict && verdict->starts_with("available")) {
            granted.emplace_back(label);
        }
    }
    return granted;
}

// Whether this process may make a private mount namespace (it needs
// CAP_SYS_ADMIN), for tests that mount over the system's files for one run.
inline bool can_make_mount_namespaces() {
    test_support::RunOptions options;
    options.wrapper = {"unshare", "-m"};
    return test_support::run_process("true", options).exit_status == 0;
}

// The words that run a program in a private mount namespace once the shell
// script has changed the mounts; the script ends by running "$@", the program.
inline std::vector<std::string> with_mounts_changed(const std::string& script) {
    return {"unshare", "-m", "sh", "-c", script, "sh"};
}

// The status with which a test program says that it cannot run here, its
// reason on standard error, so that the test skips rather than fails.
inline constexpr int cannot_run_here_status = 77;

// The leak checker stops the process's threads through /proc/self/task and a
// thread of its own, so it cannot run where either is withheld; every other run
// of the suite still checks leaks.
inline void without_leak_checks_under_address_sanitizer(test_support::RunOptions& options) {
#if defined(__SANITIZE_ADDRESS__)
    const char* inherited = std::getenv("ASAN_OPTIONS");
    options.environment["ASAN_OPTIONS"] =
        std::string(inherited != nullptr ? inherited : "") + ":detect_leaks=0";
#else
    static_cast<void>(options);
#endif
}

}  // namespace reliability
