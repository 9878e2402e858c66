#pragma once

// Judging: whether the calling thread could get real-time scheduling or a lower
// nice value, from the facts alone, by the kernel's rules.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "facts.hpp"

namespace kiv::diagnostics {

// The fact that decides a verdict. Render holds the words for each.
enum class Cause {
    // Yes:
    capability,             // CAP_SYS_NICE held, and counting
    rtprio_limit,           // RLIMIT_RTPRIO allows it
    nice_limit,             // RLIMIT_NICE allows it
    memlock_unlimited,      // RLIMIT_MEMLOCK is unlimited
    already_real_time,      // the thread may keep the real-time priority it has
    soft_limit_below_hard,  // once the process raises its soft limit to the hard one
    // No:
    nice_unknown,            // the thread's nice value could not be read
    lowest_nice_already,     // at -20
    lowest_allowed_already,  // at the lowest nice RLIMIT_NICE allows
    no_real_time_runtime,    // sched_rt_runtime_us is 0
    group_without_budget,    // the control group's real-time budget is 0
    idle_needs_nice_limit,   // SCHED_IDLE is left only with enough RLIMIT_NICE
    no_grant,                // the limit is too low and CAP_SYS_NICE is not held
    user_namespace_only,     // CAP_SYS_NICE is held only in a user namespace of the process's own
    limits_not_applied,      // the limits files grant more than the process has
    // They do, but a login cannot raise a hard limit (no CAP_SYS_RESOURCE in
    // the bounding set), so what starts the sessions decides.
    login_cannot_raise_hard_limit,
    stale_group,        // granted through a group the process does not hold yet
    refused_by_kernel,  // the rules said yes, a trial said no
    last = refused_by_kernel,
};

// What the reader can change to get what was refused; `none` where the cause
// is not known well enough to say.
enum class Remedy {
    none,
    raise_soft_limit,                // setrlimit up to the hard limit
    limits_line,                     // a line in limits.d, then a new login
    limits_line_or_file_capability,  // the same, or setcap on the program
    // A limits line; setcap would leave the program unable to find its
    // libraries through $ORIGIN.
    limits_line_not_file_capability,
    log_in_again,                // the group is in the database, not yet in the session
    session_without_pam_limits,  // of a PAM service that is not known
    session_pam_file,            // the session's PAM service, whose file is known
    no_pam_session,              // started by something that runs no PAM session
    session_starter_limit,       // the hard limit of what starts the sessions
    service_settings,            // the systemd unit's limits or ambient capability
    user_manager_limits,         // a limits line, then a restart of the user's service manager
    restart_user_manager,        // the limits files grant it; the manager started before
    container_flags,             // the container's capability and limits flags, for its root
    container_ulimit,            // the container's limits flag, for a user other than root
    container_ulimit_or_file_capability,  // the same, or setcap on the program
    container_budget,                     // the container's real-time budget flag
    user_namespace_limits,                // limits set before the namespace is entered
    group_budget,          // a real-time budget for the control group and those above it
    group_budget_no_room,  // none is left to give it without taking from other groups
    system_runtime,        // sched_rt_runtime_us above 0
    seccomp_filter,        // the filter must allow the call
    // Should a yes that no trial confirmed meet a refusal: the filter, or the
    // unit's filter setting, must allow the call.
    seccomp_filter_if_refused,
    seccomp_unit_if_refused,
    security_module,           // the module's policy must allow CAP_SYS_NICE
    broker_rttime,             // RLIMIT_RTTIME within the broker's maximum
    broker_local_session,      // ask from a local login session
    broker_no_local_sessions,  // none can exist here: no login manager records a seat
    broker_outside_namespace,  // ask from outside the pid namespace
    // For a process outside any session, judged by its user's display session:
    broker_display_login,    // a login at a seat, which becomes that session
    broker_replace_display,  // a desktop login, or the display session ended first
    last = broker_replace_display,
};

// Why a yes is not to be confirmed by a trial.
enum class Untried {
    no,                     // it may be tried
    reset_on_fork,          // no new thread can stand in for this one
    soft_limit_below_hard,  // the trial would change the whole process's limit
    rttime_limit,           // a real-time trial could reach RLIMIT_RTTIME
    rttime_unknown,
    seccomp_filter,   // the filter may end the process at a trial's call
    seccomp_unknown,  // whether a filter is in place is unknown
    last = seccomp_unknown,
};

// What could have refused a change the rules allow, as a trial found it.
struct Suspects {
    bool control_group = false;  // its budget is unknown
    bool seccomp_filter = false;
    bool security_module = false;  // a module confines the process

