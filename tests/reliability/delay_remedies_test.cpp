// The remedies the report gives for what delays a real-time thread on its
// CPUs, pasted into a shell as printed, cut lines and all: on a copy of a
// fixture machine (tests/fixtures/machines) mounted over the kernel's files in
// a mount namespace of the test's own, each turns its verdict into none found
// on the next report; on this machine's kernel, the device interrupts' does.

#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "report_run.hpp"
#include "temporary_files.hpp"

namespace {

using reliability::ended_cleanly;
using reliability::entry;
using reliability::remedy;
using reliability::remedy_part;
using reliability::ReportRun;
using reliability::run_for_report;
using test_support::RunOptions;
using test_support::utility_path;

const std::string machines = KIV_MACHINES_DIRECTORY;

// The labels of the verdicts on delays, in the report's order.
constexpr std::array<std::string_view, 7> delay_labels{
    "CPU frequency", "idle states",     "device interrupts", "SMT",
    "page faults",   "virtual machine", "other delays"};

// The delays' verdicts that a report gives.
std::vector<std::string_view> delays_found(std::string_view report) {
    std::vector<std::string_view> found;
    std::copy_if(delay_labels.begin(), delay_labels.end(), std::back_inserter(found),
                 [report](std::string_view label) { return entry(report, "Verdict", label); });
    return found;
}

// The command of a verdict's remedy as the report prints it, for pasting into
// a shell: from the word after "as root: " up to the words that go on after
// it, " (" or ", then ", with each cut of its line (" \" and the next line's
// indent) as it stands. Nothing where the remedy has no such command, or a cut
// line within it does not end with " \", which the shell would take for the
// command's end.
std::optional<std::string> printed_command(std::string_view report, std::string_view verdict) {
    const auto what_to_do = remedy(report, verdict);
    if (!what_to_do) {
        return std::nullopt;
    }
    constexpr std::string_view as_root = "as root: ";
    const auto from = what_to_do->find(as_root);
    if (from == std::string::npos) {
        return std::nullopt;
    }
    const std::string_view rest = std::string_view(*what_to_do).substr(from + as_root.size());
    const std::string_view command =
        rest.substr(0, std::min(rest.find(" ("), rest.find(", then ")));

    // Its words, found in the report's own lines from the verdict's on.
    const auto verdicts = report.find("\nVerdict\n");
    const auto line = report.find("\n  " + std::string(verdict) + ": ", verdicts);
    const auto said = report.find("what to do:", line);
    if (verdicts == std::string_view::npos || line == std::string_view::npos ||
        said == std::string_view::npos) {
        return std::nullopt;
    }
    std::istringstream words{std::string(command)};
    std::string word;
    words >> word;
    const auto start = report.find(word, report.find("as root:", said));
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    auto at = start + word.size();
    while (words >> word) {
        if (report.substr(at).starts_with(" \\\n")) {
            at = report.find_first_not_of(' ', at + 3);
        } else if (report.substr(at).starts_with(" ")) {
            ++at;
        } else {
            return std::nullopt;
        }
        if (at == std::string_view::npos || !report.substr(at).starts_with(word)) {
            return std::nullopt;
        }
        at += word.size();
    }
    return std::string(report.substr(start, at - start));
}

// A copy of a fixture machine, its managed interrupts' files read-only as the
// kernel makes them, and the runs of programs with it mounted over the
// kernel's files in a mount namespace of their own.
class MountedMachine {
  public:
    explicit MountedMachine(std::string_view name)
        : copy_(machines + "/" + std::string(name), "delay_remedies_test") {
        EXPECT_TRUE(test_support::make_listed_read_only(copy_));
    }

    // The utility's report, started under `starter` (such as taskset's words).
    ReportRun report(const std::vector<std::string>& starter = {}) const {
        RunOptions options;
        options.wrapper = reliability::with_mounts_changed(mounting_script());
        options.wrapper.insert(options.wrapper.end(), starter.begin(), starter.end());
        return run_for_report(utility_path, options);
    }

    // A command pasted into a shell, as root.
    test_support::ProcessResult shell(const std::string& command) const {
        RunOptions options;
        options.wrapper = reliability::with_mounts_changed(mounting_script());
        options.arguments = {"-c", command};
        return test_support::run_process("/bin/sh", options);
    }

    std::string operator/(std::string_view name) const { return copy_ / name; }

  private:
    // Mounts each of the machine's files and folders over the kernel's; a
    // mount that fails stops the script, so that nothing it runs can write to
    // the kernel's own files. The machines have no /sys/hypervisor: an empty
    // folder hides this machine's.
    std::string mounting_script() const {
        std::string script = "set -e\n";
        for (const std::string_view path :
             {"sys/devices/system/cpu", "sys/devices/system/clocksource/clocksource0",
              "sys/kernel/mm/transparent_hugepage", "proc/cmdline", "proc/cpuinfo", "proc/stat",
              "proc/meminfo", "proc/interrupts", "proc/irq"}) {
            script += "mount --bind '" + copy_ / path + "' /" + std::string(path) + "\n";
        }
        script += "if [ -d /sys/hypervisor ]; then mount -t tmpfs none /sys/hypervisor; fi\n";
        return script + "exec \"$@\"\n";
    }

