// The utility on the real kernel in setups that refuse a change: a control
// group without a real-time budget, a user without the capability that could
// get it, limits files that a session did not apply or a group it does not
// hold yet. The report must name the part of the system that decides and say
// what to do about it.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulator.hpp"
#include "report_run.hpp"
#include "scratch_control_group.hpp"
#include "temporary_files.hpp"

namespace {

using reliability::ended_cleanly;
using reliability::entry;
using reliability::remedy;
using reliability::run_for_report;
using reliability::without_leak_checks_under_address_sanitizer;
using test_support::read_file;
using test_support::RunOptions;
using test_support::utility_path;
using test_support::write_file;

// A child of the cgroup v1 cpu hierarchy's root, removed when the test ends.
class ChildControlGroup {
  public:
    static constexpr const char* hierarchy = "/sys/fs/cgroup/cpu";

    ChildControlGroup()
        : name_("kiv-test-" + std::to_string(getpid())),
          group_(std::string(hierarchy) + "/" + name_) {}

    bool made() const { return group_.error() == 0; }
    bool has_real_time_budget_file() const {
        return access((group_.directory() + "/cpu.rt_runtime_us").c_str(), W_OK) == 0;
    }
    bool set_budget(long microseconds) const {
        return group_.write("cpu.rt_runtime_us", std::to_string(microseconds)) == 0;
    }
    const std::string& name() const { return name_; }

    // Runs the utility inside the group.
    reliability::ReportRun run_utility() const {
        RunOptions options;
        options.wrapper = {
            "sh", "-c", "echo $$ > " + group_.directory() + "/cgroup.procs && exec \"$@\"", "sh"};
        return run_for_report(utility_path, options);
    }

  private:
    std::string name_;
    test_support::ScratchControlGroup group_;
};

TEST(DecidingCause, AControlGroupWithoutARealTimeBudgetIsNamedEvenForRoot) {
    if (geteuid() != 0 || test_support::under_user_mode_emulator()) {
        GTEST_SKIP() << "needs root to make a control group, on the native kernel";
    }
    const ChildControlGroup group;
    if (!group.made() || !group.has_real_time_budget_file()) {
        GTEST_SKIP() << "needs cgroup v1's cpu controller at " << ChildControlGroup::hierarchy
                     << " with real-time group scheduling";
    }
    // A new group's budget is 0.
    auto run = group.run_utility();
    ASSERT_TRUE(ended_cleanly(run, true));
    EXPECT_EQ(entry(run.report, "System", "group real-time budget"), "0 us per 1000000 us");
    const auto verdict = entry(run.report, "Verdict", "real-time scheduling");
    ASSERT_TRUE(verdict);
    EXPECT_TRUE(verdict->starts_with("not available (the control group /" + group.name() +
                                     " has a real-time budget of 0 (cpu.rt_runtime_us)"))
        << *verdict;
    const auto what_to_do = remedy(run.report, "real-time scheduling");
    EXPECT_TRUE(what_to_do) << run.report;
    EXPECT_NE(what_to_do.value_or("").find("rt-runtime"), std::string::npos) << run.report;

    // With a budget, root may, and the trial in that group confirms it.
    ASSERT_TRUE(group.set_budget(10000));
    run = group.run_utility();
    ASSERT_TRUE(ended_cleanly(run, true));
    EXPECT_EQ(entry(run.report, "System", "group real-time budget"), "10000 us per 1000000 us");
    EXPECT_EQ(entry(run.report, "Verdict", "real-time scheduling"),
              "available up to priority 99 (CAP_SYS_NICE held)");
}

bool runs_as(const std::string& user_id) {
    RunOptions options;
    options.wrapper = {"setpriv", "--reuid=" + user_id, "--regid=" + user_id, "--clear-groups"};
    return test_support::run_process(utility_path, options).exit_status == 0;
}

// A user without the capability whose bounding set still has it: a program
// file's capabilities could give it, and the report says so.
TEST(DecidingCause, TheBoundingSetSaysWhatCouldGiveTheCapability) {
    if (geteuid() != 0 || !runs_as("65534")) {
        GTEST_SKIP() << "needs root, and a utility that user 65534 may run";
    }
    RunOptions options;
    options.wrapper = {"prlimit",       "--rtprio=0:0",  "--nice=0:0",    "setpriv",
                       "--reuid=65534", "--regid=65534", "--clear-groups"};
    const auto run = run_for_report(utility_path, options);
    ASSERT_TRUE(ended_cleanly(run, true));
    EXPECT_EQ(entry(run.report, "Permissions", "CAP_SYS_NICE"),
              "not held, but in the bounding set: a program file's capabilities or an ambient "
              "grant could give it");
    EXPECT_EQ(entry(run.report, "Verdict", "real-time scheduling"),
              "not available (RLIMIT_RTPRIO is 0 and CAP_SYS_NICE is not held)");
    EXPECT_TRUE(remedy(run.report, "real-time scheduling")) << run.report;
}

TEST(DecidingCause, AutogroupIsShownAsTheKernelHasIt) {
    const std::string enabled = read_file("/proc/sys/kernel/sched_autogroup_enabled");
    if (enabled.empty()) {
        GTEST_SKIP() << "this kernel has no autogroup";
    }
    const auto run = run_for_report(utility_path);
    ASSERT_TRUE(ended_cleanly(run, true));
    const auto autogroup = entry(run.report, "System", "autogroup");
    ASSERT_TRUE(autogroup);
    if (enabled.starts_with('1')) {
        EXPECT_TRUE(autogroup->starts_with("on, nice ")) << *autogroup;
        EXPECT_TRUE(autogroup->ends_with(
            "(a lower nice value counts only against threads of the same session)"))
            << *autogroup;
    } else {
        EXPECT_EQ(*autogroup, "off");
    }
}

// Limits files, a group file and a passwd file of a made-up user, mounted over
// the system's own in a private mount namespace for one run.
class ConfigurationFixture : public testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0 || test_support::under_user_mode_emulator()) {
            GTEST_SKIP() << "needs root for a private mount namespace and another user";
        }
        if (!reliability::can_make_mount_namespaces() || !runs_as("1000")) {
            GTEST_SKIP() << "needs a private mount namespace, and a utility user 1000 may run";
        }
        root_.emplace("kiv-configuration");
        // The made-up user reads these through the mounts.
        ASSERT_EQ(chmod(root_->path().c_str(), 0755), 0);
        ASSERT_EQ(mkdir((*root_ / "security").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((*root_ / "security/limits.d").c_str(), 0755), 0);
        ASSERT_TRUE(write_file(*root_ / "security/limits.conf",
                               "# as shipped, with a typo\nalice hard rtpriority 50\n"));
        ASSERT_TRUE(write_file(*root_ / "security/limits.d/audio.conf", "@audio - rtprio 95\n"));
        ASSERT_TRUE(write_file(*root_ / "security/limits.d/realtime", "alice - nice -10\n"));
        ASSERT_TRUE(write_file(*root_ / "passwd",
                               "root:x:0:0:root:/root:/bin/sh\n"
                               "alice:x:1000:1000:Alice:/nonexistent:/bin/sh\n"));
        ASSERT_TRUE(write_file(*root_ / "group", "root:x:0:\nalice:x:1000:\naudio:x:2900:alice\n"));
    }

    // Runs the utility as alice, holding the given groups besides her own.
    reliability::ReportRun run_as_alice(const std::string& groups) {
        const std::string script = "mount --bind " + *root_ / "security" + " /etc/security && " +
                                   "mount --bind " + *root_ / "passwd" + " /etc/passwd && " +
                                   "mount --bind " + *root_ / "group" +
                                   " /etc/group && exec \"$@\"";
        RunOptions options;
        options.wrapper = reliability::with_mounts_changed(script);
        options.wrapper.insert(options.wrapper.end(), {"prlimit", "--rtprio=0:0", "--nice=0:0",
                                                       "setpriv", "--reuid=1000", "--regid=1000"});
        if (groups.empty()) {
            options.wrapper.push_back("--clear-groups");
        } else {
            options.wrapper.push_back("--groups=" + groups);
        }
        without_leak_checks_under_address_sanitizer(options);
        return run_for_report(utility_path, options);
    }

    std::optional<test_support::TemporaryFolder> root_;
};

