// The utility on the real kernel in setups that refuse a change: a control
// group without a real-time budget, a user without the capability that could
// get it, limits files that a session did not apply or a group it does not
// hold yet. The report must name the part of the system that decides and say
// what to do about it.

#include <linux/capability.h>
#include <sys/prctl.h>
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
using reliability::remedy_part;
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
                                     " has a real-time budget of 0 in cpu.rt_runtime_us"))
        << *verdict;
    // The remedy, pasted as printed, gives the group a budget.
    const auto what_to_do = remedy(run.report, "real-time scheduling").value_or("");
    const auto pasted = remedy_part(what_to_do, "as root: ", " (each figure");
    ASSERT_TRUE(pasted.starts_with("echo ")) << run.report;
    EXPECT_NE(what_to_do.find("lost at reboot"), std::string::npos) << what_to_do;
    RunOptions as_root;
    as_root.wrapper = {"bash", "-c", pasted};
    const auto written = test_support::run_process("true", as_root);
    ASSERT_EQ(written.exit_status, 0) << pasted << ": " << written.standard_error;

    // With a budget, root may, and the trial in that group confirms it.
    run = group.run_utility();
    ASSERT_TRUE(ended_cleanly(run, true));
    EXPECT_EQ(entry(run.report, "Verdict", "real-time scheduling"),
              "available up to priority 99 (CAP_SYS_NICE held)");
}

// A group below one that has no budget either: the kernel takes a child's
// budget only where its parent has room, so the remedy gives the parent its
// share first, and pasted as printed it works.
TEST(DecidingCause, ANestedGroupsBudgetIsGivenFromTheTopDown) {
    if (geteuid() != 0 || test_support::under_user_mode_emulator()) {
        GTEST_SKIP() << "needs root to make a control group, on the native kernel";
    }
    const ChildControlGroup parent;
    if (!parent.made() || !parent.has_real_time_budget_file()) {
        GTEST_SKIP() << "needs cgroup v1's cpu controller at " << ChildControlGroup::hierarchy
                     << " with real-time group scheduling";
    }
    const test_support::ScratchControlGroup child(std::string(ChildControlGroup::hierarchy) + "/" +
                                                  parent.name() + "/player");
    ASSERT_EQ(child.error(), 0);
    RunOptions options;
    options.wrapper = {"sh", "-c",
                       "echo $$ > " + child.directory() + "/cgroup.procs && exec \"$@\"", "sh"};
    auto run = run_for_report(utility_path, options);
    ASSERT_TRUE(ended_cleanly(run, true));
    const auto what_to_do = remedy(run.report, "real-time scheduling").value_or("");
    const auto pasted = remedy_part(what_to_do, "as root: ", " (each figure");
    const auto parent_at = pasted.find(" > /sys/fs/cgroup/cpu/" + parent.name() + "/cpu.rt_");
    const auto child_at = pasted.find(" > " + child.directory() + "/cpu.rt_");
    ASSERT_NE(parent_at, std::string::npos) << what_to_do;
    ASSERT_NE(child_at, std::string::npos) << what_to_do;
    EXPECT_LT(parent_at, child_at) << what_to_do;
    RunOptions as_root;
    as_root.wrapper = {"bash", "-c", pasted};
    const auto written = test_support::run_process("true", as_root);
    ASSERT_EQ(written.exit_status, 0) << pasted << ": " << written.standard_error;
    run = run_for_report(utility_path, options);
    ASSERT_TRUE(ended_cleanly(run, true));
    EXPECT_EQ(entry(run.report, "Verdict", "real-time scheduling"),
              "available up to priority 99 (CAP_SYS_NICE held)");
}

// The utility where users other than root may run it, wherever the checkout
// lives: copied with its library into a folder everyone may enter where the
// build's folders do not let them in.
const test_support::ProgramForEveryone& utility_for_everyone() {
    static const test_support::ProgramForEveryone utility(
        std::string(utility_path), {std::string(test_support::library_path)});
    return utility;
}

// Options for a run of utility_for_everyone() as another user.
RunOptions for_everyone(RunOptions options) {
    if (!utility_for_everyone().library_path().empty()) {
        options.environment["LD_LIBRARY_PATH"] = utility_for_everyone().library_path();
    }
    return options;
}

