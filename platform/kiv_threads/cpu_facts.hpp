#pragma once

// What else on a real-time thread's CPUs can make it late, as the kernel shows
// it: how fast they run (cpufreq), how deep they sleep (cpuidle) and what caps
// that sleep, the threads that share their cores (SMT), whether the kernel
// keeps its own work off them (isolation), the device interrupts delivered to
// them, and what the machine adds: a hypervisor's stolen time, the
// clocksource, the timers' resolution and tick, transparent huge pages and
// swap. reading/cpu_power.hpp and reading/device_interrupts.hpp read them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fact.hpp"

namespace kiv::diagnostics {

// --- Frequency -------------------------------------------------------------

// A cpufreq policy: the CPUs that run at one frequency, and what sets it.
struct FrequencyPolicy {
    // The policy's folder as reached from a CPU of the set,
    // <cpu>/cpu<N>/cpufreq, where a remedy writes the governor.
    std::string directory{};
    CpuList affected_cpus{};  // the online CPUs it governs
    std::string driver{};     // scaling_driver, e.g. "intel_pstate" or "acpi-cpufreq"
    std::string governor{};   // scaling_governor, e.g. "schedutil" or "performance"
    // The governors the driver offers, read where a remedy names one: where
    // this policy's is not performance; empty elsewhere.
    std::vector<std::string> available_governors{};
    // energy_performance_preference, which a driver that picks frequencies
    // itself (intel_pstate, amd-pstate in active mode) shows; nothing elsewhere.
    std::optional<std::string> energy_performance_preference{};
    std::uint64_t scaling_min_khz = 0;
    std::uint64_t scaling_max_khz = 0;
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

// The threads that share a core with a CPU of `cpus` but are not in it.
CpuList siblings_outside(const std::vector<CpuList>& cores, const CpuList& cpus);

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


// --- Device interrupts -----------------------------------------------------

// A numbered interrupt's row of /proc/interrupts: "<n>:", a count for each CPU
// column, then what the kernel knows of it, e.g.
// " 129:   0   5120  IR-PCI-MSIX-0000:02:00.0    1-edge      nvme0q1".
struct NumberedInterruptRow {
    unsigned number = 0;
    // On the table's counted CPUs, in their order.
    std::vector<std::uint64_t> counts{};
    // The interrupt chip, e.g. "IR-PCI-MSIX-0000:02:00.0", "IO-APIC", "GICv3";
    // empty where the row ends after its counts.
    std::string chip{};
    // The hardware interrupt and its trigger, as written, e.g. "1-edge" or
    // "27 Level"; empty where the kernel writes neither, as older kernels do.
    std::string hardware{};
    // The names of the handlers that share the interrupt (the devices'
    // drivers), e.g. {"nvme0q1"}; none where no handler holds it.
    std::vector<std::string> actions{};

    bool operator==(const NumberedInterruptRow&) const = default;
};

// A row of the architecture's own interrupts, named rather than numbered, as
// x86's "LOC:" (local timer), "RES:" (rescheduling) and "CAL:" (function
// calls), or arm64's "IPI0:": a count for each CPU and a description. A few,
// as x86's "ERR:" and "MIS:", have one count for the whole system instead.
struct SystemInterruptRow {
    std::string name{};
    // On the table's counted CPUs, in their order; none for a count of the
    // whole system.
    std::vector<std::uint64_t> counts{};
    std::optional<std::uint64_t> system_wide{};
    std::string description{};

    bool operator==(const SystemInterruptRow&) const = default;
};

// What /proc/interrupts says of the CPUs asked about.
struct InterruptTable {
    // The CPU of each count column, as the header names them: those online
    // when the kernel wrote the file, so a number can be missing.
    CpuList columns{};
    // The CPUs asked about that have a column, in ascending order: the counts
    // of each row are theirs.
    CpuList counted_cpus{};
    // In ascending order of number, each number once.
    std::vector<NumberedInterruptRow> numbered{};
    std::vector<SystemInterruptRow> system{};
    // Lines not in the file's form, or cut short, that were passed over.
    std::size_t lines_passed_over = 0;

    bool operator==(const InterruptTable&) const = default;
};

// Which of an interrupt's files told the CPUs it is delivered to.
enum class AffinityFile {
    // effective_affinity_list: the CPUs the interrupt chip actually sends it to.
    effective,
    // smp_affinity_list: the CPUs it may be sent to. Read where the kernel keeps
    // no effective affinity (a kernel without CONFIG_GENERIC_IRQ_EFFECTIVE_AFF_MASK
    // has no such file), or its list is empty, as for a per-CPU interrupt,
    // which goes to each CPU that enabled it, and one not started yet.
    allowed,
    last = allowed,
};

// A device interrupt delivered to one of the CPUs asked about.
struct DeviceInterrupt {
    // As /proc/interrupts has it; its counts are kept only where asked for.
    NumberedInterruptRow row{};
    // Its counts on the counted CPUs, summed: since boot, or since the CPU last
    // came online.
    std::uint64_t count_on_cpus = 0;
    CpuList affinity{};
    AffinityFile affinity_file = AffinityFile::effective;
    // For one that can be moved, read from its effective CPUs: the CPUs its
    // smp_affinity_list allows, where it goes from its next arrival on, as a
    // move written there waits for it. Empty where not read.
    CpuList allowed{};
    // Whether the interrupt may be moved by writing its smp_affinity_list. The
    // kernel refuses that with EIO for a per-CPU interrupt, one whose affinity
    // it manages (such as the queue vectors of a multi-queue device: nvme,
    // many network cards) and one whose chip cannot move it; and it makes the
    // file read-only for them, by its permission bits, when it makes the
    // interrupt's folder. That is the sign read here: the kernel has no file
    // that says "managed". Two cases escape it: an interrupt whose folder was
    // made at boot, before its driver set it up, and a platform that lets no
    // interrupt be moved at all.
    Fact<bool> can_be_moved = false;

    bool operator==(const DeviceInterrupt&) const = default;
};

struct DeviceInterrupts {
    // The CPUs asked about, and those of them that /proc/interrupts counts
    // (the online ones).
    CpuList cpus{};
    CpuList counted_cpus{};
    // All the numbered interrupts that /proc/interrupts lists.
    std::size_t numbered_interrupts = 0;
    // Those delivered to one of the CPUs, by number.
    std::vector<DeviceInterrupt> on_cpus{};
    // Interrupts whose CPUs could not be read, which may land there too, and
    // why the first could not.
    std::size_t affinity_unreadable = 0;
    std::optional<Unavailable> first_unreadable{};
    std::size_t lines_passed_over = 0;

    bool operator==(const DeviceInterrupts&) const = default;
};


}  // namespace kiv::diagnostics
