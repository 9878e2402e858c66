#pragma once

// Gathering: the code that reads from the kernel. (The trials, which change a
// scratch thread, are in trials.hpp.)

#include <link.h>
#include <sched.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "facts.hpp"

namespace kiv::diagnostics {

// The calling thread's status file, read once: its seccomp mode decides what
// the call may do before anything else is gathered, and its other lines give
// the capabilities, the locked memory and the involuntary context switches.
// The mode comes from /proc: asking the kernel directly is itself a call that
// a filter may trap.
inline constexpr const char* calling_thread_status_path = "/proc/thread-self/status";
struct CallingThreadStatus {
    Fact<std::string> text{};
    Fact<SeccompMode> seccomp{};
};
// On the heap, as the facts are: the caller's stack may be small.
std::unique_ptr<CallingThreadStatus> read_calling_thread_status();
Fact<SeccompMode> read_seccomp_mode();

// The ids a thread's status file gives, as the kernel's calls for them would:
// its process's and its own in its own pid namespace, its real uid, and the
// gids it holds (its supplementary groups and its effective gid). Nothing
// where a line is missing or holds no number.
struct StatusIds {
    pid_t pid = 0;
    pid_t tid = 0;
    unsigned uid = 0;
    std::vector<unsigned> held_gids;
};
std::optional<StatusIds> ids_in_status(std::string_view status);

// The sets of CPUs on which a real-time thread's delays are judged: each real-
// time or deadline thread's affinity, threads with the same one together;
// where the process has none, the calling thread's, as a real-time thread it
// starts would have it.
std::vector<RealTimeCpus> real_time_cpu_sets(const CallingThread& calling,
                                             const Fact<std::vector<ThreadRow>>& threads);

// Reads every fact about the calling process; what cannot be read is recorded
// as unavailable, never thrown. The facts are on the heap, being too large for
// the small stacks that some callers give their threads.
std::unique_ptr<Facts> gather_facts();
// The same, with the calling thread's status already read.
std::unique_ptr<Facts> gather_facts(const CallingThreadStatus& status);

// The CPUs set in an affinity mask as the kernel's sched_getaffinity fills it:
// words of unsigned long, of which it wrote `filled_bytes` bytes.
CpuList cpus_in_affinity_mask(std::span<const unsigned long> words, std::size_t filled_bytes);

// Room for the 1024 CPUs of the C library's cpu_set_t: nearly every machine's
// kernel takes a mask of this size at the first call.
inline constexpr std::size_t affinity_mask_first_words = sizeof(cpu_set_t) / sizeof(unsigned long);

// Reads a thread's CPU affinity into `cpus`, with `mask` as the kernel's
// buffer, which is grown while the kernel refuses it as smaller than its own
// (as large as the CPUs it could ever bring online). The mask is kept for the
// next call, so a report that reads every thread's affinity allocates it once.
// Returns 0, or the error number.
int read_affinity(pid_t tid, std::vector<unsigned long>& mask, CpuList& cpus);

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

// The program headers of a loaded object and where they lie in memory.
struct LoadedProgramHeaders {
    std::span<const ElfW(Phdr)> headers;
    // Where the loader put them, to work out the load bias from PT_PHDR.
    std::uintptr_t address = 0;
};

// The run path of a loaded object, read from its dynamic section in memory:
// DT_RUNPATH, else DT_RPATH, or empty where it has neither. Nothing is read
// that lies outside the object's loaded segments.
Fact<std::string> run_path_in_memory(const LoadedProgramHeaders& loaded);

// The system's words for an error number.
std::string system_error_text(int error_number);

}  // namespace kiv::diagnostics
