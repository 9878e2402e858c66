// What else on a real-time thread's CPUs can make it late: the parsers fed
// the kernel's texts and texts it never writes, the readers pointed at the
// fixture machines (tests/fixtures/machines, written by make-machines there),
// the same machines mounted over the real paths, and this machine's own files.

#include <sched.h>
#include <sys/mount.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "forked_child.hpp"
#include "reading/cpu_power.hpp"
#include "reading/kernel_files.hpp"
#include "temporary_files.hpp"

namespace kiv::diagnostics {
namespace {

namespace fs = std::filesystem;

// Facts read from a machine's folder or from the real paths are turned into text by the
// `described` overloads, and most checks compare that text, so one failed comparison shows a whole
// fact. Parser tests work from literal strings. Fixture tests copy a folder found here, may spoil
// the copy, then go through read_machine_copy and described_lines, which strips the copy's path.
// The tests of the running machine have no fixed answers and compare the readers with a second
// look at the kernel's files or calls.
const std::string machines = KIV_MACHINES_DIRECTORY;

// --- Words for the facts, one line for each, so a case states what it expects.

std::string listed(const CpuList& cpus) {
    // An empty list is printed as "-", so that "outside -" or "isolated -" stands out as a list
    // with nothing in it. The texts "none" and "unavailable" are kept for other outcomes.
    if (cpus.empty()) {
        return "-";
    }
    std::string text;
    for (const unsigned cpu : cpus) {
        // The comma goes before each number but the first, which is known by the text still being
        // empty: 2 and 3 give "2,3".
        text += (text.empty() ? "" : ",") + std::to_string(cpu);
    }
    return text;
}

// Unlike `listed`, an empty vector gives an empty string here. This is why passive_policy expects
// "of ," where no governors were read.
std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

// what_failed is a path for the file readers and the whole parameter for the command line. The
// path still holds the copy's folder at this point; described_lines takes it out later.
std::string unavailable_text(const Unavailable& unavailable) {
    return "unavailable (" + unavailable.what_failed + ": " + unavailable.reason + ")";
}

// Turns any fact into text. `known` gives a null pointer when the fact holds no value, and then
// the fact holds an Unavailable, so std::get cannot throw. `describe` runs on a value that is
// there.
template <typename Value, typename Describe>
std::string described(const Fact<Value>& fact, Describe describe) {
    if (const auto* value = known(fact)) {
        return describe(*value);
    }
    return unavailable_text(std::get<Unavailable>(fact));
}

// Keeps three outcomes apart: a failed reading gives "unavailable (...)", a feature the kernel
// lacks gives "none", and a value gives its own text. The explicit std::string in one branch sets
// the type of both, so `describe` may also return a plain literal such as "yes".
template <typename Value, typename Describe>
std::string described_if_present(const Fact<std::optional<Value>>& fact, Describe describe) {
    return described(fact, [&](const std::optional<Value>& value) {
        return value ? describe(*value) : std::string("none");
    });
}

// Passes a string through unchanged, to serve as the `describe` argument for facts that are text
// already.
std::string word(const std::string& text) {
    return text;
}

// Policies are joined by "; ", and one that could not be read prints its failure in its own place.
// The policies after it still show, as the broken copy's CPU 2 and CPU 3 do.
std::string described(const CpuFrequency& frequency) {
    std::string text = frequency.has_driver() ? "" : "no driver";
    for (const auto& policy_fact : frequency.policies) {
        text += text.empty() ? "" : "; ";
        text += described(policy_fact, [](const FrequencyPolicy& policy) {
            std::string words = policy.directory + " cpus " + listed(policy.affected_cpus) + " " +
                                policy.driver + " " + policy.governor + " of " +
                                joined(policy.available_governors);
            // The preference is optional and is left out entirely when there is none: intel_policy
            // has ", epp balance_performance" where passive_policy has nothing.
            if (policy.energy_performance_preference) {
                words += ", epp " + *policy.energy_performance_preference;
            }
            // The scaling range comes first and the hardware's maximum last, so "400000-4000000
            // kHz of 4000000" is a policy allowed up to the full speed.
            return words + ", " + std::to_string(policy.scaling_min_khz) + "-" +
                   std::to_string(policy.scaling_max_khz) + " kHz of " +
                   std::to_string(policy.hardware_max_khz);
        });
    }
    if (!frequency.cpus_without_policy.empty()) {
        // The separator needs no test for a first entry when there are no policies at all: the
        // text already holds "no driver", giving "no driver; without policy 0,1".
        text += "; without policy " + listed(frequency.cpus_without_policy);
    }
    return text;
}

// Driver, governor and states are printed once for the whole set, then one part follows for each
// CPU. With no driver there are no CPU parts, and the line ends at "states -".
std::string described(const CpuIdle& idle) {
    std::string text = "driver " + described_if_present(idle.driver, word) + ", governor " +
                       described_if_present(idle.governor, word) + ", states " +
                       described(idle.states, [](const std::vector<IdleState>& states) {
                           // The "-" is put in just when there are no states, and then the loop
                           // below does not run. Otherwise the words start empty, so no stray dash
                           // or space gets in front of the first state.
                           std::string words = states.empty() ? "-" : "";
                           for (const IdleState& state : states) {
                               words += (words.empty() ? "" : " ") + state.name + " " +
                                        std::to_string(state.exit_latency_us);
                           }
                           return words;
                       });
    for (const CpuIdleOfCpu& cpu : idle.cpus) {
        text += "; cpu " + std::to_string(cpu.cpu) + " deepest " +
                described_if_present(cpu.deepest_enabled,
                                     [&idle](const DeepestIdleState& deepest) {
                                         // A deepest state holds an index into the states shared
                                         // by the set, so its name is looked up there. If the
                                         // states are unavailable or the index is past their end,
                                         // "?" is printed, which makes the comparison fail with a
                                         // readable line instead of reading out of bounds.
                                         const auto* states = known(idle.states);
                                         return (states != nullptr && deepest.state < states->size()
                                                     ? (*states)[deepest.state].name
                                                     : std::string("?")) +
                                                " " + std::to_string(deepest.exit_latency_us) +
                                                " us";
                                     }) +
                ", " + described(cpu.resume_latency, [](const ResumeLatencyCap& cap) {
                    // The flag decides, not the number: a cap of zero prints "cap 0 us" while an
                    // uncapped CPU, whose number is zero as well, prints "no cap".
                    return cap.capped ? "cap " + std::to_string(cap.microseconds) + " us"
                                      : std::string("no cap");
                });
    }
    return text;
}

// `active` and `control` may each be absent or unreadable on their own, and the siblings are a
// separate fact, so a spoilt sibling list leaves the first two in the line.
std::string described(const SimultaneousMultithreading& smt) {
    return "active " +
           described_if_present(smt.active, [](bool active) { return active ? "yes" : "no"; }) +
           ", control " + described_if_present(smt.control, word) + ", " +
           described(smt.siblings, [](const ThreadSiblings& siblings) {
               std::string cores;
               // Each core is a comma list and cores are split by spaces: "2,6 3,7" is two cores
               // of two threads each.
               for (const CpuList& core : siblings.cores) {
                   cores += (cores.empty() ? "" : " ") + listed(core);
               }
               return "cores " + (cores.empty() ? "-" : cores) + ", outside " +
                      listed(siblings.outside_set);
           });
}

// The outer optional tells whether the parameter was on the command line at all. Within it there
// are three more outcomes: a value that was refused, a parameter without a list ("no list"), and a
// list that may be empty. So "rcu_nocbs" gives "no list" and "rcu_nocbs=" gives "-".
std::string described(const std::optional<Fact<CpuListParameter>>& parameter) {
    if (!parameter) {
        return "not given";
    }
    return described(*parameter, [](const CpuListParameter& value) {
        if (!value.has_list) {
            return std::string("no list");
        }
        // Flags stand in brackets before the list, and the brackets vanish when there are none:
        // "[nohz domain managed_irq] 2,3" against plain "2,3".
        return (value.flags.empty() ? "" : "[" + joined(value.flags) + "] ") + listed(value.cpus);
    });
}

// All four parameters are printed in a fixed order even when not given, so a test of one of them
// also checks that nothing was taken for another.
std::string described(const IsolationParameters& parameters) {
    return "isolcpus= " + described(parameters.isolcpus) +
           ", nohz_full= " + described(parameters.nohz_full) +
           ", rcu_nocbs= " + described(parameters.rcu_nocbs) +
           ", irqaffinity= " + described(parameters.irqaffinity);
}

// Two sources meet in this line. "nohz_full " without an equals sign is what the kernel's file
// shows, and "nohz_full= " further on is what the command line asked for.
std::string described(const Isolation& isolation) {
    return "isolated " + described(isolation.isolated, listed) + ", nohz_full " +
           described_if_present(isolation.nohz_full, listed) + ", " +
           described(isolation.command_line);
}

// The machine's facts but the timers, which come from this kernel alone.
std::string described(const Machine& machine) {
    return "hypervisor " +
           described(machine.hypervisor,
                     [](const Hypervisor& hypervisor) {
                         // `present` is itself optional, for processors whose description has no
                         // flags line, and prints "unknown" when unset. The type is added after a
                         // space if one was found.
                         return std::string(!hypervisor.present   ? "unknown"
                                            : *hypervisor.present ? "yes"
                                                                  : "no") +
                                (hypervisor.type.empty() ? "" : " " + hypervisor.type);
                     }) +
           ", ticks " +
           described(machine.ticks,
                     [](const std::vector<CpuTicks>& ticks) {
                         std::string words = ticks.empty() ? "-" : "";
                         for (const CpuTicks& cpu : ticks) {
                             // Each CPU is written as number, stolen ticks and all ticks: "0
                             // 18902/3168285" is CPU 0 with 18902 stolen out of 3168285.
                             words += (words.empty() ? "" : " ") + std::to_string(cpu.cpu) + " " +
                                      std::to_string(cpu.steal) + "/" + std::to_string(cpu.total);
                         }
                         return words;
                     }) +
           ", clocksource " + described(machine.clocksource, word) + ", thp " +
           described_if_present(machine.transparent_hugepages, word) + " defrag " +
           described_if_present(machine.transparent_hugepages_defrag, word) + ", swap " +
           described(machine.swap, [](const Swap& swap) {
               return std::to_string(swap.total_kib) + " kB, " + std::to_string(swap.free_kib) +
                      " kB free";
           });
}

// One line for each fact, named, with the machine's folder taken out of paths.
std::map<std::string, std::string> described_lines(const CpuPower& power, const std::string& root) {
    // The map sorts by name, so walking two results gives their lines in the same order.
    // ReadsTheRealPathsByDefault relies on that when it compares whole texts.
    std::map<std::string, std::string> lines{
        {"frequency", described(power.frequency)},
        {"idle", described(power.idle)},
        {"smt", described(power.smt)},
        {"isolation", described(power.isolation)},
        {"machine", described(power.machine)},
    };
    // An empty root must be kept out of the loop below: searching for an empty string succeeds at
    // the same position each time and erasing it changes nothing, so the loop would never end.
    if (!root.empty()) {
        for (auto& [name, line] : lines) {
            // The search goes on from the place of the erased text, so a line naming several paths
            // has the folder removed from each. "<root>/proc/stat" becomes "/proc/stat", which is
            // what the expected texts contain.
            for (auto at = line.find(root); at != std::string::npos; at = line.find(root, at)) {
                line.erase(at, root.size());
            }
        }
    }
    return lines;
}

// The command line is handed to the readers as text, not as a path. It has to come from the same
// machine folder as the other facts, or the isolation line would mix two machines.
std::string command_line_of(const std::string& root) {
    return test_support::read_file(root + "/proc/cmdline");
}

// Reads a copied machine with the paths moved under its folder. The timers are the exception: they
// come from the running kernel, and so described(Machine) leaves them out.
std::unique_ptr<CpuPower> read_machine_copy(const std::string& root, const CpuList& cpus) {
    return read_cpu_power(cpus, command_line_of(root), cpu_power_paths_under(root));
}

// --- Parsers ---------------------------------------------------------------

TEST(KernelCpuLists, AreReadAsTheCommandLineWritesThem) {
    // `last_cpu` is the highest CPU number, unset when it is not known. An unset `expected` means
    // the text is refused, which differs from an accepted empty list.
    struct Case {
        std::string_view text;
        std::optional<unsigned> last_cpu;
        std::optional<CpuList> expected;
    };
    // In "2-15:2/4" the groups are 2-5, 6-9, 10-13 and the short 14-15, and the first two of each
    // are kept. In "0-N:1/N" with last CPU 3 the group size is 3 as well, leaving 0 and 3. A range
    // past the last CPU, as "6-8" with 7, is refused whole and not cut short. "0-4294967295" must
    // be refused even with no last CPU known, though the number fits 32 bits.
    for (const auto& test : std::vector<Case>{
             {"", std::nullopt, CpuList{}},
             {"\n", std::nullopt, CpuList{}},
             {"0", std::nullopt, CpuList{0}},
             {"0-3,8,10-11", std::nullopt, CpuList{0, 1, 2, 3, 8, 10, 11}},
             {"2-3\n", std::nullopt, CpuList{2, 3}},
             // In any order, overlapping, each CPU once.
             {"3,1", std::nullopt, CpuList{1, 3}},
             {"1-3,2-5", std::nullopt, CpuList{1, 2, 3, 4, 5}},
             // Commas and spaces around regions, as many as there are.
             {",,1,,2,", std::nullopt, CpuList{1, 2}},
             {"1 , 2", std::nullopt, CpuList{1, 2}},
             // The first <used> of every <group>.
             {"2-15:2/4", std::nullopt, CpuList{2, 3, 6, 7, 10, 11, 14, 15}},
             {"0-7:1/2", std::nullopt, CpuList{0, 2, 4, 6}},
             {"0-6:3/3", std::nullopt, CpuList{0, 1, 2, 3, 4, 5, 6}},
             {"0-3:4/4", std::nullopt, CpuList{0, 1, 2, 3}},
             // N is the last CPU, and "all" every CPU, in any case.
             {"N", 7, CpuList{7}},
             {"4-N", 7, CpuList{4, 5, 6, 7}},
             {"all", 3, CpuList{0, 1, 2, 3}},
             {"ALL", 3, CpuList{0, 1, 2, 3}},
             {"all:1/2", 7, CpuList{0, 2, 4, 6}},
             {"0-N:1/N", 3, CpuList{0, 3}},
             // Refused as the kernel refuses them.
             {"N", std::nullopt, std::nullopt},
             {"all", std::nullopt, std::nullopt},
             {"8", 7, std::nullopt},
             {"6-8", 7, std::nullopt},
             {"a", std::nullopt, std::nullopt},
             {"1-", std::nullopt, std::nullopt},
             {"-1", std::nullopt, std::nullopt},
             {"3-1", std::nullopt, std::nullopt},
             {"1--2", std::nullopt, std::nullopt},
             {"1-2-3", std::nullopt, std::nullopt},
             {"1x", std::nullopt, std::nullopt},
             {"0x1", std::nullopt, std::nullopt},
             {"+1", std::nullopt, std::nullopt},
             {"1-3/2", std::nullopt, std::nullopt},
             {"1-3:1", std::nullopt, std::nullopt},
             {"1-3:0/0", std::nullopt, std::nullopt},
             {"1-3:3/2", std::nullopt, std::nullopt},
             {"1-3:1/2x", std::nullopt, std::nullopt},
             {"4294967296", std::nullopt, std::nullopt},
             {"0-4294967295", std::nullopt, std::nullopt},
         }) {
        // Several rows share a text and differ in the last CPU alone, such as "N" and "all", so
        // the trace names both.
        SCOPED_TRACE(std::string(test.text) + " up to " +
                     (test.last_cpu ? std::to_string(*test.last_cpu) : "?"));
        EXPECT_EQ(parse_kernel_cpu_list(test.text, test.last_cpu), test.expected);
    }
}

// The kernel's files write the plain ascending form, cpufreq's CPU files
// numbers split by spaces; each reader refuses the other's.
TEST(KernelCpuLists, AreReadAsTheKernelsFilesWriteThem) {
    // Every text is given to both readers, and each has its own expected column.
    struct Case {
        std::string_view text;
        std::optional<CpuList> list_file;
        std::optional<CpuList> cpufreq_file;
    };
    // These readers are stricter than parse_kernel_cpu_list: "3,1" and "2-15:2/4" pass there and
    // are refused here. A single number is the one form both take. An empty line is an empty list
    // in a list file, but a failure in a cpufreq file.
    for (const auto& test : std::vector<Case>{
             {"0-3,6\n", CpuList{0, 1, 2, 3, 6}, std::nullopt},
             {"2,6\n", CpuList{2, 6}, std::nullopt},
             {"5\n", CpuList{5}, CpuList{5}},
             {"0 1 2 3\n", std::nullopt, CpuList{0, 1, 2, 3}},
             {"\n", CpuList{}, std::nullopt},
             {"3,1\n", std::nullopt, std::nullopt},
             {"1 0\n", std::nullopt, std::nullopt},
             {"1 1\n", std::nullopt, std::nullopt},
             {"0-4294967295\n", std::nullopt, std::nullopt},
             {"2-15:2/4\n", std::nullopt, std::nullopt},
             {"x\n", std::nullopt, std::nullopt},
         }) {
        SCOPED_TRACE(std::string(test.text));
        EXPECT_EQ(parse_cpu_list(test.text), test.list_file);
        EXPECT_EQ(cpufreq_cpus_in(test.text), test.cpufreq_file);
    }
}

// Each row is a whole command line, and the expected text covers all four parameters, so a row
// about one also proves the other three untouched.
TEST(IsolationParameters, AreReadFromTheCommandLine) {
    struct Case {
        std::string_view command_line;
        std::optional<unsigned> last_cpu;
        std::string expected;
    };
    const std::string none =
        "isolcpus= not given, nohz_full= not given, rcu_nocbs= not given, irqaffinity= not given";
    // The last CPU matters to the outcome: "nohz_full=1-N" gives 1,2,3 with last CPU 3 and is
    // unavailable without one. An unreadable rcu_nocbs becomes every CPU when the last one is
    // known, while an unreadable list in the other parameters is reported as a failure.
    for (const auto& test : std::vector<Case>{
             {"ro quiet", 7, none},
             {"", std::nullopt, none},
             {"ro isolcpus=2-3 nohz_full=2-3 rcu_nocbs=2-3 irqaffinity=0-1,4-7", 7,
              "isolcpus= 2,3, nohz_full= 2,3, rcu_nocbs= 2,3, irqaffinity= 0,1,4,5,6,7"},
             // Flags before the list; the kernel takes one it does not know as a flag too.
             {"isolcpus=nohz,domain,managed_irq,2-3", 7,
              "isolcpus= [nohz domain managed_irq] 2,3, nohz_full= not given, rcu_nocbs= not "
              "given, irqaffinity= not given"},
             {"isolcpus=domain,future_flag,2-15:2/4", 15,
              "isolcpus= [domain future_flag] 2,3,6,7,10,11,14,15, nohz_full= not given, "
              "rcu_nocbs= not given, irqaffinity= not given"},
             {"isolcpus=no-hz,1", 7,
              "isolcpus= unavailable (isolcpus=no-hz,1: not flags and a CPU list), nohz_full= "
              "not given, rcu_nocbs= not given, irqaffinity= not given"},
             // The last of each counts.
             {"isolcpus=1,2 isolcpus=3", 7,
              "isolcpus= 3, nohz_full= not given, rcu_nocbs= not given, irqaffinity= not given"},
             // rcu_nocbs alone offloads nothing at boot; one the kernel cannot read, all.
             {"rcu_nocbs", 7,
              "isolcpus= not given, nohz_full= not given, rcu_nocbs= no list, irqaffinity= not "
              "given"},
             {"rcu_nocbs=", 7,
              "isolcpus= not given, nohz_full= not given, rcu_nocbs= -, irqaffinity= not given"},
             {"rcu_nocbs=junk", 3,
              "isolcpus= not given, nohz_full= not given, rcu_nocbs= 0,1,2,3, irqaffinity= not "
              "given"},
             {"rcu_nocbs=junk", std::nullopt,
              "isolcpus= not given, nohz_full= not given, rcu_nocbs= unavailable "
              "(rcu_nocbs=junk: not a CPU list, for which the kernel offloads every CPU), "
              "irqaffinity= not given"},
             // The others are parameters only with a value.
             {"nohz_full isolcpus irqaffinity", 7, none},
             {"nohz_full=1-N", 3,
              "isolcpus= not given, nohz_full= 1,2,3, rcu_nocbs= not given, irqaffinity= not "
              "given"},
             {"nohz_full=1-N", std::nullopt,
              "isolcpus= not given, nohz_full= unavailable (nohz_full=1-N: not a CPU list), "
              "rcu_nocbs= not given, irqaffinity= not given"},
             {"irqaffinity=0-1x", 7,
              "isolcpus= not given, nohz_full= not given, rcu_nocbs= not given, irqaffinity= "
              "unavailable (irqaffinity=0-1x: not a CPU list)"},
             // Split as the kernel splits it: quotes, and nothing after "--".
             {"\"isolcpus=2-3\" quiet", 7,
              "isolcpus= 2,3, nohz_full= not given, rcu_nocbs= not given, irqaffinity= not "
              "given"},
             {"quiet -- isolcpus=2-3", 7, none},
             {"xisolcpus=2 isolcpus_x=3", 7, none},
         }) {
        SCOPED_TRACE(std::string(test.command_line));
        EXPECT_EQ(described(isolation_on_command_line(test.command_line, test.last_cpu)),
                  test.expected);
    }
}

// The kernel marks the setting in force by brackets around one word of a list. A result is given
// when there is exactly one such word and it is complete.
TEST(CpuPowerTexts, ReadTheBracketedSetting) {
    struct Case {
        std::string_view text;
        std::optional<std::string> expected;
    };
    // The refused rows cover no brackets, two bracketed words, a bracket missing on either side, a
    // space or nothing inside, brackets within a longer word, and nested ones. The fourth row has
    // the choices "defer" and "defer+madvise" beside the marked word, and they must not disturb
    // it.
    for (const auto& test : std::vector<Case>{
             {"always [madvise] never\n", "madvise"},
             {"[always] madvise never\n", "always"},
             {"always madvise [never]", "never"},
             {"always defer defer+madvise [madvise] never\n", "madvise"},
             {"[never]\n", "never"},
             {"always madvise never\n", std::nullopt},
             {"[always] [never]\n", std::nullopt},
             {"[always madvise never\n", std::nullopt},
             {"always] madvise\n", std::nullopt},
             {"always [mad vise] never\n", std::nullopt},
             {"[]\n", std::nullopt},
             {"a[b]c\n", std::nullopt},
             {"[[b]]\n", std::nullopt},
             {"", std::nullopt},
         }) {
        SCOPED_TRACE(std::string(test.text));
        EXPECT_EQ(bracketed_setting_in(test.text), test.expected);
    }
}

// The file's numbers are not all latencies: "0" means no cap, and the strictest cap, zero
// microseconds, is written "n/a". Treating "0" as a number would turn the loosest setting into the
// tightest.
TEST(CpuPowerTexts, ReadTheResumeLatencyCap) {
    struct Case {
        std::string_view text;
        std::optional<ResumeLatencyCap> expected;
    };
    // 2147483647 is the largest value of a signed 32-bit integer and is still accepted; one more
    // is refused, as are a sign, a unit and the capital form "N/A".
    for (const auto& test : std::vector<Case>{
             {"0\n", ResumeLatencyCap{.capped = false, .microseconds = 0}},
             {"n/a\n", ResumeLatencyCap{.capped = true, .microseconds = 0}},
             {"20\n", ResumeLatencyCap{.capped = true, .microseconds = 20}},
             {"2147483647\n", ResumeLatencyCap{.capped = true, .microseconds = 2147483647}},
             {"2147483648\n", std::nullopt},
             {"-1\n", std::nullopt},
             {"N/A\n", std::nullopt},
             {"20 us\n", std::nullopt},
             {"", std::nullopt},
             {"\n", std::nullopt},
         }) {
        SCOPED_TRACE(std::string(test.text));
        EXPECT_EQ(resume_latency_cap_in(test.text), test.expected);
    }
}

// A state is put together from the texts of two files, and one bad text refuses the whole state,
// so no state comes out with a name but a made-up latency.
TEST(CpuPowerTexts, ReadAnIdleState) {
    struct Case {
        std::string_view name;
        std::string_view latency;
        std::optional<IdleState> expected;
    };
    // The name must be one non-empty line. The latency must be a plain number that fits 32 bits:
    // 4294967296 is 2 to the power 32, the first that does not.
    for (const auto& test : std::vector<Case>{
             {"C1E\n", "10\n", IdleState{"C1E", 10}},
             {"POLL\n", "0\n", IdleState{"POLL", 0}},
             {"C1_ACPI\n", "1\n", IdleState{"C1_ACPI", 1}},
             {"\n", "1\n", std::nullopt},
             {"C1\nC2\n", "1\n", std::nullopt},
             {"C1\n", "x\n", std::nullopt},
             {"C1\n", "-1\n", std::nullopt},
             {"C1\n", "\n", std::nullopt},
             {"C1\n", "4294967296\n", std::nullopt},
         }) {
        SCOPED_TRACE(std::string(test.name) + "|" + std::string(test.latency));
        EXPECT_EQ(idle_state_from(test.name, test.latency), test.expected);
    }
    // An unreadable answer is kept apart from "not disabled". If an empty text counted as false, a
    // state nobody could check would pass as enabled.
    struct DisableCase {
        std::string_view text;
        std::optional<bool> expected;
    };
    for (const auto& test : std::vector<DisableCase>{
             {"0\n", false},
             {"1\n", true},
             {"", std::nullopt},
             {"yes\n", std::nullopt},
         }) {
        SCOPED_TRACE(std::string(test.text));
        EXPECT_EQ(idle_state_disabled_in(test.text), test.expected);
    }
}

// A closing newline is optional for single_word_in, but no word or two words are refused. For
// words_in a trailing space adds no empty word, and a blank line is an empty list.
TEST(CpuPowerTexts, ReadWords) {
    EXPECT_EQ(single_word_in("schedutil\n"), "schedutil");
    EXPECT_EQ(single_word_in("intel_pstate"), "intel_pstate");
    EXPECT_EQ(single_word_in("two words\n"), std::nullopt);
    EXPECT_EQ(single_word_in("\n"), std::nullopt);
    EXPECT_EQ(words_in("performance powersave \n"),
              (std::vector<std::string>{"performance", "powersave"}));
    EXPECT_EQ(words_in("\n"), std::vector<std::string>{});
}

// The answer has three values: true or false when the first processor has a flags line, and unset
// when it has none, since then nothing can be concluded about a hypervisor.
TEST(CpuPowerTexts, FindTheHypervisorFlagInTheFirstProcessor) {
    struct Case {
        std::string_view name;
        std::string_view cpuinfo;
        std::optional<bool> expected;
    };
    // The word must match whole. In "hypervisor_x\thypervisor" the first hit is part of a longer
    // word, so the search has to go on past it to find the real one. The last but one row has its
    // flags line after the blank line that ends the first processor, and it must not be used.
    for (const auto& test : std::vector<Case>{
             {"guest", "processor\t: 0\nflags\t\t: fpu vme hypervisor lahf_lm\n\n", true},
             {"host", "processor\t: 0\nflags\t\t: fpu vme vmx lahf_lm\n\n", false},
             {"at the end", "flags\t\t: fpu hypervisor", true},
             {"spaces", "flags   :   fpu    hypervisor  \n", true},
             {"a longer word", "flags\t\t: fpu hypervisor_x\n", false},
             {"inside a word", "flags\t\t: fpu xhypervisor\n", false},
             {"after a longer word", "flags\t\t:hypervisor_x\thypervisor\n", true},
             {"first", "flags\t\t:hypervisor fpu\n", true},
             // vmx flags is another line; only flags counts.
             {"vmx flags", "vmx flags\t: hypervisor\nflags\t\t: fpu\n", false},
             {"vmx flags alone", "processor\t: 0\nvmx flags\t: hypervisor\n\n", std::nullopt},
             // Other architectures have no flags line.
             {"arm64", "processor\t: 0\nBogoMIPS\t: 50.00\nFeatures\t: fp asimd evtstrm\n\n",
              std::nullopt},
             {"second processor only", "processor\t: 0\n\nprocessor\t: 1\nflags\t: hypervisor\n",
              std::nullopt},
             {"empty", "", std::nullopt},
         }) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(hypervisor_flag_in(test.cpuinfo), test.expected);
    }
}

TEST(CpuPowerTexts, ReadTheStolenTicks) {
    // The first line sums all CPUs and has no number, so it must not be taken for CPU 0. There is
    // no cpu2 line, and cpu1 has a ninth field, the guest's time.
    const std::string_view stat =
        "cpu  30 0 6 90 0 0 0 12 0 0\n"
        "cpu0 10 0 2 30 0 0 0 3 0 0\n"
        "cpu1 10 0 2 30 0 0 0 4 5 0\n"
        "cpu3 10 0 2 30 0 0 0 5 0 0\n"
        "intr 1 0 0\n";
    struct Case {
        std::string_view name;
        std::string_view stat;
        CpuList cpus;
        std::optional<std::vector<CpuTicks>> expected;
    };
    // The stolen time is the eighth number, and the total is the sum of the first eight: CPU 0 has
    // 10+0+2+30+0+0+0+3 = 45. For CPU 1 the sum is 46, without the 5 in its ninth field. A CPU
    // that was not asked for may have a cut-off line, as in "start of the file", without spoiling
    // the result.
    for (const auto& test : std::vector<Case>{
             {"two", stat, {0, 3}, std::vector<CpuTicks>{{0, 3, 45}, {3, 5, 47}}},
             // The guest's time is within user's: it is not counted twice.
             {"with guest time", stat, {1}, std::vector<CpuTicks>{{1, 4, 46}}},
             // An offline CPU has no line.
             {"offline", stat, {2}, std::vector<CpuTicks>{}},
             {"a kernel's eight fields",
              "cpu0 1 1 1 1 1 1 1 9\n",
              {0},
              std::vector<CpuTicks>{{0, 9, 16}}},
             {"start of the file",
              "cpu  1 1 1 1 1 1 1 1 0 0\ncpu0 1 1 1 1 1 1 1 1 0 0\ncpu1 1",
              {0},
              std::vector<CpuTicks>{{0, 1, 8}}},
             {"too few fields", "cpu0 1 1 1 1 1 1 1\n", {0}, std::nullopt},
             {"not a number", "cpu0 1 1 x 1 1 1 1 1\n", {0}, std::nullopt},
             {"negative", "cpu0 1 1 -1 1 1 1 1 1\n", {0}, std::nullopt},
             {"bad cpu number", "cpu0x 1 1 1 1 1 1 1 1\n", {0}, std::nullopt},
         }) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(cpu_ticks_in(test.stat, test.cpus), test.expected);
    }
}