bool runs_as(const std::string& user_id) {
    RunOptions options;
    options.wrapper = {"setpriv", "--reuid=" + user_id, "--regid=" + user_id, "--clear-groups"};
    return test_support::run_process(utility_for_everyone().path(), for_everyone(options))
               .exit_status == 0;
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
    const auto run = run_for_report(utility_for_everyone().path(), for_everyone(options));
    ASSERT_TRUE(ended_cleanly(run, true));
    EXPECT_EQ(entry(run.report, "Permissions", "CAP_SYS_NICE"),
              "not held, but in the bounding set: a program file's capabilities or an ambient "
              "grant could give it");
    EXPECT_EQ(entry(run.report, "Verdict", "real-time scheduling"),
              "not available (RLIMIT_RTPRIO is 0 and CAP_SYS_NICE is not held)");
    EXPECT_TRUE(remedy(run.report, "real-time scheduling")) << run.report;
}

// A soft limit below the hard one is raised by the one who starts the program,
// and both forms the remedy gives work when pasted as printed: a pid named in
// it would be the finished utility's.
TEST(DecidingCause, TheSoftLimitRemedyWorksWhenPasted) {
    if (geteuid() != 0 || !runs_as("65534")) {
        GTEST_SKIP() << "needs root, and a utility that user 65534 may run";
    }
    struct Case {
        std::string_view verdict;
        std::string limits;  // prlimit's options for the run
        std::string available;
    };
    for (const auto& test : std::vector<Case>{
             {"real-time scheduling", "--rtprio=0:50",
              "available up to priority 50 (RLIMIT_RTPRIO is 50)"},
             {"lower nice value", "--nice=0:30", "available down to nice -10 (RLIMIT_NICE is 30)"},
         }) {
        SCOPED_TRACE(test.verdict);
        RunOptions raised;
        raised.wrapper = {"prlimit", test.limits};
        if (test_support::run_process("true", raised).exit_status != 0) {
            GTEST_SKIP() << "needs CAP_SYS_RESOURCE to give a run a hard limit above its own";
        }
        const auto as_nobody = [&](std::vector<std::string> command) {
            RunOptions options;
            options.wrapper = {"prlimit",       test.limits,     "setpriv",
                               "--reuid=65534", "--regid=65534", "--clear-groups"};
            options.wrapper.insert(options.wrapper.end(), command.begin(), command.end());
            return run_for_report(utility_for_everyone().path(), for_everyone(options));
        };
        const auto run = as_nobody({});
        ASSERT_TRUE(ended_cleanly(run, true));
        const auto what_to_do = remedy(run.report, test.verdict).value_or("");
        EXPECT_EQ(what_to_do.find("--pid"), std::string::npos) << what_to_do;
        const auto prefixed = remedy_part(what_to_do, "as in: ", "; ");
        const auto in_shell = remedy_part(what_to_do, "hard one: ", " in the bash shell");
        ASSERT_FALSE(prefixed.empty()) << what_to_do;
        ASSERT_FALSE(in_shell.empty()) << what_to_do;
        // The utility's path comes after the pasted words, where "$0" ignores it.
        for (const auto& pasted : {prefixed, in_shell + " && exec \"$0\""}) {
            SCOPED_TRACE(pasted);
            const auto next = as_nobody({"bash", "-c", pasted});
            ASSERT_TRUE(ended_cleanly(next, true));
            EXPECT_EQ(entry(next.report, "Verdict", test.verdict), test.available);
        }
    }
}

// A user other than root whose bounding set still has CAP_SYS_NICE is offered
// setcap, as root, on a path the shell takes as one word, and pasted as
// printed it gives the program the capability. A copy of the utility in a
// folder whose name holds a space and a quote stands in for the program; its
// run path is absolute, so the loader still finds the library.
TEST(DecidingCause, TheSetcapRemedyWorksWhenPasted) {
    if (geteuid() != 0 || !runs_as("65534")) {
        GTEST_SKIP() << "needs root, and a utility that user 65534 may run";
    }
    if (test_support::under_user_mode_emulator()) {
        GTEST_SKIP() << "under qemu-user the kernel starts the emulator, not the program, so the "
                        "program file's capabilities give it nothing";
    }
    if (!test_support::everyone_may_run(std::string(test_support::library_path))) {
        GTEST_SKIP() << "a program with file capabilities ignores LD_LIBRARY_PATH, and other "
                        "users cannot reach the build's library through its run path: "
                     << test_support::library_path;
    }
    test_support::TemporaryFolder root("kiv-setcap");
    const std::string folder = root / "the player's own";
    const std::string program = folder + "/process_statistics";
    ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_TRUE(write_file(program, read_file(std::string(utility_path)), 0755));
    RunOptions as_nobody;
    as_nobody.wrapper = {"prlimit",       "--rtprio=0:0",  "--nice=0:0",    "setpriv",
                         "--reuid=65534", "--regid=65534", "--clear-groups"};
    auto run = run_for_report(program, as_nobody);
    ASSERT_TRUE(ended_cleanly(run, true));
    const auto what_to_do = remedy(run.report, "real-time scheduling").value_or("");
    // Only a container's root gets anything from --cap-add.
    EXPECT_EQ(what_to_do.find("or --cap-add"), std::string::npos) << what_to_do;
    auto pasted = remedy_part(what_to_do + " (", "as root: ", " (");
    ASSERT_TRUE(pasted.starts_with("setcap cap_sys_nice+ep ")) << what_to_do;
    RunOptions as_root;
    as_root.wrapper = {"bash", "-c", pasted};
    const auto set = test_support::run_process("true", as_root);
    if (set.exit_status != 0 &&
        set.standard_error.find("Operation not supported") != std::string::npos) {
        GTEST_SKIP() << "this file system keeps no file capabilities: " << set.standard_error;
    }
    ASSERT_EQ(set.exit_status, 0) << pasted << ": " << set.standard_error;
    run = run_for_report(program, as_nobody);
    ASSERT_TRUE(ended_cleanly(run, true));
    EXPECT_EQ(entry(run.report, "Verdict", "real-time scheduling"),
              "available up to priority 99 (CAP_SYS_NICE held)");
}