    test_support::FolderCopy copy_;
};

// The CPUs this process may run on, which the utility judges as the calling
// thread's: the fixture machines all have CPUs 0 and 1.
bool runs_on_the_machines_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return false;
    }
    for (int cpu = 2; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            return false;
        }
    }
    return true;
}

// Each delay the utility finds on a fixture machine, for the calling thread's
// CPUs 0-1, and each remedy pasted in turn: the next report finds all the
// others but that one, and none at all once each has its remedy. The
// utility's own thread is no real-time thread, so no page faults are judged;
// a virtual machine's delay has no remedy from inside.
TEST(DelayRemediesOnFixtureMachines, EachTurnsItsVerdictWhenPastedAsPrinted) {
    if (geteuid() != 0 || !reliability::can_make_mount_namespaces()) {
        GTEST_SKIP() << "only root may mount a fixture machine over /sys and /proc";
    }
    if (!runs_on_the_machines_cpus()) {
        GTEST_SKIP() << "the fixture machines describe CPUs 0 and 1, and this process may run on "
                        "others";
    }
    struct Case {
        std::string_view machine;
        std::vector<std::string_view> found;
        std::vector<std::string_view> remedied;  // in this order
    };
    for (const auto& test : std::vector<Case>{
             // powersave, C10 uncapped, interrupts that may go to 2-7, and
             // CPUs 4 and 5 sharing the cores.
             {"intel-pstate-epp",
              {"CPU frequency", "idle states", "device interrupts", "SMT"},
              {"CPU frequency", "idle states", "device interrupts", "SMT"}},
             // One policy for all four CPUs, which the remedy reaches through
             // each CPU's link to it.
             {"acpi-schedutil",
              {"CPU frequency", "idle states", "device interrupts"},
              {"device interrupts", "idle states", "CPU frequency"}},
             // At performance already; 2-3 are capped, but 0-1 are not.
             {"isolated",
              {"idle states", "device interrupts", "SMT"},
              {"SMT", "device interrupts", "idle states"}},
             // Both CPUs are the calling thread's, and both online ones: the
             // program is to start on CPU 1, which the interrupts leave.
             {"virtual-machine", {"device interrupts", "virtual machine"}, {"device interrupts"}},
         }) {
        SCOPED_TRACE(test.machine);
        const MountedMachine machine(test.machine);
        std::vector<std::string> starter;
        auto run = machine.report(starter);
        ASSERT_TRUE(ended_cleanly(run, true));
        ASSERT_TRUE(run.report.find("\nCPUs of the calling thread\n") != std::string::npos)
            << run.report;
        auto still_found = test.found;
        EXPECT_EQ(delays_found(run.report), still_found) << run.report;
        for (const std::string_view label : test.remedied) {
            SCOPED_TRACE(label);
            const auto command = printed_command(run.report, label);
            ASSERT_TRUE(command) << run.report;
            const auto pasted = machine.shell(*command);
            ASSERT_EQ(pasted.exit_status, 0) << *command << ": " << pasted.standard_error;
            ASSERT_EQ(pasted.standard_error, "") << *command;
            // Where the threads are to keep to a CPU, the program starts there.
            const std::string keep_to = remedy_part(remedy(run.report, label).value_or(""),
                                                    "start the program under ", " (");
            if (!keep_to.empty()) {
                std::istringstream words(keep_to);
                starter.assign(std::istream_iterator<std::string>(words), {});
            }
            run = machine.report(starter);
            ASSERT_TRUE(ended_cleanly(run, true));
            std::erase(still_found, label);
            if (still_found.empty()) {
                still_found.push_back("other delays");
            }
            EXPECT_EQ(delays_found(run.report), still_found) << *command << "\n" << run.report;
        }
        if (still_found == std::vector<std::string_view>{"other delays"}) {
            EXPECT_TRUE(entry(run.report, "Verdict", "other delays")
                            .value_or("")
                            .starts_with("none found on CPU"))
                << run.report;
        }
    }
}

