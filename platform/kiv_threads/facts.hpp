#pragma once

// The plain facts that the report is made from. Gathering fills them from the
// kernel; judging and rendering only read them, so tests can make them up.

#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cpu_facts.hpp"
#include "fact.hpp"
#include "scheduling_attributes.hpp"

namespace kiv::diagnostics {

struct DeadlineParameters {
    std::uint64_t runtime_ns = 0;
    std::uint64_t deadline_ns = 0;
    std::uint64_t period_ns = 0;

    bool operator==(const DeadlineParameters&) const = default;
};

// A thread's scheduling as the kernel reports it. The policy is the kernel's
// number (SCHED_OTHER, SCHED_FIFO, ...), kept raw so that one this code does not
// know can still be shown.
struct Scheduling {
    // All that sched_getattr answered, kept whole, so that a further fact from
    // it needs no second call; its size tells which fields the kernel filled in
    // (has_utilization_clamps).
    SchedAttr attributes{};

    int policy() const { return static_cast<int>(attributes.sched_policy); }
    int real_time_priority() const { return static_cast<int>(attributes.sched_priority); }
    int nice() const { return attributes.sched_nice; }
    bool reset_on_fork() const { return (attributes.sched_flags & sched_flag_reset_on_fork) != 0; }
    // Meaningful only under SCHED_DEADLINE.
    DeadlineParameters deadline() const {
        return {attributes.sched_runtime, attributes.sched_deadline, attributes.sched_period};
    }

    bool operator==(const Scheduling&) const = default;
};

// How long a thread waited for a CPU, from the kernel's accounts of it.
struct ThreadWaits {
    // Runnable but not running, since the thread started (schedstat).
    std::uint64_t run_delay_ns = 0;
    // Taken off the CPU while it still had work (status).
    std::uint64_t involuntary_switches = 0;
    // How long ago the thread started, to weigh the delay against.
    std::uint64_t lifetime_ns = 0;

    bool operator==(const ThreadWaits&) const = default;
};

struct CallingThread {
    pid_t tid = 0;
    Fact<Scheduling> scheduling{};
    Fact<CpuList> affinity{};
    Fact<ThreadWaits> waits = Unavailable{.what_failed = "schedstat", .reason = "not read"};
    // Whether the kernel keeps utilization clamps for tasks
    // (/proc/sys/kernel/sched_util_clamp_max is there): one without them
    // answers 0..0 in sched_getattr, which is no clamp of a thread's.
    Fact<bool> kernel_has_utilization_clamps = false;
};

// A resource limit; `unlimited` stands for RLIM_INFINITY.
inline constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();

struct ResourceLimit {
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;

    bool operator==(const ResourceLimit&) const = default;
};

// The process's seccomp mode: none, strict (read, write and exit only), or a
// filter program that may refuse, trap or kill any system call.
enum class SeccompMode { disabled, strict, filter, last = filter };

// Which of the calling thread's capability sets hold CAP_SYS_NICE. Only the
// effective set lets the kernel grant a change; the others say what is missing:
// in the bounding set but not permitted, a program file's capabilities or an
// ambient grant could give it; out of the bounding set, nothing in this process can.
struct CapabilitySets {
    bool effective = false;
    bool permitted = false;
    bool inheritable = false;
    bool bounding = false;
    bool ambient = false;

    bool operator==(const CapabilitySets&) const = default;
};

// The label a security module gives the process, e.g. {"apparmor",
// "unconfined"}. The module is empty where the kernel does not say which one
// labelled it.
struct SecurityLabel {
    std::string module{};
    std::string label{};

