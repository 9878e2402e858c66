// A real-time thread's page faults on this kernel, counted and judged by the
// report it asks for: major ones read from the disk are a delay while none of
// the process's memory is locked, and none once all of it is; minor ones are
// counted, one for each fresh page touched.

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "emulator.hpp"
#include "report_run.hpp"
#include "temporary_files.hpp"

namespace {

using reliability::ended_cleanly;
using reliability::entry;
using reliability::remedy;
using reliability::ReportRun;
using test_support::RunOptions;

// As faulting_thread has them.
constexpr std::uint64_t file_pages = 16;
constexpr std::uint64_t anonymous_pages = 1024;

// The number that starts `text` from `at`, or nothing.
std::optional<std::uint64_t> number_at(std::string_view text, std::size_t at) {
    if (at > text.size()) {
        return std::nullopt;
    }
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), number);
    if (error != std::errc()) {
        return std::nullopt;
    }
    return number;
}

// The faults the page faults entry counts for the thread, "<minor> minor,
// <major> major since it started", and the locked memory after them.
struct CountedFaults {
    std::uint64_t minor = 0;
    std::uint64_t major = 0;
    std::string locked_memory;
};

std::optional<CountedFaults> counted_faults(std::string_view report, std::string_view thread) {
    const auto faults = entry(report, "CPUs of the real-time threads", "page faults");
    if (!faults || !faults->starts_with(std::string(thread) + ": ")) {
        return std::nullopt;
    }
    const std::string_view text = *faults;
    const auto minor = number_at(text, thread.size() + 2);
    const auto major_at = text.find(" minor, ");
    const auto major = number_at(text, major_at + 8);
    const auto locked_at = text.find("; locked memory ");
    if (!minor || major_at == std::string_view::npos || !major ||
        locked_at == std::string_view::npos) {
        return std::nullopt;
    }
    return CountedFaults{*minor, *major, std::string(text.substr(locked_at + 16))};
}

// A user-mode emulator does not pass madvise on to the kernel, so read-ahead
// brings the whole file in at the first fault: one major fault, not one a page.
#define SKIP_FILE_FAULTS_UNDER_EMULATOR()                                                    \
    if (test_support::under_user_mode_emulator()) {                                          \
        GTEST_SKIP() << "the emulator keeps MADV_RANDOM from the kernel, so read-ahead takes " \
                        "the file's pages in one major fault";                               \
    }

ReportRun run_faulting_thread(const std::vector<std::string>& arguments) {
    RunOptions options;
    options.arguments = arguments;
    return reliability::run_for_report(FAULTING_THREAD_PATH, options);
}

std::string thread_of(const ReportRun& run) {
    return "thread " + std::to_string(run.process.pid) + " (faulting_thread)";
}

TEST(PageFaults, MajorOnesAreADelayWhileNoMemoryIsLocked) {
    SKIP_FILE_FAULTS_UNDER_EMULATOR();
    const test_support::TemporaryFolder folder("page_faults_test");
    const auto run = run_faulting_thread({"file", folder.path()});
    if (run.process.exit_status == reliability::cannot_run_here_status) {
        GTEST_SKIP() << run.process.standard_error;
    }
    ASSERT_TRUE(ended_cleanly(run, false));
    const std::string thread = thread_of(run);
    const auto counted = counted_faults(run.report, thread);
    ASSERT_TRUE(counted) << run.report;
    EXPECT_GE(counted->major, file_pages) << run.report;
    EXPECT_EQ(counted->locked_memory, "0 bytes");

    const auto verdict = entry(run.report, "Verdict", "page faults");
    ASSERT_TRUE(verdict) << run.report;
    EXPECT_EQ(*verdict, thread + " waited for the disk in " + std::to_string(counted->major) +
                            " major page faults since it started, and none of the process's "
                            "memory is locked");
    EXPECT_TRUE(remedy(run.report, "page faults")
                    .value_or("")
                    .starts_with("call mlockall(MCL_CURRENT | MCL_FUTURE) in the program"))
        << run.report;
}

// The remedy done: with all memory locked before, the same work takes no
// major fault, and those the thread took since it started are not judged.
TEST(PageFaults, AreNoDelayWithAllMemoryLockedFirst) {
    SKIP_FILE_FAULTS_UNDER_EMULATOR();
    const test_support::TemporaryFolder folder("page_faults_test");
    const auto run = run_faulting_thread({"file", folder.path(), "--lock-memory-first"});
    if (run.process.exit_status == reliability::cannot_run_here_status) {
        GTEST_SKIP() << run.process.standard_error;
    }
    ASSERT_TRUE(ended_cleanly(run, false));
    const auto counted = counted_faults(run.report, thread_of(run));
    ASSERT_TRUE(counted) << run.report;
    EXPECT_LT(counted->major, file_pages) << run.report;
    EXPECT_NE(counted->locked_memory, "0 bytes") << run.report;
    EXPECT_EQ(entry(run.report, "Verdict", "page faults"), std::nullopt) << run.report;
}

// Major faults taken before the memory was locked are past: the pages they
// read stay in memory now.
TEST(PageFaults, MajorOnesTakenBeforeLockingAreNoDelay) {
    SKIP_FILE_FAULTS_UNDER_EMULATOR();
    const test_support::TemporaryFolder folder("page_faults_test");
    const auto run = run_faulting_thread({"file", folder.path(), "--lock-memory-after"});
    if (run.process.exit_status == reliability::cannot_run_here_status) {
        GTEST_SKIP() << run.process.standard_error;
    }
    ASSERT_TRUE(ended_cleanly(run, false));
    const auto counted = counted_faults(run.report, thread_of(run));
    ASSERT_TRUE(counted) << run.report;
    EXPECT_GE(counted->major, file_pages) << run.report;
    EXPECT_NE(counted->locked_memory, "0 bytes") << run.report;
    EXPECT_EQ(entry(run.report, "Verdict", "page faults"), std::nullopt) << run.report;
}

TEST(PageFaults, MinorOnesAreCountedForEachFreshPage) {
    const auto run = run_faulting_thread({"anonymous"});
    if (run.process.exit_status == reliability::cannot_run_here_status) {
        GTEST_SKIP() << run.process.standard_error;
    }
    ASSERT_TRUE(ended_cleanly(run, false));
    const auto counted = counted_faults(run.report, thread_of(run));
    ASSERT_TRUE(counted) << run.report;
    EXPECT_GE(counted->minor, anonymous_pages) << run.report;
}

}  // namespace
