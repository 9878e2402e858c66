// Reading what cgroup v2's cpu controller, the extensible scheduler class and
// utilization clamps do to the process: the files' texts as the kernel writes
// them and as it does not, folders standing in for a group's, and the kernel's
// own files.

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "forked_child.hpp"
#include "reading/gather.hpp"
#include "reading/group_cpu.hpp"
#include "scratch_control_group.hpp"
#include "temporary_files.hpp"

namespace kiv::diagnostics {
namespace {

using test_support::TemporaryFolder;

// The text must be one bare number in 1..10000, with at most a final newline after it: "250" and
// "100\n" pass, while "\n", a leading blank or a second field gives nullopt. 18446744073709551616
// is 2^64, one more than a uint64_t holds, so the row fails if an overflowing number wraps round
// to a small one.
TEST(GroupCpuFiles, ReadTheWeight) {
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> expected;
    };
    for (const auto& test : std::vector<Case>{
             {"100\n", 100},
             {"1\n", 1},
             {"10000\n", 10000},
             {"250", 250},
             // Outside 1..10000, or not a number.
             {"0\n", std::nullopt},
             {"10001\n", std::nullopt},
             {"-5\n", std::nullopt},
             {"+5\n", std::nullopt},
             {"18446744073709551616\n", std::nullopt},
             {"100 100\n", std::nullopt},
             {"1e2\n", std::nullopt},
             {" 100\n", std::nullopt},
             {"", std::nullopt},
             {"\n", std::nullopt},
         }) {
        SCOPED_TRACE(std::string(test.text));
        EXPECT_EQ(cpu_weight_in(test.text), test.expected);
    }
}

// A quota of "max" is kept as an empty quota_us and not as a large number, because
// 18446744073709551615 (2^64 - 1) is itself accepted as a quota. The word has to match exactly,
// and one single space separates the two fields. A period is required even when the quota is
// "max".
TEST(GroupCpuFiles, ReadTheMax) {
    struct Case {
        std::string_view text;
        std::optional<CpuMax> expected;
    };
    for (const auto& test : std::vector<Case>{
             {"max 100000\n", CpuMax{.quota_us = std::nullopt, .period_us = 100000}},
             {"50000 100000\n", CpuMax{.quota_us = 50000, .period_us = 100000}},
             {"1000 1000", CpuMax{.quota_us = 1000, .period_us = 1000}},
             {"18446744073709551615 1000000\n",
              CpuMax{.quota_us = 18446744073709551615ULL, .period_us = 1000000}},
             // A missing period, a period of 0, signs, words and extra fields.
             {"max\n", std::nullopt},
             {"50000\n", std::nullopt},
             {"max 0\n", std::nullopt},
             {"-1 100000\n", std::nullopt},
             {"50000 -100000\n", std::nullopt},
             {"MAX 100000\n", std::nullopt},
             {"maxi 100000\n", std::nullopt},
             {"max  100000\n", std::nullopt},
             {"max 100000 1\n", std::nullopt},
             {"18446744073709551616 100000\n", std::nullopt},
             {"", std::nullopt},
         }) {
        SCOPED_TRACE(std::string(test.text));
        EXPECT_EQ(cpu_max_in(test.text), test.expected);
    }
}

// The three counts are found by name and not by position, and each must occur exactly once. Other
// lines may have any form: "usage_usec x" does no harm, yet the same kind of text after nr_periods
// makes the whole result nullopt. A count of 0 is a value, so three zeros equal a default
// CpuThrottling and not an absent one.
TEST(GroupCpuFiles, ReadTheThrottlingAmongCpuStatsLines) {
    // As a 6.x kernel writes it for a group with the controller enabled.
    constexpr std::string_view kernel_text =
        "usage_usec 1532417\nuser_usec 1200000\nsystem_usec 332417\nnice_usec 0\n"
        "core_sched.force_idle_usec 0\nnr_periods 1200\nnr_throttled 37\n"
        "throttled_usec 2841190\nnr_bursts 0\nburst_usec 0\n";
    struct Case {
        std::string_view text;
        std::optional<CpuThrottling> expected;
    };
    for (const auto& test : std::vector<Case>{
             {kernel_text,
              CpuThrottling{.periods = 1200, .throttled_periods = 37, .throttled_us = 2841190}},
             // Any order, without a final newline, among lines of any form.
             {"throttled_usec 3\nfuture line\nnr_throttled 2\nusage_usec x\nnr_periods 1",
              CpuThrottling{.periods = 1, .throttled_periods = 2, .throttled_us = 3}},
             {"nr_periods 0\nnr_throttled 0\nthrottled_usec 0\n", CpuThrottling{}},
             // Missing, doubled or malformed counts.
             {"usage_usec 1532417\nuser_usec 1200000\nsystem_usec 332417\n", std::nullopt},
             {"nr_periods 1\nnr_throttled 2\n", std::nullopt},
             {"nr_periods 1\nnr_throttled 2\nthrottled_usec 3\nnr_periods 4\n", std::nullopt},
             {"nr_periods -1\nnr_throttled 2\nthrottled_usec 3\n", std::nullopt},
             {"nr_periods 1\nnr_throttled 2\nthrottled_usec\n", std::nullopt},
             {"nr_periods 1\nnr_throttled 2\nthrottled_usec 3 4\n", std::nullopt},
             {"nr_periods 1\nnr_throttled 2 \nthrottled_usec 3\n", std::nullopt},
             {"nr_periods 18446744073709551616\nnr_throttled 2\nthrottled_usec 3\n", std::nullopt},
             {"", std::nullopt},
         }) {
        SCOPED_TRACE(std::string(test.text));
        EXPECT_EQ(cpu_throttling_in(test.text), test.expected);
    }
}

// A percentage is kept as an integer with its two decimals: "16.06" becomes 1606, "0.05" becomes
// 5, and "100.00" becomes 10000, the highest value taken. The figures come from the "some" line
// alone. A "full" line may be missing, but one that is there must be in form and may not occur
// twice, although nothing of it is kept. The row with 4294967296.00 is 2^32, which would pass as 0
// if it were cut to 32 bits before the range check.
TEST(GroupCpuFiles, ReadThePressureInHundredthsOfAPercent) {
    struct Case {
        std::string_view text;
        std::optional<CpuPressure> expected;
    };
    for (const auto& test : std::vector<Case>{
             {"some avg10=16.06 avg60=22.22 avg300=8.27 total=3544042994\n"
              "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n",
              CpuPressure{.avg10 = 1606, .avg60 = 2222, .avg300 = 827, .total_us = 3544042994}},
             // Kernels before 5.13 have no "full" line for the CPU.
             {"some avg10=12.34 avg60=0.05 avg300=100.00 total=18446744073709551615\n",
              CpuPressure{
                  .avg10 = 1234, .avg60 = 5, .avg300 = 10000, .total_us = 18446744073709551615ULL}},
             {"some avg10=0.00 avg60=0.00 avg300=0.00 total=0", CpuPressure{}},
             // Past 100 %, other than two decimals, signs, and lines out of form.
             {"some avg10=100.01 avg60=0.00 avg300=0.00 total=0\n", std::nullopt},
             {"some avg10=101.00 avg60=0.00 avg300=0.00 total=0\n", std::nullopt},
             {"some avg10=4294967296.00 avg60=0.00 avg300=0.00 total=0\n", std::nullopt},
             {"some avg10=1.5 avg60=0.00 avg300=0.00 total=0\n", std::nullopt},
             {"some avg10=1.500 avg60=0.00 avg300=0.00 total=0\n", std::nullopt},
             {"some avg10=1 avg60=0.00 avg300=0.00 total=0\n", std::nullopt},
             {"some avg10=.50 avg60=0.00 avg300=0.00 total=0\n", std::nullopt},
             {"some avg10=1.-5 avg60=0.00 avg300=0.00 total=0\n", std::nullopt},
             {"some avg10=-1.00 avg60=0.00 avg300=0.00 total=0\n", std::nullopt},
             {"some avg10=0.00 avg60=0.00 avg300=0.00 total=-1\n", std::nullopt},
             {"some avg10=0.00 avg300=0.00 avg60=0.00 total=0\n", std::nullopt},
             {"some avg10=0.00 avg60=0.00 avg300=0.00\n", std::nullopt},
             {"some avg10=0.00 avg60=0.00 avg300=0.00 total=0 more=1\n", std::nullopt},
             {"some  avg10=0.00 avg60=0.00 avg300=0.00 total=0\n", std::nullopt},
             {"full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n", std::nullopt},
             {"some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull garbage\n", std::nullopt},
             {"some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n"
              "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n"
              "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n",
              std::nullopt},
             {"", std::nullopt},
         }) {
        SCOPED_TRACE(std::string(test.text));
        EXPECT_EQ(cpu_pressure_in(test.text), test.expected);
    }
}

// The whole text, less an optional final newline, has to equal one of the four names, with case
// counting. "enabled disabled" is therefore refused and not read by its first word.
TEST(SchedExt, ReadsTheStateByItsName) {
    struct Case {
        std::string_view text;
        std::optional<SchedExtState> expected;
    };
    for (const auto& test : std::vector<Case>{
             {"disabled\n", SchedExtState::disabled},
             {"enabling\n", SchedExtState::enabling},
             {"enabled\n", SchedExtState::enabled},
             {"disabling", SchedExtState::disabling},
             {"Enabled\n", std::nullopt},
             {"enabled disabled\n", std::nullopt},
             {"", std::nullopt},
         }) {
        SCOPED_TRACE(std::string(test.text));
        EXPECT_EQ(sched_ext_state_in(test.text), test.expected);
    }
}

// The files of a made-up group folder, by name: cgroup.events is what tells a
// group from the root, cgroup.controllers whether the cpu controller is there.
using GroupFiles = std::map<std::string, std::string>;

// The starting point for most rows below, which change only what they are about. Expected values
// elsewhere repeat these figures (weight 250, 4 throttled periods of 10, "1.25" as 125), so a
// change here has to be made there too.
const GroupFiles enabled_group{
    {"cgroup.controllers", "cpuset cpu io memory pids\n"},
    {"cgroup.events", "populated 1\nfrozen 0\n"},
    {"cpu.weight", "250\n"},
    {"cpu.max", "50000 100000\n"},
    {"cpu.stat", "usage_usec 9\nnr_periods 10\nnr_throttled 4\nthrottled_usec 900\n"},
    {"cpu.pressure",
     "some avg10=1.25 avg60=0.40 avg300=0.08 total=5138\n"
     "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n"},
};

// The group with `changes` made: a file's new text, or an empty text for a file
// that is not there.
GroupFiles group_with(const GroupFiles& changes) {
    // Works on a copy, so that one row's changes do not reach the next. Since an empty text means
    // removal, a file that is there but lists nothing has to be given as "\n", as the group
    // without any controller does with cgroup.controllers.
    GroupFiles files = enabled_group;
    for (const auto& [name, text] : changes) {
        if (text.empty()) {
            files.erase(name);
        } else {
            files[name] = text;
        }
    }
    return files;
}

// GoogleTest builds a new fixture object for each test, so each test starts with a folder of its
// own. Within one test the same folder serves one row after another, which is why read() has to
// leave it as it found it.
class GroupFolder : public ::testing::Test {
  protected:
    // Reads a folder that holds exactly `files`.
    GroupCpu read(const GroupFiles& files) {
        for (const auto& [name, text] : files) {
            // EXPECT and not ASSERT, because a fatal assertion returns without a value and so
            // compiles only in a function returning void. After a failed write the reading still
            // goes on.
            EXPECT_TRUE(test_support::write_file(folder_ / name, text)) << name;
        }
        GroupCpu group = read_group_cpu(folder_.path());
        // Takes away every file written above. Otherwise a cpu.weight left by one row would still
        // be there in a later row that expects it to be missing.
        for (const auto& [name, text] : files) {
            unlink((folder_ / name).c_str());
        }
        return group;
    }
    std::string path_of(std::string_view name) const { return folder_ / name; }

