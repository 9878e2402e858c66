#pragma once

// What else on a real-time thread's CPUs can make it late: how fast they run
// (cpufreq), how deep they sleep (cpuidle) and what caps that sleep, the
// threads that share their cores (SMT), whether the kernel keeps its own work
// off them (isolation), and what the machine adds: a hypervisor's stolen time,
// the clocksource, the timers' resolution and tick, transparent huge pages and
// swap. The parsers are pure, so made-up texts can test them; the readers take
// the folders they read from, so a made-up machine can stand in for the
// kernel's files.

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

// --- Frequency -------------------------------------------------------------

// A cpufreq policy: the CPUs that run at one frequency, and what sets it.
struct FrequencyPolicy {
    // The policy's folder as reached from a CPU of the set,
    // <cpu>/cpu<N>/cpufreq, where a remedy writes the governor.
    std::string directory{};
    CpuList affected_cpus{};  // the online CPUs it governs
    CpuList related_cpus{};   // offline ones too
    std::string driver{};     // scaling_driver, e.g. "intel_pstate" or "acpi-cpufreq"
    std::string governor{};   // scaling_governor, e.g. "schedutil" or "performance"
    std::vector<std::string> available_governors{};
    // energy_performance_preference, which a driver that picks frequencies
    // itself (intel_pstate, amd-pstate in active mode) shows; nothing elsewhere.
    std::optional<std::string> energy_performance_preference{};
    std::vector<std::string> available_energy_preferences{};
    std::uint64_t scaling_min_khz = 0;
    std::uint64_t scaling_max_khz = 0;
    std::uint64_t hardware_min_khz = 0;  // cpuinfo_min_freq
    std::uint64_t hardware_max_khz = 0;  // cpuinfo_max_freq

    bool operator==(const FrequencyPolicy&) const = default;
};

// The policies that govern the CPUs of a set. No policy at all is a machine
// without a cpufreq driver, as a virtual machine often is.
struct CpuFrequency {
    // In the order of their first CPU in the set; a policy that cannot be read
    // names the file.
    std::vector<Fact<FrequencyPolicy>> policies{};
    // CPUs of the set that no policy governs.
    CpuList cpus_without_policy{};

    bool has_driver() const { return !policies.empty(); }
};

// --- Idle ------------------------------------------------------------------

// An idle state as cpuidle shows it, cpu<N>/cpuidle/state<K>.
struct IdleState {
    std::string name{};                     // e.g. "POLL", "C1E", "C6"
    std::uint32_t exit_latency_us = 0;      // latency: how long waking from it takes
    std::uint32_t target_residency_us = 0;  // residency: the shortest sleep worth it

    bool operator==(const IdleState&) const = default;
};

// pm_qos_resume_latency_us: the longest wake-up the CPU's idle states may
// take. "0" is no cap; "n/a" is a cap of 0, which leaves only polling.
struct ResumeLatencyCap {
    bool capped = false;
    std::uint32_t microseconds = 0;

    bool operator==(const ResumeLatencyCap&) const = default;
};

// The deepest idle state a CPU may enter, as an index into CpuIdle::states.
struct DeepestIdleState {
    std::size_t state = 0;
    std::uint32_t exit_latency_us = 0;

    bool operator==(const DeepestIdleState&) const = default;
};

struct CpuIdleOfCpu {
    unsigned cpu = 0;
    // Nothing where every state is disabled, or there are none.
    Fact<std::optional<DeepestIdleState>> deepest_enabled{};
    // No cap where the kernel keeps none for CPUs (the file is missing).
    Fact<ResumeLatencyCap> resume_latency = ResumeLatencyCap{};
};

struct CpuIdle {
    // cpuidle/current_driver, e.g. "intel_idle"; nothing where cpuidle has none
    // ("none") or is not built in: the CPUs then idle in the architecture's own
    // loop, as most virtual machines do.
    Fact<std::optional<std::string>> driver{};
    Fact<std::optional<std::string>> governor{};  // e.g. "menu", "teo"
    // As the set's first CPU has them, shallowest first. One driver gives
    // every CPU the same states; a kernel with a driver for each cluster, as
    // on some Arm machines, may give another cluster other latencies.
    Fact<std::vector<IdleState>> states = std::vector<IdleState>{};
    std::vector<CpuIdleOfCpu> cpus{};  // one for each CPU of the set
};

// --- SMT -------------------------------------------------------------------

// The cores that hold the CPUs of a set, each with the hardware threads that
// share it.
struct ThreadSiblings {
    std::vector<CpuList> cores{};  // thread_siblings_list, by their first CPU
    // The threads that share a core with the set but are not in it: what runs
    // there takes the core's units from the set's threads.
    CpuList outside_set{};