    bool operator==(const SecurityLabel&) const = default;
};

struct Permissions {
    Fact<CapabilitySets> cap_sys_nice{};
    // Whether the process is in a user namespace of its own: a capability held
    // there does not count for scheduling, which the kernel checks against the
    // initial namespace.
    Fact<bool> in_user_namespace{};
    Fact<ResourceLimit> nice_limit{};    // RLIMIT_NICE
    Fact<ResourceLimit> rtprio_limit{};  // RLIMIT_RTPRIO
    Fact<ResourceLimit> rttime_limit{};  // RLIMIT_RTTIME, in microseconds
    // RLIMIT_MEMLOCK, in bytes: how much memory a program without
    // CAP_IPC_LOCK may lock, as a real-time one does against page faults.
    Fact<ResourceLimit> memlock_limit = ResourceLimit{.soft = unlimited, .hard = unlimited};
    Fact<bool> cap_ipc_lock = false;  // in the effective set
    // The process's locked memory now (VmLck in /proc/self/status).
    Fact<std::uint64_t> locked_bytes = std::uint64_t{0};
    Fact<bool> no_new_privs{};
    // The calling thread's, which the threads it starts inherit.
    Fact<SeccompMode> seccomp{};
    // Empty when no module that labels processes is active.
    Fact<std::vector<SecurityLabel>> security_labels{};
    // Whether CAP_SYS_RESOURCE is in the bounding set. Without it, nothing
    // started from here, a login's pam_limits among them, can raise a hard
    // limit, as in a container that drops it. Most systems keep it.
    Fact<bool> cap_sys_resource_bounding = true;
    // The real user id, as the process's own user namespace has it: a
    // container's capability flags reach only its root.
    unsigned uid = 0;
};

// The limits that pam_limits sets at login, as far as scheduling goes.
enum class LimitItem { rtprio, nice, memlock, last = memlock };
enum class LimitType { soft, hard, both, last = both };  // "-" sets both

// How a line of the limits files names the user it applies to. Lines for a
// group or for everyone never apply to root (uid 0), which only its own name or
// a uid range that holds 0 reaches.
enum class LimitDomain {
    user,         // by name or by a uid range
    group,        // @group, or a gid or gid range, that the process holds
    stale_group,  // one that the group database gives the user but the process lacks
    everyone,     // *
};

// A line of the limits files that sets rtprio, nice or memlock for this user.
struct LimitsLine {
    std::string file{};
    unsigned line_number = 0;
    std::string domain_text{};  // as written
    LimitDomain domain = LimitDomain::everyone;
    LimitType type = LimitType::both;
    LimitItem item = LimitItem::rtprio;
    std::string value_text{};  // as written, e.g. "-10" or "unlimited"
    // The value as the kernel's limit: for nice, 20 - value, the value first
    // brought into -20..19; for rtprio, `unlimited` for "unlimited", "infinity"
    // or "-1"; for memlock, in bytes (the file gives KiB).
    std::uint64_t limit = 0;

    bool operator==(const LimitsLine&) const = default;
};

// Why pam_limits passes over a line or a file that seems meant for this user.
enum class IgnoredBecause {
    unknown_item,  // e.g. "rtpriority"
    unknown_type,  // neither soft, hard nor -
    bad_value,     // not a number the item takes
    too_few_fields,
    // A drop-in that the *.conf pattern does not match, such as a name without
    // .conf or one that starts with a dot (whole file). Listed only when it
    // holds a line that would apply.
    not_named_conf,
    unreadable,  // could not be read (whole file)
    last = unreadable,
};

struct IgnoredLimitsLine {
    std::string file{};
    unsigned line_number = 0;  // 0 for a whole file
    IgnoredBecause reason = IgnoredBecause::unknown_item;
    std::string text{};  // the offending word, the line when fields are missing, or the system's
                         // words for a file

    bool operator==(const IgnoredLimitsLine&) const = default;
};

// A "<domain> -" line, with neither item nor value: when one applies to the
// user, pam_limits stops reading and sets no limit at all at login.
struct NoLimitsLine {
    std::string file{};
    unsigned line_number = 0;
    std::string domain_text{};
    LimitDomain domain = LimitDomain::user;