// The remedies write the files a kernel reads them from: the governor of the
// policy that a CPU's cpufreq link leads to, the CPU's resume latency cap, SMT's
// control, and each moved interrupt's allowed CPUs. (A real kernel also turns
// smt/active to 0 and takes the siblings offline, which a fixture cannot; the
// judge takes the control alone for SMT turned off.)
TEST(DelayRemediesOnFixtureMachines, WriteWhatTheKernelReads) {
    if (geteuid() != 0 || !reliability::can_make_mount_namespaces()) {
        GTEST_SKIP() << "only root may mount a fixture machine over /sys and /proc";
    }
    if (!runs_on_the_machines_cpus()) {
        GTEST_SKIP() << "the fixture machines describe CPUs 0 and 1, and this process may run on "
                        "others";
    }
    const MountedMachine machine("intel-pstate-epp");
    const auto run = machine.report();
    ASSERT_TRUE(ended_cleanly(run, true));
    for (const std::string_view label :
         {"CPU frequency", "idle states", "device interrupts", "SMT"}) {
        const auto command = printed_command(run.report, label);
        ASSERT_TRUE(command) << label << "\n" << run.report;
        ASSERT_EQ(machine.shell(*command).exit_status, 0) << *command;
    }
    const std::string cpu = "sys/devices/system/cpu/";
    const std::map<std::string, std::string> expected{
        {cpu + "cpufreq/policy0/scaling_governor", "performance\n"},
        {cpu + "cpufreq/policy1/scaling_governor", "performance\n"},
        {cpu + "cpufreq/policy2/scaling_governor", "powersave\n"},
        {cpu + "cpu0/power/pm_qos_resume_latency_us", "20\n"},
        {cpu + "cpu1/power/pm_qos_resume_latency_us", "20\n"},
        {cpu + "cpu2/power/pm_qos_resume_latency_us", "0\n"},
        {cpu + "smt/control", "off\n"},
        {cpu + "smt/active", "1\n"},
        // Those delivered to CPU 0 or 1 that may be moved, sent to CPUs 2-7.
        {"proc/irq/0/smp_affinity_list", "2-7\n"},
        {"proc/irq/9/smp_affinity_list", "2-7\n"},
        {"proc/irq/120/smp_affinity_list", "2-7\n"},
        {"proc/irq/122/smp_affinity_list", "2-7\n"},
        {"proc/irq/136/smp_affinity_list", "2-7\n"},
        {"proc/irq/137/smp_affinity_list", "2-7\n"},
        // The nvme queues' are the kernel's; rtc0's lands on CPU 2.
        {"proc/irq/127/smp_affinity_list", "0\n"},
        {"proc/irq/128/smp_affinity_list", "1\n"},
        {"proc/irq/8/smp_affinity_list", "0-7\n"},
    };
    for (const auto& [path, text] : expected) {
        EXPECT_EQ(test_support::read_file(machine / path), text) << path;
    }
}

// Every interrupt's allowed CPUs on this machine, written back as they were
// when it goes, whatever a test did in between.
class InterruptAffinities {
  public:
    InterruptAffinities() {
        std::error_code error;
        for (const auto& folder : std::filesystem::directory_iterator("/proc/irq", error)) {
            const std::string path = folder.path() / "smp_affinity_list";
            if (std::filesystem::exists(path)) {
                saved_.emplace(path, test_support::read_file(path));
            }
        }
    }
    InterruptAffinities(const InterruptAffinities&) = delete;
    InterruptAffinities& operator=(const InterruptAffinities&) = delete;
    ~InterruptAffinities() {
        for (const auto& [path, text] : saved_) {
            if (test_support::read_file(path) != text) {
                EXPECT_TRUE(test_support::write_file(path, text)) << "restoring " << path;
            }
        }
    }

    // The interrupts whose allowed CPUs are not what they were.
    std::vector<std::string> changed() const {
        std::vector<std::string> paths;
        for (const auto& [path, text] : saved_) {
            if (test_support::read_file(path) != text) {
                paths.push_back(path);
            }
        }
        return paths;
    }

  private:
    std::map<std::string, std::string> saved_;
};

// On this kernel: the interrupts the report says could go elsewhere, moved by
// its remedy as printed, leave the CPU it keeps the program to, and the next
// report there finds none. Every interrupt's affinity is put back afterwards.
TEST(DelayRemediesOnThisMachine, MovingTheInterruptsTurnsTheirVerdict) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root may move interrupts";
    }
    auto run = run_for_report(utility_path);
    ASSERT_TRUE(ended_cleanly(run, true));
    if (!entry(run.report, "Verdict", "device interrupts")) {
        GTEST_SKIP() << "no interrupt that could go elsewhere lands on this process's CPUs";
    }
    if (remedy(run.report, "device interrupts").value_or("").starts_with("nothing")) {
        GTEST_SKIP() << "this machine has no other CPU to send the interrupts to";
    }
    const auto command = printed_command(run.report, "device interrupts");
    ASSERT_TRUE(command) << run.report;
    ASSERT_TRUE(command->find("/proc/irq/") != std::string::npos) << *command;

    const InterruptAffinities affinities;
    RunOptions as_root;
    as_root.arguments = {"-c", *command};
    const auto pasted = test_support::run_process("/bin/sh", as_root);
    ASSERT_EQ(pasted.exit_status, 0) << *command << ": " << pasted.standard_error;
    EXPECT_FALSE(affinities.changed().empty()) << *command;

    RunOptions kept;
    const std::string keep_to = remedy_part(remedy(run.report, "device interrupts").value_or(""),
                                            "start the program under ", " (");
    std::istringstream words(keep_to);
    kept.wrapper.assign(std::istream_iterator<std::string>(words), {});
    run = run_for_report(utility_path, kept);
    ASSERT_TRUE(ended_cleanly(run, true));
    EXPECT_EQ(entry(run.report, "Verdict", "device interrupts"), std::nullopt)
        << *command << "\nthen under '" << keep_to << "':\n"
        << run.report;
}

}  // namespace
