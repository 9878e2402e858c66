#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "reading/user_configuration.hpp"
#include "verdicts.hpp"

namespace kiv::diagnostics {

namespace {

// The kernel's bounds: real-time priorities run 1..99 and nice values -20..19.
constexpr int default_real_time_maximum = 99;
constexpr int lowest_nice = -20;
constexpr int highest_nice = 19;

Verdict yes(int limit, Cause cause, Remedy remedy = Remedy::none) {
    Verdict verdict;
    verdict.available = true;
    verdict.limit = limit;
    verdict.cause = cause;
    verdict.remedy = remedy;
    return verdict;
}

Verdict no(Cause cause, Remedy remedy = Remedy::none) {
    Verdict verdict;
    verdict.cause = cause;
    verdict.remedy = remedy;
    return verdict;
}

// Any process may raise its own soft limit up to the hard one, so a change the
// hard limit allows is a yes on that condition. Trying it would mean changing
// the limit of the whole process, so it is not tried.
Verdict judge_real_time(const Facts& facts);

Verdict once_soft_limit_raised(int limit) {
    Verdict verdict = yes(limit, Cause::soft_limit_below_hard, Remedy::raise_soft_limit);
    verdict.untried = Untried::soft_limit_below_hard;
    return verdict;
}

bool in_user_namespace(const Permissions& permissions) {
    const auto* in_namespace = known(permissions.in_user_namespace);
    return in_namespace && *in_namespace;
}

// Whether CAP_SYS_NICE lets the thread change its scheduling: effective, and
// not only in a user namespace of its own.
bool capability_counts(const Permissions& permissions) {
    const auto* sets = known(permissions.cap_sys_nice);
    return sets && sets->effective && !in_user_namespace(permissions);
}

bool capability_held_in_namespace_only(const Permissions& permissions) {
    const auto* sets = known(permissions.cap_sys_nice);
    return sets && sets->effective && in_user_namespace(permissions);
}

bool is_real_time(int policy) {
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

enum class FileCapability { works, breaks_run_path, not_granted };

// A program file's capabilities are granted at exec only where the bounding
// set still has the capability and no_new_privs is off. The loader then
// ignores $ORIGIN in the program's run path, so a program that finds its
// libraries through it would no longer start.
FileCapability file_capability(const Facts& facts) {
    const auto* sets = known(facts.permissions.cap_sys_nice);
    const auto* no_new_privs = known(facts.permissions.no_new_privs);
    // In a user namespace of its own, what a file grants counts only there.
    if (!sets || !sets->bounding || !no_new_privs || *no_new_privs ||
        in_user_namespace(facts.permissions)) {
        return FileCapability::not_granted;
    }
    // A run path that could not be read may hold $ORIGIN: setcap is then not
    // offered, since it could leave the program unable to start.
    const auto* run_path = known(facts.program_run_path);
    if (!run_path) {
        return FileCapability::not_granted;
    }
    if (run_path->find("$ORIGIN") != std::string::npos ||
        run_path->find("${ORIGIN}") != std::string::npos) {
        return FileCapability::breaks_run_path;
    }
    return FileCapability::works;
}

// Without CAP_SYS_RESOURCE in the bounding set, pam_limits' setrlimit fails
// for a hard limit above the one the login started with.
bool logins_cannot_raise_hard_limits(const Permissions& permissions) {
    const auto* bounding = known(permissions.cap_sys_resource_bounding);
    return bounding && !*bounding;
}

// Where the process was started decides what its owner can change: a
// container's flags, a service's unit, or the user's login.
Remedy grant_remedy(const Facts& facts) {
    const FileCapability file = file_capability(facts);
    if (const auto* launch = known(facts.system.launch)) {
        if (launch->in_container) {
            // --cap-add fills the sets of the container's root alone, not
            // those of root in a user namespace of its own.
            if (facts.permissions.uid == 0 && !in_user_namespace(facts.permissions)) {
                return Remedy::container_flags;
            }
            return file == FileCapability::works ? Remedy::container_ulimit_or_file_capability
                                                 : Remedy::container_ulimit;
        }
        if (is_system_service(*launch)) {
            return Remedy::service_settings;
        }
    }
    if (logins_cannot_raise_hard_limits(facts.permissions)) {
        return Remedy::session_starter_limit;
    }
    // A user's service manager goes through pam_limits (its PAM service is
    // systemd-user) as it starts, and its services take its limits; a unit's
    // own setting cannot go above them.
    if (const auto* launch = known(facts.system.launch); launch && !launch->user_manager.empty()) {
        return Remedy::user_manager_limits;
    }
    switch (file) {
        case FileCapability::works:
            return Remedy::limits_line_or_file_capability;
        case FileCapability::breaks_run_path:
            return Remedy::limits_line_not_file_capability;
        case FileCapability::not_granted:
            break;
    }
    return Remedy::limits_line;
}

// Which PAM service's file lacks pam_limits, where the login manager says;
// a process in no login session where one runs was started without PAM.
Remedy pam_remedy(const System& system) {
    const auto* logins = known(system.logins);
    if (logins && !logins->pam_service.empty()) {
        return Remedy::session_pam_file;
    }
    if (logins && logins->manager_runs && logins->session.empty()) {
        return Remedy::no_pam_session;
    }
    return Remedy::session_without_pam_limits;
}

// Why a limit is lower than a change needs, and what lifts it: the limits
// files may grant more than the process got, through a login that did not
// apply them or a group the session does not hold yet; or nothing grants it.
Verdict refused_for_want_of(const Facts& facts, LimitItem item, std::uint64_t process_hard) {
    if (capability_held_in_namespace_only(facts.permissions)) {
        // A login outside that cannot raise a hard limit is no way either.
        return no(Cause::user_namespace_only, logins_cannot_raise_hard_limits(facts.permissions)
                                                  ? grant_remedy(facts)
                                                  : Remedy::user_namespace_limits);
    }
    if (const auto* configuration = known(facts.configuration)) {
        const auto at_login = limits_set_at_login(*configuration, StaleGroups::counted);
        const auto& limit = login_limit_of(at_login, item);
        // The hard limit bounds what the process could ever take, so a line that
        // decides it is the one to name.
        const auto& deciding = limit.hard ? limit.hard : limit.soft;
        if (deciding && deciding->limit > process_hard) {
            const auto& line = configuration->lines[deciding->line];
            const Remedy remedy = grant_remedy(facts);
            Verdict verdict;
            if (remedy != Remedy::service_settings &&
                logins_cannot_raise_hard_limits(facts.permissions)) {
                // Neither a new login nor one that holds the group could set
                // it; a service reads no limits files at all.
                verdict = no(Cause::login_cannot_raise_hard_limit, remedy);
            } else if (remedy == Remedy::user_manager_limits) {
                // The manager read the files, and the groups, as it started.
                verdict = no(line.domain == LimitDomain::stale_group ? Cause::stale_group
                                                                     : Cause::limits_not_applied,
                             Remedy::restart_user_manager);
            } else if (line.domain == LimitDomain::stale_group) {
                verdict = no(Cause::stale_group, Remedy::log_in_again);
            } else if (remedy == Remedy::limits_line ||
                       remedy == Remedy::limits_line_or_file_capability ||
                       remedy == Remedy::limits_line_not_file_capability) {
                verdict = no(Cause::limits_not_applied, pam_remedy(facts.system));
            } else {
                verdict = no(Cause::limits_not_applied, remedy);
            }
            verdict.configuration_line = deciding->line;
            return verdict;
        }
    }
    return no(Cause::no_grant, grant_remedy(facts));
}

// The kernel refuses a real-time policy to any thread, root's too, in a
// control group whose real-time budget is 0.
bool group_has_no_budget(const System& system) {
    const auto* group = known(system.group_real_time_budget);
    return group && group->budget && group->budget->runtime_us == 0;
}

// sched_setscheduler(2): a real-time policy needs CAP_SYS_NICE or a nonzero
// RLIMIT_RTPRIO, and then only up to that limit; a thread that is real-time
// already may keep any priority up to its own. Leaving SCHED_IDLE also needs
// an RLIMIT_NICE that would allow the thread's nice value. What the group's
// budget and the throttling allow is judged before this.
Verdict judge_real_time_permissions(const Facts& facts);

// Throttling with a zero runtime lets a real-time thread exist but never run,
// so no permission makes it worth having; a group without a budget refuses the
// policy to anyone, and then what the permissions lack is named too.
Verdict judge_real_time(const Facts& facts) {
    if (const auto* throttling = known(facts.system.real_time_throttling);
        throttling && throttling->runtime_us == 0) {
        return no(Cause::no_real_time_runtime, Remedy::system_runtime);
    }
    const auto* scheduling = known(facts.calling_thread.scheduling);
    const bool real_time_already = scheduling && is_real_time(scheduling->policy());
    if (real_time_already || !group_has_no_budget(facts.system)) {
        return judge_real_time_permissions(facts);
    }
    const auto* launch = known(facts.system.launch);
    const auto* levels = known(facts.system.budget_levels);
    Remedy remedy = Remedy::group_budget;
    if (launch && launch->in_container && !levels) {
        remedy = Remedy::container_budget;
    } else if (levels && budget_changes(*levels).empty()) {
        remedy = Remedy::group_budget_no_room;
    }
    Verdict verdict = no(Cause::group_without_budget, remedy);
    // With a budget, the permissions still decide: name what they lack too.
    const Verdict then = judge_real_time_permissions(facts);
    if (!then.available) {
        verdict.also_cause = then.cause;
        verdict.also_remedy = then.remedy;
        verdict.figure = then.figure;
        verdict.configuration_line = then.configuration_line;
    }
    return verdict;
}

Verdict judge_real_time_permissions(const Facts& facts) {
    const auto* scheduling = known(facts.calling_thread.scheduling);
    const bool real_time_already = scheduling && is_real_time(scheduling->policy());
    const auto* fifo = known(facts.priority_ranges.fifo);
    const int maximum = fifo ? fifo->max : default_real_time_maximum;

    const auto& permissions = facts.permissions;
    if (capability_counts(permissions)) {
        return yes(maximum, Cause::capability);
    }
    const auto* rtprio = known(permissions.rtprio_limit);

    if (real_time_already) {
        const int own = scheduling->real_time_priority();
        if (!rtprio || rtprio->soft <= static_cast<std::uint64_t>(own)) {
            Verdict verdict = yes(own, Cause::already_real_time);
            verdict.figure = own;
            if (scheduling->reset_on_fork()) {
                // This yes rests on a policy that no new thread of this one gets.
                verdict.untried = Untried::reset_on_fork;
            }
            return verdict;
        }
    }
    if (!rtprio) {
        return no(Cause::no_grant);
    }
    if (rtprio->soft == 0) {
        const bool leaves_idle = !scheduling || scheduling->policy() != SCHED_IDLE;
        if (rtprio->hard > 0 && leaves_idle) {
            const auto limit =
                std::min<std::uint64_t>(rtprio->hard, static_cast<std::uint64_t>(maximum));
            return once_soft_limit_raised(static_cast<int>(limit));
        }
        return refused_for_want_of(facts, LimitItem::rtprio, rtprio->hard);
    }
    if (scheduling && scheduling->policy() == SCHED_IDLE) {
        const auto needed = static_cast<std::uint64_t>(20 - scheduling->nice());
        const auto* nice_limit = known(permissions.nice_limit);
        if (!nice_limit || nice_limit->soft < needed) {
            Verdict verdict = no(Cause::idle_needs_nice_limit);
            verdict.figure = static_cast<int>(needed);
            return verdict;
        }
    }
    const auto limit = std::min<std::uint64_t>(rtprio->soft, static_cast<std::uint64_t>(maximum));
    return yes(static_cast<int>(limit), Cause::rtprio_limit);
}

// The kernel counts a real-time thread's run time in scheduler ticks, 10 ms at
// the most, and signals the whole process (SIGXCPU, then SIGKILL at the hard
// limit) once the count passes RLIMIT_RTTIME rounded up to ticks. A trial runs
// for far less than a tick, so only a limit below one tick can be reached; under
// such a limit the trial is not made rather than risk the caller.
constexpr std::uint64_t shortest_rttime_safe_to_try_us = 10'000;

Untried real_time_trial_risk(const Fact<ResourceLimit>& rttime_limit) {
    const auto* rttime = known(rttime_limit);
    if (!rttime) {
        return Untried::rttime_unknown;
    }
    if (rttime->soft < shortest_rttime_safe_to_try_us ||
        rttime->hard < shortest_rttime_safe_to_try_us) {
        return Untried::rttime_limit;
    }
    return Untried::no;
}

// A seccomp filter may answer any call by ending the process: systemd's
// SystemCallFilter= kills by default, and a trap with no SIGSYS handler, or
// one raised while the C library starts a thread with every signal blocked,
// ends it too. Its rules cannot be read from inside, so under a filter no
// trial is made: not the thread start, not the priority changes.
Untried sandbox_trial_risk(const Permissions& permissions) {
    const auto* seccomp = known(permissions.seccomp);
    if (!seccomp) {
        return Untried::seccomp_unknown;
    }
    return *seccomp == SeccompMode::disabled ? Untried::no : Untried::seccomp_filter;
}

void hold_back_trial(Verdict& verdict, Untried risk) {
    if (verdict.available && verdict.untried == Untried::no) {
        verdict.untried = risk;
    }
}

// setpriority(2): anyone may raise their nice value; lowering it needs
// CAP_SYS_NICE or an RLIMIT_NICE of at least 20 - nice.
int lowest_nice_allowed_by(std::uint64_t nice_limit) {
    // Checked before the subtraction: the limit may be far beyond any int.
    constexpr std::uint64_t enough_for_lowest = 20 - lowest_nice;
    if (nice_limit >= enough_for_lowest) {
        return lowest_nice;
    }
    // A limit of 0 or 1 allows nothing below 19, which anyone may set.
    return std::min(20 - static_cast<int>(nice_limit), highest_nice);
}

Verdict judge_raise_priority(const Facts& facts) {
    const auto* scheduling = known(facts.calling_thread.scheduling);
    if (!scheduling) {
        return no(Cause::nice_unknown);
    }
    const int current = scheduling->nice();
    if (current <= lowest_nice) {
        return no(Cause::lowest_nice_already);
    }
    const auto& permissions = facts.permissions;
    if (capability_counts(permissions)) {
        return yes(lowest_nice, Cause::capability);
    }
    const auto* nice_limit = known(permissions.nice_limit);
    if (!nice_limit) {
        return no(Cause::no_grant);
    }
    const int lowest = lowest_nice_allowed_by(nice_limit->soft);
    if (lowest < current) {
        return yes(lowest, Cause::nice_limit);
    }
    if (const int lowest_by_hard = lowest_nice_allowed_by(nice_limit->hard);
        lowest_by_hard < current) {
        return once_soft_limit_raised(lowest_by_hard);
    }
    Verdict verdict = refused_for_want_of(facts, LimitItem::nice, nice_limit->hard);
    if (verdict.cause == Cause::no_grant && lowest == current) {
        verdict.cause = Cause::lowest_allowed_already;
    }
    verdict.figure = lowest;
    return verdict;
}

// A security module confines a process unless its label says otherwise.
bool confined_by_security_module(const Permissions& permissions) {
    const auto* labels = known(permissions.security_labels);
    if (!labels) {
        return true;
    }
    return std::any_of(labels->begin(), labels->end(), [](const SecurityLabel& label) {
        return label.label != "unconfined" &&
               label.label.find(":unconfined_t") == std::string::npos;
    });
}

// What a refusal that the rules did not foresee can come from, and what the
// facts rule out.
Suspects suspects_of_refusal(const Facts& facts, bool real_time) {
    Suspects suspects;
    // A group's budget bounds only real-time policies; one that is known, or
    // known to be kept for no group, was judged by the rules already.
    suspects.control_group = real_time && !known(facts.system.group_real_time_budget);
    const auto* seccomp = known(facts.permissions.seccomp);
    suspects.seccomp_filter = !seccomp || *seccomp == SeccompMode::filter;
    suspects.security_module = confined_by_security_module(facts.permissions);
    return suspects;
}

Remedy remedy_for(const Suspects& suspects) {
    const int count =
        int{suspects.control_group} + int{suspects.seccomp_filter} + int{suspects.security_module};
    if (count != 1) {
        return Remedy::none;
    }
    if (suspects.seccomp_filter) {
        return Remedy::seccomp_filter;
    }
    if (suspects.security_module) {
        return Remedy::security_module;
    }
    return Remedy::group_budget;
}

// Applies a trial to a verdict the rules granted; a verdict they refused had no
// trial and stays as it is.
Verdict apply_trial(const Facts& facts, Verdict by_rules, const std::optional<TrialResult>& trial,
                    bool real_time) {
    if (!by_rules.available || by_rules.untried != Untried::no || !trial ||
        trial->outcome == TrialResult::Outcome::allowed) {
        return by_rules;
    }
    if (trial->outcome == TrialResult::Outcome::refused) {
        Verdict refused = no(Cause::refused_by_kernel);
        refused.allowed_by = by_rules.cause;
        refused.figure = by_rules.figure;
        refused.trial = trial;
        refused.suspects = suspects_of_refusal(facts, real_time);
        refused.remedy = remedy_for(refused.suspects);
        return refused;
    }
    by_rules.trial = trial;
    return by_rules;
}

// A local login needs a seat, which the login manager records.
bool local_logins_impossible(const Facts& facts) {
    return facts.broker && !facts.broker->has_seats;
}

// The broker's own rules: a real-time request needs an RLIMIT_RTTIME no longer
// than its maximum (unlimited is refused), and either request a process of a
// local login session that it can find by its id.
// A broker grants real-time scheduling only to a process whose RLIMIT_RTTIME
// is within its maximum, so that a runaway thread ends before it starves the
// system.
std::vector<BrokerRefusal> rttime_refusals(const Facts& facts, const BrokerLimits& limits) {
    const auto* rttime = known(facts.permissions.rttime_limit);
    if (limits.rttime_usec_max <= 0) {
        return {BrokerRefusal::rttime_maximum_zero};
    }
    if (!rttime) {
        return {BrokerRefusal::rttime_unknown};
    }
    if (rttime->soft == unlimited) {
        return {BrokerRefusal::rttime_unlimited};
    }
    if (rttime->soft > static_cast<std::uint64_t>(limits.rttime_usec_max)) {
        return {BrokerRefusal::rttime_above_maximum};
    }
    return {};
}

// The portal passes a sandboxed program's request on to the broker, which
// then judges its session; what the portal itself decides is RLIMIT_RTTIME.
BrokerVerdict judge_portal(const Facts& facts) {
    BrokerVerdict verdict;
    if (!facts.real_time_portal) {
        verdict.state = known(facts.permissions.seccomp)
                            ? BrokerVerdict::State::not_asked_seccomp_filter
                            : BrokerVerdict::State::not_asked_seccomp_unknown;
        return verdict;
    }
    const auto* limits = known(*facts.real_time_portal);
    if (!limits) {
        verdict.state = BrokerVerdict::State::unavailable;
        return verdict;
    }
    verdict.state = BrokerVerdict::State::answered;
    verdict.refusals = rttime_refusals(facts, *limits);
    verdict.grants_nice = true;
    verdict.grants_real_time = verdict.refusals.empty();
    if (!verdict.refusals.empty() &&
        (verdict.refusals.front() == BrokerRefusal::rttime_unlimited ||
         verdict.refusals.front() == BrokerRefusal::rttime_above_maximum)) {
        verdict.remedy = Remedy::broker_rttime;
    }
    return verdict;
}

// The broker's polkit rules grant to a session at a seat, active or not; a
// remote one has none.
std::optional<BrokerRefusal> session_refusal(const Fact<LoginSession>& fact) {
    const auto* session = known(fact);
    if (!session) {
        return BrokerRefusal::session_unknown;
    }
    const bool by_display = session->source == LoginSession::Source::display;
    switch (session->source) {
        case LoginSession::Source::none:
            return BrokerRefusal::no_login_session;
        case LoginSession::Source::no_display:
            return BrokerRefusal::no_display_session;
        case LoginSession::Source::own:
        case LoginSession::Source::display:
            break;
    }
    if (session->remote) {
        return by_display ? BrokerRefusal::display_session_remote : BrokerRefusal::remote_session;
    }
    if (session->seat.empty()) {
        return by_display ? BrokerRefusal::display_session_at_no_seat
                          : BrokerRefusal::session_at_no_seat;
    }
    return std::nullopt;
}

BrokerVerdict judge_broker(const Facts& facts) {
    BrokerVerdict verdict;
    if (capability_counts(facts.permissions)) {
        verdict.state = BrokerVerdict::State::not_asked_capability;
        return verdict;
    }
    if (!facts.broker) {
        verdict.state = known(facts.permissions.seccomp)
                            ? BrokerVerdict::State::not_asked_seccomp_filter
                            : BrokerVerdict::State::not_asked_seccomp_unknown;
        return verdict;
    }
    const auto* limits = known(facts.broker->limits);
    if (!limits) {
        verdict.state = BrokerVerdict::State::unavailable;
        return verdict;
    }
    verdict.state = BrokerVerdict::State::answered;

    std::vector<BrokerRefusal> of_both;
    if (const auto refusal = session_refusal(facts.broker->session)) {
        of_both.push_back(*refusal);
    }
    if (const auto* own = known(facts.broker->in_own_pid_namespace); own && *own) {
        of_both.push_back(BrokerRefusal::own_pid_namespace);
    }
    const std::vector<BrokerRefusal> of_real_time = rttime_refusals(facts, *limits);
    verdict.grants_nice = of_both.empty();
    verdict.grants_real_time = of_both.empty() && of_real_time.empty();
    verdict.refusals = of_both;
    verdict.refusals.insert(verdict.refusals.end(), of_real_time.begin(), of_real_time.end());
    // The remedy for the first cause that is known well enough to have one.
    for (const auto refusal : verdict.refusals) {
        switch (refusal) {
            case BrokerRefusal::rttime_unlimited:
            case BrokerRefusal::rttime_above_maximum:
                verdict.remedy = Remedy::broker_rttime;
                break;
            case BrokerRefusal::no_login_session:
            case BrokerRefusal::remote_session:
            case BrokerRefusal::session_at_no_seat:
                verdict.remedy = local_logins_impossible(facts) ? Remedy::broker_no_local_sessions
                                                                : Remedy::broker_local_session;
                break;
            case BrokerRefusal::no_display_session:
                verdict.remedy = local_logins_impossible(facts) ? Remedy::broker_no_local_sessions
                                                                : Remedy::broker_display_login;
                break;
            case BrokerRefusal::display_session_remote:
            case BrokerRefusal::display_session_at_no_seat:
                verdict.remedy = local_logins_impossible(facts) ? Remedy::broker_no_local_sessions
                                                                : Remedy::broker_replace_display;
                break;
            case BrokerRefusal::own_pid_namespace:
                verdict.remedy = Remedy::broker_outside_namespace;
                break;
            case BrokerRefusal::rttime_maximum_zero:
            case BrokerRefusal::rttime_unknown:
            case BrokerRefusal::session_unknown:
                continue;
        }
        break;
    }
    return verdict;
}

}  // namespace

std::vector<BudgetChange> budget_changes(const std::vector<BudgetLevel>& levels) {
    if (levels.size() < 2) {
        return {};
    }
    const auto period = levels.front().period_us;
    if (std::any_of(levels.begin(), levels.end(),
                    [period](const BudgetLevel& level) { return level.period_us != period; })) {
        return {};
    }
    // What each group could hold at most, top down, with its siblings' kept.
    std::vector<std::int64_t> most(levels.size());
    most[0] = levels[0].runtime_us < 0 ? period : levels[0].runtime_us;
    for (std::size_t index = 1; index < levels.size(); ++index) {
        most[index] = most[index - 1] - levels[index].siblings_runtime_us;
    }
    const std::size_t last = levels.size() - 1;
    if (most[last] <= 0) {
        return {};
    }
    // The parent's spare room first, which changes nothing above; and no more
    // than a tenth of the period, which leaves the rest to groups to come.
    const auto spare = levels[last - 1].runtime_us - levels[last].siblings_runtime_us;
    std::vector<std::int64_t> wanted(levels.size());
    wanted[last] = std::min(spare > 0 ? spare : most[last], period / 10);
    for (std::size_t index = last - 1; index > 0; --index) {
        wanted[index] = std::max(levels[index].runtime_us,
                                 wanted[index + 1] + levels[index + 1].siblings_runtime_us);
    }
    std::vector<BudgetChange> changes;
    for (std::size_t index = 1; index < levels.size(); ++index) {
        if (wanted[index] != levels[index].runtime_us) {
            changes.push_back({levels[index].directory, wanted[index]});
        }
    }
    return changes;
}

bool broker_to_be_asked(const Facts& facts) {
    const auto* seccomp = known(facts.permissions.seccomp);
    return !capability_counts(facts.permissions) && seccomp && *seccomp == SeccompMode::disabled;
}

bool is_system_service(const Launch& launch) {
    return launch.user_manager.empty() && launch.systemd_unit.ends_with(".service") &&
           !launch.systemd_unit.starts_with("user@");
}

// Where a filter is in place but its rules cannot be read, a yes stays
// unconfirmed; what to change if the kernel refuses all the same is the
// filter, in the unit where a system service's manager set it up.
void name_the_filter_if_refused(Verdict& verdict, const Facts& facts) {
    if (!verdict.available || verdict.untried != Untried::seccomp_filter ||
        verdict.remedy != Remedy::none) {
        return;
    }
    const auto* launch = known(facts.system.launch);
    verdict.remedy = launch && is_system_service(*launch) ? Remedy::seccomp_unit_if_refused
                                                          : Remedy::seccomp_filter_if_refused;
}

bool waited_long(const ThreadWaits& waits) {
    return waits.run_delay_ns >= least_large_wait_ns &&
           static_cast<long double>(waits.run_delay_ns) * 1000 >=
               static_cast<long double>(waits.lifetime_ns) * large_wait_thousandths;
}

namespace {

// mlock and mlockall need CAP_IPC_LOCK, in the initial user namespace, or
// room in RLIMIT_MEMLOCK; all of a program's memory is only ever sure to fit
// an unlimited one. The remedies are those of the other limits, but for a
// file capability: setcap would have to grant CAP_IPC_LOCK, which this report
// does not check the bounding set for.
Verdict judge_memory_locking(const Facts& facts) {
    const auto* ipc_lock = known(facts.permissions.cap_ipc_lock);
    const bool held = ipc_lock && *ipc_lock;
    if (held && !in_user_namespace(facts.permissions)) {
        return yes(0, Cause::capability);
    }
    const auto* memlock = known(facts.permissions.memlock_limit);
    if (held && (!memlock || memlock->soft != unlimited)) {
        return no(Cause::user_namespace_only, logins_cannot_raise_hard_limits(facts.permissions)
                                                  ? grant_remedy(facts)
                                                  : Remedy::user_namespace_limits);
    }
    if (!memlock) {
        return no(Cause::no_grant);
    }
    if (memlock->soft == unlimited) {
        return yes(0, Cause::memlock_unlimited);
    }
    if (memlock->hard == unlimited) {
        Verdict verdict = once_soft_limit_raised(0);
        verdict.untried = Untried::no;
        return verdict;
    }
    Verdict verdict = refused_for_want_of(facts, LimitItem::memlock, memlock->hard);
    switch (verdict.remedy) {
        case Remedy::limits_line_or_file_capability:
        case Remedy::limits_line_not_file_capability:
            verdict.remedy = Remedy::limits_line;
            break;
        case Remedy::container_ulimit_or_file_capability:
            verdict.remedy = Remedy::container_ulimit;
            break;
        default:
            break;
    }
    return verdict;
}

std::vector<pid_t> threads_kept_waiting(const Facts& facts) {
    std::vector<pid_t> kept_waiting;
    if (const auto* rows = known(facts.threads)) {
        for (const ThreadRow& row : *rows) {
            const auto* waits = row.waits ? known(*row.waits) : nullptr;
            const bool real_time =
                row.policy == SCHED_FIFO || row.policy == SCHED_RR || row.policy == SCHED_DEADLINE;
            if (real_time && waits && waited_long(*waits)) {
                kept_waiting.push_back(row.tid);
            }
        }
    }
    return kept_waiting;
}

}  // namespace

Verdicts judge(const Facts& facts) {
    Verdicts verdicts{judge_real_time(facts), judge_raise_priority(facts), judge_broker(facts)};
    verdicts.memory_locking = judge_memory_locking(facts);
    verdicts.portal = judge_portal(facts);
    verdicts.kept_waiting = threads_kept_waiting(facts);
    verdicts.delays = judge_delays(facts);
    if (const auto risk = sandbox_trial_risk(facts.permissions); risk != Untried::no) {
        hold_back_trial(verdicts.real_time, risk);
        hold_back_trial(verdicts.raise_priority, risk);
        name_the_filter_if_refused(verdicts.real_time, facts);
        name_the_filter_if_refused(verdicts.raise_priority, facts);
    }
    if (const auto risk = real_time_trial_risk(facts.permissions.rttime_limit);
        risk != Untried::no) {
        hold_back_trial(verdicts.real_time, risk);
    }
    return verdicts;
}

TrialOrders plan_trials(const Facts& facts, const Verdicts& by_rules) {
    const auto to_be_tried = [](const Verdict& verdict) {
        return verdict.available && verdict.untried == Untried::no;
    };
    TrialOrders orders;
    // The rules say yes to a lower nice only when the nice value is known.
    const auto* scheduling = known(facts.calling_thread.scheduling);
    if (to_be_tried(by_rules.raise_priority) && scheduling) {
        orders.try_raise_priority = true;
        orders.nice = scheduling->nice() - 1;
    }
    if (to_be_tried(by_rules.real_time)) {
        orders.try_real_time = true;
        // A real-time caller's trial stays at its own policy and priority: one
        // below it would wait behind the caller's other real-time threads.
        if (scheduling && is_real_time(scheduling->policy())) {
            orders.policy = scheduling->policy();
            orders.real_time_priority = scheduling->real_time_priority();
        } else {
            const auto* fifo = known(facts.priority_ranges.fifo);
            orders.policy = SCHED_FIFO;
            orders.real_time_priority = fifo ? fifo->min : 1;
        }
    }
    return orders;
}

Verdicts confirm(const Facts& facts, Verdicts by_rules, const Trials& trials) {
    by_rules.real_time = apply_trial(facts, std::move(by_rules.real_time), trials.real_time, true);
    by_rules.raise_priority =
        apply_trial(facts, std::move(by_rules.raise_priority), trials.raise_priority, false);
    return by_rules;
}

std::vector<ThreadNote> notes_on_calling_thread(const Facts& facts) {
    std::vector<ThreadNote> notes;
    const auto* scheduling = known(facts.calling_thread.scheduling);
    if (!scheduling) {
        return notes;
    }
    const auto& permissions = facts.permissions;
    const bool privileged = capability_counts(permissions);
    const auto* rtprio = known(permissions.rtprio_limit);
    if (scheduling->policy() == SCHED_DEADLINE) {
        notes.push_back(ThreadNote::deadline_cannot_start_threads);
    }
    // Without the capability, only RLIMIT_RTPRIO lets a real-time thread move:
    // below the limit it may go anywhere up to it, else only down.
    if (is_real_time(scheduling->policy()) && !privileged && rtprio &&
        rtprio->soft < static_cast<std::uint64_t>(scheduling->real_time_priority())) {
        notes.push_back(rtprio->soft == 0 ? ThreadNote::real_time_policy_fixed
                                          : ThreadNote::real_time_priority_capped);
    }
    if (scheduling->reset_on_fork()) {
        notes.push_back(ThreadNote::reset_on_fork);
    }
    if (scheduling->policy() == SCHED_IDLE && !privileged) {
        const auto* nice_limit = known(permissions.nice_limit);
        const auto needed = static_cast<std::uint64_t>(20 - scheduling->nice());
        if (!nice_limit || nice_limit->soft < needed) {
            notes.push_back(ThreadNote::idle_for_good);
        }
    }
    return notes;
}

}  // namespace kiv::diagnostics