// Both lines are needed and both must be in kB; with one absent or malformed there is no result at
// all, not half of one.
TEST(CpuPowerTexts, ReadTheSwap) {
    struct Case {
        std::string_view meminfo;
        std::optional<Swap> expected;
    };
    // The first row has SwapCached before the wanted lines and Zswap after them, names close
    // enough to be confused with them by a loose search. Zero swap is a valid answer, not a
    // failure.
    for (const auto& test : std::vector<Case>{
             {"MemTotal:       16231624 kB\nSwapCached:         1024 kB\n"
              "SwapTotal:       2097148 kB\nSwapFree:        1835004 kB\nZswap:  0 kB\n",
              Swap{2097148, 1835004}},
             {"SwapTotal:             0 kB\nSwapFree:              0 kB\n", Swap{0, 0}},
             {"SwapTotal:       2097148 kB\n", std::nullopt},
             {"SwapTotal:       2 MB\nSwapFree:        1 MB\n", std::nullopt},
             {"SwapTotal:\nSwapFree:\n", std::nullopt},
             {"SwapTotal:       x kB\nSwapFree:        1 kB\n", std::nullopt},
         }) {
        SCOPED_TRACE(std::string(test.meminfo));
        EXPECT_EQ(swap_in(test.meminfo), test.expected);
    }
    // Used is total less free: 2097148 - 1835004 = 262144. The extra parentheses keep the comma
    // inside the braces from splitting the macro's arguments.
    EXPECT_EQ((Swap{2097148, 1835004}.used_kib()), 262144U);
}

