// Names are whatever bytes a program chose: they must reach the terminal as
// escapes, never as control bytes that move the cursor or forge a line.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <kiv/threads_version.hpp>

#include "emulator.hpp"
#include "report_run.hpp"
#include "temporary_files.hpp"

namespace {

using reliability::ended_cleanly;
using reliability::run_for_report;
using reliability::thread_rows;
using test_support::RunOptions;

struct HostileName {
    std::string raw;  // at most the 15 bytes the kernel keeps
    std::string shown;
};

// Written out by hand, so that a fault shared with the escaper cannot hide.
const std::vector<HostileName> thread_names{
    {"tab\there", R"(tab\x09here)"},
    {"new\nline", R"(new\x0aline)"},
    {"cr\rover", R"(cr\x0dover)"},
    {"a) (b 1 2", "a) (b 1 2"},
    {"back\\slash", R"(back\\slash)"},
    {"\x1b[2J\x1b[H", R"(\x1b[2J\x1b[H)"},
    {"\x7f\x80\xff end", R"(\x7f\x80\xff end)"},
    {"\xe2\x80\xae txt", R"(\xe2\x80\xae txt)"},
    {" padded ", " padded "},
};

TEST(HostileNames, ThreadAndProcessNamesAreEscaped) {
    const HostileName process{"\x1b]0;pwn\x07)\n", R"(\x1b]0;pwn\x07)\x0a)"};
    RunOptions options;
    options.arguments = {std::to_string(thread_names.size()), process.raw};
    for (const auto& name : thread_names) {
        options.arguments.push_back(name.raw);
    }

    const auto run = run_for_report(BUSY_PROCESS_PATH, options);

    // No raw control byte anywhere in the output.
    ASSERT_TRUE(ended_cleanly(run, false));
    if (test_support::under_user_mode_emulator()) {
        GTEST_SKIP() << "the output is clean, but qemu-user makes up /proc/self/stat itself, "
                        "with the program file's name for the process's, and lists a helper "
                        "thread of its own in /proc/self/task, so the names cannot be matched "
                        "one for one under it";
    }
    EXPECT_TRUE(run.report.starts_with("Priority diagnostics for process " +
                                       std::to_string(run.process.pid) + " (" + process.shown +
                                       "), libkiv_threads " KIV_THREADS_VERSION "\n"))
        << run.report;
    const auto rows = thread_rows(run.report);
    ASSERT_TRUE(rows) << run.report;
    std::vector<std::string> shown;
    for (const auto& row : *rows) {
        if (row.tid == run.process.pid) {
            EXPECT_EQ(row.name, process.shown);  // the main thread carries the process name
        } else {
            shown.push_back(row.name);
        }
    }
    std::vector<std::string> expected;
    for (const auto& name : thread_names) {
        expected.push_back(name.shown);
    }
    std::sort(shown.begin(), shown.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(shown, expected);
}

// The kernel names a process after the file it executed, so the utility run
// through such a link carries the name from its very start.
TEST(HostileNames, TheUtilityRunThroughAHostileLinkNameEscapesIt) {
    const HostileName link_name{"\xe2\x80\xae) \x1b[0m\n\\", R"(\xe2\x80\xae) \x1b[0m\x0a\\)"};
    const test_support::TemporaryFolder folder("hostile_names");
    const std::string link = folder / link_name.raw;
    ASSERT_EQ(symlink(std::string(test_support::utility_path).c_str(), link.c_str()), 0)
        << std::strerror(errno);

    const auto run = run_for_report(link);

    ASSERT_TRUE(ended_cleanly(run, true));
    EXPECT_TRUE(run.report.starts_with("Priority diagnostics for process " +
                                       std::to_string(run.process.pid) + " (" + link_name.shown +
                                       "), libkiv_threads " KIV_THREADS_VERSION "\n"))
        << run.report;
    const auto rows = thread_rows(run.report);
    ASSERT_TRUE(rows);
    ASSERT_FALSE(rows->empty()) << run.report;
    EXPECT_EQ(rows->front().name, link_name.shown);
    if (test_support::under_user_mode_emulator()) {
        GTEST_SKIP() << "the name is escaped, but qemu-user lists a helper thread of its own in "
                        "/proc/self/task, so the utility cannot be seen alone there";
    }
    EXPECT_EQ(rows->size(), 1U) << run.report;
}

}  // namespace
