#pragma once

// The kernel's struct sched_attr, for sched_getattr and sched_setattr: this C
// library has no wrapper for them, and the kernel header's definitions clash
// with its own. The gathered facts keep the one sched_getattr answered whole.

#include <cstdint>

namespace kiv::diagnostics {

struct SchedAttr {
    std::uint32_t size = sizeof(SchedAttr);
    std::uint32_t sched_policy = 0;
    std::uint64_t sched_flags = 0;
    std::int32_t sched_nice = 0;
    std::uint32_t sched_priority = 0;
    std::uint64_t sched_runtime = 0;
    std::uint64_t sched_deadline = 0;
    std::uint64_t sched_period = 0;
    std::uint32_t sched_util_min = 0;
    std::uint32_t sched_util_max = 0;

    bool operator==(const SchedAttr&) const = default;
};

// The kernel answers sched_getattr with the size of its own struct, or of the
// caller's where that is smaller: a kernel before the utilization clamps
// (Linux 5.3) answers with less than this, and leaves them out.
inline constexpr std::uint32_t sched_attr_size_with_utilization_clamps = 56;
static_assert(sizeof(SchedAttr) == sched_attr_size_with_utilization_clamps);

inline bool has_utilization_clamps(const SchedAttr& attributes) {
    return attributes.size >= sched_attr_size_with_utilization_clamps;
}

inline constexpr std::uint64_t sched_flag_reset_on_fork = 0x01;

}  // namespace kiv::diagnostics
