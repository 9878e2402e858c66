// The delays judged on the fixture machines' CPUs (tests/fixtures/machines),
// their facts read by the readers from each machine's files: what each
// machine makes a real-time thread wait for there, and what it does not once
// a file says otherwise.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "facts.hpp"
#include "reading/cpu_power.hpp"
#include "reading/device_interrupts.hpp"
#include "reading/kernel_files.hpp"
#include "temporary_files.hpp"
#include "verdicts.hpp"

namespace kiv::diagnostics {
namespace {

const std::string machines = KIV_MACHINES_DIRECTORY;

constexpr pid_t audio_thread = 4243;
constexpr pid_t video_thread = 4244;

std::string listed(const CpuList& cpus) {
    std::string text;
    for (const unsigned cpu : cpus) {
        text += (text.empty() ? "" : ",") + std::to_string(cpu);
    }
    return text.empty() ? "-" : text;
}

// One line for a verdict, so a case states what it expects: its kind, its set
// and CPUs, and what belongs to that kind alone.
std::string described(const DelayVerdict& verdict) {
    constexpr std::string_view kinds[] = {"frequency lowered", "deep idle state",
                                          "device interrupts", "SMT sibling",
                                          "major faults",      "virtual machine"};
    static_assert(std::size(kinds) == static_cast<std::size_t>(Delay::last) + 1);
    std::string text = std::string(kinds[static_cast<std::size_t>(verdict.delay)]) + " on set " +
                       std::to_string(verdict.set) + " CPUs " + listed(verdict.cpus);
    if (verdict.delay == Delay::device_interrupts) {
        text += ": irqs";
        for (const unsigned number : verdict.interrupts) {
            text += " " + std::to_string(number);
        }
        text += " to " + listed(verdict.move_to);
        if (verdict.keep_to) {
            text += ", threads kept to " + std::to_string(*verdict.keep_to);
        }
    }
    if (verdict.delay == Delay::major_faults) {
        text += ": thread " + std::to_string(verdict.thread);
    }
    return text;
}

std::vector<std::string> described(const std::vector<DelayVerdict>& verdicts) {
    std::vector<std::string> lines;
    std::transform(verdicts.begin(), verdicts.end(), std::back_inserter(lines),
                   [](const DelayVerdict& verdict) { return described(verdict); });
    return lines;
}

ThreadRow fifo_thread(pid_t tid, std::uint64_t major_faults) {
    return ThreadRow{.tid = tid,
                     .name = "audio",
                     .policy = SCHED_FIFO,
                     .real_time_priority = 50,
                     .minor_faults = 3120,
                     .major_faults = major_faults};
}

// A file of the copy and what is written to it before its facts are read.
struct Change {
    std::string path;
    std::string text;
};

// The facts a report gathers for `sets`, read from a copy of the machine
// `name` changed by `changes`: its online CPUs, the power facts and the device
// interrupts of the sets' CPUs, and the threads' rows.
Facts facts_of_machine(std::string_view name, const std::vector<Change>& changes,
                       const std::vector<RealTimeCpus>& sets, const std::vector<ThreadRow>& rows,
                       std::uint64_t locked_bytes) {
    const test_support::FolderCopy copy(machines + "/" + std::string(name), "delays_test");
    EXPECT_TRUE(test_support::make_listed_read_only(copy));
    for (const auto& change : changes) {
        EXPECT_TRUE(test_support::write_file(copy / change.path, change.text)) << change.path;
    }
    Facts facts;
    const auto online =
        parse_cpu_list(test_support::read_file(copy / "sys/devices/system/cpu/online"));
    EXPECT_TRUE(online);
    facts.system.online_cpus = online.value_or(CpuList{});
    facts.threads = rows;
    facts.permissions.locked_bytes = locked_bytes;
    auto& delays = facts.cpu_delays;
    delays.sets = sets;
    for (const auto& set : sets) {
        CpuList all;
        std::set_union(delays.cpus.begin(), delays.cpus.end(), set.cpus.begin(), set.cpus.end(),
                       std::back_inserter(all));
        delays.cpus = std::move(all);
    }
    delays.power =
        std::move(*read_cpu_power(delays.cpus, test_support::read_file(copy / "proc/cmdline"),
                                  cpu_power_paths_under(copy.path())));
    delays.interrupts = read_device_interrupts(
        delays.cpus, sets.size() > 1 ? CountsPerCpu::kept : CountsPerCpu::summed, copy / "proc");
    return facts;
}

struct MachineCase {
    std::string_view machine;
    std::vector<RealTimeCpus> sets;
    std::vector<ThreadRow> rows{};
    std::uint64_t locked_bytes = 0;
    std::vector<std::string> expected{};
    std::vector<Change> changes{};
};

// Each machine as make-machines writes it; the expected verdicts follow from
// its files, as the comments say.
TEST(DelaysOnFixtureMachines, AreWhatTheMachinesFilesSay) {
    for (const auto& test : std::vector<MachineCase>{
             // Every policy is intel_pstate's powersave. CPU 2 may reach C10
             // (890 us) with no cap; its sibling is CPU 6. rtc0 (8), enp2s0
             // (135) and its queue 2 (138) land on CPU 2 and may go anywhere;
             // nvme0q3 (129) lands there too, but its affinity is the kernel's.
             {.machine = "intel-pstate-epp",
             .sets = {{.cpus = {2}, .threads = {audio_thread}}},
             .rows = {fifo_thread(audio_thread, 12)},
             .expected = {"frequency lowered on set 0 CPUs 2", "deep idle state on set 0 CPUs 2",
                          "device interrupts on set 0 CPUs 2: irqs 8 135 138 to 0,1,3,4,5,6,7",
                          "SMT sibling on set 0 CPUs 6",
                          "major faults on set 0 CPUs 2: thread 4243"}},
             // C8 and C10 are off on CPU 6, but C6 takes 85 us to leave.
             {.machine = "intel-pstate-epp",
             .sets = {{.cpus = {6}, .threads = {audio_thread}}},
             .rows = {fifo_thread(audio_thread, 0)},
             .expected = {"frequency lowered on set 0 CPUs 6", "deep idle state on set 0 CPUs 6",
                          "device interrupts on set 0 CPUs 6: irqs 1 to 0,1,2,3,4,5,7",
                          "SMT sibling on set 0 CPUs 2"}},
             // The calling thread may run on every CPU, so the interrupts have
             // nowhere else to go: its threads are to keep to CPU 3, which acpi
             // (9) and enp0s25 (28) leave. One policy, schedutil, for all.
             {.machine = "acpi-schedutil",
             .sets = {{.cpus = {0, 1, 2, 3}, .threads = {}}},
             .expected = {"frequency lowered on set 0 CPUs 0,1,2,3",
                          "deep idle state on set 0 CPUs 0,1,2,3",
                          "device interrupts on set 0 CPUs 0,1,2,3: irqs 9 28 to 0,1,2, threads "
                          "kept to 3"}},
             // At performance, capped at 20 us and at polling: no frequency or
             // idle delay. Of the interrupts on 2-3 only enp3s0's queue 2 (135)
             // may be moved, the driver's hint notwithstanding; the nvme queues
             // are managed. The faults do not count with memory locked.
             {.machine = "isolated",
             .sets = {{.cpus = {2, 3}, .threads = {audio_thread}}},
             .rows = {fifo_thread(audio_thread, 40)},
             .locked_bytes = 8 << 20,
             .expected = {"device interrupts on set 0 CPUs 2,3: irqs 135 to 0,1,4,5,6,7",
                          "SMT sibling on set 0 CPUs 6,7"}},
             // A thread on CPU 1, outside the isolated CPUs, whose idle states
             // have no cap: its interrupts are to go to the other CPUs that are
             // not set apart, not to 2-3.
             {.machine = "isolated",
             .sets = {{.cpus = {1}, .threads = {audio_thread}}},
             .rows = {fifo_thread(audio_thread, 0)},
             .expected = {"deep idle state on set 0 CPUs 1",
                          "device interrupts on set 0 CPUs 1: irqs 1 132 134 to 0,4,5,6,7",
                          "SMT sibling on set 0 CPUs 5"}},
             // No cpufreq and no cpuidle driver; the hypervisor flag. Both CPUs
             // are the calling thread's, so its threads are to keep to CPU 1;
             // virtio1-req.0 (30) is managed.
             {.machine = "virtual-machine",
             .sets = {{.cpus = {0, 1}, .threads = {}}},
             .expected = {"device interrupts on set 0 CPUs 0,1: irqs 1 8 12 27 28 to 0, threads "
                          "kept to 1",
                          "virtual machine on set 0 CPUs 0,1"}},
         }) {
        SCOPED_TRACE(std::string(test.machine) + " CPUs " + listed(test.sets.front().cpus));
        const Facts facts =
            facts_of_machine(test.machine, test.changes, test.sets, test.rows, test.locked_bytes);
        EXPECT_EQ(described(judge_delays(facts)), test.expected);
    }
}

// Each delay judged on CPU 2 of intel-pstate-epp, whose files a case changes
// as a remedy would, or just short of it: the delay goes exactly when the
// change reaches the bound.
TEST(DelaysOnFixtureMachines, GoWhenTheFilesSaySo) {
    const std::string cpu = "sys/devices/system/cpu/";
    const std::string frequency = "frequency lowered on set 0 CPUs 2";
    const std::string idle = "deep idle state on set 0 CPUs 2";
    const std::string interrupts =
        "device interrupts on set 0 CPUs 2: irqs 8 135 138 to 0,1,3,4,5,6,7";
    const std::string smt = "SMT sibling on set 0 CPUs 6";
    const std::string faults = "major faults on set 0 CPUs 2: thread 4243";
    struct Case {
        std::string_view why;
        std::vector<Change> changes;
        std::uint64_t locked_bytes;
        std::vector<std::string> expected;
    };
    for (const auto& test : std::vector<Case>{
             {"as made", {}, 0, {frequency, idle, interrupts, smt, faults}},
             {"performance",
              {{cpu + "cpufreq/policy2/scaling_governor", "performance\n"}},
              0,
              {idle, interrupts, smt, faults}},
             // Another CPU's policy is not CPU 2's.
             {"performance elsewhere",
              {{cpu + "cpufreq/policy3/scaling_governor", "performance\n"}},
              0,
              {frequency, idle, interrupts, smt, faults}},
             {"capped at the bound",
              {{cpu + "cpu2/power/pm_qos_resume_latency_us", "20\n"}},
              0,
              {frequency, interrupts, smt, faults}},
             {"capped above it",
              {{cpu + "cpu2/power/pm_qos_resume_latency_us", "21\n"}},
              0,
              {frequency, idle, interrupts, smt, faults}},
             {"capped at polling",
              {{cpu + "cpu2/power/pm_qos_resume_latency_us", "n/a\n"}},
              0,
              {frequency, interrupts, smt, faults}},
             // C6 to C10 off: C1E, 10 us, is the deepest left.
             {"deep states off",
              {{cpu + "cpu2/cpuidle/state3/disable", "1\n"},
               {cpu + "cpu2/cpuidle/state4/disable", "1\n"},
               {cpu + "cpu2/cpuidle/state5/disable", "1\n"}},
              0,
              {frequency, interrupts, smt, faults}},
             // C10 alone off leaves C8, 200 us.
             {"deepest state off",
              {{cpu + "cpu2/cpuidle/state5/disable", "1\n"}},
              0,
              {frequency, idle, interrupts, smt, faults}},
             // Deepest exactly at the bound: C6 made 20 us to leave, C8 and C10 off.
             {"deepest at the bound",
              {{cpu + "cpu2/cpuidle/state3/latency", "20\n"},
               {cpu + "cpu2/cpuidle/state4/disable", "1\n"},
               {cpu + "cpu2/cpuidle/state5/disable", "1\n"}},
              0,
              {frequency, interrupts, smt, faults}},
             // A move waits for the interrupt's next arrival, so its effective
             // CPU is still 2: the allowed ones say it goes.
             {"rtc0 moved",
              {{"proc/irq/8/smp_affinity_list", "0-1,3-7\n"}},
              0,
              {frequency, idle, "device interrupts on set 0 CPUs 2: irqs 135 138 to 0,1,3,4,5,6,7",
               smt, faults}},
             {"rtc0 moved but to CPU 2 too",
              {{"proc/irq/8/smp_affinity_list", "2-7\n"}},
              0,
              {frequency, idle, interrupts, smt, faults}},
             {"all moved",
              {{"proc/irq/8/smp_affinity_list", "0\n"},
               {"proc/irq/135/smp_affinity_list", "0-1\n"},
               {"proc/irq/138/smp_affinity_list", "7\n"}},
              0,
              {frequency, idle, smt, faults}},
             // On a real kernel, smt/active turns 0 with control; the judge
             // takes either.
             {"SMT control off",
              {{cpu + "smt/control", "off\n"}},
              0,
              {frequency, idle, interrupts, faults}},
             {"SMT control forceoff",
              {{cpu + "smt/control", "forceoff\n"}},
              0,
              {frequency, idle, interrupts, faults}},
             {"SMT inactive",
              {{cpu + "smt/active", "0\n"}},
              0,
              {frequency, idle, interrupts, faults}},
             {"memory locked", {}, 4096, {frequency, idle, interrupts, smt}},
         }) {
        SCOPED_TRACE(test.why);
        const Facts facts = facts_of_machine("intel-pstate-epp", test.changes,
                                             {{.cpus = {2}, .threads = {audio_thread}}},
                                             {fifo_thread(audio_thread, 12)}, test.locked_bytes);
        EXPECT_EQ(described(judge_delays(facts)), test.expected);
    }
}

// Two real-time threads on CPUs of their own: each set's interrupts are to go
// to neither set's CPUs, or one remedy would bring them to the other set.
TEST(DelaysOnFixtureMachines, SendNoSetsInterruptsToAnothersCpus) {
    const Facts facts = facts_of_machine(
        "intel-pstate-epp", {},
        {{.cpus = {2}, .threads = {audio_thread}}, {.cpus = {3}, .threads = {video_thread}}},
        {fifo_thread(audio_thread, 0), fifo_thread(video_thread, 0)}, 0);
    EXPECT_EQ(described(judge_delays(facts)),
              (std::vector<std::string>{
                  "frequency lowered on set 0 CPUs 2", "deep idle state on set 0 CPUs 2",
                  "device interrupts on set 0 CPUs 2: irqs 8 135 138 to 0,1,4,5,6,7",
                  "SMT sibling on set 0 CPUs 6", "frequency lowered on set 1 CPUs 3",
                  "deep idle state on set 1 CPUs 3",
                  "device interrupts on set 1 CPUs 3: irqs 124 139 to 0,1,4,5,6,7",
                  "SMT sibling on set 1 CPUs 7"}));
}

}  // namespace
}  // namespace kiv::diagnostics