// The tick rate follows from the coarse clock's resolution: one second over 4000000 ns is 250, and
// over 3333333 ns it comes to 300 whole ticks. A coarse resolution of zero must give 0 and not
// divide by it. High resolution shows in the fine clock, 1 ns against the tick's own 10000000 ns.
TEST(CpuPowerTexts, TellTheTimersTick) {
    using std::chrono::nanoseconds;
    struct Case {
        TimerResolution resolution;
        bool high_resolution;
        unsigned tick_hz;
    };
    for (const auto& test : std::vector<Case>{
             {{nanoseconds(1), nanoseconds(4'000'000)}, true, 250},
             {{nanoseconds(1), nanoseconds(3'333'333)}, true, 300},
             {{nanoseconds(1), nanoseconds(1'000'000)}, true, 1000},
             {{nanoseconds(10'000'000), nanoseconds(10'000'000)}, false, 100},
             {{nanoseconds(1), nanoseconds(0)}, true, 0},
         }) {
        SCOPED_TRACE(test.resolution.coarse.count());
        EXPECT_EQ(test.resolution.high_resolution(), test.high_resolution);
        EXPECT_EQ(test.resolution.tick_hz(), test.tick_hz);
    }
}

// --- The fixture machines --------------------------------------------------

struct MachineCase {
    // Name of the folder under `machines`.
    std::string_view machine;
    // The CPUs asked about, in ascending order. The same machine appears with several sets,
    // because what is shared or outside depends on the set.
    CpuList cpus;
    // Lines of described_lines, by the name of their fact.
    std::map<std::string, std::string> expected;
};

