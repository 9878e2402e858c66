/*
 * Supplies the text of the diagnostics report as constants built at compile time, so that the code
 * which judges and the code which prints share enumerators rather than strings. A caller indexes a
 * table with the enumerator it was given and gets a view of a template, in which names in braces
 * still wait to be filled. Some templates are whole remedies, others fragments that only read well
 * inside another sentence, and an enumerator that means nothing to report has an empty one. Since
 * a lookup goes by position alone, the assertion that follows a table is what ties its rows to its
 * enum. Neither the compiler nor those assertions look inside the text, so a misspelt name in
 * braces still builds.
 */
#pragma once

// The report's sentences: one table of words per judge's note, cause, remedy,
// reason a yes was not tried or not confirmed, and broker's refusal, each
// naming every enumerator of its enum in order. A name in braces is a figure
// that render fills in from the facts and the verdict; a command to paste
// stands between backquotes, so that a long line is cut only where the shell
// would go on with it.

#include "facts.hpp"
#include "names.hpp"  // the names the report shares with what gathering reads
#include "report/word_table.hpp"
#include "verdicts.hpp"

namespace kiv::diagnostics::words {

// The enum is named explicitly, while the number of rows is deduced from the braced list, so a new
// row needs no count changed. Adjacent literals are joined with nothing between them: a piece that
// breaks between two words has to end in a space, or "real-time " and "priority" would run
// together. These notes hold no names in braces, so they can be shown as they stand.
inline constexpr auto thread_note_words = word_table<ThreadNote>({
    {ThreadNote::real_time_policy_fixed,
     "without CAP_SYS_NICE and with RLIMIT_RTPRIO 0, this thread may lower its real-time "
     "priority but never raise it again, nor change its policy"},
    {ThreadNote::real_time_priority_capped,
     "without CAP_SYS_NICE, this thread may lower its real-time priority but raise it again "
     "only up to RLIMIT_RTPRIO"},
    {ThreadNote::reset_on_fork,
     "with reset-on-fork, every child and new thread of this one starts under SCHED_OTHER, "
     "with a negative nice value reset to 0"},
    {ThreadNote::deadline_cannot_start_threads,
     "a SCHED_DEADLINE thread cannot start threads or processes, so no trial was made"},
    {ThreadNote::idle_for_good,
     "without CAP_SYS_NICE or enough RLIMIT_NICE, this thread cannot leave SCHED_IDLE"},
});
// The check first compares the row count with the number of `last` plus one, so these five rows
// need `last` to be 4, and then compares row by row. If the second and third rows were swapped,
// index 1 would hold reset_on_fork where real_time_priority_capped is due, and the build would
// stop. It also catches an enumerator added after the one `last` names, because counting the enum
// tests whether the number 5 is an enumerator.
static_assert(thread_note_words.names_in_order());

// Short fragments rather than sentences, meant to stand beside the thing that was ignored. The
// first four concern the contents of a line, the last two a whole file: pam_limits takes from
// /etc/security/limits.d only files whose names end in .conf. The words differ from row to row,
// and find compares whole strings, so "not read" gives unreadable and is not mistaken for the
// longer text that begins the same way.
inline constexpr auto ignored_words = word_table<IgnoredBecause>({
    {IgnoredBecause::unknown_item, "unknown item"},
    {IgnoredBecause::unknown_type, "unknown type"},
    {IgnoredBecause::bad_value, "a value the item does not take"},
    {IgnoredBecause::too_few_fields, "too few fields"},
    {IgnoredBecause::not_named_conf, "not read: its name does not end in .conf"},
    {IgnoredBecause::unreadable, "not read"},
});
// The subscript operator turns the enumerator into a number and reads that row without looking at
// the enumerator stored in it. Two rows out of order would therefore not fail at run time but give
// the wrong reason, such as "unknown type" for an unknown item; this line turns that into a build
// error.
static_assert(ignored_words.names_in_order());

// Why a group has none of a cpu controller file, as the report says it.
inline constexpr auto no_cpu_file_words = word_table<NoCpuFile>({
    {NoCpuFile::root_group, "none: the root group has none"},
    {NoCpuFile::controller_not_enabled,
     "none: the cpu controller is not enabled for this group (its parent's "
     "cgroup.subtree_control lacks cpu)"},
    {NoCpuFile::no_bandwidth_control, "none: this kernel keeps no cap per group"},
    {NoCpuFile::pressure_off, "none: pressure stall information is off"},
});
// Appending a fifth enumerator and moving `last` to it makes the expected count 5 against four
// rows, so the build fails until the new row is written. Keep the "none: " opening in such a row:
// the rows above share it, so that the text can stand where the file's value would.
static_assert(no_cpu_file_words.names_in_order());

// Templates for why a verdict came out as it did. In no_grant and user_namespace_only, {allows}
// follows {soft} directly, so whatever fills it must bring its own leading space or be empty. The
// nice rows rest on the kernel's scale, on which RLIMIT_NICE permits nice values down to 20 minus
// the limit: a soft limit of 30 allows nice -10 and no lower. Leaving SCHED_IDLE is measured the
// same way, so a thread at nice 0 needs a limit of at least 20.
inline constexpr auto cause_words = word_table<Cause>({
    {Cause::capability, "{capability_name} held"},
    {Cause::rtprio_limit, "RLIMIT_RTPRIO is {soft}"},
    {Cause::nice_limit, "RLIMIT_NICE is {soft}"},
    {Cause::memlock_unlimited, "RLIMIT_MEMLOCK is unlimited"},
    {Cause::already_real_time,
     "already real-time at priority {figure}, and RLIMIT_RTPRIO is {soft}"},
    {Cause::soft_limit_below_hard,
     "{limit_name} is {soft}, but its hard limit is {hard}: the process must first raise its "
     "soft limit to it with setrlimit"},
    {Cause::nice_unknown, "the calling thread's nice value is unknown"},
    {Cause::lowest_nice_already, "already at nice -20, the lowest there is"},
    {Cause::lowest_allowed_already,
     "already at nice {figure}, the lowest RLIMIT_NICE {soft} allows, and {capability}"},
    {Cause::no_real_time_runtime, "sched_rt_runtime_us is 0, so real-time threads get no CPU time"},
    {Cause::group_without_budget,
     "the control group {control_group} has a real-time budget of 0 in cpu.rt_runtime_us, so "
     "the kernel refuses real-time scheduling in it, even to root"},
    {Cause::idle_needs_nice_limit,
     "SCHED_IDLE is left only with RLIMIT_NICE at least {figure} or CAP_SYS_NICE, and "
     "RLIMIT_NICE is {nice_soft} and {capability}"},
    {Cause::no_grant, "{limit_name} is {soft}{allows} and {capability}"},
    {Cause::user_namespace_only,
     "{limit_name} is {soft}{allows} and {capability_name} is held only in a user namespace, "
     "where it does not count"},
    {Cause::limits_not_applied,
     "{limit_name} is {soft}, hard {hard}, though {line} grants {granted}: the limits files "
     "did not reach this process"},
    {Cause::login_cannot_raise_hard_limit,
     "{limit_name} is {soft}, hard {hard}, though {line} grants {granted}: a login here "
     "cannot raise a hard limit, since CAP_SYS_RESOURCE is not in the bounding set, so the "
     "hard limit of what starts the sessions decides"},
    {Cause::stale_group,
     "{limit_name} is {soft}, hard {hard}; {line} grants {granted} to the group {stale_group}, "
     "which the user is in but this process does not hold"},
    {Cause::refused_by_kernel,
     "{allowed_by} allows it, but the kernel refused: {refusal}; {suspects}"},
});
// The order checked here matters beyond this table, because the next one covers just the leading
// causes. A new cause of a yes belongs among the first six and needs a row in both tables; a cause
// of a no goes after soft_limit_below_hard and needs a row here alone.
static_assert(cause_words.names_in_order());

// What let the rules say yes where a trial then met a refusal, for the causes
// of a yes, which come first.
inline constexpr auto allowed_by_words = word_table<Cause>({
    {Cause::capability, "CAP_SYS_NICE"},
    {Cause::rtprio_limit, "RLIMIT_RTPRIO {soft}"},
    {Cause::nice_limit, "RLIMIT_NICE {soft}"},
    {Cause::memlock_unlimited, "RLIMIT_MEMLOCK unlimited"},
    {Cause::already_real_time, "the thread's own real-time priority {figure}"},
    {Cause::soft_limit_below_hard, "the hard {limit_name} {hard}"},
});
// The argument makes the check stop at soft_limit_below_hard, number 5, so it asks for six rows
// instead of one for every cause. The subscript has no bounds check: indexing this table with
// nice_unknown, number 6, would read past its end, so look up a cause here only when it is one of
// a yes. The rows are noun phrases because they serve as the subject of "allows it, but the kernel
// refused", as in "RLIMIT_RTPRIO 50 allows it".
static_assert(allowed_by_words.names_in_order(Cause::soft_limit_below_hard));

// `none` has no words.
inline constexpr auto remedy_words = word_table<Remedy>({
    {Remedy::none, ""},
    {Remedy::raise_soft_limit,
     "start the program with the soft limit raised to the hard one: `ulimit -{ulimit_flag} "
     "{hard}` in the bash shell that starts it, or put prlimit --{item}={hard}:{hard} before its "
     "command, as in: `prlimit --{item}={hard}:{hard} {program}`; or call "
     "setrlimit({limit_name}) in the program before asking"},
    {Remedy::limits_line,
     "add the line \"{user} - {item} {wanted}\" to a file in /etc/security/limits.d/ whose name "
     "ends in .conf, then log in again"},
    {Remedy::limits_line_or_file_capability,
     "add the line \"{user} - {item} {wanted}\" to a file in /etc/security/limits.d/ whose name "
     "ends in .conf, then log in again; or give the program the capability, as root: `setcap "
     "cap_sys_nice+ep {program}`"},
    {Remedy::limits_line_not_file_capability,
     "add the line \"{user} - {item} {wanted}\" to a file in /etc/security/limits.d/ whose name "
     "ends in .conf, then log in again (setcap on the program would not do: it finds its "
     "libraries through $ORIGIN in its run path, which the loader ignores in a program with "
     "file capabilities, so it would no longer start; it would do once its libraries are "
     "installed where the loader finds them, such as /usr/local/lib, and ldconfig has run)"},
    {Remedy::log_in_again,
     "log out and in again, so that the session holds the group {stale_group}"},
    {Remedy::session_without_pam_limits,
     "the way this session was started does not apply pam_limits, and no login manager "
     "records which PAM service started it: add the line \"session required "
     "pam_limits.so\" to the file in /etc/pam.d/ named for the program that started the "
     "login (such as login, sshd or the display manager), then log in again"},
    {Remedy::session_pam_file,
     "the PAM service {pam_service} that started this session does not apply pam_limits: add "
     "the line \"session required pam_limits.so\" to /etc/pam.d/{pam_service}, then log in "
     "again"},
    {Remedy::no_pam_session,
     "no PAM session started this process (it is in no login session, as under setpriv, "
     "start-stop-daemon or a service's plain fork), so no file in /etc/pam.d/ applies: set "
     "{unit_setting} in the [Service] section of the unit that starts it, or raise the hard "
     "limit where it is started, as root: prlimit --{item}={wanted_rlimit}:{wanted_rlimit} "
     "before its command"},
    {Remedy::session_starter_limit,
     "a login here cannot raise a hard limit, since CAP_SYS_RESOURCE is not in the bounding "
     "set, and pam_limits starts a login's limits from those of process 1, so neither a "
     "limits line nor the limit of what starts the sessions reaches the program: give what "
     "starts the sessions that capability (CapabilityBoundingSet=CAP_SYS_RESOURCE in the "
     "[Service] section of its systemd unit, or --cap-add=SYS_RESOURCE for the container it "
     "runs in), have the line \"{user} - {item} {wanted}\" in a file in "
     "/etc/security/limits.d/ whose name ends in .conf, then log in again; or start the "
     "program without a login, with {unit_setting} in the [Service] section of its own unit"},
    {Remedy::service_settings,
     "set {unit_setting} (or AmbientCapabilities={capability_name}) in the [Service] section of "
     "{unit}, then restart it; a service does not go through pam_limits"},
    {Remedy::user_manager_limits,
     "add the line \"{user} - {item} {wanted}\" to a file in /etc/security/limits.d/ whose name "
     "ends in .conf, then restart the user's service manager, which applies it as it starts, "
     "as root: `systemctl restart {user_manager}` (this restarts the user's services; "
     "{unit_setting} in {unit} cannot go above the manager's own hard limit)"},
    {Remedy::restart_user_manager,
     "the user's service manager started before the limits files granted this: restart it, "
     "as root: `systemctl restart {user_manager}` (this restarts the user's services)"},
    {Remedy::container_flags,
     "start the container with --ulimit {item}={container_rlimit} or "
     "--cap-add={container_capability}"},
    {Remedy::container_ulimit,
     "start the container with --ulimit {item}={container_rlimit} (--cap-add="
     "{container_capability} gives nothing to a user other than root)"},
    {Remedy::container_ulimit_or_file_capability,
     "start the container with --ulimit {item}={wanted_rlimit}, or give the program the "
     "capability, as root: `setcap cap_sys_nice+ep {program}` (--cap-add=SYS_NICE gives "
     "nothing to a user other than root)"},
    {Remedy::container_budget,
     "start the container with --cpu-rt-runtime={budget} (its daemon needs a budget of its own "
     "first)"},
    {Remedy::user_namespace_limits,
     "set {limit_name} before the user namespace is made, since nothing inside it can raise a "
     "hard limit: for a login, the line \"{user} - {item} {wanted}\" in a .conf file in "
     "/etc/security/limits.d/ and a new login; for a container, --ulimit "
     "{item}={container_rlimit}"},
    {Remedy::group_budget,
     "give the group a budget, as root: `{budget_chain}` (each figure leaves the groups beside "
     "it their budgets); this is lost at reboot, so to keep it write it from a unit that runs "
     "at boot or through the tool that made the groups; or run the program in a group that "
     "has a budget"},
    {Remedy::group_budget_no_room,
     "no budget is left to give the group: the groups beside it and above it hold all the "
     "real-time time there is, so another group must give some up first (as root, a lower "
     "cpu.rt_runtime_us in its folder); or run the program in a group that has a budget"},
    {Remedy::system_runtime,
     "as root: `sysctl kernel.sched_rt_runtime_us=950000`, the kernel's default"},
    {Remedy::seccomp_filter, "the process's seccomp filter must allow {call}"},
    {Remedy::seccomp_filter_if_refused,
     "if the program is refused all the same, the seccomp filter is the likely reason: the "
     "program, or what started it, set the filter up, and must let it allow {call}"},
    {Remedy::seccomp_unit_if_refused,
     "if the program is refused all the same, the seccomp filter is the likely reason: where "
     "`systemctl show -p SystemCallFilter {unit}` lists calls, add the line "
     "\"SystemCallFilter={call}\" below the SystemCallFilter= lines of {unit} (a later line "
     "allows the call), then restart it; where it lists none, the program set the filter "
     "up, and must let it allow {call}"},
    {Remedy::security_module,
     "the policy of the security module for {security_label} must allow the change: look for "
     "its denial in the kernel log or the audit log"},
    {Remedy::broker_rttime,
     "start the program with RLIMIT_RTTIME at most {broker_rttime_max} us: `ulimit -R "
     "{broker_rttime_max}` in the bash shell that starts it, or put prlimit "
     "--rttime={broker_rttime_max}:{broker_rttime_max} before its command, as in: `prlimit "
     "--rttime={broker_rttime_max}:{broker_rttime_max} {program}`; or call "
     "setrlimit(RLIMIT_RTTIME) in the program before asking it"},
    {Remedy::broker_local_session,
     "run the program from a local login session, such as a desktop or console login, "
     "rather than from a service, ssh or a container"},
    {Remedy::broker_no_local_sessions,
     "no local login session can exist here: no login manager records a seat "
     "(/run/systemd/seats names none), so the broker grants nothing to any process; get "
     "real-time scheduling through the real-time verdict's remedy instead, which needs no "
     "broker"},
    {Remedy::broker_outside_namespace,
     "run the program outside the sandbox's pid namespace, or ask through a portal of the "
     "sandbox that passes the request on with the ids the broker knows"},
    {Remedy::broker_display_login,
     "log in as {session_user} at the machine's desktop or console, a login at a seat, and "
     "keep that login open: the login manager makes it {session_user}'s display session, by "
     "which the broker judges {session_user}'s services and the applications a desktop "
     "starts"},
    {Remedy::broker_replace_display,
     "log in as {session_user} at the machine's desktop, which the login manager prefers to "
     "session {session} as {session_user}'s display session; or log out of session "
     "{session} first, then log in at the machine's console: the broker judges "
     "{session_user}'s services and the applications a desktop starts by that session"},
});
// The empty row for `none` has to stay, since without it index 0 would hold raise_soft_limit and
// the check would fail. In the rows above, {wanted} and {wanted_rlimit} are not interchangeable:
// for nice, a limits line takes the nice value itself, while prlimit takes the raw limit, 20 minus
// that value, so nice -10 is written -10 in the one and 30 in the other. The dash in a limits line
// sets the soft and the hard limit together. Backquotes must stay paired, because they mark where
// a command begins and ends.
static_assert(remedy_words.names_in_order());

// `no` has no words.
inline constexpr auto untried_words = word_table<Untried>({
    {Untried::no, ""},
    {Untried::reset_on_fork,
     "with reset-on-fork a new thread starts under SCHED_OTHER, so no scratch thread can stand "
     "in for this one"},
    {Untried::soft_limit_below_hard, "a trial would have to raise the limit of the whole process"},
    {Untried::rttime_limit,
     "RLIMIT_RTTIME is {rttime}, so a real-time trial could end the process"},
    {Untried::rttime_unknown, "RLIMIT_RTTIME is unknown, and a real-time trial could exceed it"},
    {Untried::seccomp_filter,
     "the thread runs under a seccomp filter, which may answer a trial's call by ending the "
     "process, and whose rules cannot be read"},
    {Untried::seccomp_unknown,
     "whether the thread runs under a seccomp filter is unknown, and a filter may answer a "
     "trial's call by ending the process"},
});
// The reasons above follow from what a scratch thread shares with its process. Resource limits
// belong to the whole process, so raising a soft limit for a trial would raise it for every
// thread. Running past RLIMIT_RTTIME brings SIGXCPU, whose default action ends the process, and
// not just the thread on trial. A new thread also inherits the seccomp filter of the thread that
// starts it, so a trial would meet the same filter.
static_assert(untried_words.names_in_order());

// For a yes that a trial did not confirm.
inline constexpr auto unconfirmed_words = word_table<TrialResult::Outcome>({
    {TrialResult::Outcome::allowed, ""},
    {TrialResult::Outcome::refused, ""},  // a cause of its own
    {TrialResult::Outcome::not_started, "no scratch thread could be started: {refusal}"},
    {TrialResult::Outcome::timed_out, "the trial did not finish within 100 ms"},
    {TrialResult::Outcome::earlier_unfinished, "an earlier trial has not finished"},
});
// Two rows are empty because those outcomes settle the question: allowed confirms the yes, and
// refused is worded by Cause::refused_by_kernel. The other three leave the yes standing but
// unproved. In not_started, {refusal} is the reason the thread could not be started, not a refusal
// of the scheduling change. The 100 ms is plain text and not a name to fill in, so it has to be
// changed by hand if the trial's time limit changes.
static_assert(unconfirmed_words.names_in_order());

// In these fragments "it" and "its" mean the broker, so they have to follow words that name it. An
// unlimited RLIMIT_RTTIME has a row of its own because it has no figure to print: with a maximum
// of 200000, a soft limit of 300000 reads "RLIMIT_RTTIME is 300000 us, above its maximum of 200000
// us". Being remote or at no seat appears twice, once for the process's own session and once for
// the user's display session, so {session} must be filled with a different session depending on
// the row.
inline constexpr auto broker_refusal_words = word_table<BrokerRefusal>({
    {BrokerRefusal::rttime_unlimited,
     "RLIMIT_RTTIME is unlimited, and it asks for at most {broker_rttime_max} us"},
    {BrokerRefusal::rttime_above_maximum,
     "RLIMIT_RTTIME is {rttime_soft} us, above its maximum of {broker_rttime_max} us"},
    {BrokerRefusal::rttime_maximum_zero,
     "its maximum RLIMIT_RTTIME is 0 us, under which the kernel ends the process at the first "
     "tick a real-time thread runs"},
    {BrokerRefusal::rttime_unknown, "RLIMIT_RTTIME is unknown"},
    {BrokerRefusal::no_login_session, "the process is in no login session"},
    {BrokerRefusal::remote_session, "the process's login session {session} is remote"},
    {BrokerRefusal::session_at_no_seat,
     "the process's login session {session} is at no seat, and the broker's polkit rules "
     "grant only to sessions at one, a console or desktop login"},
    {BrokerRefusal::session_unknown, "the process's login session is unknown"},
    {BrokerRefusal::own_pid_namespace,
     "the process is in a pid namespace of its own, so the broker cannot find its threads"},
    {BrokerRefusal::no_display_session,
     "the process is in no login session of its own, and {session_user} has no display session "
     "for the broker to judge it by"},
    {BrokerRefusal::display_session_remote,
     "the process is in no login session of its own, and the broker judges it by "
     "{session_user}'s display session {session}, which is remote"},
    {BrokerRefusal::display_session_at_no_seat,
     "the process is in no login session of its own, and the broker judges it by "
     "{session_user}'s display session {session}, which is at no seat, while the broker's "
     "polkit rules grant only to sessions at one, a console or desktop login"},
});

// Where the broker judges a process outside any session by its user's
// display session, and that session does not refuse it.
inline constexpr std::string_view judged_by_display_session =
    "the process is in no login session of its own, so the broker judges it by "
    "{session_user}'s display session {session} ({session_seat}, {session_activity})";
// This checks the twelve rows of the refusal table, not the single sentence just above. That
// sentence stays outside the table because it describes no refusal, and a row for it would need an
// enumerator in BrokerRefusal. Its {session} is the display session, as in the display_session
// rows.
static_assert(broker_refusal_words.names_in_order());

}  // namespace kiv::diagnostics::words