    bool operator==(const NoLimitsLine&) const = default;
};

// What the system's configuration grants the process's real user.
// The process's limit that a limits file item sets.
inline const Fact<ResourceLimit>& limit_of(const Permissions& permissions, LimitItem item) {
    switch (item) {
        case LimitItem::rtprio:
            break;
        case LimitItem::nice:
            return permissions.nice_limit;
        case LimitItem::memlock:
            return permissions.memlock_limit;
    }
    return permissions.rtprio_limit;
}

struct UserConfiguration {
    unsigned uid = 0;  // outside the process's user namespace
    // The uid the process has inside a user namespace that maps another to it.
    std::optional<unsigned> uid_inside{};
    std::string user_name{};  // from /etc/passwd
    // In the order pam_limits reads them: limits.conf, then limits.d/*.conf by name.
    std::vector<LimitsLine> lines{};
    std::vector<IgnoredLimitsLine> ignored{};
    std::vector<NoLimitsLine> no_limits_lines{};
    // Groups that /etc/group gives the user and the process does not hold: the
    // next login brings them.
    std::vector<std::string> groups_not_held{};

    bool operator==(const UserConfiguration&) const = default;
};

// /proc/sys/kernel/sched_rt_runtime_us and sched_rt_period_us. A runtime of -1
// means throttling is off.
struct RealTimeThrottling {
    std::int64_t runtime_us = 0;
    std::int64_t period_us = 0;

    bool operator==(const RealTimeThrottling&) const = default;
};

// A control group's real-time budget, or that the kernel keeps none per group,
// which is how most kernels are built: then no group can refuse real-time
// scheduling, and `why_none` says how that is known.
struct GroupBudget {
    GroupBudget() = default;
    // A budget converts, as the group's own files give it.
    GroupBudget(RealTimeThrottling group_budget) : budget(group_budget) {}
    static GroupBudget none(std::string why) {
        GroupBudget none;
        none.why_none = std::move(why);
        return none;
    }

    std::optional<RealTimeThrottling> budget;
    std::string why_none;

    bool operator==(const GroupBudget&) const = default;
};

// The kernel's preemption model. With PREEMPT_DYNAMIC the kernel is built for
// several and one is chosen at boot.
enum class Preemption { none, voluntary, full, lazy, dynamic, real_time, last = real_time };

// The control group that decides the process's CPU time: that of the cpu
// controller on cgroup v1, or the one group on cgroup v2.
struct ControlGroup {
    std::string path{};       // as in /proc/self/cgroup, e.g. "/user.slice/session-2.scope"
    bool unified = false;     // cgroup v2
    std::string directory{};  // where its files are, e.g. "/sys/fs/cgroup/cpu/user.slice"

    bool operator==(const ControlGroup&) const = default;
};

// How the process was started, as far as its control groups tell.
struct Launch {
    std::string systemd_unit{};  // e.g. "session-2.scope" or "pipewire.service"; empty if none
    bool in_container = false;
    // The user's service manager whose unit this is, e.g. "user@1000.service";
    // empty for a unit of the system's manager.
    std::string user_manager{};

    bool operator==(const Launch&) const = default;
};

// A control group on the way from the top of the cpu controller's hierarchy
// to the process's own, with what bounds its real-time budget: on cgroup v1 a
// group's cpu.rt_runtime_us and those of its siblings may not together exceed
// its parent's.
struct BudgetLevel {
    std::string directory{};
    std::int64_t runtime_us = 0;
    std::int64_t period_us = 0;
    std::int64_t siblings_runtime_us = 0;  // the other children of its parent; 0 at the top

    bool operator==(const BudgetLevel&) const = default;
};

// What the login manager records of sessions, from its files in /run/systemd.
struct Logins {
    bool manager_runs = false;  // /run/systemd/sessions is there
    std::string session{};      // the process's session, from its control group; empty if none
    std::string pam_service{};  // the session file's SERVICE=, the PAM service that started it
    // What else the session's file says, for the broker, which grants to
    // local sessions: REMOTE= (nothing where it says neither 0 nor 1), SEAT=
    // and ACTIVE=.
    std::optional<bool> session_remote{};
    std::string session_seat{};
    bool session_active = false;
    // Outside any session: the user whose slice holds the process, as a user's
    // services and the applications a desktop starts are held; nothing for a
    // system service.
    std::optional<uid_t> slice_owner{};