// Here each CPU has a policy of its own, so the list of affected CPUs is the CPU itself. The path
// goes through the CPU's folder, the way the reader reports it.
std::string intel_policy(unsigned cpu) {
    const std::string number = std::to_string(cpu);
    return "/sys/devices/system/cpu/cpu" + number + "/cpufreq cpus " + number +
           " intel_pstate powersave of performance powersave, epp balance_performance, "
           "400000-4000000 kHz of 4000000";
}

// At performance no remedy names a governor, so the offered ones are not read.
std::string passive_policy(unsigned cpu) {
    // Nothing stands between "of" and the comma because the list of governors is empty, and there
    // is no ", epp" part because this machine's policies have no such preference.
    const std::string number = std::to_string(cpu);
    return "/sys/devices/system/cpu/cpu" + number + "/cpufreq cpus " + number +
           " intel_cpufreq performance of , 4300000-4300000 kHz of 4300000";
}

// Six states, so on disk they are state0 to state5 and C10 is state5; the tests that spoil files
// below depend on these positions. The text ends without a separator, and each case adds its ";
// cpu ..." parts.
const std::string intel_states =
    "driver intel_idle, governor menu, states POLL 0 C1 2 C1E 10 C6 85 C8 200 "
    "C10 890";
const std::string isolated_states =
    "driver intel_idle, governor menu, states POLL 0 C1 2 C1E 10 C3 70 C6 85 "
    "C7s 124 C8 200 C9 480 C10 890";
