#pragma once

// What a thread waited for, from the kernel's accounts of it in
// /proc/<pid>/task/<tid>: how long it was runnable but not running, and how
// often it was made to leave the CPU.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kiv::diagnostics {

// The second of the three numbers of a schedstat file ("<on-CPU ns>
// <run-delay ns> <time slices>\n"): the nanoseconds the thread has spent
// runnable but waiting for a CPU since it started; nothing when the text is
// not such a line.
std::optional<std::uint64_t> run_delay_in_schedstat(std::string_view schedstat);

// The count on the status file's "nonvoluntary_ctxt_switches:" line: how often
// the thread was taken off the CPU while it still had work; nothing when there
// is no such line holding a number.
std::optional<std::uint64_t> involuntary_switches_in_status(std::string_view status);

}  // namespace kiv::diagnostics