    TemporaryFolder folder_{"group-cpu"};
};

TEST_F(GroupFolder, ReadsEachFileOfAGroupWithTheController) {
    const GroupCpu group = read(enabled_group);
    // The inner std::uint64_t gives the fact exactly the type it stores; a plain int would need a
    // narrowing conversion.
    EXPECT_EQ(group.weight, (CpuFileFact<std::uint64_t>{std::uint64_t{250}}));
    // The outer parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // comma between the two initializers would otherwise split the macro's argument.
    EXPECT_EQ(group.max, (CpuFileFact<CpuMax>{CpuMax{.quota_us = 50000, .period_us = 100000}}));
    EXPECT_EQ(group.throttling, (CpuFileFact<CpuThrottling>{CpuThrottling{
                                    .periods = 10, .throttled_periods = 4, .throttled_us = 900}}));
    EXPECT_EQ(group.pressure, (CpuFileFact<CpuPressure>{CpuPressure{
                                  .avg10 = 125, .avg60 = 40, .avg300 = 8, .total_us = 5138}}));
}

// What is missing as a matter of course is said so, not shown as a failure,
// and nothing else is taken for such an absence.
TEST_F(GroupFolder, TellsNormalAbsencesFromFailures) {
    // These four are what enabled_group reads as, so a row can use them for each file it leaves
    // alone. They show that one file's absence or failure does not spoil the facts read from the
    // others.
    const CpuPressure pressure{.avg10 = 125, .avg60 = 40, .avg300 = 8, .total_us = 5138};
    const CpuFileFact<std::uint64_t> weight = std::uint64_t{250};
    const CpuFileFact<CpuMax> max = CpuMax{.quota_us = 50000, .period_us = 100000};
    const CpuFileFact<CpuThrottling> throttling =
        CpuThrottling{.periods = 10, .throttled_periods = 4, .throttled_us = 900};
    // The expected failure carries the full path and the system's text for ENOENT, so the
    // comparison also checks which file was blamed.
    const auto missing = [this](std::string_view name) {
        return Unavailable{path_of(name), "No such file or directory"};
    };
    // For a file that could be opened and read but whose text its parser refused, as opposed to
    // one that is not there.
    const auto unexpected = [this](std::string_view name) {
        return Unavailable{path_of(name), "unexpected contents"};
    };
    // The initializers go by position: weight, max, throttling, pressure. The expected values in
    // the rows below rely on the same order.
    const auto all = [](NoCpuFile none) { return GroupCpu{none, none, none, none}; };
    struct Case {
        std::string_view name;
        GroupFiles files;
        GroupCpu expected;
    };
    // The same missing file means different things by its surroundings. Without cpu.max the answer
    // is root_group where cgroup.events is missing too, controller_not_enabled where
    // cgroup.controllers lacks "cpu", and no_bandwidth_control where it lists it. For cpu.stat,
    // having none of the three counts is such an absence, but a malformed count is a failure. In
    // the folder that is no group, the weight's failure names cgroup.controllers, the file that
    // would have settled the question, and cpu.stat is still read because it is there.
    for (const auto& test : std::vector<Case>{
             {"the root, with neither cpu.stat nor cpu.pressure, as older kernels have it",
              {{"cgroup.controllers", "cpu memory\n"}},
              all(NoCpuFile::root_group)},
             {"the root, with both",
              {{"cgroup.controllers", "cpu memory\n"},
               {"cpu.stat", "usage_usec 1\n"},
               {"cpu.pressure", enabled_group.at("cpu.pressure")}},
              GroupCpu{NoCpuFile::root_group, NoCpuFile::root_group, NoCpuFile::root_group,
                       pressure}},
             {"a group whose parent does not enable the controller",
              group_with({{"cgroup.controllers", "memory pids\n"},
                          {"cpu.weight", ""},
                          {"cpu.max", ""},
                          {"cpu.stat", "usage_usec 9\nuser_usec 5\nsystem_usec 4\n"}}),
              GroupCpu{NoCpuFile::controller_not_enabled, NoCpuFile::controller_not_enabled,
                       NoCpuFile::controller_not_enabled, pressure}},
             {"a group without any controller",
              group_with({{"cgroup.controllers", "\n"}, {"cpu.weight", ""}, {"cpu.max", ""}}),
              GroupCpu{NoCpuFile::controller_not_enabled, NoCpuFile::controller_not_enabled,
                       NoCpuFile::controller_not_enabled, pressure}},
             {"a kernel that keeps no cap per group",
              group_with({{"cpu.max", ""}, {"cpu.stat", "usage_usec 9\n"}}),
              GroupCpu{weight, NoCpuFile::no_bandwidth_control, NoCpuFile::no_bandwidth_control,
                       pressure}},
             {"a cap kept for another scheduler than the fair one",
              group_with({{"cpu.stat", "usage_usec 9\n"}}),
              GroupCpu{weight, max, NoCpuFile::no_bandwidth_control, pressure}},
             {"a kernel without pressure information", group_with({{"cpu.pressure", ""}}),
              GroupCpu{weight, max, throttling, NoCpuFile::pressure_off}},
             // The controller is listed, so its missing file is a failure.
             {"a group that lists the controller but lacks cpu.weight",
              group_with({{"cpu.weight", ""}}),
              GroupCpu{missing("cpu.weight"), max, throttling, pressure}},
             // Nothing tells that the group is there, so nothing is taken as absent.
             {"a folder that is no group",
              group_with({{"cgroup.controllers", ""},
                          {"cpu.weight", ""},
                          {"cpu.max", ""},
                          {"cpu.pressure", ""}}),
              GroupCpu{missing("cgroup.controllers"), missing("cpu.max"), throttling,
                       missing("cpu.pressure")}},
             {"a group without cpu.stat", group_with({{"cpu.stat", ""}}),
              GroupCpu{weight, max, missing("cpu.stat"), pressure}},
             {"files out of form",
              group_with({{"cpu.weight", "0\n"},
                          {"cpu.max", "max\n"},
                          {"cpu.stat", "nr_periods 1\nnr_throttled x\nthrottled_usec 3\n"},
                          {"cpu.pressure", "some avg10=1.2 avg60=0 avg300=0 total=0\n"}}),
              GroupCpu{unexpected("cpu.weight"), unexpected("cpu.max"), unexpected("cpu.stat"),
                       unexpected("cpu.pressure")}},
         }) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(read(test.files), test.expected);
    }
}