    bool operator==(const Logins&) const = default;
};

// What cgroup v2's cpu controller does to the process's group. Each file is
// there only where the controller is enabled for the group.
struct CpuMax {
    std::optional<std::uint64_t> quota_us{};  // nothing for "max": no cap
    std::uint64_t period_us = 100000;

    bool operator==(const CpuMax&) const = default;
};

// cpu.stat's counts of the periods in which the group used up its cpu.max.
struct CpuThrottling {
    std::uint64_t periods = 0;
    std::uint64_t throttled_periods = 0;
    std::uint64_t throttled_us = 0;

    bool operator==(const CpuThrottling&) const = default;
};

// cpu.pressure's "some" line: the share of time in which some runnable task of
// the group waited for a CPU, in hundredths of a percent over 10, 60 and 300
// seconds, and the whole wait in microseconds.
struct CpuPressure {
    std::uint32_t avg10 = 0;
    std::uint32_t avg60 = 0;
    std::uint32_t avg300 = 0;
    std::uint64_t total_us = 0;

    bool operator==(const CpuPressure&) const = default;
};

// Why a group has no file of the cpu controller's where that is how the system
// is set up, not a failure to read it.
enum class NoCpuFile {
    // The root group has no cpu.weight or cpu.max, and nothing caps its time;
    // on older kernels it has no cpu.stat or cpu.pressure either.
    root_group,
    // The parent group does not enable the cpu controller for it (its
    // cgroup.subtree_control lacks "cpu"), so nothing weighs or caps the group's
    // threads against other groups'.
    controller_not_enabled,
    // The kernel keeps no cap of CPU time per group (CONFIG_CFS_BANDWIDTH is
    // not set): the controller has no cpu.max, and cpu.stat no throttling.
    no_bandwidth_control,
    // The kernel keeps no pressure stall information: it is not built in, was
    // turned off at boot (psi=0), or is turned off for the group
    // (cgroup.pressure).
    pressure_off,
    last = pressure_off,
};

// A fact from a file that a group may lack as a matter of course: its value,
// why the group has no such file, or why it could not be read.
template <typename Value>
using CpuFileFact = std::variant<Value, NoCpuFile, Unavailable>;

// Its value, or null where there is none or it could not be read.
template <typename Value>
const Value* known(const CpuFileFact<Value>& fact) {
    return std::get_if<Value>(&fact);
}

struct GroupCpu {
    CpuFileFact<std::uint64_t> weight{};  // cpu.weight, 1..10000; 100 is the default
    CpuFileFact<CpuMax> max{};
    CpuFileFact<CpuThrottling> throttling{};
    CpuFileFact<CpuPressure> pressure{};

    bool operator==(const GroupCpu&) const = default;
};

// The states of the extensible scheduler class, as its state file names them.
enum class SchedExtState { disabled, enabling, enabled, disabling, last = disabling };

// The extensible scheduler class: a BPF program that, while it is enabled,
// schedules the fair threads instead of the kernel's own scheduler. A kernel
// built without it has no /sys/kernel/sched_ext, which is no failure.
struct SchedExt {
    bool built_in = false;  // /sys/kernel/sched_ext is there
    SchedExtState state = SchedExtState::disabled;
    // root/ops, the program's name, while one is enabled; raw bytes from
    // whoever loaded it.
    std::string scheduler{};