const std::string no_isolation =
    "isolcpus= not given, nohz_full= not given, rcu_nocbs= not given, irqaffinity= not given";

// Reads each machine for a chosen set of CPUs and compares the lines the row names. Rows that
// repeat a machine leave out facts another row has covered.
TEST(CpuPowerOnFixtureMachines, ReadsWhatEachMachineHas) {
    // Asked about CPU 6 alone, the first machine has sibling 2 outside the set; asked about all
    // eight, nothing is outside. On the isolated machine the deepest state stays C10 with 890 us
    // beside caps of 20 and 0 us: the cap is reported next to the deepest enabled state and does
    // not change it.
    for (const auto& test : std::vector<MachineCase>{
             {"intel-pstate-epp",
              {2, 3},
              {{"frequency", intel_policy(2) + "; " + intel_policy(3)},
               {"idle", intel_states + "; cpu 2 deepest C10 890 us, no cap; cpu 3 deepest C10 890 "
                                       "us, no cap"},
               {"smt", "active yes, control on, cores 2,6 3,7, outside 6,7"},
               {"isolation", "isolated -, nohz_full -, " + no_isolation},
               {"machine",
                "hypervisor no, ticks 2 0/1259412 3 0/1259360, clocksource tsc, thp madvise "
                "defrag madvise, swap 2097148 kB, 1835004 kB free"}}},
             // C8 and C10 are off on CPU 6, whose sibling 2 is outside the set.
             {"intel-pstate-epp",
              {6},
              {{"frequency", intel_policy(6)},
               {"idle", intel_states + "; cpu 6 deepest C6 85 us, no cap"},
               {"smt", "active yes, control on, cores 2,6, outside 2"}}},
             {"intel-pstate-epp",
              {0, 1, 2, 3, 4, 5, 6, 7},
              {{"frequency", intel_policy(0) + "; " + intel_policy(1) + "; " + intel_policy(2) +
                                 "; " + intel_policy(3) + "; " + intel_policy(4) + "; " +
                                 intel_policy(5) + "; " + intel_policy(6) + "; " + intel_policy(7)},
               {"smt", "active yes, control on, cores 0,4 1,5 2,6 3,7, outside -"}}},
             // One policy for all, read once, from the set's first CPU.
             {"acpi-schedutil",
              {0, 1, 2, 3},
              {{"frequency",
                "/sys/devices/system/cpu/cpu0/cpufreq cpus 0,1,2,3 acpi-cpufreq "
                "schedutil of conservative ondemand userspace powersave performance schedutil, "
                "800000-3301000 kHz of 3301000"},
               {"idle",
                "driver acpi_idle, governor menu, states POLL 0 C1 1 C2 80 C3 104; "
                "cpu 0 deepest C3 104 us, no cap; cpu 1 deepest C3 104 us, no cap; cpu 2 deepest "
                "C3 104 us, no cap; cpu 3 deepest C3 104 us, no cap"},
               {"smt", "active no, control notsupported, cores -, outside -"},
               {"isolation", "isolated -, nohz_full none, " + no_isolation},
               {"machine",
                "hypervisor no, ticks 0 0/3474591 1 0/3474481 2 0/3474461 3 0/3473837, "
                "clocksource tsc, thp always defrag madvise, swap 4194300 kB, 4194300 kB free"}}},
             {"acpi-schedutil",
              {2},
              {{"frequency",
                "/sys/devices/system/cpu/cpu2/cpufreq cpus 0,1,2,3 acpi-cpufreq "
                "schedutil of conservative ondemand userspace powersave performance schedutil, "
                "800000-3301000 kHz of 3301000"},
               {"smt", "active no, control notsupported, cores -, outside -"}}},
             {"isolated",
              {2, 3},
              {{"frequency", passive_policy(2) + "; " + passive_policy(3)},
               {"idle", isolated_states +
                            "; cpu 2 deepest C10 890 us, cap 20 us; cpu 3 deepest C10 890 us, "
                            "cap 0 us"},
               {"smt", "active yes, control on, cores 2,6 3,7, outside 6,7"},
               {"isolation",
                "isolated 2,3, nohz_full 2,3, isolcpus= 2,3, nohz_full= 2,3, rcu_nocbs= 2,3, "
                "irqaffinity= 0,1,4,5,6,7"},
               {"machine",
                "hypervisor no, ticks 2 0/1834739 3 0/1834645, clocksource tsc, thp never "
                "defrag never, swap 0 kB, 0 kB free"}}},
             {"isolated",
              {2},
              {{"frequency", passive_policy(2)},
               {"smt", "active yes, control on, cores 2,6, outside 6"}}},
             {"virtual-machine",
              {0, 1},
              {{"frequency", "no driver; without policy 0,1"},
               // Without a driver nothing more is read: no governor, no state,
               // no cap.
               {"idle", "driver none, governor none, states -"},
               // With SMT off no siblings are read.
               {"smt", "active no, control notsupported, cores -, outside -"},
               {"isolation", "isolated -, nohz_full none, " + no_isolation},
               {"machine",
                "hypervisor yes, ticks 0 18902/3168285 1 23417/3170367, clocksource kvm-clock, "
                "thp madvise defrag madvise, swap 1048572 kB, 524284 kB free"}}},
         }) {
        SCOPED_TRACE(std::string(test.machine) + " CPUs " + listed(test.cpus));
        const test_support::FolderCopy copy(machines + "/" + std::string(test.machine),
                                            "cpu_power_test");
        // The copy's path is used twice: as the root the readers look under, and as the text to
        // take out of the lines.
        const auto lines = described_lines(*read_machine_copy(copy.path(), test.cpus), copy.path());
        // Facts the row does not name are not checked. A misspelt name makes `at` throw, so it
        // fails the test and is not passed over.
        for (const auto& [name, expected] : test.expected) {
            EXPECT_EQ(lines.at(name), expected) << name;
        }
    }
}