class SchedExtFolder : public ::testing::Test {
  protected:
    // Has to be declared before folder_, whose initializer uses it: members are initialized in the
    // order of their declaration. Only this outer folder is created; the path in folder_ does not
    // exist until a test makes it.
    TemporaryFolder kernel_{"sched-ext"};
    std::string folder_ = kernel_ / "sched_ext";
};

TEST_F(SchedExtFolder, IsNotBuiltInWhereTheFolderIsMissing) {
    // The parent folder exists and sched_ext in it does not. That gives a known fact with built_in
    // false, not an Unavailable.
    const auto sched_ext = read_sched_ext(folder_);
    // The std::get on the right is evaluated only when the assertion fails, which is when the fact
    // does hold an Unavailable. It would throw if it ran on a known fact.
    ASSERT_NE(known(sched_ext), nullptr) << std::get<Unavailable>(sched_ext).reason;
    EXPECT_FALSE(known(sched_ext)->built_in);
}

// As where a sandbox mounts no /sys: that says nothing of the kernel.
TEST_F(SchedExtFolder, IsUnknownWhereTheFolderAboveIsMissingToo) {
    // Never created, so both this folder and the one below it are missing. The failure has to name
    // this upper folder and not the sched_ext path that was asked for.
    const std::string above = kernel_ / "kernel";
    EXPECT_EQ(read_sched_ext(above + "/sched_ext"),
              (Fact<SchedExt>{Unavailable{above, "No such file or directory"}}));
}