    bool operator==(const Suspects&) const = default;
};

// What came of a change tried on a scratch thread.
struct TrialResult {
    enum class Outcome {
        allowed,
        refused,             // the kernel said no
        not_started,         // no scratch thread could be started
        timed_out,           // the scratch thread did not finish in time
        earlier_unfinished,  // an earlier report's scratch thread is still running
        last = earlier_unfinished,
    };
    Outcome outcome = Outcome::allowed;
    // The system's words for the failure when refused or not started.
    std::string reason{};

    bool operator==(const TrialResult&) const = default;
};

struct Verdict {
    bool available = false;
    // When available: the highest real-time priority, or the lowest nice value.
    int limit = 0;
    Cause cause = Cause::no_grant;
    Remedy remedy = Remedy::none;
    // The figures the cause's words need beyond the facts: a priority or nice
    // value the rules worked out, the limit needed, the configuration line.
    int figure = 0;
    std::optional<std::size_t> configuration_line{};  // index into the configuration's lines
    Untried untried = Untried::no;
    // When a trial was made and it did not simply confirm the yes.
    std::optional<TrialResult> trial{};
    Suspects suspects{};  // for a refusal by the kernel
    // For a refusal by the kernel: the cause of the yes that the trial overturned.
    Cause allowed_by = Cause::capability;
    // A second refusal that stands once the first is mended, with its remedy.
    std::optional<Cause> also_cause{};
    Remedy also_remedy = Remedy::none;

    bool operator==(const Verdict&) const = default;
};

// Why the desktop's real-time broker would refuse what it otherwise grants.
enum class BrokerRefusal {
    rttime_unlimited,  // it asks for an RLIMIT_RTTIME within its maximum
    rttime_above_maximum,
    // It accepts no RLIMIT_RTTIME above 0, under which the kernel ends the
    // process at the first tick a real-time thread runs.
    rttime_maximum_zero,
    rttime_unknown,
    no_login_session,  // it grants to processes of local login sessions
    remote_session,
    // Its polkit rules, as the broker ships them, grant only to a session at a
    // seat, active or not.
    session_at_no_seat,
    session_unknown,
    own_pid_namespace,  // it cannot find threads known to it by other ids
    // A process in no session of its own, but in a user's slice, is judged by
    // that user's display session:
    no_display_session,
    display_session_remote,
    display_session_at_no_seat,
    last = display_session_at_no_seat,
};

// What the desktop's real-time broker would grant the process.
struct BrokerVerdict {
    enum class State {
        not_asked_capability,  // CAP_SYS_NICE counts, so the process needs no broker
        // A seccomp filter could end the process for a call the look-up makes.
        not_asked_seccomp_filter,
        not_asked_seccomp_unknown,  // whether a filter is in place is unknown
        unavailable,                // no bus, no broker, or no answer in time
        answered,
    };
    State state = State::not_asked_capability;
    bool grants_real_time = false;
    bool grants_nice = false;
    std::vector<BrokerRefusal> refusals{};  // of real-time scheduling, or of both
    Remedy remedy = Remedy::none;

    bool operator==(const BrokerVerdict&) const = default;
};

// What else on a real-time thread's CPUs would make it late, as this report
// finds it there.
enum class Delay {
    // A cpufreq governor other than performance, which lowers the frequency
    // while the CPUs are lightly loaded: a thread that wakes runs slow at first.
    frequency_lowered,
    // An idle state slower to leave than deep_idle_bound_us, with no resume
    // latency cap at or below it.
    deep_idle_state,
    // Device interrupts delivered to the CPUs that could be sent elsewhere.
    device_interrupts,
    // A core shared with a CPU outside the set, whose work takes the core's units.
    smt_sibling,
    // Major faults taken by a real-time thread while none of the process's
    // memory is locked.
    major_faults,
    // A hypervisor runs the machine: its host decides when the CPUs run.
    virtual_machine,
    last = virtual_machine,
};

// The idle states a real-time thread can afford to wait for on a wake-up;
// deeper ones are counted as delays.
inline constexpr std::uint32_t deep_idle_bound_us = 20;

struct DelayVerdict {
    Delay delay = Delay::virtual_machine;
    // The set of CPUs (an index into the facts' cpu_delays.sets) it was found on.
    std::size_t set = 0;
    // The set's CPUs it concerns.
    CpuList cpus{};
    // For device interrupts: those that can be moved, by number; the CPUs to
    // send them to (the online ones outside every set); and where the only set
    // holds every online CPU, the one to keep its threads to, which the
    // interrupts leave.
    std::vector<unsigned> interrupts{};
    CpuList move_to{};
    std::optional<unsigned> keep_to{};
    // For major faults: the thread.
    pid_t thread = 0;

