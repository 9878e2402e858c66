/*
 * Builds by hand one consistent set of facts, with values that don't depend on the machine running
 * the tests, and reads the expected report text. sample_facts fills the whole record and takes the
 * CPU part from sample_cpu_delays. The two are tied by thread 4243 and CPU 2, so a change to
 * either number belongs in both. A changed value can also change the rendered text, and then the
 * file that read_sample_report loads has to follow.
 */
#pragma once

// The facts of a player run by an ordinary user in a desktop session: the
// report the tests render from them is the sample that docs/sample-report.md
// shows whole, and the README and the manual page show in part.

#include <sched.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "facts.hpp"
#include "temporary_files.hpp"

namespace kiv::diagnostics {

// The audio thread's CPU on a laptop of two cores and four threads:
// intel_pstate at powersave, intel_idle down to C10, a sound card's interrupt
// and a disk queue's delivered there.
inline CpuDelays sample_cpu_delays() {
    CpuDelays delays;
    // Thread 4243 is the audio row in sample_facts, whose affinity is CPU 2 alone.
    delays.sets = {{.cpus = {2}, .threads = {4243}}};
    delays.cpus = {2};
    auto& power = delays.power;
    // The frequencies are in kHz, so the range is 400 MHz to 3.4 GHz. The scaling maximum equals
    // the hardware maximum, so the policy sets no lower ceiling.
    power.frequency.policies = {FrequencyPolicy{
        .directory = "/sys/devices/system/cpu/cpu2/cpufreq",
        .affected_cpus = {2},
        .driver = "intel_pstate",
        .governor = "powersave",
        .available_governors = {"performance", "powersave"},
        .energy_performance_preference = "balance_performance",
        .scaling_min_khz = 400'000,
        .scaling_max_khz = 3'400'000,
        .hardware_max_khz = 3'400'000}};
    power.idle.driver = std::optional<std::string>("intel_idle");
    power.idle.governor = std::optional<std::string>("menu");
    power.idle.states = std::vector<IdleState>{{"POLL", 0}, {"C1", 2},   {"C1E", 10},
                                                {"C6", 85},  {"C8", 200}, {"C10", 890}};
    // The 5 is a position in the states above, counted from 0: POLL is 0 and C10 is 5, and 890
    // repeats C10's own number. Adding or removing a state means checking this pair too.
    power.idle.cpus = {{.cpu = 2,
                        .deepest_enabled = std::optional(DeepestIdleState{5, 890}),
                        .resume_latency = ResumeLatencyCap{}}};
    power.smt.active = std::optional(true);
    power.smt.control = std::optional<std::string>("on");
    // CPU 2 shares its core with CPU 0, which is not in the set {2} and so stands in outside_set.
    power.smt.siblings = ThreadSiblings{.cores = {{0, 2}}, .outside_set = {0}};
    power.isolation.isolated = CpuList{};
    // An optional holding an empty list says that no CPU is listed; an optional without a value
    // would be a different fact.
    power.isolation.nohz_full = std::optional(CpuList{});
    power.machine.hypervisor = Hypervisor{.present = false};
    power.machine.ticks = std::vector<CpuTicks>{{.cpu = 2, .steal = 0, .total = 542'000}};
    power.machine.clocksource = std::string("tsc");
    power.machine.timers = TimerResolution{std::chrono::nanoseconds(1),
                                           std::chrono::nanoseconds(4'000'000)};
    power.machine.transparent_hugepages = std::optional<std::string>("madvise");
    power.machine.transparent_hugepages_defrag = std::optional<std::string>("madvise");
    power.machine.swap = Swap{.total_kib = 2'097'148, .free_kib = 2'097'148};
    DeviceInterrupts interrupts{.cpus = {2}, .counted_cpus = {2}, .numbered_interrupts = 38};
    // Two of the 38 numbered interrupts, both with affinity {2}. The movable one also lists its
    // allowed CPUs, while the disk queue's leaves that field at its default. Number 129 comes back
    // in sample_facts as the thread irq/129-snd_hda_intel:card0.
    interrupts.on_cpus = {
        {.row = {.number = 125, .chip = "IR-PCI-MSIX-0000:02:00.0", .hardware = "3-edge",
                 .actions = {"nvme0q3"}},
         .count_on_cpus = 20'411,
         .affinity = {2},
         .can_be_moved = false},
        {.row = {.number = 129, .chip = "IR-PCI-MSI-0000:00:1f.3", .hardware = "0-edge",
                 .actions = {"snd_hda_intel:card0"}},
         .count_on_cpus = 51'234,
         .affinity = {2},
         .allowed = {2},
         .can_be_moved = true}};
    delays.interrupts = std::move(interrupts);
    return delays;
}

inline Facts sample_facts() {
    Facts facts;
    facts.pid = 4242;
    facts.process_name = std::string("player");
    facts.program = std::string("/usr/bin/player");
    // What sched_getattr answers on a kernel with utilization clamps and
    // custom slices: no clamp, and the default slice.
    const SchedAttr attributes{
        .sched_runtime = 2'800'000, .sched_util_min = 0, .sched_util_max = 1024};
    // The thread ID equals the process ID, which on Linux marks the main thread. It waited 41.312
    // ms in a life of 5424 s.
    facts.calling_thread = {.tid = 4242,
                            .scheduling = Scheduling{.attributes = attributes},
                            .affinity = CpuList{0, 1, 2, 3},
                            .waits = ThreadWaits{.run_delay_ns = 41'312'000,
                                                 .involuntary_switches = 310,
                                                 .lifetime_ns = 5'424'000'000'000},
                            .kernel_has_utilization_clamps = true};
    // CAP_SYS_NICE is left only in the bounding set and both priority limits are 0, so the process
    // can't raise its priority by its own rights. The locked memory limit, 8 << 20, is 8388608
    // bytes or 8 MiB.
    facts.permissions = {.cap_sys_nice = CapabilitySets{.effective = false,
                                                        .permitted = false,
                                                        .inheritable = false,
                                                        .bounding = true,
                                                        .ambient = false},
                         .in_user_namespace = false,
                         .nice_limit = ResourceLimit{.soft = 0, .hard = 0},
                         .rtprio_limit = ResourceLimit{.soft = 0, .hard = 0},
                         .rttime_limit = ResourceLimit{.soft = 200000, .hard = unlimited},
                         .memlock_limit = ResourceLimit{.soft = 8 << 20, .hard = 8 << 20},
                         .cap_ipc_lock = false,
                         .locked_bytes = std::uint64_t{0},
                         .no_new_privs = false,
                         .seccomp = SeccompMode::disabled,
                         .security_labels = std::vector<SecurityLabel>{
                             {.module = "apparmor", .label = "unconfined"}}};
    facts.permissions.uid = 1000;
    UserConfiguration configuration;
    // Has to match permissions.uid above and user-1000.slice in the control group's path.
    configuration.uid = 1000;
    configuration.user_name = "alice";
    facts.configuration = configuration;
    facts.system.online_cpus = CpuList{0, 1, 2, 3};
    facts.system.real_time_throttling =
        RealTimeThrottling{.runtime_us = 950000, .period_us = 1000000};
    // The directory is the path placed under /sys/fs/cgroup. session-2 recurs as the launch unit
    // and as the broker's session ID, so these change together.
    facts.system.control_group =
        ControlGroup{.path = "/user.slice/user-1000.slice/session-2.scope",
                     .unified = true,
                     .directory = "/sys/fs/cgroup/user.slice/user-1000.slice/session-2.scope"};
    facts.system.group_real_time_budget = GroupBudget::none(
        "cgroup v2 keeps none, and CONFIG_RT_GROUP_SCHED is not set in "
        "/boot/config-6.1.0-28-amd64");
    facts.system.launch = Launch{.systemd_unit = "session-2.scope"};
    facts.system.autogroup_enabled = true;
    facts.system.autogroup_nice = 0;
    facts.system.preemption = Preemption::dynamic;
    facts.system.preemption_now = Preemption::voluntary;
    facts.system.interrupt_threads = InterruptThreads::threadirqs;
    // The pressure averages are in hundredths of a percent: 312 is 3.12%, 148 is 1.48% and 61 is
    // 0.61%. The total of 88'410'233 µs is 88.4 s. The empty quota means that the group has no CPU
    // cap.
    facts.system.group_cpu = GroupCpu{
        .weight = std::uint64_t{100},
        .max = CpuMax{.quota_us = std::nullopt, .period_us = 100000},
        .throttling = CpuThrottling{},
        .pressure = CpuPressure{.avg10 = 312, .avg60 = 148, .avg300 = 61, .total_us = 88'410'233}};
    facts.system.sched_ext = SchedExt{.built_in = true, .state = SchedExtState::disabled};
    facts.priority_ranges = {.other = PriorityRange{.min = 0, .max = 0},
                             .batch = PriorityRange{.min = 0, .max = 0},
                             .idle = PriorityRange{.min = 0, .max = 0},
                             .fifo = PriorityRange{.min = 1, .max = 99},
                             .round_robin = PriorityRange{.min = 1, .max = 99},
                             .round_robin_time_slice = std::chrono::milliseconds(100)};
    facts.broker = RealTimeBroker{
        .limits =
            BrokerLimits{
                .max_real_time_priority = 20, .min_nice_level = -15, .rttime_usec_max = 200000},
        .session = LoginSession{.source = LoginSession::Source::own, .id = "2", .seat = "seat0"},
        .in_own_pid_namespace = false,
        .has_seats = true};
    // The first row repeats the calling thread. The audio row waited 146.34 s of 5420 s, about
    // 2.7%. Its rivals may each run on CPU 2 and have priorities above its 10, strongest first:
    // 99, 50, 20. Their count has to stay at least the number of rows listed.
    facts.threads = std::vector<ThreadRow>{
        {.tid = 4242,
         .name = "player",
         .policy = SCHED_OTHER,
         .real_time_priority = 0,
         .nice = 0,
         .affinity = CpuList{0, 1, 2, 3}},
        {.tid = 4243,
         .name = "audio",
         .policy = SCHED_FIFO,
         .real_time_priority = 10,
         .nice = 0,
         .affinity = CpuList{2},
         .waits = ThreadWaits{.run_delay_ns = 146'340'000'000,
                              .involuntary_switches = 5'210,
                              .lifetime_ns = 5'420'000'000'000},
         .rivals = Rivals{.count = 3,
                          .strongest = {{.pid = 27,
                                         .tid = 27,
                                         .name = "migration/2",
                                         .policy = SCHED_FIFO,
                                         .real_time_priority = 99,
                                         .affinity = {2}},
                                        {.pid = 912,
                                         .tid = 912,
                                         .name = "irq/129-snd_hda_intel:card0",
                                         .policy = SCHED_FIFO,
                                         .real_time_priority = 50,
                                         .affinity = {0, 1, 2, 3}},
                                        {.pid = 2290,
                                         .tid = 2301,
                                         .name = "data-loop.0",
                                         .policy = SCHED_FIFO,
                                         .real_time_priority = 20,
                                         .affinity = {0, 1, 2, 3}}}}},
        {.tid = 4250,
         .name = "decoder 2",
         .policy = SCHED_BATCH,
         .real_time_priority = 0,
         .nice = 5,
         .affinity = CpuList{0, 1, 2, 3}},
    };
    // Rows are taken by reference so that the fault counts land in facts itself. std::get throws
    // unless threads holds the rows, so this must come after the assignment above.
    for (auto& row : std::get<std::vector<ThreadRow>>(facts.threads)) {
        if (row.tid == 4243) {
            row.minor_faults = 1'520;
            row.major_faults = 3;
        }
    }
    facts.cpu_delays = sample_cpu_delays();
    return facts;
}

// A file of the source tree, whole.
inline std::string read_source_file(const std::string& path) {
    // KIV_SOURCE_DIR must be defined as a string for the root of the source tree; the path is
    // relative to that root, not to the working directory.
    return test_support::read_file(std::string(KIV_SOURCE_DIR) + "/" + path);
}

// The report rendered from the sample facts, as the expected-output file holds
// it: with the newline the utility adds.
inline std::string read_sample_report() {
    std::string report = read_source_file("tests/report/sample_report.txt");
    // Only one newline is dropped, so a further blank line at the end of the file stays in the
    // expected text. An empty file gives an empty string.
    if (report.ends_with('\n')) {
        report.pop_back();
    }
    return report;
}

}  // namespace kiv::diagnostics
