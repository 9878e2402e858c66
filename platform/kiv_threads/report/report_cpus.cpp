// What else on a real-time thread's CPUs takes its time: the section of facts
// about those CPUs (their frequency, idle states, SMT, isolation, device
// interrupts, the machine) and the verdict lines for the delays found there.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "report/report_cpus.hpp"
#include "report/report_entries.hpp"
#include "report/report_lines.hpp"
#include "report/report_values.hpp"

namespace kiv::diagnostics::rendering {

namespace {

const CpuDelays& delays_of(const Report& report) {
    return report.facts.cpu_delays;
}

// Writes "thread 4243 (audio)", or just "thread 4243" when the facts hold no row for that thread.
// The name goes through append_escaped because a program may set its threads' names to any bytes.
void append_thread(std::string& out, const Facts& facts, pid_t tid) {
    out += "thread ";
    append_number(out, tid);
    if (const auto* row = row_of(facts, tid)) {
        out += " (";
        append_escaped(out, row->name);
        out += ')';
    }
}

// "CPU 2 of thread 4243 (audio)" or, where the process has no real-time
// thread, "CPUs 0-3 of the calling thread".
void append_set(std::string& out, const Facts& facts, const RealTimeCpus& set) {
    out += set.cpus.size() == 1 ? "CPU " : "CPUs ";
    append_cpu_list(out, set.cpus);
    // A set without threads stands for the calling thread's CPUs, so the wording ends here and the
    // loop below can rely on at least one thread.
    if (set.threads.empty()) {
        out += " of the calling thread";
        return;
    }
    out += " of ";
    for (std::size_t index = 0; index < set.threads.size(); ++index) {
        if (index != 0) {
            // Commas separate the threads except before the last, which gets "and": three threads
            // read "thread 5, thread 6 and thread 7".
            out += index + 1 == set.threads.size() ? " and " : ", ";
        }
        append_thread(out, facts, set.threads[index]);
    }
}

// Some of a set's CPUs: the set itself where they are all of them.
void append_some_of_set(std::string& out, const Facts& facts, const CpuList& cpus,
                        const RealTimeCpus& set) {
    // Equal lists take the short form, so that the same CPUs are not written twice. For CPU 2 out
    // of a set of 0-3 the long form gives "CPU 2 (of CPUs 0-3 of thread 4243 (audio))".
    if (cpus == set.cpus) {
        append_set(out, facts, set);
        return;
    }
    out += cpus.size() == 1 ? "CPU " : "CPUs ";
    append_cpu_list(out, cpus);
    out += " (of ";
    append_set(out, facts, set);
    out += ')';
}

// Names CPUs without saying whose they are, for callers that have already said so or that mean
// CPUs outside a set. An empty list would take the plural.
void append_cpus(std::string& out, const CpuList& cpus) {
    out += cpus.size() == 1 ? "CPU " : "CPUs ";
    append_cpu_list(out, cpus);
}

// The CPUs of a list as words of a shell's for loop: runs of three or more as
// $(seq first last), which a POSIX shell and seq take.
void append_cpu_words(std::string& out, const CpuList& cpus) {
    // The loop header has no increment: each round handles one run of consecutive numbers and then
    // jumps to its end. The list 0, 1, 2, 3, 6, 8, 9 becomes "$(seq 0 3) 6 8 9".
    for (std::size_t index = 0; index < cpus.size();) {
        std::size_t end = index + 1;
        // Runs are found by comparing neighbours, so the list has to be in ascending order for
        // them to be seen. The size test comes first to keep the read inside the list.
        while (end < cpus.size() && cpus[end] == cpus[end - 1] + 1) {
            ++end;
        }
        if (index != 0) {
            out += ' ';
        }
        // A run of two is shorter as two plain words than as a seq call.
        if (end - index >= 3) {
            out += "$(seq ";
            append_number(out, cpus[index]);
            out += ' ';
            append_number(out, cpus[end - 1]);
            out += ')';
        } else {
            for (std::size_t cpu = index; cpu < end; ++cpu) {
                if (cpu != index) {
                    out += ' ';
                }
                append_number(out, cpus[cpu]);
            }
        }
        index = end;
    }
}

// Writes each number as a word of its own, without joining runs; used for interrupt and thread
// numbers.
void append_numbers(std::string& out, const std::vector<unsigned>& numbers) {
    for (std::size_t index = 0; index < numbers.size(); ++index) {
        if (index != 0) {
            out += ' ';
        }
        append_number(out, numbers[index]);
    }
}

// A command for each of `items` (CPUs or interrupts), marked as one command:
// itself for one item, a for loop over `variable` for more. `before` and
// `after` stand either side of the item in it.
void append_command_for_each(std::string& out, std::string_view variable,
                             const std::vector<unsigned>& items, std::string_view before,
                             std::string_view after) {
    // The markers enclose the whole loop, not the command inside it, so that a reader copies
    // something that runs as it stands. For CPU 2 alone, "echo 1 > /x" and "/y" give "echo 1 >
    // /x2/y"; for CPUs 2 and 3 they give "for cpu in 2 3; do echo 1 > /x$cpu/y; done".
    out += command_start;
    if (items.size() == 1) {
        out += before;
        append_number(out, items.front());
        out += after;
    } else {
        out += "for ";
        out += variable;
        out += " in ";
        // The variable's name also picks the format: "cpu" gets the runs shortened with seq,
        // another name gets plain numbers. Renaming the variable at a call therefore changes how
        // its items are written.
        if (variable == "cpu") {
            append_cpu_words(out, items);
        } else {
            append_numbers(out, items);
        }
        out += "; do ";
        out += before;
        // The variable is written without braces, so `after` must not begin with a letter, a digit
        // or an underscore: the shell would read it as part of the variable's name. A slash or an
        // empty string is fine.
        out += '$';
        out += variable;
        out += after;
        out += "; done";
    }
    out += command_end;
}

// The share of the CPUs' time the hypervisor gave others since boot.
void append_steal_share(std::string& out, const CpuDelays& delays) {
    append_fact(out, delays.power.machine.ticks,
                [&delays](std::string& text, const std::vector<CpuTicks>& ticks) {
                    // Ticks are added up over the CPUs before the share is taken, so a CPU with
                    // more recorded time weighs more. Steal of 5 and 15 out of 1000 each is 20 of
                    // 2000, not an average of two percentages.
                    std::uint64_t steal = 0;
                    std::uint64_t total = 0;
                    for (const auto& cpu : ticks) {
                        steal += cpu.steal;
                        total += cpu.total;
                    }
                    // Zero is written as a word. This branch also takes an empty list of ticks,
                    // whose total is zero as well, so that it does not reach append_share as a
                    // divisor.
                    if (steal == 0) {
                        text += "none";
                    } else {
                        append_share(text, steal, total);
                    }
                    text += " of the time of ";
                    append_cpus(text, delays.cpus);
                    text += " since boot";
                });
}

// Whole megahertz, rounded down: 3599999 kHz reads "3599 MHz".
void append_megahertz(std::string& out, std::uint64_t kilohertz) {
    append_number(out, kilohertz / 1000);
    out += " MHz";
}

// Section ----------------------------------------------------------------

void append_heading_sets(std::string& out, const Report& report) {
    // Completes the section's heading. Without any set it also gives the reason why the entries
    // below are missing, as has_sets and has_real_time_sets then hide them.
    const auto& sets = delays_of(report).sets;
    if (sets.empty()) {
        out += ": none known, since no thread's CPUs could be read";
        return;
    }
    // Only the first set is looked at: sets for real-time threads name their threads, and the one
    // standing for the calling thread names none.
    out += sets.front().threads.empty() ? " of the calling thread" : " of the real-time threads";
}

// The predicate under which the entries about CPUs are shown. It must hold before text is written
// that names a set, since without sets there is nothing to describe.
bool has_sets(const Report& report) {
    return !delays_of(report).sets.empty();
}

void append_policy_facts(std::string& out, const FrequencyPolicy& policy) {
    out += policy.driver;
    out += ", governor ";
    out += policy.governor;
    // The preference is optional in a policy, and where it is missing the phrase is left out
    // rather than written as unknown.
    if (policy.energy_performance_preference) {
        out += ", energy-performance preference ";
        out += *policy.energy_performance_preference;
    }
    out += ", ";
    append_megahertz(out, policy.scaling_min_khz);
    out += " to ";
    append_megahertz(out, policy.scaling_max_khz);
    // The hardware's maximum is added only when the policy stays below it: "800 MHz to 2000 MHz
    // (of 3600 MHz)". Equal limits would say the same number twice.
    if (policy.scaling_max_khz < policy.hardware_max_khz) {
        out += " (of ";
        append_megahertz(out, policy.hardware_max_khz);
        out += ')';
    }
}

// Policies that differ only in their CPUs are written once, for all of them.
bool same_but_cpus(const FrequencyPolicy& first, const FrequencyPolicy& second) {
    // Compares exactly the fields that append_policy_facts prints. A field added there has to be
    // added here too, or policies that differ in it would be merged and one of the values lost.
    return first.driver == second.driver && first.governor == second.governor &&
           first.energy_performance_preference == second.energy_performance_preference &&
           first.scaling_min_khz == second.scaling_min_khz &&
           first.scaling_max_khz == second.scaling_max_khz &&
           first.hardware_max_khz == second.hardware_max_khz;
}

// Works in two passes: the first writes the policies that could not be read and groups the others,
// the second writes a line for each group. CPUs without a policy come last.
void append_frequency(std::string& out, const Report& report) {
    const auto& delays = delays_of(report);
    const auto& frequency = delays.power.frequency;
    if (!frequency.has_driver()) {
        out +=
            "no cpufreq driver, as in most virtual machines: the firmware or the host sets "
            "the frequency";
        return;
    }
    // The groups point into the facts' own policies, which outlive this call. A vector keeps them
    // in the order in which they were first met, so the lines follow the order of the policies.
    std::vector<std::pair<const FrequencyPolicy*, CpuList>> groups;
    // The first line continues the entry that is already open; later ones open another entry under
    // the same label. The flag is shared by the three places that write lines, because any of them
    // may be the first.
    bool first_line = true;
    for (const auto& policy_fact : frequency.policies) {
        const auto* policy = known(policy_fact);
        if (policy == nullptr) {
            if (!first_line) {
                start_entry(out, "frequency");
            }
            append_unavailable(out, std::get<Unavailable>(policy_fact));
            first_line = false;
            continue;
        }
        // A policy may cover CPUs that matter to no set, so its list is cut down to those
        // examined. The intersection, like the union below, needs both lists in ascending order.
        CpuList cpus;
        std::set_intersection(policy->affected_cpus.begin(), policy->affected_cpus.end(),
                              delays.cpus.begin(), delays.cpus.end(), std::back_inserter(cpus));
        const auto same = std::find_if(groups.begin(), groups.end(), [policy](const auto& group) {
            return same_but_cpus(*group.first, *policy);
        });
        if (same == groups.end()) {
            groups.emplace_back(policy, std::move(cpus));
        } else {
            // The union goes into a new list because std::set_union must not write over its
            // inputs. CPUs 0 and 2 joined with 1 and 3 become 0-3, still in order for the next
            // union.
            CpuList all;
            std::set_union(same->second.begin(), same->second.end(), cpus.begin(), cpus.end(),
                           std::back_inserter(all));
            same->second = std::move(all);
        }
    }
    for (const auto& [policy, cpus] : groups) {
        if (!first_line) {
            start_entry(out, "frequency");
        }
        first_line = false;
        append_cpus(out, cpus);
        out += ": ";
        append_policy_facts(out, *policy);
    }
    if (!frequency.cpus_without_policy.empty()) {
        if (!first_line) {
            start_entry(out, "frequency");
        }
        append_cpus(out, frequency.cpus_without_policy);
        out += ": no cpufreq policy";
    }
}

void append_idle(std::string& out, const Report& report) {
    const auto& idle = delays_of(report).power.idle;
    const auto* driver = known(idle.driver);
    // The driver has three outcomes: it could not be read, it was read and there is none, or it
    // has a name. The first two end the entry; the third explains the double dereference below.
    if (driver == nullptr) {
        append_unavailable(out, std::get<Unavailable>(idle.driver));
        return;
    }
    if (!*driver) {
        out +=
            "no cpuidle driver: idle CPUs wait in the architecture's own loop, as in most "
            "virtual machines";
        return;
    }
    out += **driver;
    // The governor is a side note, so both an unreadable and a missing one are passed over without
    // a word.
    if (const auto* governor = known(idle.governor); governor && *governor) {
        out += " (governor ";
        out += **governor;
        out += ')';
    }
    const auto* states = known(idle.states);
    // Without the table of states the entry stops here, because the part about each CPU looks up
    // state names in that table.
    if (states == nullptr) {
        out += ", states ";
        append_unavailable(out, std::get<Unavailable>(idle.states));
        return;
    }
    out += ", states ";
    for (std::size_t index = 0; index < states->size(); ++index) {
        if (index != 0) {
            out += ", ";
        }
        // States are listed with the time it takes to leave them, and the unit's meaning follows
        // once at the end, as in "POLL 0 us, C1 2 us to leave".
        out += (*states)[index].name;
        out += ' ';
        append_number(out, (*states)[index].exit_latency_us);
        out += " us";
    }
    out += " to leave";
    // The CPUs grouped by their deepest enabled state and their cap.
    struct Group {
        const CpuIdleOfCpu* first;
        CpuList cpus;
    };
    // CPUs usually share the same settings, so they are grouped to keep the line short. A group's
    // `first` points into idle.cpus and supplies the values printed for the whole group, which is
    // why both printed facts are compared.
    std::vector<Group> groups;
    for (const auto& cpu : idle.cpus) {
        const auto same = std::find_if(groups.begin(), groups.end(), [&cpu](const Group& group) {
            return group.first->deepest_enabled == cpu.deepest_enabled &&
                   group.first->resume_latency == cpu.resume_latency;
        });
        if (same == groups.end()) {
            groups.push_back({&cpu, {cpu.cpu}});
        } else {
            same->cpus.push_back(cpu.cpu);
        }
    }
    for (const auto& group : groups) {
        out += "; ";
        append_cpus(out, group.cpus);
        out += ": deepest enabled ";
        append_fact(out, group.first->deepest_enabled,
                    [states](std::string& text, const std::optional<DeepestIdleState>& deepest) {
                        // An empty optional means the CPU was read and has no enabled state,
                        // unlike an unavailable fact, which append_fact handles itself.
                        if (!deepest) {
                            text += "none (every state disabled)";
                            return;
                        }
                        // The state is an index into the table of states read separately, so it is
                        // checked before use; one beyond the table is shown as "?".
                        text += deepest->state < states->size() ? (*states)[deepest->state].name
                                                                : std::string("?");
                        text += " (";
                        append_number(text, deepest->exit_latency_us);
                        text += " us)";
                    });
        out += ", resume latency cap ";
        append_fact(out, group.first->resume_latency,
                    [](std::string& text, const ResumeLatencyCap& cap) {
                        // No cap and a cap of zero are opposites: the first allows any idle state,
                        // the second tolerates no delay at all. Zero is written "n/a" because the
                        // kernel's pm_qos_resume_latency_us file uses that word for it, while a 0
                        // in that file means no limit.
                        if (!cap.capped) {
                            text += "none";
                        } else if (cap.microseconds == 0) {
                            text += "n/a (polling only)";
                        } else {
                            append_number(text, cap.microseconds);
                            text += " us";
                        }
                    });
    }
}

void append_smt(std::string& out, const Report& report) {
    const auto& smt = delays_of(report).power.smt;
    const auto* active = known(smt.active);
    if (active == nullptr) {
        append_unavailable(out, std::get<Unavailable>(smt.active));
        return;
    }
    // The outer fact says whether the state could be read, the inner optional whether this kernel
    // has it. Both have to be ruled out before the value itself is used below.
    if (!*active) {
        out += "not known to this kernel";
        return;
    }
    out += **active ? "on" : "off";
    if (const auto* control = known(smt.control); control && *control) {
        out += " (control ";
        out += **control;
        out += ')';
    }
    // With SMT off there are no active siblings to share a core with, so the comparison of cores
    // is left out.
    if (!**active) {
        return;
    }
    append_fact(out, smt.siblings, [&report](std::string& text, const ThreadSiblings& siblings) {
        for (const auto& set : delays_of(report).sets) {
            // Only siblings outside the set count here. Two CPUs of the same set that share a core
            // are thus reported as sharing with no CPU outside them.
            const auto outside = siblings_outside(siblings.cores, set.cpus);
            text += "; ";
            append_set(text, report.facts, set);
            const bool one = set.cpus.size() == 1;
            if (outside.empty()) {
                text += one ? " shares its core with no other CPU" : " share no core with a CPU outside them";
            } else {
                text += one ? " shares its core with " : " share cores with ";
                append_cpus(text, outside);
            }
        }
    });
}

// The outer optional tells whether the parameter was given at all, and the fact inside whether its
// value could be read. A parameter that was not given leaves no trace in the text.
void append_parameter(std::string& out, std::string_view name,
                      const std::optional<Fact<CpuListParameter>>& parameter) {
    if (!parameter) {
        return;
    }
    out += ", ";
    out += name;
    out += '=';
    append_fact(out, *parameter, [](std::string& text, const CpuListParameter& value) {
        // Flags come before the list and each brings its own comma, so the list can follow
        // directly: "isolcpus=domain,managed_irq,2-3".
        for (const auto& flag : value.flags) {
            text += flag;
            text += ',';
        }
        if (value.has_list) {
            append_cpu_list(text, value.cpus);
        }
    });
}

// Sets what the running kernel reports beside what its command line asked for. The two can differ,
// for instance when the kernel was built without a feature that a parameter requests.
void append_isolation(std::string& out, const Report& report) {
    const auto& isolation = delays_of(report).power.isolation;
    out += "isolated ";
    append_fact(out, isolation.isolated, [](std::string& text, const CpuList& cpus) {
        if (cpus.empty()) {
            text += "none";
        } else {
            append_cpu_list(text, cpus);
        }
    });
    out += ", nohz_full ";
    append_fact(out, isolation.nohz_full, [](std::string& text, const std::optional<CpuList>& cpus) {
        // No value means the kernel lacks the feature, an empty list that it has it but no CPU
        // uses it; the two are worded differently on purpose.
        if (!cpus) {
            text += "not in this kernel";
        } else if (cpus->empty()) {
            text += "none";
        } else {
            append_cpu_list(text, *cpus);
        }
    });
    const auto& line = isolation.command_line;
    // With none of the four given, one sentence says so. Otherwise at least one append_parameter
    // call below writes something after "on the kernel command line".
    if (!line.isolcpus && !line.nohz_full && !line.rcu_nocbs && !line.irqaffinity) {
        out += "; the kernel command line names no isolcpus, nohz_full, rcu_nocbs or irqaffinity";
        return;
    }
    out += "; on the kernel command line";
    append_parameter(out, "isolcpus", line.isolcpus);
    append_parameter(out, "nohz_full", line.nohz_full);
    append_parameter(out, "rcu_nocbs", line.rcu_nocbs);
    append_parameter(out, "irqaffinity", line.irqaffinity);
}

// The busiest few are named.
constexpr std::size_t interrupts_named = 3;

// Writes the number and then the actions registered on it, for example "35 eth0,eth1". The names
// are escaped because drivers choose them.
void append_interrupt_name(std::string& out, const NumberedInterruptRow& row) {
    append_number(out, row.number);
    for (std::size_t index = 0; index < row.actions.size(); ++index) {
        out += index == 0 ? " " : ",";
        append_escaped(out, row.actions[index]);
    }
}

void append_interrupts(std::string& out, const Report& report) {
    const auto& delays = delays_of(report);
    append_fact(out, delays.interrupts, [&report](std::string& text, const DeviceInterrupts& all) {
        bool first = true;
        for (const auto& set : delays_of(report).sets) {
            if (!first) {
                text += "; ";
            }
            first = false;
            // These are pointers into `all.on_cpus`, so that sorting reorders the pointers and
            // leaves the facts untouched. The counters start afresh for each set, and an interrupt
            // that reaches two sets is counted in both.
            std::vector<const DeviceInterrupt*> on_set;
            std::size_t kept = 0;
            std::size_t leaving = 0;
            for (const auto& interrupt : all.on_cpus) {
                if (share_a_cpu(interrupt.affinity, set.cpus)) {
                    on_set.push_back(&interrupt);
                    // Only a known "no" counts as kept by the kernel; where it could not be
                    // determined, the interrupt is merely left out of this number.
                    const auto* movable = known(interrupt.can_be_moved);
                    kept += movable != nullptr && !*movable ? 1 : 0;
                    // Counts interrupts whose allowed CPUs no longer include one of this set
                    // although they are still delivered here: the new setting takes effect when
                    // the interrupt next arrives. An empty list is excluded first, since it shares
                    // no CPU with anything and would always count.
                    leaving += !interrupt.allowed.empty() &&
                                       !share_a_cpu(interrupt.allowed, set.cpus)
                                   ? 1
                                   : 0;
                }
            }
            append_number(text, on_set.size());
            text += " of ";
            // The total is that of the machine's numbered interrupts, not of those on the examined
            // CPUs, so "3 of 40" shows how large a part lands on this set.
            append_number(text, all.numbered_interrupts);
            text += " delivered to ";
            append_cpus(text, set.cpus);
            if (kept > 0 || leaving > 0) {
                text += " (";
                if (kept > 0) {
                    append_number(text, kept);
                    text += " kept there by the kernel";
                }
                if (leaving > 0) {
                    text += kept > 0 ? ", " : "";
                    append_number(text, leaving);
                    text += " going elsewhere from their next arrival";
                }
                text += ')';
            }
            // With nothing delivered to the set there is no busiest interrupt to name, so the next
            // set follows.
            if (on_set.empty()) {
                continue;
            }
            // A stable sort keeps interrupts with equal counts in the order of the facts, so the
            // same facts give the same text.
            std::stable_sort(on_set.begin(), on_set.end(), [](const auto* a, const auto* b) {
                return a->count_on_cpus > b->count_on_cpus;
            });
            text += ", busiest ";
            for (std::size_t index = 0; index < std::min(on_set.size(), interrupts_named);
                 ++index) {
                if (index != 0) {
                    text += ", ";
                }
                append_interrupt_name(text, on_set[index]->row);
                text += " (";
                append_number(text, on_set[index]->count_on_cpus);
                text += ')';
            }
        }
        // An interrupt whose CPUs could not be read cannot be assigned to a set, so these are
        // counted once, after all the sets. The first reason stands for them all.
        if (all.affinity_unreadable > 0) {
            text += "; the CPUs of ";
            append_number(text, all.affinity_unreadable);
            text += " more are ";
            append_unavailable(text, all.first_unreadable.value_or(Unavailable{}));
        }
    });
}

void append_steal(std::string& out, const Report& report) {
    append_steal_share(out, delays_of(report));
}

void append_page_faults(std::string& out, const Report& report) {
    const auto& facts = report.facts;
    bool first = true;
    for (const auto& set : delays_of(report).sets) {
        for (const pid_t tid : set.threads) {
            const auto* row = row_of(facts, tid);
            // A thread listed in a set may have no row among the thread facts; it is skipped,
            // since its fault counts would come from that row.
            if (row == nullptr) {
                continue;
            }
            if (!first) {
                start_entry(out, "page faults");
            }
            first = false;
            append_thread(out, facts, tid);
            out += ": ";
            append_number(out, row->minor_faults);
            out += " minor, ";
            append_number(out, row->major_faults);
            out += " major since it started";
        }
    }
    // The locked memory belongs to the process and not to one thread, so it is written once, after
    // the last thread's counts. Reading both together shows whether the faults could have been
    // prevented by locking.
    out += "; locked memory ";
    append_fact(out, facts.permissions.locked_bytes, append_bytes);
}

// True if at least one set belongs to real-time threads. A set standing for the calling thread
// lists none, and the page-fault entry walks exactly those lists.
bool has_real_time_sets(const Report& report) {
    const auto& sets = delays_of(report).sets;
    return std::any_of(sets.begin(), sets.end(),
                       [](const RealTimeCpus& set) { return !set.threads.empty(); });
}

void append_hypervisor(std::string& out, const Report& report) {
    append_fact(out, delays_of(report).power.machine.hypervisor,
                [](std::string& text, const Hypervisor& hypervisor) {
                    // Not knowing and knowing there is none are kept apart: `present` is unset
                    // where the architecture does not report it, and holds false where it does and
                    // found none.
                    if (!hypervisor.present) {
                        text += "unknown: this architecture's /proc/cpuinfo does not say";
                    } else if (!*hypervisor.present) {
                        text += "none";
                    } else {
                        text += "the machine runs under one";
                        // The type is optional detail; an empty one drops the parentheses but not
                        // the finding.
                        if (!hypervisor.type.empty()) {
                            text += " (";
                            append_escaped(text, hypervisor.type);
                            text += ')';
                        }
                    }
                });
}

void append_timers(std::string& out, const Report& report) {
    const auto& machine = delays_of(report).power.machine;
    // The clock source and the timers are separate facts, so one of them can be unavailable while
    // the other is still shown.
    append_fact(out, machine.clocksource, [](std::string& text, const std::string& source) {
        text += "clocksource ";
        append_escaped(text, source);
    });
    out += "; ";
    append_fact(out, machine.timers, [](std::string& text, const TimerResolution& timers) {
        text += timers.high_resolution() ? "high-resolution timers on" : "high-resolution timers off";
        text += ", tick ";
        append_number(text, timers.tick_hz());
        text += " Hz";
    });
}

void append_memory(std::string& out, const Report& report) {
    const auto& machine = delays_of(report).power.machine;
    out += "transparent huge pages ";
    append_fact(out, machine.transparent_hugepages,
                [&machine](std::string& text, const std::optional<std::string>& setting) {
                    // The defrag setting is nested in this callback, so it is written only where
                    // the kernel has transparent huge pages and their setting could be read.
                    if (!setting) {
                        text += "not in this kernel";
                        return;
                    }
                    append_escaped(text, *setting);
                    text += ", defrag ";
                    append_fact(text, machine.transparent_hugepages_defrag,
                                [](std::string& words, const std::optional<std::string>& defrag) {
                                    append_escaped(words, defrag.value_or("none"));
                                });
                });
    out += "; swap ";
    append_fact(out, machine.swap, [](std::string& text, const Swap& swap) {
        // A total of zero means no swap is set up, which is worded differently from swap that
        // exists and is unused ("0 KiB of 2048 KiB in use").
        if (swap.total_kib == 0) {
            text += "none";
            return;
        }
        append_number(text, swap.used_kib());
        text += " KiB of ";
        append_number(text, swap.total_kib);
        text += " KiB in use";
    });
}

// Each entry holds its label, the function that writes its value and the predicate that decides
// whether it is shown. The labels "frequency" and "page faults" are repeated in the start_entry
// calls of their functions and must be changed together with them.
constexpr auto cpu_entries = std::to_array<Entry>({
    {"frequency", append_frequency, has_sets},
    {"idle states", append_idle, has_sets},
    {"SMT", append_smt, has_sets},
    {"isolation", append_isolation, has_sets},
    {"device interrupts", append_interrupts, has_sets},
    {"steal time", append_steal, has_sets},
    {"page faults", append_page_faults, has_real_time_sets},
    {"hypervisor", append_hypervisor, has_sets},
    {"timers", append_timers, has_sets},
    {"memory", append_memory, has_sets},
});

}  // namespace

// The table in render.cpp holds this object's address. With constinit the section is complete
// before any dynamic initialisation runs, so no order between source files matters. The heading is
// just the beginning of the line, which append_heading_sets completes.
constinit const Section cpus_section{.heading = "CPUs",
                                     .append_after_heading = append_heading_sets,
                                     .entries = cpu_entries};

namespace {

// Verdicts ----------------------------------------------------------------

const std::vector<DelayVerdict>& delay_verdicts(const Report& report) {
    return report.verdicts.delays;
}

// The kind is a template parameter, so the lambda can use it without capturing it, and each kind
// gives a separate function to call from the plain predicates at the end.
template <Delay kind>
bool found_kind(const Report& report) {
    const auto& verdicts = delay_verdicts(report);
    return std::any_of(verdicts.begin(), verdicts.end(),
                       [](const DelayVerdict& verdict) { return verdict.delay == kind; });
}

// Each verdict of one kind, an entry each.
template <Delay kind, typename AppendVerdict>
void append_each_delay(std::string& out, const Report& report, std::string_view label,
                       AppendVerdict append_verdict) {
    // As with the frequency lines, the first verdict continues the entry already open and the
    // later ones open another under `label`. The label passed in should therefore be the one under
    // which the entry was listed.
    bool first = true;
    for (const auto& verdict : delay_verdicts(report)) {
        if (verdict.delay != kind) {
            continue;
        }
        if (!first) {
            start_entry(out, label);
        }
        first = false;
        // A verdict refers to its set by position, so the verdicts must have been reached from the
        // very facts rendered with them; other facts would give the wrong set or none.
        const auto& set = delays_of(report).sets[verdict.set];
        append_verdict(out, report, verdict, set);
    }
}

// Values written under /sys and /proc live in the running kernel and are not kept across a
// restart, which the reader of a command should know.
void append_undone_at_reboot(std::string& out) {
    out += " (undone at reboot)";
}

}  // namespace

void append_frequency_delay(std::string& out, const Report& report) {
    append_each_delay<Delay::frequency_lowered>(
        out, report, "CPU frequency",
        [](std::string& text, const Report& r, const DelayVerdict& verdict,
           const RealTimeCpus& set) {
            const auto& frequency = delays_of(r).power.frequency;
            // Starts as true and is cleared by the first affected policy that lacks the governor.
            // A single one is enough, because the command below writes to all the verdict's CPUs
            // and would fail on that policy's.
            bool offers_performance = true;
            std::vector<std::string_view> governors;
            for (const auto& policy_fact : frequency.policies) {
                const auto* policy = known(policy_fact);
                // The verdict carries CPUs but not their governors, so these are looked up again.
                // Skipped are policies that could not be read, those already on the performance
                // governor and those touching none of the verdict's CPUs. The binary search needs
                // verdict.cpus in ascending order.
                if (policy == nullptr || policy->governor == "performance" ||
                    std::none_of(policy->affected_cpus.begin(), policy->affected_cpus.end(),
                                 [&verdict](unsigned cpu) {
                                     return std::binary_search(verdict.cpus.begin(),
                                                               verdict.cpus.end(), cpu);
                                 })) {
                    continue;
                }
                // Several policies often use the same governor, so each name is kept once, in the
                // order first met. The views refer to strings in the facts and stay valid
                // throughout the call.
                if (std::find(governors.begin(), governors.end(), policy->governor) ==
                    governors.end()) {
                    governors.push_back(policy->governor);
                }
                offers_performance =
                    offers_performance &&
                    std::find(policy->available_governors.begin(),
                              policy->available_governors.end(),
                              "performance") != policy->available_governors.end();
            }
            text += "lowered while lightly loaded on ";
            append_some_of_set(text, r.facts, verdict.cpus, set);
            text += " (governor ";
            for (std::size_t index = 0; index < governors.size(); ++index) {
                if (index != 0) {
                    text += ", ";
                }
                text += governors[index];
            }
            text += "): a thread that wakes there runs slow until the governor raises it";
            start_detail(text, "what to do");
            // Without the performance governor on offer there is no command that would work, so
            // the advice stays in words and the lambda returns early.
            if (!offers_performance) {
                text += "choose a governor that keeps the frequency high: this driver offers no "
                        "performance governor";
                return;
            }
            text += "as root: ";
            // For CPUs 2 and 3 this gives "for cpu in 2 3; do echo performance >
            // /sys/devices/system/cpu/cpu$cpu/cpufreq/scaling_governor; done".
            append_command_for_each(text, "cpu", verdict.cpus,
                                    "echo performance > /sys/devices/system/cpu/cpu",
                                    "/cpufreq/scaling_governor");
            append_undone_at_reboot(text);
        });
}

void append_idle_delay(std::string& out, const Report& report) {
    append_each_delay<Delay::deep_idle_state>(
        out, report, "idle states",
        [](std::string& text, const Report& r, const DelayVerdict& verdict,
           const RealTimeCpus& set) {
            const auto& idle = delays_of(r).power.idle;
            // Finds the slowest state to leave among the verdict's CPUs. Latency and name are
            // taken together, so they describe the same state: with 133 us on one CPU and 200 us
            // on another, the text names the second. On a tie the first one found stays.
            std::uint32_t deepest = 0;
            std::string name;
            const auto* states = known(idle.states);
            for (const auto& cpu : idle.cpus) {
                const auto* state = known(cpu.deepest_enabled);
                // The CPU filter comes first, then the fact must be known and its optional filled
                // before the latency is read; the order of these tests protects the dereferences.
                if (std::binary_search(verdict.cpus.begin(), verdict.cpus.end(), cpu.cpu) &&
                    state && *state && (*state)->exit_latency_us > deepest) {
                    deepest = (*state)->exit_latency_us;
                    name = states && (*state)->state < states->size()
                               ? (*states)[(*state)->state].name
                               : std::string();
                }
            }
            append_some_of_set(text, r.facts, verdict.cpus, set);
            text += " may sleep in ";
            append_escaped(text, name);
            text += ", ";
            append_number(text, deepest);
            text += " us to leave, beyond the ";
            append_number(text, deep_idle_bound_us);
            text += " us a wake-up should take, and no resume latency cap keeps them out of it";
            start_detail(text, "what to do");
            text += "as root: ";
            // The cap written is the bound itself, so states that can be left within it remain in
            // use and only slower ones are avoided. Text and command take it from one constant and
            // cannot disagree.
            const std::string echo = "echo " + std::to_string(deep_idle_bound_us) +
                                     " > /sys/devices/system/cpu/cpu";
            append_command_for_each(text, "cpu", verdict.cpus, echo,
                                    "/power/pm_qos_resume_latency_us");
            text +=
                " (the idle governor then leaves out deeper states there; undone at reboot)";
        });
}

void append_interrupts_delay(std::string& out, const Report& report) {
    append_each_delay<Delay::device_interrupts>(
        out, report, "device interrupts",
        [](std::string& text, const Report& r, const DelayVerdict& verdict,
           const RealTimeCpus& set) {
            append_number(text, verdict.interrupts.size());
            text += verdict.interrupts.size() == 1 ? " that could go elsewhere is" : " that could go elsewhere are";
            text += " delivered to ";
            // `keep_to` is set when the threads may run on all the online CPUs, so that no CPU is
            // free of them. The advice then has two steps: move the interrupts away, and confine
            // the threads to the one CPU kept for them.
            if (verdict.keep_to) {
                text += "every CPU of ";
                append_set(text, r.facts, set);
                text += ", which are all the online CPUs";
            } else {
                append_set(text, r.facts, set);
            }
            text += ": each interrupts the thread running there";
            start_detail(text, "what to do");
            // With nowhere to send the interrupts no command is offered, and the steps about
            // pinning and irqbalance would be pointless too.
            if (verdict.move_to.empty()) {
                text += "nothing: this machine has no other CPU to send them to";
                return;
            }
            text += "as root: ";
            // The target list goes into the part before the interrupt's number, so each interrupt
            // gets all the target CPUs in one write. Interrupts 35 and 36 sent to CPUs 0 and 1
            // give "for irq in 35 36; do echo 0-1 > /proc/irq/$irq/smp_affinity_list; done".
            std::string echo = "echo ";
            append_cpu_list(echo, verdict.move_to);
            echo += " > /proc/irq/";
            append_command_for_each(text, "irq", verdict.interrupts, echo, "/smp_affinity_list");
            if (verdict.keep_to) {
                text += ", then keep the real-time threads to CPU ";
                append_number(text, *verdict.keep_to);
                // Without real-time threads there is no thread number to act on, so the advice is
                // to start the program under taskset. Threads that already run are changed in
                // place with its -p option.
                if (set.threads.empty()) {
                    text += ": start the program under ";
                    text += command_start;
                    text += "taskset -c ";
                    append_number(text, *verdict.keep_to);
                    text += command_end;
                } else {
                    text += ": ";
                    // Thread numbers are copied to unsigned because append_command_for_each takes
                    // one element type for all its items. For threads 4243 and 4244 kept to CPU 3
                    // the result is "for tid in 4243 4244; do taskset -p -c 3 $tid; done".
                    const std::vector<unsigned> tids(set.threads.begin(), set.threads.end());
                    append_command_for_each(
                        text, "tid", tids, "taskset -p -c " + std::to_string(*verdict.keep_to) + " ",
                        "");
                }
            }
            text +=
                " (undone at reboot; where irqbalance runs, it may move them back unless "
                "IRQBALANCE_BANNED_CPULIST in /etc/default/irqbalance names ";
            // irqbalance has to stay away from the CPUs the threads will use after the advice is
            // followed: the single kept CPU if there is one, otherwise the whole set.
            append_cpu_list(text, verdict.keep_to ? CpuList{*verdict.keep_to} : set.cpus);
            text += ')';
        });
}

void append_smt_delay(std::string& out, const Report& report) {
    append_each_delay<Delay::smt_sibling>(
        out, report, "SMT",
        [](std::string& text, const Report& r, const DelayVerdict& verdict,
           const RealTimeCpus& set) {
            append_set(text, r.facts, set);
            text += set.cpus.size() == 1 ? " shares its core with " : " share cores with ";
            // For this kind the verdict's CPUs are the siblings outside the set, not a part of the
            // set as they are for frequency and idle states. That is why append_cpus is used here
            // and not append_some_of_set.
            append_cpus(text, verdict.cpus);
            text += ", where other work takes the core's units from ";
            text += set.cpus.size() == 1 ? "it" : "them";
            start_detail(text, "what to do");
            text += "as root: ";
            // The markers are written directly because this switch is one file for the whole
            // machine, so there is no list of CPUs to loop over.
            text += command_start;
            text += "echo off > /sys/devices/system/cpu/smt/control";
            text += command_end;
            text +=
                " (takes every sibling CPU of the machine offline; undone at reboot, which "
                "nosmt on the kernel command line keeps from happening)";
        });
}

// This kind is about a single thread, so the text names verdict.thread and leaves the set unused.
void append_faults_delay(std::string& out, const Report& report) {
    append_each_delay<Delay::major_faults>(
        out, report, "page faults",
        [](std::string& text, const Report& r, const DelayVerdict& verdict, const RealTimeCpus&) {
            append_thread(text, r.facts, verdict.thread);
            text += " waited for the disk in ";
            const auto* row = row_of(r.facts, verdict.thread);
            // The count is read from the thread's row, as the verdict does not carry it; without a
            // row it is written as 0.
            append_number(text, row ? row->major_faults : 0);
            text += " major page faults since it started, and none of the process's memory is locked";
            start_detail(text, "what to do");
            text +=
                "call mlockall(MCL_CURRENT | MCL_FUTURE) in the program before its real-time "
                "work starts, which needs locking all memory to be available (see its line)";
        });
}

// The finding concerns the whole machine, so neither the verdict's details nor its set is used.
// The steal share is written by the same function as the "steal time" entry, which keeps the two
// figures equal.
void append_machine_delay(std::string& out, const Report& report) {
    append_each_delay<Delay::virtual_machine>(
        out, report, "virtual machine",
        [](std::string& text, const Report& r, const DelayVerdict&, const RealTimeCpus&) {
            text +=
                "the machine runs under a hypervisor, whose host decides when its CPUs run (it "
                "gave others ";
            append_steal_share(text, delays_of(r));
            text += ')';
            start_detail(text, "what to do");
            text +=
                "nothing from inside the machine; on the host, give its virtual CPUs host CPUs "
                "of their own, pinned and kept free of the host's other work and interrupts";
        });
}

// Names the sets that were examined and then what was looked for, so that the reader can tell what
// "none found" covers. The closing list has one clause for each of the six kinds of delay written
// above; a new kind needs a clause here as well.
void append_no_delays(std::string& out, const Report& report) {
    out += "none found on ";
    bool first = true;
    for (const auto& set : delays_of(report).sets) {
        if (!first) {
            out += "; ";
        }
        first = false;
        append_set(out, report.facts, set);
    }
    out +=
        ": no governor that lowers the frequency, no idle state beyond ";
    // The bound is printed from the constant that the idle advice uses, so a change to it reaches
    // both texts.
    append_number(out, deep_idle_bound_us);
    out +=
        " us uncapped, no device interrupt that could go elsewhere, no core shared with other "
        "work, no major fault with memory unlocked, no hypervisor";
}

// These predicates wrap the template in plain functions taking a Report, the same form as
// has_sets, so that an entry can be shown exactly when a verdict of its kind exists.
bool frequency_delay_found(const Report& report) {
    return found_kind<Delay::frequency_lowered>(report);
}
bool idle_delay_found(const Report& report) {
    return found_kind<Delay::deep_idle_state>(report);
}
bool interrupts_delay_found(const Report& report) {
    return found_kind<Delay::device_interrupts>(report);
}
bool smt_delay_found(const Report& report) {
    return found_kind<Delay::smt_sibling>(report);
}
bool faults_delay_found(const Report& report) {
    return found_kind<Delay::major_faults>(report);
}
bool machine_delay_found(const Report& report) {
    return found_kind<Delay::virtual_machine>(report);
}
bool no_delays_found(const Report& report) {
    // An absence of verdicts means something only if there were CPUs to examine. Without the first
    // test, a report whose sets are empty would claim that no delays were found, and
    // append_no_delays would have no CPUs to name.
    return has_sets(report) && delay_verdicts(report).empty();
}

}  // namespace kiv::diagnostics::rendering