// The name comes from root/ops, and only the state "enabled" lets it through: the "enabling" row
// has the same root/ops and still expects an empty scheduler. A missing root/ops while enabled
// leaves the name empty and is no failure, whereas a state of unknown name makes the whole fact
// unavailable.
TEST_F(SchedExtFolder, NamesTheSchedulerOnlyWhileEnabled) {
    ASSERT_EQ(mkdir(folder_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((folder_ + "/root").c_str(), 0755), 0);
    struct Case {
        std::string_view state;
        std::string_view ops;  // empty where there is no root/ops
        Fact<SchedExt> expected;
    };
    for (const auto& test : std::vector<Case>{
             {"enabled\n", "simple_fifo\n",
              SchedExt{
                  .built_in = true, .state = SchedExtState::enabled, .scheduler = "simple_fifo"}},
             {"disabled\n", "",
              SchedExt{.built_in = true, .state = SchedExtState::disabled, .scheduler = ""}},
             {"enabling\n", "simple_fifo\n",
              SchedExt{.built_in = true, .state = SchedExtState::enabling, .scheduler = ""}},
             // Unloaded between the two reads.
             {"enabled\n", "",
              SchedExt{.built_in = true, .state = SchedExtState::enabled, .scheduler = ""}},
             {"on\n", "", Unavailable{folder_ + "/state", "unexpected contents"}},
         }) {
        // Both texts go into the trace because two rows share the state "enabled\n" and differ
        // only in root/ops.
        SCOPED_TRACE(std::string(test.state) + std::string(test.ops));
        const std::string ops = folder_ + "/root/ops";
        ASSERT_TRUE(test_support::write_file(folder_ + "/state", test.state));
        // Removes what the row before may have left, so that an empty `ops` really means no file.
        // The result is ignored, since on the first row there is nothing to remove. The state file
        // needs no such step, as each row writes it anew.
        unlink(ops.c_str());
        if (!test.ops.empty()) {
            ASSERT_TRUE(test_support::write_file(ops, test.ops));
        }
        EXPECT_EQ(read_sched_ext(folder_), test.expected);
    }
    // Files go first, then the inner folder, then the outer one, because rmdir only removes a
    // folder that is empty.
    unlink((folder_ + "/root/ops").c_str());
    unlink((folder_ + "/state").c_str());
    rmdir((folder_ + "/root").c_str());
    rmdir(folder_.c_str());
}

// This process's own facts, whichever cgroup version and kernel it runs on:
// the group's cpu files are read on cgroup v2 only, the sched_ext folder's
// absence is no failure, and clamps are kept as the sysctl says.
TEST(GatherGroupCpu, ReadsWhatThisKernelHas) {
    // Kept in a local for the whole test, as the pointers that known() gives below are used to its
    // end.
    const Facts facts = *gather_facts();
    const ControlGroup* group = known(facts.system.control_group);
    ASSERT_NE(group, nullptr) << std::get<Unavailable>(facts.system.control_group).reason;
    // Checked in both directions: on a cgroup v2 group the facts must be there, and on any other
    // they must be absent, not filled with failures.
    EXPECT_EQ(facts.system.group_cpu.has_value(), group->unified) << group->directory;
    const SchedExt* sched_ext = known(facts.system.sched_ext);
    ASSERT_NE(sched_ext, nullptr) << std::get<Unavailable>(facts.system.sched_ext).reason;
    // The expectation comes from looking for the same folder directly, so the test holds on
    // kernels with and without the extensible class. The clamps below are checked the same way
    // against their sysctl file.
    EXPECT_EQ(sched_ext->built_in, access("/sys/kernel/sched_ext", F_OK) == 0);
    // Has to be fatal, since the next statement dereferences the same pointer.
    ASSERT_NE(known(facts.calling_thread.kernel_has_utilization_clamps), nullptr);
    EXPECT_EQ(*known(facts.calling_thread.kernel_has_utilization_clamps),
              access("/proc/sys/kernel/sched_util_clamp_max", F_OK) == 0);
}

// A fact in words, for a child process to report.
template <typename Value, typename Describe>
std::string described(const CpuFileFact<Value>& fact, Describe describe) {
    // A fact holds one of three things: a value, a NoCpuFile or an Unavailable. With the first two
    // ruled out, the std::get below cannot throw.
    if (const auto* value = known(fact)) {
        return describe(*value);
    }
    if (const auto* none = std::get_if<NoCpuFile>(&fact)) {
        // The enumerator is written as its number, and the parent builds the text it expects from
        // the same cast, so the two agree whatever the numbers are.
        return "none " + std::to_string(static_cast<int>(*none));
    }
    const auto& failure = std::get<Unavailable>(fact);
    // No expected text contains this form, so a reading that failed makes the comparison fail and
    // shows the path and the reason in its message.
    return "unavailable (" + failure.what_failed + ": " + failure.reason + ")";
}

// Puts the four facts on one line, because the caller takes the child's report apart at its
// newlines. The labels and their order are part of what the test compares: a group with weight
// 250, a cap of 50000 in 100000 and 4 throttled periods of 10 starts "weight 250, max 50000
// 100000, throttling 4/10".
std::string described(const GroupCpu& group) {
    std::ostringstream text;
    text << "weight " << described(group.weight, [](auto weight) { return std::to_string(weight); })
         << ", max "
         << described(group.max,
                      [](const CpuMax& max) {
                          return (max.quota_us ? std::to_string(*max.quota_us) : "max") + " " +
                                 std::to_string(max.period_us);
                      })
         << ", throttling "
         << described(group.throttling,
                      [](const CpuThrottling& throttling) {
                          return std::to_string(throttling.throttled_periods) + "/" +
                                 std::to_string(throttling.periods);
                      })
         << ", pressure " << described(group.pressure, [](const CpuPressure& pressure) {
                // The pressure of a live system changes from run to run, so only its range is
                // reported; 10000 stands for 100.00 %.
                return pressure.avg10 <= 10000 ? std::string("read") : std::string("past 100 %");
            });
    return text.str();
}

// The mount point of a cgroup2 hierarchy mounted whole, from mountinfo; empty
// where there is none.
std::string cgroup2_mount_point() {
    std::istringstream mountinfo(test_support::read_file("/proc/self/mountinfo"));
    for (std::string line; std::getline(mountinfo, line);) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;) {
            words.push_back(word);
        }
        // The number of optional fields before the "-" varies, so the filesystem type can only be
        // found from there. In "30 23 0:26 / /sys/fs/cgroup rw shared:4 - cgroup2 cgroup2 rw",
        // words[3] is the mounted root "/", words[4] the mount point, and separator[1] is
        // "cgroup2".
        const auto separator = std::find(words.begin(), words.end(), "-");
        // The tests on size and separator come first, as they keep the indexing after them within
        // the words. A mount point with a backslash is passed over: the kernel writes blanks and
        // the like as octal escapes such as \040, so the word would not be the real path.
        if (words.size() > 4 && separator != words.end() && separator + 1 != words.end() &&
            separator[1] == "cgroup2" && words[3] == "/" &&
            words[4].find('\\') == std::string::npos) {
            return words[4];
        }
    }
    return {};
}