    bool operator==(const DelayVerdict&) const = default;
};

// The delays found on each set of CPUs, in the order of the sets and then of
// the Delay enumerators.
std::vector<DelayVerdict> judge_delays(const Facts& facts);

struct Verdicts {
    Verdicts() = default;
    Verdicts(Verdict real_time, Verdict raise_priority, BrokerVerdict broker = {})
        : real_time(std::move(real_time)),
          raise_priority(std::move(raise_priority)),
          broker(std::move(broker)) {}

    Verdict real_time;       // SCHED_FIFO / SCHED_RR
    Verdict raise_priority;  // a lower nice value
    BrokerVerdict broker;
    // Locking all the process's memory, as a real-time program does against
    // page faults: available where nothing bounds it (CAP_IPC_LOCK, or an
    // unlimited RLIMIT_MEMLOCK). Never tried.
    Verdict memory_locking{};
    // What the sandbox's Realtime portal would grant, by the same rules of
    // RLIMIT_RTTIME; the broker it asks judges the session.
    BrokerVerdict portal{};
    // The real-time and deadline threads that waited for a CPU a large share
    // of their lives, by thread id.
    std::vector<pid_t> kept_waiting{};
    // What else on the real-time threads' CPUs would make them late.
    std::vector<DelayVerdict> delays{};

    bool operator==(const Verdicts&) const = default;
};

// A real-time thread that waited for a CPU at least this share of its life,
// in thousandths, and at least the least delay, is named as kept waiting.
inline constexpr std::uint64_t large_wait_thousandths = 10;
inline constexpr std::uint64_t least_large_wait_ns = 1'000'000;

// Whether a thread's waits are large by that measure.
bool waited_long(const ThreadWaits& waits);

// How long a report waits for its trials; a scratch thread that takes longer
// finishes on its own.
inline constexpr std::chrono::milliseconds trial_time_limit{100};

// The changes a scratch thread is to try on itself, each where the rules say
// yes and a trial cannot harm the caller.
struct TrialOrders {
    bool try_raise_priority = false;
    int nice = 0;  // one step below the calling thread's
    bool try_real_time = false;
    // The calling thread's own real-time policy and priority when it has one,
    // else SCHED_FIFO at its lowest priority.
    int policy = 0;
    int real_time_priority = 0;

    bool operator==(const TrialOrders&) const = default;
};

// A trial is made only where the rules say yes; an empty one was not made.
struct Trials {
    std::optional<TrialResult> real_time{};
    std::optional<TrialResult> raise_priority{};

    bool operator==(const Trials&) const = default;
};

// A budget to write, as root, to a group's cpu.rt_runtime_us.
struct BudgetChange {
    std::string directory{};
    std::int64_t runtime_us = 0;

    bool operator==(const BudgetChange&) const = default;
};

// The budgets to write, top first, that give the last group of `levels` a
// real-time budget while every group keeps at least what its children and
// their siblings hold: the room its parent has spare, or else what the
// groups above can spare, at most a tenth of the period. Empty where none is
// left, or the periods differ.
std::vector<BudgetChange> budget_changes(const std::vector<BudgetLevel>& levels);

// The verdicts by the kernel's rules alone.
Verdicts judge(const Facts& facts);

// The trials that would confirm the rules' yeses.
TrialOrders plan_trials(const Facts& facts, const Verdicts& by_rules);

// The verdicts once the trials have had their say: a refusal overturns a yes
// and names what could have refused it; a yes that was not tried says so.
Verdicts confirm(const Facts& facts, Verdicts by_rules, const Trials& trials);

// What the calling thread's scheduling means for the changes it may ask for.
enum class ThreadNote {
    real_time_policy_fixed,         // may lower its priority, never raise it or change policy
    real_time_priority_capped,      // may raise it again only up to RLIMIT_RTPRIO
    reset_on_fork,                  // children and new threads start under SCHED_OTHER
    deadline_cannot_start_threads,  // fork and clone fail under SCHED_DEADLINE
    idle_for_good,                  // cannot leave SCHED_IDLE
    last = idle_for_good,
};

std::vector<ThreadNote> notes_on_calling_thread(const Facts& facts);

// Whether the broker is to be asked: only where CAP_SYS_NICE does not count,
// and never under a seccomp filter, which could end the process for one of the
// calls that a look-up over the bus makes.
bool broker_to_be_asked(const Facts& facts);

// Whether a systemd unit is a system service, whose limits come from its unit
// file rather than from a login.
bool is_system_service(const Launch& launch);

}  // namespace kiv::diagnostics
