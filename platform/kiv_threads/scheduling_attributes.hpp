#pragma once

// The kernel's struct sched_attr, for sched_getattr and sched_setattr: this C
// library has no wrapper for them, and the kernel header's definitions clash
// with its own.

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
};

inline constexpr std::uint64_t sched_flag_reset_on_fork = 0x01;

}  // namespace kiv::diagnostics
