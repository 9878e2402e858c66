#pragma once

// What the scheduler does to the process's ordinary threads beyond their nice
// values: cgroup v2's cpu controller (the group's weight, its cap of CPU time,
// how often the cap held it back, and how long its tasks waited for a CPU), the
// extensible scheduler class, and whether the kernel keeps utilization clamps.
// The parsers are pure, so made-up texts can test them; the readers take the
// folder they read from, so a made-up folder can stand in for the kernel's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "facts.hpp"

namespace kiv::diagnostics {

// cpu.weight, "100\n": a weight of 1..10000.
std::optional<std::uint64_t> cpu_weight_in(std::string_view cpu_weight);

// cpu.max, "<quota> <period>\n" in microseconds, the quota "max" where there is
// no cap: "max 100000" or "50000 100000". The period is never 0.
std::optional<CpuMax> cpu_max_in(std::string_view cpu_max);

// The throttling counts of cpu.stat, whose "<key> <value>" lines come in any
// order among others: nr_periods, nr_throttled and throttled_usec, each once.
std::optional<CpuThrottling> cpu_throttling_in(std::string_view cpu_stat);

// cpu.pressure: its "some" line, "some avg10=1.25 avg60=0.40 avg300=0.08
// total=5138", then at most a "full" line of the same form. The averages are
// percentages with two decimals, 0.00..100.00.
std::optional<CpuPressure> cpu_pressure_in(std::string_view cpu_pressure);

// /sys/kernel/sched_ext/state, e.g. "disabled\n".
std::optional<SchedExtState> sched_ext_state_in(std::string_view state);

// Reads the cpu controller's files of the cgroup v2 group at `directory`, and
// its cpu.pressure. Where the group has no cpu.weight, its cgroup.controllers
// and cgroup.events (which every group but the root has) tell whether that is
// because it is the root or the controller is not enabled for it.
GroupCpu read_group_cpu(const std::string& directory);

inline constexpr std::string_view sched_ext_folder = "/sys/kernel/sched_ext";

// Reads the state of the extensible scheduler class from its folder, and the
// scheduler's name while one is enabled. A missing folder means a kernel built
// without the class, unless the folder above it is missing too.
Fact<SchedExt> read_sched_ext(std::string_view folder = sched_ext_folder);

// Fills the group's cpu facts on cgroup v2, where the process's group and its
// directory are known, and the state of the extensible scheduler class.
void gather_group_cpu(System& system);

// Whether the kernel keeps utilization clamps for tasks: only a kernel built
// with them has /proc/sys/kernel/sched_util_clamp_max. Unknown where /proc
// cannot tell.
Fact<bool> kernel_keeps_utilization_clamps();

}  // namespace kiv::diagnostics
