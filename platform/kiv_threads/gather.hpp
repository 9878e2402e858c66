#pragma once

// Gathering: the code that reads from the kernel. (The trials, which change a
// scratch thread, are in trials.hpp.)

#include <cstddef>
#include <span>
#include <string>

#include "facts.hpp"

namespace kiv::diagnostics {

// Reads every fact about the calling process; what cannot be read is recorded
// as unavailable, never thrown.
Facts gather_facts();

// The CPUs set in an affinity mask as the kernel's sched_getaffinity fills it:
// words of unsigned long, of which it wrote `filled_bytes` bytes.
CpuList cpus_in_affinity_mask(std::span<const unsigned long> words, std::size_t filled_bytes);

// The system's words for an error number.
std::string system_error_text(int error_number);

}  // namespace kiv::diagnostics