    bool operator==(const ThreadSiblings&) const = default;
};

struct SimultaneousMultithreading {
    // smt/active, "1" or "0"; nothing where the kernel has no smt folder.
    Fact<std::optional<bool>> active{};
    // smt/control: on, off, forceoff, notsupported or notimplemented.
    Fact<std::optional<std::string>> control{};
    Fact<ThreadSiblings> siblings{};
};

// --- Isolation -------------------------------------------------------------

// A CPU list given on the kernel's command line.
struct CpuListParameter {
    CpuList cpus{};
    // rcu_nocbs without a list: no CPU is offloaded at boot, but any may be later.
    bool has_list = true;
    // isolcpus's flags before the list, e.g. "nohz", "domain", "managed_irq";
    // the kernel takes a list without them as "domain".
    std::vector<std::string> flags{};

    bool operator==(const CpuListParameter&) const = default;
};

// The parameters of the kernel's command line that keep its work off CPUs;
// nothing where one is not given. The last of each counts.
struct IsolationParameters {
    std::optional<Fact<CpuListParameter>> isolcpus{};
    std::optional<Fact<CpuListParameter>> nohz_full{};
    std::optional<Fact<CpuListParameter>> rcu_nocbs{};
    // The interrupts' default CPUs, to which the kernel adds the one it boots on.
    std::optional<Fact<CpuListParameter>> irqaffinity{};
};

struct Isolation {
    // cpu/isolated: the CPUs no scheduler domain holds.
    Fact<CpuList> isolated{};
    // cpu/nohz_full: the CPUs whose tick stops with one task; nothing where the
    // kernel is built without them. "(null)" there is none.
    Fact<std::optional<CpuList>> nohz_full{};
    IsolationParameters command_line{};
};

// --- Machine ---------------------------------------------------------------

struct Hypervisor {
    // Whether the kernel runs under one; nothing where the kernel does not say,
    // as on an architecture whose /proc/cpuinfo has no flags.
    std::optional<bool> present{};
    std::string type{};  // /sys/hypervisor/type, e.g. "xen"; empty where none

    bool operator==(const Hypervisor&) const = default;
};

// A CPU's time from /proc/stat, in USER_HZ ticks since boot.
struct CpuTicks {
    unsigned cpu = 0;
    std::uint64_t steal = 0;  // taken by the hypervisor for others
    std::uint64_t total = 0;  // user to steal, the guest time being in user's

    bool operator==(const CpuTicks&) const = default;
};

// The timers' resolutions, from clock_getres.
struct TimerResolution {
    std::chrono::nanoseconds monotonic{};  // 1 ns when high-resolution timers are on
    std::chrono::nanoseconds coarse{};     // CLOCK_MONOTONIC_COARSE's: one tick

    bool high_resolution() const { return monotonic.count() == 1; }
    // The kernel's HZ, 1 s over a tick rounded as the kernel rounds it.
    unsigned tick_hz() const {
        return coarse.count() <= 0
                   ? 0
                   : static_cast<unsigned>((1'000'000'000 + coarse.count() / 2) / coarse.count());
    }

    bool operator==(const TimerResolution&) const = default;
};

// /proc/meminfo's SwapTotal and SwapFree, in KiB.
struct Swap {
    std::uint64_t total_kib = 0;
    std::uint64_t free_kib = 0;

    std::uint64_t used_kib() const { return total_kib > free_kib ? total_kib - free_kib : 0; }
    bool operator==(const Swap&) const = default;
};

struct Machine {
    Fact<Hypervisor> hypervisor{};
    // The set's CPUs as /proc/stat lists them: an offline one is left out.
    Fact<std::vector<CpuTicks>> ticks{};
    Fact<std::string> clocksource{};  // e.g. "tsc", "kvm-clock", "arch_sys_counter"
    Fact<TimerResolution> timers{};
    // The bracketed word of transparent_hugepage/enabled and defrag; nothing
    // where the kernel has no transparent huge pages.
    Fact<std::optional<std::string>> transparent_hugepages{};
    Fact<std::optional<std::string>> transparent_hugepages_defrag{};
    Fact<Swap> swap{};
};

struct CpuPower {
    CpuFrequency frequency{};
    CpuIdle idle{};
    SimultaneousMultithreading smt{};
    Isolation isolation{};
    Machine machine{};
};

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

// An idle state from its name, latency and residency files.
std::optional<IdleState> idle_state_from(std::string_view name, std::string_view latency,
                                         std::string_view residency);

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

// The threads that share a core with a CPU of `cpus` but are not in it.
CpuList siblings_outside(const std::vector<CpuList>& cores, const CpuList& cpus);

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