// What a kernel without a feature lacks is no failure; a file that is there
// but cannot be read, or says what the kernel never writes, is one, named.
TEST(CpuPowerOnFixtureMachines, TellsWhatIsMissingFromWhatFailed) {
    const test_support::FolderCopy missing(machines + "/virtual-machine", "cpu_power_test");
    const std::string cpu = missing / "sys/devices/system/cpu";
    // remove_all takes whole folders away, to look like a kernel built without the feature. It
    // does not complain about a path that is already absent.
    fs::remove_all(cpu + "/cpuidle");
    fs::remove_all(cpu + "/smt");
    fs::remove_all(cpu + "/cpu1/power");
    fs::remove_all(missing / "sys/kernel/mm/transparent_hugepage");
    auto lines = described_lines(*read_machine_copy(missing.path(), {0, 1}), missing.path());
    EXPECT_EQ(lines.at("idle"), "driver none, governor none, states -");
    // With the smt folder gone, `active` is "none" and not "no", so the siblings are read after
    // all and each CPU turns out to be its own core. The untouched machine says "active no" and
    // gives "cores -".
    EXPECT_EQ(lines.at("smt"), "active none, control none, cores 0 1, outside -");
    EXPECT_EQ(lines.at("machine"),
              "hypervisor yes, ticks 0 18902/3168285 1 23417/3170367, clocksource kvm-clock, thp "
              "none defrag none, swap 1048572 kB, 524284 kB free");

    const test_support::FolderCopy broken(machines + "/intel-pstate-epp", "cpu_power_test");
    const std::string policy2 = broken / "sys/devices/system/cpu/cpufreq/policy2";
    // A folder takes the place of the governor file. It exists but cannot be read as a file, and
    // this holds for root too, whom taking away the read permission would not stop.
    fs::remove(policy2 + "/scaling_governor");
    fs::create_directory(policy2 + "/scaling_governor");
    // state5 is C10, the deepest state. While it is unclear whether it is enabled, CPU 3's deepest
    // state cannot be told, so that fact fails for CPU 3 alone.
    ASSERT_TRUE(test_support::write_file(
        broken / "sys/devices/system/cpu/cpu3/cpuidle/state5/disable", "maybe\n"));
    // The text is a well-formed list, so parsing succeeds; what makes it wrong is that a CPU must
    // be among its own siblings.
    ASSERT_TRUE(test_support::write_file(
        broken / "sys/devices/system/cpu/cpu3/topology/thread_siblings_list", "2,6\n"));
    // No word is in brackets, so no setting is in force. The defrag file beside it is left alone
    // and must still be read.
    ASSERT_TRUE(
        test_support::write_file(broken / "sys/kernel/mm/transparent_hugepage/enabled", "x\n"));
    // /proc/stat belongs to no optional feature, so its absence is reported as a failure, unlike
    // the folders removed from the first copy.
    fs::remove(broken / "proc/stat");
    lines = described_lines(*read_machine_copy(broken.path(), {2, 3}), broken.path());
    // The failure names the path through cpu2, though the file was spoilt through the policy2
    // folder. CPU 3's policy follows complete.
    EXPECT_EQ(lines.at("frequency"),
              "unavailable (/sys/devices/system/cpu/cpu2/cpufreq/scaling_governor: Is a "
              "directory); " +
                  intel_policy(3));
    EXPECT_EQ(lines.at("idle"),
              intel_states +
                  "; cpu 2 deepest C10 890 us, no cap; cpu 3 deepest unavailable "
                  "(/sys/devices/system/cpu/cpu3/cpuidle/state5/disable: unexpected contents), "
                  "no cap");
    // CPU 3's list does not hold CPU 3.
    EXPECT_EQ(lines.at("smt"),
              "active yes, control on, unavailable "
              "(/sys/devices/system/cpu/cpu3/topology/thread_siblings_list: unexpected contents)");
    EXPECT_EQ(lines.at("machine"),
              "hypervisor no, ticks unavailable (/proc/stat: No such file or directory), "
              "clocksource tsc, thp unavailable (/sys/kernel/mm/transparent_hugepage/enabled: "
              "unexpected contents) defrag madvise, swap 2097148 kB, 1835004 kB free");
}

// A policy is read once for all its CPUs, the idle states' names from the
// set's first CPU only, and the siblings of a CPU already seen not at all:
// with those files gone or spoilt, the facts are the same.
TEST(CpuPowerOnFixtureMachines, ReadsWhatCpusShareOnce) {
    const test_support::FolderCopy shared(machines + "/acpi-schedutil", "cpu_power_test");
    for (const char* cpu : {"cpu1", "cpu2", "cpu3"}) {
        // fs::remove deletes a link itself and not what it points to, so the policy reached
        // through cpu0 stays. If the reader looked at cpu1 to cpu3 again, they would show up as
        // CPUs without a policy.
        fs::remove(shared / ("sys/devices/system/cpu/" + std::string(cpu) + "/cpufreq"));
    }
    EXPECT_EQ(described_lines(*read_machine_copy(shared.path(), {0, 1, 2, 3}), shared.path())
                  .at("frequency"),
              "/sys/devices/system/cpu/cpu0/cpufreq cpus 0,1,2,3 acpi-cpufreq "
              "schedutil of conservative ondemand userspace powersave performance schedutil, "
              "800000-3301000 kHz of 3301000");

    const test_support::FolderCopy intel(machines + "/intel-pstate-epp", "cpu_power_test");
    // Taken before anything is deleted, to compare with the reading after it. The set is CPUs 2
    // and 6, siblings in one core, with CPU 2 first.
    const std::string before =
        described_lines(*read_machine_copy(intel.path(), {2, 6}), intel.path()).at("idle");
    // The `disable` files of CPU 6 stay, because those differ from CPU to CPU: C8 and C10 are off
    // there. Its deepest state is still found as C6 with 85 us, the name and latency coming from
    // CPU 2's files.
    for (int state = 0; state < 6; ++state) {
        for (const char* file : {"name", "latency", "residency"}) {
            fs::remove(intel / ("sys/devices/system/cpu/cpu6/cpuidle/state" +
                                std::to_string(state) + "/" + file));
        }
    }
    // CPU 2's list, "2,6", has already placed CPU 6 in a core. Reading this text would turn the
    // whole siblings fact into a failure.
    ASSERT_TRUE(test_support::write_file(
        intel / "sys/devices/system/cpu/cpu6/topology/thread_siblings_list", "garbage\n"));
    const auto after = described_lines(*read_machine_copy(intel.path(), {2, 6}), intel.path());
    EXPECT_EQ(after.at("idle"), before);
    EXPECT_EQ(after.at("idle"),
              intel_states + "; cpu 2 deepest C10 890 us, no cap; cpu 6 deepest C6 85 us, no cap");
    // Both threads of the core are in the set, so nothing is left outside it.
    EXPECT_EQ(after.at("smt"), "active yes, control on, cores 2,6, outside -");
}

// The readers' default paths are the real files: with a fixture machine
// mounted over them in a mount namespace of a child's own, they read what the
// same machine's folder gives.
TEST(CpuPowerOnFixtureMachines, ReadsTheRealPathsByDefault) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root may mount a fixture machine over /sys and /proc";
    }
    const test_support::FolderCopy copy(machines + "/isolated", "cpu_power_test");
    const CpuList cpus{2, 3};
    // The work is done in a child because changing the mount namespace would affect the tests that
    // run after this one. The child can hand back just a string, so trouble in setting up is told
    // by the prefix "skip: " and turned into a skipped test by the parent.
    const std::string seen = test_support::in_a_child_process([&]() -> std::string {
        // A new namespace starts as a copy of the old one, and mounts marked as shared would still
        // pass changes on to it. Making the whole tree private first keeps the mounts below from
        // reaching the rest of the system.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("skip: no mount namespace of its own: ") + std::strerror(errno);
        }
        // Built without arguments, this holds the default paths, the very ones the test is about.
        const CpuPowerPaths real;
        // In /proc three single files are covered and the rest stays real. The command line is not
        // among them, as it is passed on as text.
        const std::vector<std::pair<std::string, std::string>> mounts{
            {copy / "sys/devices/system/cpu", real.cpu},
            {copy / "sys/devices/system/clocksource/clocksource0", real.clocksource},
            {copy / "sys/kernel/mm/transparent_hugepage", real.transparent_hugepage},
            {copy / "proc/cpuinfo", real.proc + "/cpuinfo"},
            {copy / "proc/stat", real.proc + "/stat"},
            {copy / "proc/meminfo", real.proc + "/meminfo"},
        };
        for (const auto& [from, onto] : mounts) {
            // A bind mount needs its target to exist, so a kernel without one of these paths leads
            // to a skip and not to a failure.
            if (mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                return "skip: cannot mount " + from + " over " + onto + ": " + std::strerror(errno);
            }
        }
        // The fixture has no /sys/hypervisor; an empty folder hides the real one.
        const test_support::TemporaryFolder empty("cpu_power_test");
        // Where there is no such folder there is nothing to hide, and mounting over it would fail.
        if (fs::exists(real.hypervisor) &&
            mount(empty.path().c_str(), real.hypervisor.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return std::string("skip: cannot hide /sys/hypervisor: ") + std::strerror(errno);
        }
        // read_cpu_power is called without paths here, so it takes its defaults. The root given to
        // described_lines is empty because real paths have no folder to take out.
        std::string text;
        for (const auto& [name, line] :
             described_lines(*read_cpu_power(cpus, command_line_of(copy.path())), "")) {
            text += name + ": " + line + "\n";
        }
        return text;
    });
    if (seen.starts_with("skip: ")) {
        GTEST_SKIP() << seen;
    }
    std::string expected;
    // The same copy read through its own folder gives the expected text. The timers are not in the
    // lines, so neither side depends on them.
    for (const auto& [name, line] :
         described_lines(*read_machine_copy(copy.path(), cpus), copy.path())) {
        expected += name + ": " + line + "\n";
    }
    EXPECT_EQ(seen, expected);
    // Equal texts alone would also come from two readings that failed alike. This asks for a fact
    // known to be in the fixture.
    EXPECT_NE(seen.find("isolated 2,3, nohz_full 2,3"), std::string::npos) << seen;
}