    bool operator==(const SchedExt&) const = default;
};

// Whether interrupt handlers run as kernel threads (irq/<n>-<name>), which are
// real-time at SCHED_FIFO 50 and so outrank any real-time thread below it.
enum class InterruptThreads {
    not_threaded,
    threadirqs,        // "threadirqs" on the kernel's command line
    real_time_kernel,  // a PREEMPT_RT kernel always threads them
    last = real_time_kernel,
};

struct System {
    Fact<CpuList> online_cpus{};
    Fact<RealTimeThrottling> real_time_throttling{};
    Fact<ControlGroup> control_group{};
    // The group's cpu.rt_runtime_us and cpu.rt_period_us, where the kernel has
    // real-time group scheduling: a group with a runtime of 0 may not run
    // real-time threads at all, even root's.
    Fact<GroupBudget> group_real_time_budget{};
    // Top first, the process's group last; on cgroup v1 only.
    Fact<std::vector<BudgetLevel>> budget_levels =
        Unavailable{.what_failed = "cpu.rt_runtime_us", .reason = "not read"};
    Fact<Launch> launch{};
    Fact<Logins> logins = Unavailable{.what_failed = "/run/systemd", .reason = "not read"};
    Fact<bool> autogroup_enabled{};
    Fact<int> autogroup_nice{};
    Fact<Preemption> preemption{};      // what the kernel was built for
    Fact<Preemption> preemption_now{};  // with PREEMPT_DYNAMIC, the model chosen at boot
    // On cgroup v2 only.
    std::optional<GroupCpu> group_cpu{};
    Fact<SchedExt> sched_ext = SchedExt{};
    // Read only where the process has a real-time or deadline thread.
    std::optional<Fact<InterruptThreads>> interrupt_threads{};
};

struct PriorityRange {
    int min = 0;
    int max = 0;

    bool operator==(const PriorityRange&) const = default;
};

struct PriorityRanges {
    Fact<PriorityRange> other{};
    Fact<PriorityRange> batch{};
    Fact<PriorityRange> idle{};
    Fact<PriorityRange> fifo{};
    Fact<PriorityRange> round_robin{};
    Fact<std::chrono::nanoseconds> round_robin_time_slice{};
    // No static priority: its threads are ordered by their deadlines.
    Fact<PriorityRange> deadline = PriorityRange{.min = 0, .max = 0};
};

// A thread elsewhere on the system that can keep one of the process's
// real-time threads off its CPUs: real-time at an equal or higher priority, or
// under SCHED_DEADLINE, and allowed on a CPU that the process's thread may use.
struct Rival {
    pid_t pid = 0;
    pid_t tid = 0;
    std::string name{};  // raw bytes, as with thread names
    int policy = 0;
    int real_time_priority = 0;
    CpuList affinity{};

    bool operator==(const Rival&) const = default;
};

struct Rivals {
    std::size_t count = 0;  // all that were found
    // The strongest of them, deadline first, then by priority from the
    // highest; at most a few.
    std::vector<Rival> strongest{};
    // Processes whose threads could not all be read, as where /proc is
    // mounted with hidepid=noaccess: rivals may hide among them. (With
    // hidepid=invisible, other processes are not even listed.)
    std::size_t processes_unreadable = 0;

    bool operator==(const Rivals&) const = default;
};

// Whether a policy is real-time (SCHED_FIFO, SCHED_RR) or SCHED_DEADLINE,
// whose threads outrank every thread of the fair policies.
inline bool is_real_time_or_deadline(int policy) {
    return policy == SCHED_FIFO || policy == SCHED_RR || policy == SCHED_DEADLINE;
}

// One row of the thread table, from /proc/self/task/<tid>/stat and the
// thread's affinity. The name is raw bytes from whoever named the thread.
struct ThreadRow {
    pid_t tid = 0;
    std::string name{};
    int policy = 0;
    int real_time_priority = 0;
    int nice = 0;
    Fact<CpuList> affinity{};
    std::uint64_t start_time = 0;  // clock ticks after boot; not shown
    // Page faults since the thread started, shown for real-time and deadline
    // threads: minor ones, served from memory, and major ones, read from disk.
    std::uint64_t minor_faults = 0;
    std::uint64_t major_faults = 0;
    // Read for real-time and deadline threads only.
    std::optional<Fact<ThreadWaits>> waits{};
    std::optional<Fact<Rivals>> rivals{};
};

// What the desktop's real-time broker says of itself: the highest real-time
// priority and the lowest nice value it grants, and the longest RLIMIT_RTTIME
// it accepts in a process that asks for real-time scheduling.
struct BrokerLimits {
    int max_real_time_priority = 0;
    int min_nice_level = 0;
    std::int64_t rttime_usec_max = 0;

