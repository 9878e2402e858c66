#pragma once

// What the kernel and the limits files call things, in tables that serve both
// reading their texts and writing the report, so the two cannot drift apart.

#include <sched.h>

#include <array>
#include <string_view>

#include "facts.hpp"
#include "report/word_table.hpp"

namespace kiv::diagnostics::names {

// The items of a limits file line, as pam_limits spells them.
inline constexpr auto limit_items = word_table<LimitItem>({
    {LimitItem::rtprio, "rtprio"},
    {LimitItem::nice, "nice"},
    {LimitItem::memlock, "memlock"},
});
static_assert(limit_items.names_in_order());

// The types of a limits file line; pam_limits reads them in any case.
inline constexpr auto limit_types = word_table<LimitType>({
    {LimitType::soft, "soft"},
    {LimitType::hard, "hard"},
    {LimitType::both, "-"},
});
static_assert(limit_types.names_in_order());

// A preemption model's name in the kernel's configuration, less "CONFIG_",
// which its version string shows too; and the name that chooses it at boot
// (preempt=, and /sys/kernel/debug/sched/preempt), for the models there is one.
struct PreemptionName {
    std::string_view configuration;
    std::string_view at_boot;
};

inline constexpr auto preemption_models = word_table<Preemption, PreemptionName>({
    {Preemption::none, {"PREEMPT_NONE", "none"}},
    {Preemption::voluntary, {"PREEMPT_VOLUNTARY", "voluntary"}},
    {Preemption::full, {"PREEMPT", "full"}},
    {Preemption::lazy, {"PREEMPT_LAZY", "lazy"}},
    {Preemption::dynamic, {"PREEMPT_DYNAMIC", ""}},
    {Preemption::real_time, {"PREEMPT_RT", ""}},
});
static_assert(preemption_models.names_in_order());

// The modes as the kernel numbers them, SECCOMP_MODE_DISABLED to
// SECCOMP_MODE_FILTER, which is how /proc shows them.
inline constexpr auto seccomp_modes = word_table<SeccompMode>({
    {SeccompMode::disabled, "disabled"},
    {SeccompMode::strict, "strict"},
    {SeccompMode::filter, "filter"},
});
static_assert(seccomp_modes.names_in_order());

// The states of the extensible scheduler class, as /sys/kernel/sched_ext/state
// names them.
inline constexpr auto sched_ext_states = word_table<SchedExtState>({
    {SchedExtState::disabled, "disabled"},
    {SchedExtState::enabling, "enabling"},
    {SchedExtState::enabled, "enabled"},
    {SchedExtState::disabling, "disabling"},
});
static_assert(sched_ext_states.names_in_order());

// The kernel's scheduling policies, which it numbers with a gap.
inline constexpr auto scheduling_policies = std::to_array<Worded<int>>({
    {SCHED_OTHER, "SCHED_OTHER"},
    {SCHED_BATCH, "SCHED_BATCH"},
    {SCHED_IDLE, "SCHED_IDLE"},
    {SCHED_FIFO, "SCHED_FIFO"},
    {SCHED_RR, "SCHED_RR"},
    {SCHED_DEADLINE, "SCHED_DEADLINE"},
});

}  // namespace kiv::diagnostics::names
