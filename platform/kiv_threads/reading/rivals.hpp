#pragma once

// The threads elsewhere on the system that can keep the process's real-time
// threads off their CPUs, and whether interrupt handlers run as such threads.
// The choosing and the command line's reading are pure, so made-up threads
// and texts can test them; the gatherers read /proc.

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "facts.hpp"

namespace kiv::diagnostics {

// One of the process's threads whose rivals are looked for.
struct Contender {
    pid_t tid = 0;
    int policy = 0;
    int real_time_priority = 0;
    CpuList affinity{};
};

// The candidates that can keep the contender off its CPUs: those allowed on a
// CPU it may use and, for a real-time contender, real-time at its priority or
// above or under SCHED_DEADLINE; for a deadline contender, under
// SCHED_DEADLINE. All are counted; the `most_named` strongest are named,
// deadline first, then by priority from the highest, then by pid and tid.
Rivals rivals_among(const Contender& contender, std::span<const Rival> candidates,
                    std::size_t most_named);

// The rivals of each contender among the real-time and deadline threads of
// every process but `own_pid`, one fact per contender in their order. /proc is
// listed once for all of them. Threads and processes that end meanwhile are
// passed over; those that cannot be read for another reason too, counted.
std::vector<Fact<Rivals>> find_rivals(pid_t own_pid, std::span<const Contender> contenders,
                                      std::size_t most_named = 3);

// Whether the kernel's command line holds the parameter threadirqs, as the
// kernel splits it into parameters: at whitespace outside double quotes, and
// only up to a bare "--", after which the words are the init program's.
bool threadirqs_on_command_line(std::string_view command_line);

// Whether interrupt handlers run as threads: always on a kernel built for
// PREEMPT_RT, else where the command line (the text of /proc/cmdline, as
// read) asks for it.
Fact<InterruptThreads> interrupt_threads(const Fact<Preemption>& built_for,
                                         const Fact<std::string>& command_line);

}  // namespace kiv::diagnostics
