// The sections of facts: the process and its calling thread, permissions, the
// limits files, the system and the priority ranges.

#include <sched.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kiv/threads_version.hpp>

#include "reading/user_configuration.hpp"
#include "report/report_entries.hpp"
#include "report/report_values.hpp"
#include "report/words.hpp"

namespace kiv::diagnostics::rendering {

namespace {

// Calling thread ----------------------------------------------------------

const Scheduling* calling_scheduling(const Report& report) {
    // known() gives a pointer to the value, or null where the fact holds an Unavailable instead.
    // The conditions of the deadline and time slice entries test for that null; the functions that
    // write those entries dereference the pointer without a test, so they rely on their condition
    // having passed.
    return known(report.facts.calling_thread.scheduling);
}

// Lets the entries that each print one field of the thread's Scheduling share one way to the fact:
// append_value gets the whole Scheduling and picks its field. It is a template parameter so that a
// lambda and a plain function such as append_nice both fit.
template <typename AppendScheduling>
void append_scheduling(std::string& out, const Report& report, AppendScheduling append_value) {
    append_fact(out, report.facts.calling_thread.scheduling, append_value);
}

// Writes the value even where it has no effect, since it counts again once the thread goes back to
// an ordinary policy. A thread with nice -5 under SCHED_FIFO gets "-5" and then the remark with
// the policy's name.
void append_nice(std::string& out, const Scheduling& scheduling) {
    append_number(out, scheduling.nice());
    // The kernel keeps a nice value under these policies, but does not use it.
    const int policy = scheduling.policy();
    if (policy == SCHED_FIFO || policy == SCHED_RR || policy == SCHED_DEADLINE) {
        out += " (no effect under ";
        out += policy_name(policy);
        out += ')';
    }
}

// The policies that the kernel's fair scheduler serves. The time slice entry depends on this test:
// under SCHED_DEADLINE the same sched_runtime field holds the reserved runtime, which must not be
// printed as a slice.
bool is_fair(int policy) {
    return policy == SCHED_OTHER || policy == SCHED_BATCH || policy == SCHED_IDLE;
}

// The kernel keeps per-task clamps only where it is built with them; one
// without answers sched_getattr with 0..0, or, before the clamps existed, with
// a shorter struct.
void append_utilization_clamps(std::string& out, const Report& report) {
    const auto& thread = report.facts.calling_thread;
    // Two facts decide this line: what sched_getattr answered and whether the kernel keeps clamps.
    // The lambda captures the thread because append_fact hands it the first of them alone.
    append_fact(out, thread.scheduling, [&thread](std::string& text, const Scheduling& s) {
        const auto* kept = known(thread.kernel_has_utilization_clamps);
        // Not knowing whether the kernel keeps clamps matters only when the struct was long enough
        // to hold them, as 0..0 could then be a real answer or a filler. With the shorter struct
        // the answer is "none" in either case, so that falls through to the next test.
        if (has_utilization_clamps(s.attributes) && kept == nullptr) {
            append_unavailable(text, std::get<Unavailable>(thread.kernel_has_utilization_clamps));
            return;
        }
        // The order of the two operands matters: kept may still be null here, but only when the
        // attributes have no clamps, and then the left side is true and *kept is not evaluated.
        if (!has_utilization_clamps(s.attributes) || !*kept) {
            text += "none: this kernel keeps none per thread";
            return;
        }
        append_number(text, s.attributes.sched_util_min);
        text += "..";
        append_number(text, s.attributes.sched_util_max);
        text += " of 1024";
        // The full range, 0 to 1024, leaves the scheduler's own estimate as it is. A range of
        // 0..512 gets no remark, as it does cap the thread.
        if (s.attributes.sched_util_min == 0 && s.attributes.sched_util_max == 1024) {
            text += " (no clamp)";
        }
    });
}

// The fair scheduler's slice, which sched_getattr gives in sched_runtime on
// kernels that let a thread ask for its own (Linux 6.12 on); older ones
// answer 0.
void append_fair_slice(std::string& out, const Report& report) {
    // Dereferenced without a test: the entry's condition has already required a known scheduling
    // under a fair policy. Calling this from anywhere else needs the same check first.
    const auto& scheduling = *calling_scheduling(report);
    const auto slice = scheduling.attributes.sched_runtime;
    if (slice == 0) {
        out += "not shown by this kernel (sched_getattr answers 0)";
        return;
    }
    // sched_runtime is in nanoseconds, so that is the unit append_duration takes; a slice of
    // 3000000 is 3 ms. Callers that hold microseconds multiply by 1000 first.
    append_duration(out, slice);
    out += " (sched_runtime; a shorter slice runs sooner after a wake-up)";
}

// An entry is a label, a function that writes the value and, for some, a condition that says
// whether the entry applies. The lambdas capture nothing and take all they need from the Report,
// which is what lets the table be constexpr. A function that dereferences an optional or a known()
// pointer relies on the condition beside it, so the two have to change together.
constexpr auto calling_thread_entries = std::to_array<Entry>({
    {"policy",
     [](std::string& out, const Report& report) {
         append_scheduling(out, report, [](std::string& text, const Scheduling& s) {
             append_policy(text, s.policy());
         });
     }},
    {"real-time priority",
     [](std::string& out, const Report& report) {
         append_scheduling(out, report, [](std::string& text, const Scheduling& s) {
             append_number(text, s.real_time_priority());
         });
     }},
    {"nice",
     [](std::string& out, const Report& report) { append_scheduling(out, report, append_nice); }},
    {"reset on fork",
     [](std::string& out, const Report& report) {
         append_scheduling(out, report, [](std::string& text, const Scheduling& s) {
             append_yes_no(text, s.reset_on_fork());
         });
     }},
    {"CPU affinity",
     [](std::string& out, const Report& report) {
         append_fact(out, report.facts.calling_thread.affinity, append_cpu_list);
     }},
    {"deadline parameters",
     [](std::string& out, const Report& report) {
         // The dereference holds because the condition below passes only for a known scheduling
         // whose policy is SCHED_DEADLINE; under other policies the three values would mean
         // nothing.
         const auto& deadline = calling_scheduling(report)->deadline();
         out += "runtime ";
         append_number(out, deadline.runtime_ns);
         out += " ns, deadline ";
         append_number(out, deadline.deadline_ns);
         out += " ns, period ";
         append_number(out, deadline.period_ns);
         out += " ns";
     },
     [](const Report& report) {
         const auto* scheduling = calling_scheduling(report);
         // The null test has to come first: where the scheduling could not be read there is no
         // policy to ask for, and the entry is left out.
         return scheduling && scheduling->policy() == SCHED_DEADLINE;
     }},
    {"waited for a CPU",
     [](std::string& out, const Report& report) {
         append_fact(out, report.facts.calling_thread.waits, append_waits);
     }},
    {"utilization clamps", append_utilization_clamps},
    {"time slice", append_fair_slice,
     [](const Report& report) {
         const auto* scheduling = calling_scheduling(report);
         return scheduling && is_fair(scheduling->policy());
     }},
    // One line for each note; the label is written with the first.
    {"note",
     [](std::string& out, const Report& report) {
         // The label is given again for the notes after the first, so it must stay the same text
         // as the entry's own.
         append_each(out, "note", report.notes, [](std::string& text, const ThreadNote& note) {
             // The enumerator's value is the index into the table of words, without a range check.
             // A new ThreadNote therefore needs its text at the same position in the table.
             text += words::thread_note_words[static_cast<std::size_t>(note)];
         });
     },
     [](const Report& report) { return !report.notes.empty(); }},
});

// Permissions -------------------------------------------------------------

void append_capability(std::string& out, const Report& report) {
    const auto& permissions = report.facts.permissions;
    append_fact(out, permissions.cap_sys_nice, [&](std::string& text, const CapabilitySets& sets) {
        // Null when it is not known whether the process is in a user namespace; the text then says
        // "held" without the remark on namespaces. The pointer is tested before it is read.
        const auto* in_namespace = known(permissions.in_user_namespace);
        // The sets are tried from the strongest to the weakest and the first that holds the
        // capability decides the text. A process with it both permitted and effective gets "held";
        // the advice about capset is for one that has it permitted alone.
        if (sets.effective) {
            text += in_namespace && *in_namespace
                        ? "held in this process's user namespace only; the kernel asks for it "
                          "in the initial one"
                        : "held";
        } else if (sets.permitted) {
            text += "not effective, but permitted: the process may make it effective (capset)";
        } else if (sets.bounding) {
            text +=
                "not held, but in the bounding set: a program file's capabilities or an "
                "ambient grant could give it";
        } else {
            // Reached when none of the three sets has it. A program's file capabilities are masked
            // by the bounding set at exec, so starting another program cannot bring the capability
            // back.
            text +=
                "not held, nor in the bounding set, so no program this process starts can get it";
        }
    });
}

// A limit, then the names that a shell and the limits files give it, for a
// reader who knows it by those: bash's ulimit flag and the limits.conf item.
void append_limit_and_its_names(std::string& out, const Fact<ResourceLimit>& fact,
                                std::string_view unit, std::string_view other_names) {
    append_fact(out, fact, [unit](std::string& text, const ResourceLimit& limit) {
        append_limit(text, limit, unit);
    });
    // The other names help to read a number, so they are added only where there is one; after a
    // reason why the limit could not be read they would explain nothing.
    if (known(fact)) {
        out += "; ";
        out += other_names;
    }
}

// The limits are printed in the kernel's own units, which differ from those a user types. A nice
// of -10 in limits.conf becomes the RLIMIT_NICE value 20 - (-10) = 30, and the names after the
// value tell the reader of that step.
constexpr auto permission_entries = std::to_array<Entry>({
    {"CAP_SYS_NICE", append_capability},
    {"RLIMIT_NICE",
     [](std::string& out, const Report& report) {
         // pam_limits turns the item's nice value N into the limit 20 - N.
         append_limit_and_its_names(out, report.facts.permissions.nice_limit, {},
                                    "ulimit -e; limits.conf item nice, whose nice N makes 20 - N");
     }},
    {"RLIMIT_RTPRIO",
     [](std::string& out, const Report& report) {
         append_limit_and_its_names(out, report.facts.permissions.rtprio_limit, {},
                                    "ulimit -r; limits.conf item rtprio");
     }},
    {"RLIMIT_RTTIME",
     [](std::string& out, const Report& report) {
         // RLIMIT_RTTIME counts microseconds of CPU time that a real-time thread uses without a
         // blocking system call, hence the unit; the nice and rtprio limits above are plain
         // numbers and pass an empty one.
         append_limit_and_its_names(out, report.facts.permissions.rttime_limit, " us",
                                    "ulimit -R; no limits.conf item");
     }},
    {"RLIMIT_MEMLOCK",
     [](std::string& out, const Report& report) {
         // The kernel counts this limit in bytes while the shell and the limits files use KiB: a
         // limit shown as 8388608 bytes is 8192 to "ulimit -l" and in limits.conf.
         append_limit_and_its_names(out, report.facts.permissions.memlock_limit, " bytes",
                                    "ulimit -l and limits.conf item memlock, both in KiB");
     }},
    {"CAP_IPC_LOCK",
     [](std::string& out, const Report& report) {
         // Kept apart from RLIMIT_MEMLOCK because it overrides it: with CAP_IPC_LOCK the kernel
         // does not apply that limit to the process.
         append_fact(out, report.facts.permissions.cap_ipc_lock, [](std::string& text, bool held) {
             text += held ? "held: memory locking has no limit" : "not held";
         });
     }},
    {"locked memory",
     [](std::string& out, const Report& report) {
         append_fact(out, report.facts.permissions.locked_bytes, append_bytes);
     }},
    {"no_new_privs",
     [](std::string& out, const Report& report) {
         append_fact(out, report.facts.permissions.no_new_privs, append_yes_no);
     }},
    {"seccomp",
     [](std::string& out, const Report& report) {
         append_fact(out, report.facts.permissions.seccomp,
                     [](std::string& text, SeccompMode mode) { text += seccomp_mode_name(mode); });
     }},
    {"security module",
     [](std::string& out, const Report& report) {
         append_fact(out, report.facts.permissions.security_labels, append_security_labels);
     }},
});

// Configuration -----------------------------------------------------------

// The line as pam_limits reads it, from its fields.
void append_limits_line(std::string& out, const LimitsLine& line) {
    // Rebuilds the line from its parsed fields, so spacing and comments of the source are gone:
    // the place comes first, then for example "@audio hard rtprio 95". The domain and the value
    // are text from the file and are escaped; the type and the item come from the program's own
    // words for the parsed values.
    append_file_and_line(out, line.file, line.line_number);
    out += ": ";
    append_escaped(out, line.domain_text);
    out += ' ';
    out += limit_type_text(line.type);
    out += ' ';
    out += limit_item_text(line.item);
    out += ' ';
    append_escaped(out, line.value_text);
    // Says why the line concerns this user. There is no default, so an enumerator without a case
    // would add no remark, and a compiler that checks switches over enums can point it out.
    switch (line.domain) {
        case LimitDomain::user:
            out += " (for the user)";
            break;
        case LimitDomain::group:
            out += " (for a group the process holds)";
            break;
        case LimitDomain::stale_group:
            // The user's next login would hold this group, so the line counts there although it
            // did nothing for the process being reported on.
            out += " (for a group the user is in but this process does not hold)";
            break;
        case LimitDomain::everyone:
            out += " (for everyone)";
            break;
    }
}

void append_ignored(std::string& out, const IgnoredLimitsLine& ignored) {
    append_file_and_line(out, ignored.file, ignored.line_number);
    out += ": ";
    // Indexed by the enumerator's value, as with the thread notes: the table has to keep the order
    // of IgnoredBecause and hold a text for each reason.
    out += words::ignored_words[static_cast<std::size_t>(ignored.reason)];
    // A drop-in's name is in its path already.
    if (!ignored.text.empty() && ignored.reason != IgnoredBecause::not_named_conf) {
        // For an unreadable file the text follows a colon as part of the sentence; for other
        // reasons it is put in quotes. The closing quote below repeats this test, and the two must
        // agree or a quote is left open.
        out += ignored.reason == IgnoredBecause::unreadable ? ": " : " \"";
        append_escaped(out, ignored.text);
        if (ignored.reason != IgnoredBecause::unreadable) {
            out += '"';
        }
    }
}

void append_login_limit(std::string& out, const LoginLimit& limit) {
    // Only where both sides are missing does one phrase replace the pair. A file that sets just
    // the soft limit to 95 still gives "95 (hard not set)", so the reader sees which side the
    // files leave alone.
    if (!limit.soft && !limit.hard) {
        out += "not set by the limits files";
        return;
    }
    // Writes either side of the pair in the same way. It captures out by reference and is used
    // only within this call.
    const auto append_side = [&out](const std::optional<DecidedLimit>& side) {
        if (side) {
            append_limit_value(out, side->limit);
        } else {
            out += "not set";
        }
    };
    append_side(limit.soft);
    out += " (hard ";
    append_side(limit.hard);
    out += ')';
}

const LoginLimits& next_login(const Report& report) {
    // Requires that next_login has a value. The entries that come here check only
    // has_configuration, so whoever fills the Report must set next_login whenever the
    // configuration is known.
    return *report.next_login;
}

// What a login would set, and where it cannot: without CAP_SYS_RESOURCE in
// the bounding set, pam_limits cannot raise a hard limit above the one the
// login starts with, of which the process's own is the best sign at hand.
void append_limit_at_login(std::string& out, const Report& report, LimitItem item) {
    const auto& login = login_limit_of(next_login(report), item);
    append_login_limit(out, login);
    const auto& permissions = report.facts.permissions;
    // Null where the bounding set could not be read. The remark is a claim about what will fail,
    // so an unknown here, or an unknown limit of the process, leaves it out.
    const auto* bounding = known(permissions.cap_sys_resource_bounding);
    const auto* process = known(limit_of(permissions, item));
    // The hard limit is the one a login may be unable to raise, so it decides; the soft one stands
    // in where the files set no hard limit. With neither set, the optional is empty and the test
    // below fails.
    const auto& deciding = login.hard ? login.hard : login.soft;
    // Both sides must be in the kernel's unit for the item: bytes for memlock and 20 - N for nice.
    // With files that set a hard rtprio of 95 and a process whose hard limit is 0, 95 > 0 adds the
    // remark; with 95 on both sides nothing has to be raised and it stays out.
    if (bounding && !*bounding && process && deciding && deciding->limit > process->hard) {
        out +=
            ", which a login here cannot set: without CAP_SYS_RESOURCE in the bounding set "
            "it cannot raise the hard limit above the one it starts with (";
        append_limit_value(out, process->hard);
        out += " in this process)";
    }
}

const UserConfiguration* configuration_of(const Report& report) {
    // Null when the limits files could not be evaluated; the heading and every condition in the
    // table below turn on this one pointer.
    return known(report.facts.configuration);
}

bool has_configuration(const Report& report) {
    return configuration_of(report) != nullptr;
}

// The last entry's condition is the opposite of the check that all the others start with: the
// section has either what was found in the limits files or the single line that says why they
// could not be read.
constexpr auto configuration_entries = std::to_array<Entry>({
    {"RLIMIT_RTPRIO at login",
     [](std::string& out, const Report& report) {
         append_limit_at_login(out, report, LimitItem::rtprio);
     },
     has_configuration},
    {"RLIMIT_NICE at login",
     [](std::string& out, const Report& report) {
         append_limit_at_login(out, report, LimitItem::nice);
     },
     has_configuration},
    {"RLIMIT_MEMLOCK at login",
     [](std::string& out, const Report& report) {
         append_limit_at_login(out, report, LimitItem::memlock);
     },
     has_configuration},
    {"line",
     [](std::string& out, const Report& report) {
         append_each(out, "line", configuration_of(report)->lines, append_limits_line);
     },
     [](const Report& report) {
         // has_configuration has to stand on the left, since configuration_of gives null without
         // it and the right side dereferences that pointer.
         return has_configuration(report) && !configuration_of(report)->lines.empty();
     }},
    {"no limits",
     [](std::string& out, const Report& report) {
         const auto& configuration = *configuration_of(report);
         // no_limits_line is an index into no_limits_lines, present only when such a line applies,
         // which the condition below checks. The index itself is not checked against the vector,
         // so next_login must have been worked out from this same configuration.
         const auto& line = configuration.no_limits_lines[*next_login(report).no_limits_line];
         append_file_and_line(out, line.file, line.line_number);
         out += ": ";
         append_escaped(out, line.domain_text);
         out += " - (pam_limits stops there and sets no limit at login)";
     },
     [](const Report& report) {
         return has_configuration(report) && next_login(report).no_limits_line.has_value();
     }},
    {"ignored",
     [](std::string& out, const Report& report) {
         append_each(out, "ignored", configuration_of(report)->ignored, append_ignored);
     },
     [](const Report& report) {
         return has_configuration(report) && !configuration_of(report)->ignored.empty();
     }},
    {"groups not held",
     [](std::string& out, const Report& report) {
         const auto& groups = configuration_of(report)->groups_not_held;
         // The groups go on one line, separated by commas, because the remark after the loop
         // applies to all of them together. The condition keeps an empty list away, which would
         // leave the remark with nothing before it.
         for (std::size_t index = 0; index < groups.size(); ++index) {
             if (index != 0) {
                 out += ", ";
             }
             append_escaped(out, groups[index]);
         }
         out += " (the group database gives them to the user; the next login brings them)";
     },
     [](const Report& report) {
         return has_configuration(report) && !configuration_of(report)->groups_not_held.empty();
     }},
    {"limits files",
     [](std::string& out, const Report& report) {
         // std::get throws if the fact holds a configuration; the condition below admits the entry
         // only when it does not.
         append_unavailable(out, std::get<Unavailable>(report.facts.configuration));
     },
     [](const Report& report) { return !has_configuration(report); }},
});

void append_configuration_user(std::string& out, const Report& report) {
    // Without a configuration nothing is added and the heading stays "Configuration"; the
    // section's last entry gives the reason.
    if (const auto* configuration = configuration_of(report)) {
        out += " for user ";
        append_escaped(out, configuration->user_name);
        out += " (uid ";
        append_number(out, configuration->uid);
        // Set only where the process sees the user under another number. The result then reads
        // "(uid 1000; uid 0 in the process's user namespace)", which explains why the two numbers
        // a reader may meet are the same user.
        if (configuration->uid_inside) {
            out += "; uid ";
            append_number(out, *configuration->uid_inside);
            out += " in the process's user namespace";
        }
        out += ')';
    }
}

// System ------------------------------------------------------------------

void append_control_group(std::string& out, const ControlGroup& group) {
    append_escaped(out, group.path);
    out += group.unified ? " (cgroup v2)" : " (cgroup v1 cpu)";
}

void append_launch(std::string& out, const Launch& launch) {
    if (launch.systemd_unit.empty()) {
        out += "no systemd unit";
    } else {
        out += "systemd unit ";
        append_escaped(out, launch.systemd_unit);
    }
    if (!launch.user_manager.empty()) {
        out += " of ";
        append_escaped(out, launch.user_manager);
    }
    if (launch.in_container) {
        out += ", in a container";
    }
}

void append_autogroup(std::string& out, const Report& report) {
    const auto& system = report.facts.system;
    append_fact(out, system.autogroup_enabled, [&](std::string& text, bool enabled) {
        if (!enabled) {
            text += "off";
            return;
        }
        text += "on, nice ";
        // The group's nice value is a fact of its own and may be unknown although autogrouping is
        // known to be on. The template argument is spelled out because append_fact takes a
        // function of any type, from which append_number's own type cannot be deduced.
        append_fact(text, system.autogroup_nice, append_number<int>);
        text += " (a lower nice value counts only against threads of the same session)";
    });
}

void append_preemption(std::string& out, const Report& report) {
    const auto& system = report.facts.system;
    append_fact(out, system.preemption, [&](std::string& text, Preemption built) {
        // Only a PREEMPT_DYNAMIC kernel can run a model other than the one it was built with, so
        // for any other build the built-in name is the whole answer and preemption_now is not
        // looked at.
        if (built != Preemption::dynamic) {
            text += preemption_name(built);
            return;
        }
        text += "PREEMPT_DYNAMIC, running ";
        // What follows is then a reason instead of a model's name, and the extra word tells the
        // reader what the reason is about.
        if (!known(system.preemption_now)) {
            text += "model ";
        }
        append_fact(text, system.preemption_now,
                    [](std::string& now, Preemption model) { now += preemption_name(model); });
    });
}

// A group's cpu controller file, its normal absence, or why it could not be read.
template <typename Value, typename AppendValue>
void append_cpu_file(std::string& out, const CpuFileFact<Value>& fact, AppendValue append_value) {
    // The fact holds one of three things, and the two std::get_if calls rule out the first two, so
    // the std::get at the end finds the Unavailable. A missing file has its own words because it
    // is an ordinary state and not a failure to read.
    if (const auto* value = std::get_if<Value>(&fact)) {
        append_value(out, *value);
    } else if (const auto* none = std::get_if<NoCpuFile>(&fact)) {
        out += words::no_cpu_file_words[static_cast<std::size_t>(*none)];
    } else {
        append_unavailable(out, std::get<Unavailable>(fact));
    }
}

const GroupCpu& group_cpu(const Report& report) {
    // Holds a value only on cgroup v2. Each entry that calls this has on_cgroup_v2 as its
    // condition; a new one needs it too, or it dereferences an empty optional.
    return *report.facts.system.group_cpu;
}

bool on_cgroup_v2(const Report& report) {
    return report.facts.system.group_cpu.has_value();
}

void append_hundredths(std::string& out, std::uint32_t hundredths) {
    // Prints a percentage kept as a whole number of hundredths, without floating point. 1205 gives
    // 12, then a zero because the rest, 5, is below 10, then 5: "12.05%". Without that zero it
    // would read 12.5%.
    append_number(out, hundredths / 100);
    out += '.';
    if (hundredths % 100 < 10) {
        out += '0';
    }
    append_number(out, hundredths % 100);
    out += '%';
}

void append_cpu_max(std::string& out, const CpuMax& max) {
    // No quota means no cap. The period is still shown, so that the text in parentheses matches
    // what the file itself holds, such as "max 100000".
    if (!max.quota_us) {
        out += "none (cpu.max: max ";
        append_number(out, max.period_us);
        out += ')';
        return;
    }
    append_number(out, *max.quota_us);
    out += " us per ";
    append_number(out, max.period_us);
    out += " us (cpu.max), ";
    // The share is measured against a single CPU and may be more than the whole of one: 50000 us
    // per 100000 us is half a CPU, 200000 us per 100000 us is two.
    append_share(out, *max.quota_us, max.period_us);
    out += " of one CPU";
}

void append_sched_ext(std::string& out, const SchedExt& sched_ext) {
    // Checked before the state, which says nothing about a kernel that has no sched_ext at all.
    if (!sched_ext.built_in) {
        out += "not in this kernel";
        return;
    }
    out += names::sched_ext_states[static_cast<std::size_t>(sched_ext.state)];
    // The scheduler's name is used only in this state, when a BPF scheduler is in charge. It is
    // chosen by whoever loaded it, so it is escaped like other text from outside.
    if (sched_ext.state == SchedExtState::enabled) {
        out += ": the BPF scheduler ";
        append_escaped(out, sched_ext.scheduler);
        out +=
            " schedules ordinary threads instead of the kernel's own, and decides what nice means";
    }
}

constexpr auto system_entries = std::to_array<Entry>({
    {"online CPUs",
     [](std::string& out, const Report& report) {
         append_fact(out, report.facts.system.online_cpus, append_cpu_list);
     }},
    {"real-time throttling",
     [](std::string& out, const Report& report) {
         append_fact(out, report.facts.system.real_time_throttling, append_throttling);
     }},
    {"control group",
     [](std::string& out, const Report& report) {
         append_fact(out, report.facts.system.control_group, append_control_group);
     }},
    {"group real-time budget",
     [](std::string& out, const Report& report) {
         append_fact(out, report.facts.system.group_real_time_budget,
                     [](std::string& text, const GroupBudget& group) {
                         // A known budget may still be empty, and why_none then says why the group
                         // has none; that is different from a fact that could not be read. A
                         // budget that exists is written in the same form as the system's
                         // throttling above, so the two can be compared.
                         if (group.budget) {
                             append_throttling(text, *group.budget);
                         } else {
                             text += "none per group (";
                             text += group.why_none;
                             text += ')';
                         }
                     });
     }},
    {"started by",
     [](std::string& out, const Report& report) {
         append_fact(out, report.facts.system.launch, append_launch);
     }},
    {"group CPU weight",
     [](std::string& out, const Report& report) {
         append_cpu_file(out, group_cpu(report).weight,
                         [](std::string& text, std::uint64_t weight) {
                             append_number(text, weight);
                             text +=
                                 " (cpu.weight, 100 by default: it shares the CPU between groups, "
                                 "and nice only "
                                 "between threads of the same group)";
                         });
     },
     on_cgroup_v2},
    {"group CPU cap",
     [](std::string& out, const Report& report) {
         append_cpu_file(out, group_cpu(report).max, append_cpu_max);
     },
     on_cgroup_v2},
    {"group throttled",
     [](std::string& out, const Report& report) {
         append_cpu_file(out, group_cpu(report).throttling,
                         [](std::string& text, const CpuThrottling& throttling) {
                             append_number(text, throttling.throttled_periods);
                             text += " of ";
                             append_number(text, throttling.periods);
                             text += " periods, ";
                             // cpu.stat counts microseconds and append_duration takes nanoseconds:
                             // 2500 us is passed as 2500000.
                             append_duration(text, throttling.throttled_us * 1000);
                             text += " in all (cpu.stat)";
                         });
     },
     on_cgroup_v2},
    {"group CPU pressure",
     [](std::string& out, const Report& report) {
         append_cpu_file(out, group_cpu(report).pressure,
                         [](std::string& text, const CpuPressure& pressure) {
                             // The averages come as hundredths of a percent, so 150 prints as
                             // "1.50%". The total is in microseconds and is scaled to nanoseconds
                             // like the throttled time.
                             text += "some thread waited ";
                             append_hundredths(text, pressure.avg10);
                             text += " of the last 10 s, ";
                             append_hundredths(text, pressure.avg60);
                             text += " of 60 s, ";
                             append_hundredths(text, pressure.avg300);
                             text += " of 300 s; ";
                             append_duration(text, pressure.total_us * 1000);
                             text += " in all (cpu.pressure)";
                         });
     },
     on_cgroup_v2},
    {"autogroup", append_autogroup},
    {"sched_ext",
     [](std::string& out, const Report& report) {
         append_fact(out, report.facts.system.sched_ext, append_sched_ext);
     }},
    {"kernel preemption", append_preemption},
});

// Priority ranges ---------------------------------------------------------

template <Fact<PriorityRange> PriorityRanges::*range>
void append_priority_range(std::string& out, const Report& report) {
    // The member pointer is a template argument and not a parameter, so each instantiation is a
    // plain function with the signature an entry needs, and the table can name a range without a
    // lambda around it.
    append_fact(out, report.facts.priority_ranges.*range, append_range);
}

constexpr auto priority_range_entries = std::to_array<Entry>({
    {"SCHED_OTHER", append_priority_range<&PriorityRanges::other>},
    {"SCHED_BATCH", append_priority_range<&PriorityRanges::batch>},
    {"SCHED_IDLE", append_priority_range<&PriorityRanges::idle>},
    {"SCHED_FIFO", append_priority_range<&PriorityRanges::fifo>},
    {"SCHED_RR",
     [](std::string& out, const Report& report) {
         const auto& ranges = report.facts.priority_ranges;
         // The range and the time slice are separate facts: either may be unknown while the other
         // is printed.
         append_fact(out, ranges.round_robin, append_range);
         // One pair of parentheses at a time: an unknown slice has its own.
         if (const auto* slice = known(ranges.round_robin_time_slice)) {
             out += " (time slice ";
             append_milliseconds(out, *slice);
             out += " ms)";
         } else {
             out += "; time slice ";
             append_unavailable(out, std::get<Unavailable>(ranges.round_robin_time_slice));
         }
     }},
    {"SCHED_DEADLINE", append_priority_range<&PriorityRanges::deadline>},
});

}  // namespace

// Has a heading but no entries: the pid, the process name and the library's version all go on the
// heading's line. constinit makes the compiler refuse a section that would need code at start-up,
// so the sections are complete before any dynamic initialization runs.
constinit const Section process_section{
    .heading = "Priority diagnostics for process ",
    .append_after_heading =
        [](std::string& out, const Report& report) {
            append_number(out, report.facts.pid);
            out += " (";
            append_fact(
                out, report.facts.process_name,
                [](std::string& text, const std::string& name) { append_escaped(text, name); });
            // The version is joined to the text by the compiler, which works only while the macro
            // is a string literal.
            out += "), libkiv_threads " KIV_THREADS_VERSION;
        },
};

// The heading ends in a space because the thread's id is written straight after it. The entries
// are an array with static storage, so the section can refer to it for the whole run.
constinit const Section calling_thread_section{
    .heading = "Calling thread ",
    .append_after_heading =
        [](std::string& out, const Report& report) {
            append_number(out, report.facts.calling_thread.tid);
        },
    .entries = calling_thread_entries,
};

constinit const Section permissions_section{.heading = "Permissions",
                                            .entries = permission_entries};

// The function after the heading adds " for user ..." with its own leading space, so the heading
// has none at its end and is still correct when nothing is added.
constinit const Section configuration_section{.heading = "Configuration",
                                              .append_after_heading = append_configuration_user,
                                              .entries = configuration_entries};

constinit const Section system_section{.heading = "System", .entries = system_entries};

constinit const Section priority_ranges_section{.heading = "Priority ranges",
                                                .entries = priority_range_entries};

}  // namespace kiv::diagnostics::rendering