// Root of a user namespace that a user made is that user to the limits files
// and to a login: the report names the user outside, not root.
TEST(DecidingCause, AUserNamespaceIsReadForTheUserOutsideIt) {
    if (geteuid() != 0 || !runs_as("65534")) {
        GTEST_SKIP() << "needs root, and a utility that user 65534 may run";
    }
    if (read_file("/etc/passwd").find("\nnobody:x:65534:") == std::string::npos) {
        GTEST_SKIP() << "needs user 65534 named nobody in /etc/passwd";
    }
    RunOptions options;
    options.wrapper = {"prlimit",       "--rtprio=0:0",   "--nice=0:0",     "setpriv",
                       "--reuid=65534", "--regid=65534",  "--clear-groups", "unshare",
                       "--user",        "--map-root-user"};
    const auto run = run_for_report(utility_for_everyone().path(), for_everyone(options));
    if (run.process.standard_error.starts_with("unshare:")) {
        GTEST_SKIP() << "needs user namespaces: " << run.process.standard_error;
    }
    ASSERT_TRUE(ended_cleanly(run, true));
    const auto sections = reliability::split_sections(run.report);
    const auto configuration =
        std::find_if(sections.begin(), sections.end(), [](const reliability::Section& section) {
            return section.heading.starts_with("Configuration");
        });
    ASSERT_NE(configuration, sections.end());
    EXPECT_EQ(configuration->heading,
              "Configuration for user nobody (uid 65534; uid 0 in the process's user namespace)");
    const auto what_to_do = remedy(run.report, "real-time scheduling").value_or("");
    EXPECT_EQ(what_to_do.find("\"root "), std::string::npos) << what_to_do;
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
        options.wrapper.insert(options.wrapper.end(),
                               {"prlimit", "--rtprio=0:0", "--nice=0:0", "--memlock=65536:65536",
                                "setpriv", "--reuid=1000", "--regid=1000"});
        if (groups.empty()) {
            options.wrapper.push_back("--clear-groups");
        } else {
            options.wrapper.push_back("--groups=" + groups);
        }
        without_leak_checks_under_address_sanitizer(options);
        return run_for_report(utility_for_everyone().path(), for_everyone(options));
    }

    std::optional<test_support::TemporaryFolder> root_;
};

// Without CAP_SYS_RESOURCE in the bounding set, which the runs below keep as
// this process has it, no login can raise a hard limit.
bool logins_can_raise_hard_limits() {
    return prctl(PR_CAPBSET_READ, CAP_SYS_RESOURCE, 0, 0, 0) == 1;
}

const std::string login_cannot_set =
    ", which a login here cannot set: without CAP_SYS_RESOURCE in the bounding set it cannot "
    "raise the hard limit above the one it starts with (0 in this process)";

const std::string login_cannot_raise =
    "not available (RLIMIT_RTPRIO is 0, hard 0, though /etc/security/limits.d/audio.conf:1 "
    "grants rtprio 95: a login here cannot raise a hard limit, since CAP_SYS_RESOURCE is not in "
    "the bounding set, so the hard limit of what starts the sessions decides)";

