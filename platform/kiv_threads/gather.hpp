#pragma once

// Gathering: the code that reads from the kernel. (The trials, which change a
// scratch thread, are in trials.hpp.)

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "facts.hpp"

namespace kiv::diagnostics {

// Reads every fact about the calling process; what cannot be read is recorded
// as unavailable, never thrown.
Facts gather_facts();

// The CPUs set in an affinity mask as the kernel's sched_getaffinity fills it:
// words of unsigned long, of which it wrote `filled_bytes` bytes.
CpuList cpus_in_affinity_mask(std::span<const unsigned long> words, std::size_t filled_bytes);

// What reading one security module's attribute file of the process gave.
struct SecurityAttributeRead {
    std::string_view module;  // empty for a file that does not say which module
    std::string_view path;
    int error_number = 0;       // 0 when read
    std::string_view contents;  // as read, trailing newline or NUL and all
};

// The labels that the reads show, in their order, each label once: a module
// whose file fails with EINVAL or ENOENT is not active. Any other failure makes
// the labels unavailable.
Fact<std::vector<SecurityLabel>> security_labels_from(std::span<const SecurityAttributeRead> reads);

// The system's words for an error number.
std::string system_error_text(int error_number);

}  // namespace kiv::diagnostics