    bool operator==(const BrokerLimits&) const = default;
};

// The login session by which the broker judges the process, as
// systemd-logind records it: the broker's polkit rules grant to local
// sessions, those at a seat. A process in a session scope is judged by that
// session. One outside any, in a user's slice (the user's services, and the
// applications a desktop starts under the user's service manager), is judged
// by that user's display session, the one the login manager names in
// /run/systemd/users/<uid>, as polkit finds a session for it.
struct LoginSession {
    enum class Source {
        none,        // in no session scope and in no user's slice, as a system service is
        own,         // the session scope the process is in
        display,     // the display session of the user whose slice holds the process
        no_display,  // in a user's slice, but that user has no display session
    };
    Source source = Source::none;
    // For display and no_display: the user whose slice holds the process, and
    // its name as the login manager records it (raw bytes; empty where none is).
    uid_t user_id = 0;
    std::string user_name{};
    std::string id{};
    bool remote = false;
    // The seat the session is at, such as "seat0"; empty for one at none, as a
    // login by su or runuser from a service, or a session of ssh, is.
    std::string seat{};
    bool active = false;

    bool operator==(const LoginSession&) const = default;
};

struct RealTimeBroker {
    Fact<BrokerLimits> limits{};
    Fact<LoginSession> session{};
    // A process in a pid namespace of its own is known to a broker outside it
    // by other ids, so the broker cannot find its threads.
    Fact<bool> in_own_pid_namespace{};
    // /run/systemd/seats names a seat: local logins, which the broker grants
    // to, can exist.
    bool has_seats = false;
};

// The CPUs a real-time thread may run on, with the threads that may run on
// just those.
struct RealTimeCpus {
    CpuList cpus{};
    // The real-time and deadline threads whose CPUs they are, by id; none
    // where the process has none, and these are the calling thread's, which a
    // real-time thread it starts would have.
    std::vector<pid_t> threads{};

    bool operator==(const RealTimeCpus&) const = default;
};

// What else on those CPUs takes a real-time thread's time.
struct CpuDelays {
    // Each set of CPUs once, in the order of its first thread.
    std::vector<RealTimeCpus> sets{};
    CpuList cpus{};  // all of theirs
    CpuPower power{};
    Fact<DeviceInterrupts> interrupts = DeviceInterrupts{};
};

struct Facts {
    pid_t pid = 0;
    Fact<std::string> process_name{};  // raw bytes, as with thread names
    Fact<std::string> program{};       // the executable's path, for a remedy that names it
    // The running program's own run path (DT_RUNPATH, else DT_RPATH), empty
    // where it has none. The loader ignores $ORIGIN in it once the program has
    // file capabilities, so setcap would leave such a program unable to start.
    Fact<std::string> program_run_path = std::string();
    CallingThread calling_thread{};
    Permissions permissions{};
    Fact<UserConfiguration> configuration{};
    System system{};
    PriorityRanges priority_ranges{};
    // Ordered by thread id. Unavailable when the thread list itself could not be
    // read; a thread that ends while it is being read is simply left out.
    Fact<std::vector<ThreadRow>> threads{};
    // Asked only where the process cannot get real-time scheduling by itself.
    std::optional<RealTimeBroker> broker{};
    // Whether the process runs in a Flatpak sandbox (/.flatpak-info is there).
    Fact<bool> in_flatpak_sandbox = false;
    // What the desktop portal's Realtime interface, the sandbox's way to the
    // broker, says of its limits; asked only in such a sandbox.
    std::optional<Fact<BrokerLimits>> real_time_portal{};
    // What else takes a real-time thread's time on the CPUs it may run on.
    CpuDelays cpu_delays{};
};

}  // namespace kiv::diagnostics