TEST_F(ConfigurationFixture, AGroupTheSessionDoesNotHoldYetIsNamed) {
    const auto run = run_as_alice("");
    ASSERT_TRUE(ended_cleanly(run, true));
    const auto sections = reliability::split_sections(run.report);
    const auto configuration =
        std::find_if(sections.begin(), sections.end(), [](const reliability::Section& section) {
            return section.heading.starts_with("Configuration");
        });
    ASSERT_NE(configuration, sections.end());
    EXPECT_EQ(configuration->heading, "Configuration for user alice (uid 1000)");
    const std::vector<std::string> expected{
        "  RLIMIT_RTPRIO at login: 95 (hard 95)",
        "  RLIMIT_NICE at login: not set by the limits files",
        "  line: /etc/security/limits.d/audio.conf:1: @audio - rtprio 95 (for a group the user "
        "is in but this process does not hold)",
        "  ignored: /etc/security/limits.conf:2: unknown item \"rtpriority\"",
        "  ignored: /etc/security/limits.d/realtime: not read: its name does not end in .conf",
        "  groups not held: audio (the group database gives them to the user; the next login "
        "brings them)",
    };
    EXPECT_EQ(configuration->lines, expected);
    EXPECT_EQ(entry(run.report, "Verdict", "real-time scheduling"),
              "not available (RLIMIT_RTPRIO is 0 (hard 0); /etc/security/limits.d/audio.conf:1 "
              "grants rtprio 95 to the group audio, which the user is in but this process does "
              "not hold)");
    EXPECT_EQ(remedy(run.report, "real-time scheduling"),
              "log out and in again, so that the session holds the group audio");
}

TEST_F(ConfigurationFixture, LimitsThatDidNotReachTheProcessAreNamed) {
    const auto run = run_as_alice("2900");
    ASSERT_TRUE(ended_cleanly(run, true));
    EXPECT_EQ(entry(run.report, "Configuration", "line"),
              "/etc/security/limits.d/audio.conf:1: @audio - rtprio 95 (for a group the process "
              "holds)");
    EXPECT_EQ(entry(run.report, "Verdict", "real-time scheduling"),
              "not available (RLIMIT_RTPRIO is 0 (hard 0), though "
              "/etc/security/limits.d/audio.conf:1 grants rtprio 95: the limits files did not "
              "reach this process)");
    EXPECT_TRUE(remedy(run.report, "real-time scheduling")) << run.report;
}

}  // namespace
