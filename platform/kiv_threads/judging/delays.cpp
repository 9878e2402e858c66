// What else on a real-time thread's CPUs would make it late: each delay is
// judged on each set of CPUs, those of a real-time thread, or the calling
// thread's where the process has none.

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "verdicts.hpp"

namespace kiv::diagnostics {

namespace {

bool contains(const CpuList& cpus, unsigned cpu) {
    return std::binary_search(cpus.begin(), cpus.end(), cpu);
}

CpuList common(const CpuList& first, const CpuList& second) {
    CpuList both;
    std::set_intersection(first.begin(), first.end(), second.begin(), second.end(),
                          std::back_inserter(both));
    return both;
}

CpuList without(const CpuList& cpus, const CpuList& left_out) {
    CpuList rest;
    std::set_difference(cpus.begin(), cpus.end(), left_out.begin(), left_out.end(),
                        std::back_inserter(rest));
    return rest;
}

CpuList united(const CpuList& first, const CpuList& second) {
    CpuList all;
    std::set_union(first.begin(), first.end(), second.begin(), second.end(),
                   std::back_inserter(all));
    return all;
}

// The set's CPUs whose policy's governor is not performance: any other lowers
// the frequency while the CPUs are lightly loaded, as a real-time thread's
// often are between its wake-ups.
CpuList cpus_with_lowered_frequency(const CpuFrequency& frequency, const CpuList& set) {
    CpuList lowered;
    for (const auto& policy_fact : frequency.policies) {
        const auto* policy = known(policy_fact);
        if (policy != nullptr && policy->governor != "performance") {
            lowered = united(lowered, common(policy->affected_cpus, set));
        }
    }
    return lowered;
}

// The set's CPUs that may enter an idle state slower to leave than the bound,
// with no resume latency cap at or below it.
CpuList cpus_with_deep_idle(const CpuIdle& idle, const CpuList& set) {
    CpuList deep;
    for (const auto& cpu : idle.cpus) {
        if (!contains(set, cpu.cpu)) {
            continue;
        }
        const auto* deepest = known(cpu.deepest_enabled);
        if (deepest == nullptr || !*deepest || (*deepest)->exit_latency_us <= deep_idle_bound_us) {
            continue;
        }
        const auto* cap = known(cpu.resume_latency);
        if (cap != nullptr && cap->capped && cap->microseconds <= deep_idle_bound_us) {
            continue;
        }
        deep.push_back(cpu.cpu);
    }
    return deep;
}

// Whether SMT runs now: the kernel says so, and its control was not turned off.
bool smt_runs(const SimultaneousMultithreading& smt) {
    const auto* active = known(smt.active);
    if (active == nullptr || !*active || !**active) {
        return false;
    }
    const auto* control = known(smt.control);
    return control == nullptr || !*control ||
           (**control != "off" && **control != "forceoff" && **control != "notsupported");
}

// The movable device interrupts delivered to any CPU of `cpus`.
std::vector<unsigned> movable_interrupts_on(const DeviceInterrupts& interrupts,
                                            const CpuList& cpus) {
    std::vector<unsigned> numbers;
    for (const auto& interrupt : interrupts.on_cpus) {
        const auto* movable = known(interrupt.can_be_moved);
        // One whose allowed CPUs leave these out goes elsewhere from its next
        // arrival on.
        const bool staying = interrupt.allowed.empty() || share_a_cpu(interrupt.allowed, cpus);
        if (movable != nullptr && *movable && staying && share_a_cpu(interrupt.affinity, cpus)) {
            numbers.push_back(interrupt.row.number);
        }
    }
    return numbers;
}

// The CPUs set apart to be quiet, from scheduling (isolcpus) or from the tick
// (nohz_full): interrupts moved there would delay what they were set apart for.
CpuList quiet_cpus(const Isolation& isolation) {
    CpuList quiet;
    if (const auto* isolated = known(isolation.isolated)) {
        quiet = *isolated;
    }
    if (const auto* nohz_full = known(isolation.nohz_full); nohz_full && *nohz_full) {
        quiet = united(quiet, **nohz_full);
    }
    return quiet;
}

// `cpus` less the quiet ones, where that leaves any.
CpuList preferring_busy(CpuList cpus, const CpuList& quiet) {
    CpuList busy = without(cpus, quiet);
    return busy.empty() ? cpus : busy;
}

std::optional<DelayVerdict> judge_interrupts(const Facts& facts, std::size_t set_index) {
    const auto* interrupts = known(facts.cpu_delays.interrupts);
    const auto* online = known(facts.system.online_cpus);
    if (interrupts == nullptr || online == nullptr) {
        return std::nullopt;
    }
    const CpuList& set = facts.cpu_delays.sets[set_index].cpus;
    DelayVerdict verdict{.delay = Delay::device_interrupts, .set = set_index};
    verdict.interrupts = movable_interrupts_on(*interrupts, set);
    if (verdict.interrupts.empty()) {
        return std::nullopt;
    }
    verdict.cpus = set;
    // Not to another set's CPUs either, where they would delay its threads,
    // nor to CPUs set apart to be quiet, where others are left.
    const CpuList quiet = quiet_cpus(facts.cpu_delays.power.isolation);
    verdict.move_to = preferring_busy(without(*online, facts.cpu_delays.cpus), quiet);
    if (verdict.move_to.empty() && set.size() > 1 && facts.cpu_delays.sets.size() == 1) {
        // Every online CPU is the set's, so the interrupts have nowhere else
        // to go: the threads are to keep to one of them, which they leave.
        verdict.keep_to = set.back();
        const CpuList kept{set.back()};
        verdict.interrupts = movable_interrupts_on(*interrupts, kept);
        verdict.move_to = preferring_busy(without(*online, kept), quiet);
        if (verdict.interrupts.empty()) {
            return std::nullopt;
        }
    }
    return verdict;
}

bool memory_locked(const Facts& facts) {
    const auto* locked = known(facts.permissions.locked_bytes);
    return locked != nullptr && *locked > 0;
}

}  // namespace

std::vector<DelayVerdict> judge_delays(const Facts& facts) {
    std::vector<DelayVerdict> delays;
    const auto& found = facts.cpu_delays;
    const auto& power = found.power;
    for (std::size_t index = 0; index < found.sets.size(); ++index) {
        const CpuList& set = found.sets[index].cpus;
        const auto on = [&delays, index](Delay delay, CpuList cpus) {
            delays.push_back({.delay = delay, .set = index, .cpus = std::move(cpus)});
        };
        if (auto lowered = cpus_with_lowered_frequency(power.frequency, set); !lowered.empty()) {
            on(Delay::frequency_lowered, std::move(lowered));
        }
        if (auto deep = cpus_with_deep_idle(power.idle, set); !deep.empty()) {
            on(Delay::deep_idle_state, std::move(deep));
        }
        if (auto interrupts = judge_interrupts(facts, index)) {
            delays.push_back(std::move(*interrupts));
        }
        if (const auto* siblings = known(power.smt.siblings); siblings && smt_runs(power.smt)) {
            if (auto outside = siblings_outside(siblings->cores, set); !outside.empty()) {
                on(Delay::smt_sibling, std::move(outside));
            }
        }
        if (!memory_locked(facts)) {
            if (const auto* rows = known(facts.threads)) {
                for (const pid_t tid : found.sets[index].threads) {
                    const auto row = std::find_if(rows->begin(), rows->end(),
                                                  [tid](const ThreadRow& r) { return r.tid == tid; });
                    if (row != rows->end() && row->major_faults > 0) {
                        delays.push_back(
                            {.delay = Delay::major_faults, .set = index, .cpus = set, .thread = tid});
                    }
                }
            }
        }
    }
    if (const auto* hypervisor = known(power.machine.hypervisor);
        hypervisor && hypervisor->present.value_or(false) && !found.sets.empty()) {
        delays.push_back({.delay = Delay::virtual_machine, .set = 0, .cpus = found.cpus});
    }
    return delays;
}

}  // namespace kiv::diagnostics