// --- This machine ----------------------------------------------------------

CpuList allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    CpuList cpus;
    // Process 0 means the calling thread. If the call fails, as it does when the kernel's CPU mask
    // is larger than this set, the list stays empty.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        // Counting upwards makes the list ascending, which the binary searches and set operations
        // in the tests below need.
        for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                cpus.push_back(cpu);
            }
        }
    }
    return cpus;
}

// A file that cannot be opened gives an empty vector, the same as a file without words.
std::vector<std::string> words_of_file(const std::string& path) {
    std::ifstream file(path);
    std::vector<std::string> words;
    for (std::string word; file >> word;) {
        words.push_back(word);
    }
    return words;
}

// Compares whole words, so "performance" is not found in a word that contains it.
bool holds_word(const std::vector<std::string>& words, std::string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// Used by the tests to look at the kernel's files themselves, apart from the readers they check.
const std::string real_cpu = CpuPowerPaths{}.cpu;

// Each CPU the process may run on has a policy exactly where the kernel
// links one to it, and the policy governs it.
TEST(CpuPowerOnThisMachine, FindsThePolicyOfEachCpuItHas) {
    const CpuList cpus = allowed_cpus();
    ASSERT_FALSE(cpus.empty());
    const CpuFrequency frequency = read_cpu_frequency(cpus);
    // Gathers the CPUs of all policies. A policy may cover CPUs outside the allowed set, so this
    // list can hold more than was asked for.
    CpuList governed;
    for (const auto& policy_fact : frequency.policies) {
        const auto* policy = known(policy_fact);
        // A fatal check, because the pointer is used right after it; the message carries the path
        // and the reason.
        ASSERT_NE(policy, nullptr) << unavailable_text(std::get<Unavailable>(policy_fact));
        governed.insert(governed.end(), policy->affected_cpus.begin(), policy->affected_cpus.end());
        // The governors offered are read where a remedy would name one.
        if (policy->governor != "performance") {
            EXPECT_TRUE(holds_word(policy->available_governors, "performance") ||
                        !policy->available_governors.empty());
        }
        EXPECT_LE(policy->scaling_min_khz, policy->scaling_max_khz);
        EXPECT_LE(policy->scaling_max_khz, policy->hardware_max_khz);
        EXPECT_FALSE(policy->driver.empty());
    }
    // Each policy's CPUs are ascending, but policies may interleave: 0,2 followed by 1,3 is not
    // sorted, and binary_search would miss entries.
    std::sort(governed.begin(), governed.end());
    for (const unsigned cpu : cpus) {
        const bool linked =
            fs::exists(real_cpu + "/cpu" + std::to_string(cpu) + "/cpufreq/affected_cpus");
        SCOPED_TRACE(cpu);
        // Checked in both directions: a linked CPU must be governed and not listed as without
        // policy, an unlinked one the reverse. An allowed CPU that is lost or listed twice over
        // fails one of the two.
        EXPECT_EQ(std::binary_search(governed.begin(), governed.end(), cpu), linked);
        EXPECT_EQ(std::binary_search(frequency.cpus_without_policy.begin(),
                                     frequency.cpus_without_policy.end(), cpu),
                  !linked);
    }
    bool any_policy = false;
    if (fs::exists(real_cpu + "/cpufreq")) {
        for (const auto& entry : fs::directory_iterator(real_cpu + "/cpufreq")) {
            any_policy = any_policy || entry.path().filename().string().starts_with("policy");
        }
    }
    // Checked one way round. If the system has policies but none for the allowed CPUs, has_driver
    // is not judged here.
    if (!any_policy) {
        EXPECT_FALSE(frequency.has_driver());
    }
}

// The driver is the one cpuidle names, with as many states as the first CPU
// has folders for, and each CPU's deepest one among them.
TEST(CpuPowerOnThisMachine, ReadsTheIdleStatesCpuidleShows) {
    const CpuList cpus = allowed_cpus();
    ASSERT_FALSE(cpus.empty());
    const CpuIdle idle = read_cpu_idle(cpus);
    const auto driver_words = words_of_file(real_cpu + "/cpuidle/current_driver");
    ASSERT_NE(known(idle.driver), nullptr);
    // An absent file and the word "none" both count as no driver. The reader has to report that as
    // a known absence, which the checks on the driver before and inside this branch ask for.
    if (driver_words.empty() || driver_words.front() == "none") {
        // Nothing more to read without a driver.
        EXPECT_EQ(*known(idle.driver), std::nullopt);
        EXPECT_TRUE(idle.cpus.empty());
        return;
    } else {
        EXPECT_EQ(*known(idle.driver), driver_words.front());
    }
    std::size_t folders = 0;
    const std::string first = real_cpu + "/cpu" + std::to_string(cpus.front()) + "/cpuidle";
    // The folder is looked for first because directory_iterator throws on a path that does not
    // exist. Without it the count stays 0, and the reader must give an empty list of states.
    if (fs::exists(first)) {
        for (const auto& entry : fs::directory_iterator(first)) {
            folders += entry.path().filename().string().starts_with("state") ? 1 : 0;
        }
    }
    const auto* states = known(idle.states);
    ASSERT_NE(states, nullptr) << unavailable_text(std::get<Unavailable>(idle.states));
    EXPECT_EQ(states->size(), folders);
    // One entry for each CPU asked about, in the same order. The loop below pairs them by index,
    // so a wrong count has to stop the test here.
    ASSERT_EQ(idle.cpus.size(), cpus.size());
    for (std::size_t index = 0; index < cpus.size(); ++index) {
        EXPECT_EQ(idle.cpus[index].cpu, cpus[index]);
        const auto* deepest = known(idle.cpus[index].deepest_enabled);
        ASSERT_NE(deepest, nullptr);
        // A CPU may have no deepest state, which is no failure. If there is one, its index is
        // checked before it is used, and its latency must be that of the shared state it points
        // to.
        if (*deepest) {
            ASSERT_LT((*deepest)->state, states->size());
            EXPECT_EQ((*deepest)->exit_latency_us, (*states)[(*deepest)->state].exit_latency_us);
        }
        EXPECT_NE(known(idle.cpus[index].resume_latency), nullptr);
    }
}

TEST(CpuPowerOnThisMachine, PutsEachCpuInOneCore) {
    const CpuList cpus = allowed_cpus();
    const SimultaneousMultithreading smt = read_smt(cpus);
    const auto* siblings = known(smt.siblings);
    ASSERT_NE(siblings, nullptr) << unavailable_text(std::get<Unavailable>(smt.siblings));
    // Three layers are undone in turn: the pointer is null if the reading failed, the optional is
    // empty if the kernel does not tell, and the innermost value is whether SMT is active.
    if (const auto* active = known(smt.active); active != nullptr && *active && !**active) {
        // With SMT off each core runs one thread, and no siblings are read.
        EXPECT_TRUE(siblings->cores.empty());
        return;
    }
    // A count of 0 would be a CPU lost, and 2 a core entered once for each of its threads. The
    // search within a core needs the core's list to be ascending.
    for (const unsigned cpu : cpus) {
        EXPECT_EQ(std::count_if(siblings->cores.begin(), siblings->cores.end(),
                                [cpu](const CpuList& core) {
                                    return std::binary_search(core.begin(), core.end(), cpu);
                                }),
                  1)
            << cpu;
    }
    // Siblings outside the set are those nobody asked about, so none of them may be an allowed
    // CPU.
    for (const unsigned cpu : siblings->outside_set) {
        EXPECT_FALSE(std::binary_search(cpus.begin(), cpus.end(), cpu)) << cpu;
    }
    // With SMT inactive, no core runs two threads.
    if (const auto* active = known(smt.active); active != nullptr && *active == false) {
        for (const CpuList& core : siblings->cores) {
            EXPECT_EQ(core.size(), 1U) << listed(core);
        }
    }
}

TEST(CpuPowerOnThisMachine, ReadsTheIsolationTheKernelWasGiven) {
    const std::string command_line = test_support::read_file("/proc/cmdline");
    const Isolation isolation = read_isolation(command_line);
    const auto* isolated = known(isolation.isolated);
    ASSERT_NE(isolated, nullptr) << unavailable_text(std::get<Unavailable>(isolation.isolated));
    // The CPUs the machine could ever have, the widest list to hold the isolated ones against.
    // std::includes needs both lists ascending, the form parse_cpu_list insists on.
    const auto possible = parse_cpu_list(test_support::read_file(real_cpu + "/possible"));
    ASSERT_TRUE(possible);
    EXPECT_TRUE(
        std::includes(possible->begin(), possible->end(), isolated->begin(), isolated->end()));
    // Where the command line names nohz_full CPUs, the kernel's file shows them.
    const auto* given =
        isolation.command_line.nohz_full ? known(*isolation.command_line.nohz_full) : nullptr;
    const auto* file = known(isolation.nohz_full);
    ASSERT_NE(file, nullptr);
    // Compared when both sides exist: the parameter was given and could be read, and the kernel
    // has the file. A kernel without the feature may be given the parameter and still have no
    // file.
    if (given != nullptr && *file) {
        EXPECT_EQ(**file, given->cpus);
    }
}

// The ticks grow, and are within the whole machine's; the hypervisor flag is
// that of every processor; the clocksource is one the kernel offers; the swap
// is what sysinfo counts.
TEST(CpuPowerOnThisMachine, AgreesWithWhatTheKernelSaysElsewhere) {
    const CpuList cpus = allowed_cpus();
    const Machine machine = read_machine(cpus);

    const auto* ticks = known(machine.ticks);
    ASSERT_NE(ticks, nullptr) << unavailable_text(std::get<Unavailable>(machine.ticks));
    // /proc/stat has no line for an offline CPU, so the ticks are expected for the allowed CPUs
    // that are also online, and not simply for all the allowed ones.
    const auto online = parse_cpu_list(test_support::read_file(real_cpu + "/online"));
    ASSERT_TRUE(online);
    CpuList listed_cpus;
    std::uint64_t steal = 0;
    for (const CpuTicks& cpu : *ticks) {
        listed_cpus.push_back(cpu.cpu);
        EXPECT_LE(cpu.steal, cpu.total);
        steal += cpu.steal;
    }
    CpuList online_allowed;
    std::set_intersection(cpus.begin(), cpus.end(), online->begin(), online->end(),
                          std::back_inserter(online_allowed));
    EXPECT_EQ(listed_cpus, online_allowed);
    // Gives the counters time to move before the second look. The checks after it ask that nothing
    // went backwards, not that anything grew, so an idle machine passes too.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Read after the first ticks, so the whole machine's stolen time cannot be behind the sum
    // gathered from single CPUs.
    std::istringstream stat(test_support::read_file("/proc/stat"));
    std::string name;
    // The first eight numbers of the summary line; the stolen ticks are the eighth, at index 7.
    std::vector<std::uint64_t> whole(8);
    stat >> name >> whole[0] >> whole[1] >> whole[2] >> whole[3] >> whole[4] >> whole[5] >>
        whole[6] >> whole[7];
    ASSERT_EQ(name, "cpu");
    EXPECT_GE(whole[7], steal);
    const auto later = read_machine(cpus);
    ASSERT_NE(known(later.ticks), nullptr);
    // The loop below uses one index for both readings, so they must cover the same number of CPUs.
    ASSERT_EQ(known(later.ticks)->size(), ticks->size());
    for (std::size_t index = 0; index < ticks->size(); ++index) {
        EXPECT_GE((*known(later.ticks))[index].total, (*ticks)[index].total);
        EXPECT_GE((*known(later.ticks))[index].steal, (*ticks)[index].steal);
    }

    const auto* hypervisor = known(machine.hypervisor);
    ASSERT_NE(hypervisor, nullptr);
    std::istringstream cpuinfo(test_support::read_file("/proc/cpuinfo"));
    std::size_t flags_lines = 0;
    std::size_t with_hypervisor = 0;
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.starts_with("flags")) {
            ++flags_lines;
            // A space is added to the end of the line so that the flag is found as a whole word
            // even if it is the last. Lines starting with "vmx flags" were passed over by the test
            // above.
            with_hypervisor += (line + " ").find(" hypervisor ") != std::string::npos ? 1 : 0;
        }
    }
    // The flag is compared when no type was read. Then `present` must be set exactly if there is a
    // flags line, and the flag must be on all of those lines or on none.
    if (hypervisor->type.empty()) {
        EXPECT_EQ(hypervisor->present.has_value(), flags_lines != 0);
        if (hypervisor->present) {
            EXPECT_EQ(with_hypervisor, *hypervisor->present ? flags_lines : 0);
        }
    }

    const auto* clocksource = known(machine.clocksource);
    ASSERT_NE(clocksource, nullptr) << unavailable_text(std::get<Unavailable>(machine.clocksource));
    EXPECT_TRUE(holds_word(words_of_file(CpuPowerPaths{}.clocksource + "/available_clocksource"),
                           *clocksource))
        << *clocksource;

    const auto* timers = known(machine.timers);
    ASSERT_NE(timers, nullptr);
    // The two are equal when the clocks move with the tick alone, and the coarse one is larger
    // once high-resolution timers are on.
    EXPECT_GE(timers->coarse, timers->monotonic);
    EXPECT_GT(timers->tick_hz(), 0U);
    // /proc/timer_list, where it can be read, gives the high-resolution
    // timers' resolution: 1 ns once they are on.
    std::istringstream timer_list(test_support::read_file("/proc/timer_list"));
    // If nothing could be read, the loop does not run and this check is left out. Otherwise the
    // first resolution line decides, and the text must match up to the end of the line, so "10
    // nsecs" is not taken for "1 nsecs".
    for (std::string line; std::getline(timer_list, line);) {
        if (const auto at = line.find(".resolution: "); at != std::string::npos) {
            EXPECT_EQ(timers->high_resolution(), line.substr(at) == ".resolution: 1 nsecs") << line;
            break;
        }
    }

    const auto* hugepages = known(machine.transparent_hugepages);
    ASSERT_NE(hugepages, nullptr);
    // A kernel without transparent huge pages has no setting, and there is nothing to compare.
    // Otherwise the brackets are put back on, to match the word as the kernel's file writes it.
    if (*hugepages) {
        EXPECT_TRUE(holds_word(words_of_file(CpuPowerPaths{}.transparent_hugepage + "/enabled"),
                               "[" + **hugepages + "]"));
    }

    const auto* swap = known(machine.swap);
    ASSERT_NE(swap, nullptr);
    struct sysinfo counts {};
    ASSERT_EQ(sysinfo(&counts), 0);
    // sysinfo counts in units of this many bytes. Kept in 64 bits, it makes the products below
    // 64-bit too: 524287 units of 4096 bytes are 2097148 KiB.
    const std::uint64_t unit = counts.mem_unit;
    EXPECT_EQ(swap->total_kib, counts.totalswap * unit / 1024);
    // Signed, because the free swap may have gone up or down between the two readings and an
    // unsigned difference would wrap round.
    const auto free_kib = static_cast<std::int64_t>(counts.freeswap * unit / 1024);
    // The total must match exactly, but swap goes on being used between the two readings, so the
    // free amounts may differ by up to 65536 KiB, which is 64 MiB.
    EXPECT_LE(std::abs(static_cast<std::int64_t>(swap->free_kib) - free_kib), 64 * 1024);
}

}  // namespace
}  // namespace kiv::diagnostics
