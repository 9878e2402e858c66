#pragma once

// Reading the facts of cpu_facts.hpp about a set of CPUs, but for the device
// interrupts: cpufreq, cpuidle, SMT, isolation and the machine. The parsers
// are pure, so made-up texts can test them; the readers take the folders they
// read from, so a made-up machine can stand in for the kernel's files.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "facts.hpp"

namespace kiv::diagnostics {

// Where the readers find the kernel's files; the defaults are the real ones.
struct CpuPowerPaths {
    std::string cpu = "/sys/devices/system/cpu";
    std::string proc = "/proc";
    std::string transparent_hugepage = "/sys/kernel/mm/transparent_hugepage";
    std::string clocksource = "/sys/devices/system/clocksource/clocksource0";
    std::string hypervisor = "/sys/hypervisor";
};

// The same files below `root`, a folder that mirrors a machine's / .
CpuPowerPaths cpu_power_paths_under(std::string_view root);

// --- Parsers ---------------------------------------------------------------

// A CPU list as the kernel's command line takes it: regions split by commas,
// each "<cpu>", "<first>-<last>" or "<first>-<last>:<used>/<group>" (the first
// <used> of every <group> CPUs), "N" for the last CPU and "all" for every CPU,
// both known only from `last_cpu`. Ascending, each CPU once; nothing for text
// the kernel would refuse. (The kernel's files write the plain form that
// parse_cpu_list reads.)
std::optional<CpuList> parse_kernel_cpu_list(std::string_view text,
                                             std::optional<unsigned> last_cpu = std::nullopt);

// The isolating parameters of a kernel command line. One whose list cannot be
// read is unavailable, named with its value, except rcu_nocbs, for which the
// kernel then offloads every CPU.
IsolationParameters isolation_on_command_line(std::string_view command_line,
                                              std::optional<unsigned> last_cpu = std::nullopt);

// A cpufreq policy's affected_cpus or related_cpus, which cpufreq writes as
// numbers split by spaces, "0 1 2 3\n", not in the kernel's list form.
std::optional<CpuList> cpufreq_cpus_in(std::string_view text);

// The one word of a file such as scaling_governor, "schedutil\n".
std::optional<std::string> single_word_in(std::string_view text);

// The words of a file such as scaling_available_governors,
// "performance powersave \n"; none for an empty file.
std::vector<std::string> words_in(std::string_view text);

// The bracketed word of a setting's file, "always [madvise] never\n".
std::optional<std::string> bracketed_setting_in(std::string_view text);

// pm_qos_resume_latency_us: "0\n", "n/a\n" or "<microseconds>\n".
std::optional<ResumeLatencyCap> resume_latency_cap_in(std::string_view text);

// An idle state from its name and latency files.
std::optional<IdleState> idle_state_from(std::string_view name, std::string_view latency);

// An idle state's disable file: "1\n" where it is disabled.
std::optional<bool> idle_state_disabled_in(std::string_view text);

// Whether the first processor of /proc/cpuinfo (all of it, or its start up to
// the first blank line) has the "hypervisor" flag; nothing where it has no
// flags line, as on other architectures than x86.
std::optional<bool> hypervisor_flag_in(std::string_view cpuinfo);

// The steal and total ticks of the CPUs of `cpus` that /proc/stat (all of it,
// or its start) lists in its "cpu<N>" lines, in their order.
std::optional<std::vector<CpuTicks>> cpu_ticks_in(std::string_view stat, const CpuList& cpus);

// SwapTotal and SwapFree from /proc/meminfo.
std::optional<Swap> swap_in(std::string_view meminfo);


// --- Readers ---------------------------------------------------------------
// Each reads only what the CPUs of `cpus` (ascending, as CpuList is) need.

// Each CPU's cpufreq link, cpu<N>/cpufreq, leads to its policy, which is read
// once for all the CPUs it governs.
CpuFrequency read_cpu_frequency(const CpuList& cpus, const CpuPowerPaths& paths = {});

// The driver, the governor and the states from the set's first CPU; then, for
// each CPU, the disable files from the deepest state down to the first one
// enabled, and its resume latency cap. Never /dev/cpu_dma_latency, whose
// opening alone asks the whole machine for shallow idle states.
CpuIdle read_cpu_idle(const CpuList& cpus, const CpuPowerPaths& paths = {});

// smt/active, smt/control, and the siblings of each CPU not already seen as
// another's sibling.
SimultaneousMultithreading read_smt(const CpuList& cpus, const CpuPowerPaths& paths = {});

// The isolated and nohz_full files, and the parameters of `command_line`, the
// text of /proc/cmdline that the caller has read.
Isolation read_isolation(std::string_view command_line, const CpuPowerPaths& paths = {});

// The hypervisor from /sys/hypervisor/type or the start of /proc/cpuinfo, the
// set's ticks from the start of /proc/stat, the clocksource, the timers,
// transparent huge pages and swap.
Machine read_machine(const CpuList& cpus, const CpuPowerPaths& paths = {});

// All of the above. On the heap, as the facts are: the caller's stack may be small.
std::unique_ptr<CpuPower> read_cpu_power(const CpuList& cpus, std::string_view command_line,
                                         const CpuPowerPaths& paths = {});

}  // namespace kiv::diagnostics