// The readers against a real cgroup v2 hierarchy: the one mounted here, or one
// that a child mounts in a mount namespace of its own, which takes the mount
// with it when it ends. The top of the hierarchy has none of the controller's
// files; a new group under it has them exactly where the top enables the
// controller, and then has the kernel's defaults and what is written to it.
TEST(GatherGroupCpu, ReadsARealCgroupV2Group) {
    // The child reports in text and leaves all assertions to the parent. The text is either "skip:
    // " with a reason, or lines in a fixed order: whether the controller is enabled, the top, the
    // new group and, only if enabled, the group after writing.
    const std::string seen = test_support::in_a_child_process([]() -> std::string {
        std::string hierarchy = cgroup2_mount_point();
        // Filled only if a hierarchy has to be mounted here. Locals are destroyed in reverse order
        // of declaration, so `scratch` goes first, then `unmount`, then this folder; moving one of
        // these declarations would break that order.
        std::optional<TemporaryFolder> mount_point;
        // Unmounts before the folder is removed, and after the group is.
        struct Unmount {
            std::string path;
            ~Unmount() {
                // The path stays empty when the hierarchy was already mounted or the mount failed,
                // so a mount that this test did not make is left alone.
                if (!path.empty()) {
                    umount2(path.c_str(), MNT_DETACH);
                }
            }
        } unmount;
        if (hierarchy.empty()) {
            mount_point.emplace("cgroup2");
            // The order matters, and || stops at the first failure, so nothing is mounted unless
            // the child has its own namespace. A new namespace still shares propagation with the
            // old one, so all mounts are made private before the new one is added; otherwise it
            // could show up outside the child.
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("none", mount_point->path().c_str(), "cgroup2", 0, nullptr) != 0) {
                return std::string("skip: no cgroup2 hierarchy is mounted, and none can be: ") +
                       std::strerror(errno);
            }
            hierarchy = unmount.path = mount_point->path();
        }
        // Needed although mountinfo showed "/" as the root: inside a cgroup namespace that root
        // can be a group further down. A real top has no cgroup.events.
        if (access((hierarchy + "/cgroup.events").c_str(), F_OK) == 0) {
            return "skip: " + hierarchy + " holds a group, not the whole hierarchy";
        }
        std::string text = "top: " + described(read_group_cpu(hierarchy)) + "\n";
        // The process ID in the name keeps test runs going on at the same time from asking for the
        // same group.
        const test_support::ScratchControlGroup scratch(hierarchy + "/group-cpu-test-" +
                                                        std::to_string(getpid()));
        if (scratch.error() != 0) {
            return "skip: cannot make a group in " + hierarchy + ": " +
                   std::strerror(scratch.error());
        }
        // cgroup.subtree_control lists the controllers that the top hands to its children. It is
        // compared word by word, so "cpuset" alone does not count as "cpu".
        std::istringstream enabled(test_support::read_file(hierarchy + "/cgroup.subtree_control"));
        const bool controller = std::find(std::istream_iterator<std::string>(enabled),
                                          std::istream_iterator<std::string>(),
                                          "cpu") != std::istream_iterator<std::string>();
        text += "new group: " + described(read_group_cpu(scratch.directory())) + "\n";
        if (controller) {
            // Both values differ from the defaults, so the reading that follows cannot pass on a
            // write that had no effect.
            if (scratch.write("cpu.weight", "250") != 0 ||
                scratch.write("cpu.max", "50000 100000") != 0) {
                return "the new group's cpu.weight or cpu.max cannot be written";
            }
            text += "written: " + described(read_group_cpu(scratch.directory())) + "\n";
        }
        return (controller ? "enabled\n" : "not enabled\n") + text;
    });
    // Checked before the text is taken apart, since a skip message has none of the lines expected
    // below.
    if (seen.starts_with("skip: ")) {
        GTEST_SKIP() << seen;
    }
    std::istringstream lines(seen);
    std::string enabled;
    std::getline(lines, enabled);
    std::string top;
    std::getline(lines, top);
    const std::string root = std::to_string(static_cast<int>(NoCpuFile::root_group));
    const std::string not_enabled =
        std::to_string(static_cast<int>(NoCpuFile::controller_not_enabled));
    const std::string pressure_off = std::to_string(static_cast<int>(NoCpuFile::pressure_off));
    EXPECT_TRUE(top.starts_with("top: weight none " + root + ", max none " + root +
                                ", throttling none " + root + ", pressure "))
        << seen;
    // Three endings are right for the top: a pressure that was read, no file there because it is
    // the root, or pressure information turned off.
    EXPECT_TRUE(top.ends_with("pressure read") || top.ends_with("pressure none " + root) ||
                top.ends_with("pressure none " + pressure_off))
        << seen;
    // Pressure information may be off on this kernel; it must not fail.
    std::string group;
    std::getline(lines, group);
    std::string written;
    // Without the controller the child sends no such line; the string then stays empty and is not
    // looked at.
    std::getline(lines, written);
    // The ending is cut off and checked by itself, then joined to the expected lines below. This
    // way they can be compared whole, whether or not this kernel has pressure information.
    const std::string group_pressure = group.substr(group.rfind(", pressure "));
    EXPECT_TRUE(group_pressure == ", pressure read" ||
                group_pressure == ", pressure none " + pressure_off)
        << seen;
    if (enabled == "enabled") {
        // A new group has weight 100 and no cap, with a period of 100000 microseconds. The test
        // moves no process into the group, so the counts are 0/0 here and still so after the cap
        // is written.
        EXPECT_EQ(group, "new group: weight 100, max max 100000, throttling 0/0" + group_pressure)
            << seen;
        EXPECT_EQ(written, "written: weight 250, max 50000 100000, throttling 0/0" + group_pressure)
            << seen;
    } else {
        // The files' absence has to be explained by the controller and not by root_group, because
        // the new group has a cgroup.events of its own.
        EXPECT_EQ(group, "new group: weight none " + not_enabled + ", max none " + not_enabled +
                             ", throttling none " + not_enabled + group_pressure)
            << seen;
    }
}

}  // namespace
}  // namespace kiv::diagnostics