// The remedy where no login can raise the limit: the hard limit of what starts
// the sessions first, never a new login alone.
testing::AssertionResult names_what_starts_the_sessions(const std::string& what_to_do) {
    const bool logs_in = what_to_do.find("log in") != std::string::npos ||
                         what_to_do.find("log out") != std::string::npos;
    const bool fixes_the_starter =
        what_to_do.find("give what starts the sessions that capability") != std::string::npos;
    const bool container_flag = what_to_do.find("--ulimit rtprio=99") != std::string::npos ||
                                what_to_do.find("--cap-add=SYS_RESOURCE") != std::string::npos;
    if ((logs_in && !fixes_the_starter) || !container_flag) {
        return testing::AssertionFailure() << what_to_do;
    }
    return testing::AssertionSuccess();
}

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
    const bool can_raise = logins_can_raise_hard_limits();
    const std::vector<std::string> expected{
        "  RLIMIT_RTPRIO at login: 95 (hard 95)" + (can_raise ? "" : login_cannot_set),
        "  RLIMIT_NICE at login: not set by the limits files",
        "  RLIMIT_MEMLOCK at login: not set by the limits files",
        "  line: /etc/security/limits.d/audio.conf:1: @audio - rtprio 95 (for a group the user "
        "is in but this process does not hold)",
        "  ignored: /etc/security/limits.conf:2: unknown item \"rtpriority\"",
        "  ignored: /etc/security/limits.d/realtime: not read: its name does not end in .conf",
        "  groups not held: audio (the group database gives them to the user; the next login "
        "brings them)",
    };
    EXPECT_EQ(configuration->lines, expected);
    if (!can_raise) {
        EXPECT_EQ(entry(run.report, "Verdict", "real-time scheduling"), login_cannot_raise);
        EXPECT_TRUE(names_what_starts_the_sessions(
            remedy(run.report, "real-time scheduling").value_or("")));
        return;
    }
    EXPECT_EQ(entry(run.report, "Verdict", "real-time scheduling"),
              "not available (RLIMIT_RTPRIO is 0, hard 0; /etc/security/limits.d/audio.conf:1 "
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
    if (!logins_can_raise_hard_limits()) {
        EXPECT_EQ(entry(run.report, "Configuration", "RLIMIT_RTPRIO at login"),
                  "95 (hard 95)" + login_cannot_set);
        EXPECT_EQ(entry(run.report, "Verdict", "real-time scheduling"), login_cannot_raise);
        EXPECT_TRUE(names_what_starts_the_sessions(
            remedy(run.report, "real-time scheduling").value_or("")));
        return;
    }
    EXPECT_EQ(entry(run.report, "Verdict", "real-time scheduling"),
              "not available (RLIMIT_RTPRIO is 0, hard 0, though "
              "/etc/security/limits.d/audio.conf:1 grants rtprio 95: the limits files did not "
              "reach this process)");
    EXPECT_TRUE(remedy(run.report, "real-time scheduling")) << run.report;
}

// memlock lines are read as pam_limits reads them, in KiB, and the verdict on
// locking all memory names the line that did not reach the process.
TEST_F(ConfigurationFixture, MemlockLinesAreReadAndNamed) {
    ASSERT_TRUE(write_file(*root_ / "security/limits.d/memlock.conf",
                           "alice hard memlock unlimited\nalice soft memlock 65536\n"));
    const auto run = run_as_alice("");
    ASSERT_TRUE(ended_cleanly(run, true));
    const bool can_raise = logins_can_raise_hard_limits();
    EXPECT_EQ(entry(run.report, "Configuration", "RLIMIT_MEMLOCK at login"),
              "67108864 (hard unlimited)" +
                  (can_raise ? std::string()
                             : ", which a login here cannot set: without CAP_SYS_RESOURCE in the "
                               "bounding set it cannot raise the hard limit above the one it "
                               "starts with (65536 in this process)"));
    EXPECT_NE(run.report.find("  line: /etc/security/limits.d/memlock.conf:2: alice soft memlock "
                              "65536 (for the user)"),
              std::string::npos)
        << run.report;
    EXPECT_EQ(entry(run.report, "Permissions", "RLIMIT_MEMLOCK"),
              "65536 bytes (hard 65536 bytes); ulimit -l and limits.conf item memlock, both in "
              "KiB");
    EXPECT_EQ(entry(run.report, "Verdict", "locking all memory"),
              "not available (RLIMIT_MEMLOCK is 65536, hard 65536, though "
              "/etc/security/limits.d/memlock.conf:1 grants memlock unlimited: " +
                  std::string(can_raise ? "the limits files did not reach this process)"
                                        : "a login here cannot raise a hard limit, since "
                                          "CAP_SYS_RESOURCE is not in the bounding set, so the "
                                          "hard limit of what starts the sessions decides)"));
    EXPECT_TRUE(remedy(run.report, "locking all memory")) << run.report;
}

}  // namespace
