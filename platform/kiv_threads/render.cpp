/*
 * Turns the facts and the verdicts into the text of the report. The render function works out a
 * Report once, then walks a table of sections; the rows of each section append their label and
 * value to one growing string, and a fact that could not be read is written as the reason why.
 * Verdict sentences come from word tables whose {names} are filled in by looking up small
 * functions that read the same facts. Some value functions dereference without a check and rely on
 * their row's own test having been run first by append_entries.
 */
#include "render.hpp"

#include <sched.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <kiv/threads_version.hpp>

#include "report_lines.hpp"
#include "user_configuration.hpp"
#include "words.hpp"

namespace kiv::diagnostics {

namespace {

// ---------------------------------------------------------------------------
// Values

template <typename Integer>
void append_number(std::string& out, Integer value) {
    // Wide enough for any 64-bit integer with its sign.
    std::array<char, 24> digits;
    // The result's error code is not looked at because the buffer cannot be too small: the longest
    // case, -9223372036854775808, takes 20 of the 24 characters. to_chars writes no terminating
    // null, so the end has to come from result.ptr.
    const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    out.append(digits.data(), result.ptr);
}

void append_unavailable(std::string& out, const Unavailable& unavailable) {
    out += "unavailable (";
    out += unavailable.what_failed;
    out += ": ";
    out += unavailable.reason;
    out += ')';
}

// Appends the fact's value with `append_value`, or why it could not be read.
template <typename Value, typename AppendValue>
void append_fact(std::string& out, const Fact<Value>& fact, AppendValue append_value) {
    if (const auto* value = known(fact)) {
        append_value(out, *value);
    } else {
        // known gave null, so this branch relies on the variant holding Unavailable; std::get
        // would throw on anything else.
        append_unavailable(out, std::get<Unavailable>(fact));
    }
}

// An empty view means that the table has no name for the policy. append_policy depends on that to
// tell a known policy from an unknown one, so no row of the table may have an empty name.
std::string_view policy_name(int policy) {
    for (const auto& [value, name] : names::scheduling_policies) {
        if (value == policy) {
            return name;
        }
    }
    return {};
}

void append_policy(std::string& out, int policy) {
    if (const auto name = policy_name(policy); !name.empty()) {
        out += name;
        return;
    }
    // The number is kept for the reader: a policy 42 that the table lacks comes out as "unknown
    // (42)".
    out += "unknown (";
    append_number(out, policy);
    out += ')';
}

// In the style of /sys/devices/system/cpu/online: runs of two or more as a-b.
void append_cpu_list(std::string& out, const CpuList& cpus) {
    // Without this word an empty list would leave the label with nothing after it.
    if (cpus.empty()) {
        out += "none";
        return;
    }
    for (std::size_t first = 0; first < cpus.size();) {
        std::size_t last = first;
        // The list has to be in ascending order for runs to be found. For 0, 1, 2, 5 the first run
        // ends at index 2 and gives "0-2"; the next starts at index 3, has no neighbour and gives
        // ",5", so the whole reads "0-2,5".
        while (last + 1 < cpus.size() && cpus[last + 1] == cpus[last] + 1) {
            ++last;
        }
        // This is an index into the list, not a CPU number, so a list that starts at CPU 4 still
        // gets no leading comma.
        if (first != 0) {
            out += ',';
        }
        append_number(out, cpus[first]);
        if (last != first) {
            out += '-';
            append_number(out, cpus[last]);
        }
        first = last + 1;
    }
}

// The marker for no limit is itself a number, so it has to be caught before the value is printed.
// It takes no unit either: with " us", a limit of 200000 gives "200000 us", but no limit gives
// plain "unlimited".
void append_limit_value(std::string& out, std::uint64_t value, std::string_view unit = {}) {
    if (value == unlimited) {
        out += "unlimited";
        return;
    }
    append_number(out, value);
    out += unit;
}

// Gives the soft limit first, since that is the one in force, then the hard one as the ceiling: "0
// (hard 95)", or "200000 us (hard unlimited)" with a unit.
void append_limit(std::string& out, const ResourceLimit& limit, std::string_view unit = {}) {
    append_limit_value(out, limit.soft, unit);
    out += " (hard ";
    append_limit_value(out, limit.hard, unit);
    out += ')';
}

// Milliseconds, rounded to the microsecond, with no trailing zeros after the point.
void append_milliseconds(std::string& out, std::chrono::nanoseconds duration) {
    // Worked through for 3050000 ns: 3050 microseconds, so 3 is written and a fraction of 50 is
    // left; dropping its zero gives 5 with 2 decimals, and padding gives "3.05". For 1234567 ns
    // the remainder of 567 rounds up to 1235 microseconds, which gives "1.235". Whole milliseconds
    // end early, with no point.
    const auto count = duration.count();
    if (count < 0) {
        out += '-';
    }
    // Through unsigned so that the most negative count has a magnitude too.
    const auto magnitude =
        count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
    const auto microseconds = magnitude / 1000 + (magnitude % 1000 >= 500 ? 1 : 0);
    append_number(out, microseconds / 1000);
    auto fraction = microseconds % 1000;
    if (fraction == 0) {
        return;
    }
    int decimals = 3;
    // This ends because the fraction is not zero here; the return above has dealt with zero, which
    // would divide forever. Both variables step together, so the fraction keeps at most as many
    // digits as decimals says.
    while (fraction % 10 == 0) {
        fraction /= 10;
        --decimals;
    }
    out += '.';
    std::array<char, 3> padded{'0', '0', '0'};
    const auto result = std::to_chars(padded.data(), padded.data() + padded.size(), fraction);
    const auto length = static_cast<int>(result.ptr - padded.data());
    // Puts back the zeros between the point and the first digit, which the number alone does not
    // show: a fraction of 5 with 2 decimals needs one. The difference cannot be negative, as the
    // digits never outnumber the decimals.
    out.append(static_cast<std::size_t>(decimals - length), '0');
    out.append(padded.data(), result.ptr);
}

// As the kernel's configuration names the model, except that a kernel without
// preemption is plainly "none", the word that chooses it at boot.
std::string_view preemption_name(Preemption preemption) {
    const auto& model = names::preemption_models[preemption];
    return preemption == Preemption::none ? model.at_boot : model.configuration;
}

std::string_view seccomp_mode_name(SeccompMode mode) {
    return names::seccomp_modes[mode];
}

void append_yes_no(std::string& out, bool value) {
    out += value ? "yes" : "no";
}

void append_throttling(std::string& out, const RealTimeThrottling& throttling) {
    // The kernel uses -1 for real-time threads without a cap. A runtime of 0 is a different thing,
    // no real-time at all, and is therefore written as a number like any other: "0 us per 1000000
    // us".
    if (throttling.runtime_us == -1) {
        out += "off";
        return;
    }
    append_number(out, throttling.runtime_us);
    out += " us per ";
    append_number(out, throttling.period_us);
    out += " us";
}

void append_range(std::string& out, const PriorityRange& range) {
    append_number(out, range.min);
    out += "..";
    append_number(out, range.max);
}

// ---------------------------------------------------------------------------
// Entries: one row per label, with how its value is written from the facts.

// What the report is written from: the facts, the verdicts, and what is
// worked out from the facts once for several entries.
struct Report {
    // The facts and verdicts are borrowed, so a Report must not outlive them. The render function
    // keeps it as a local for the length of one call.
    const Facts& facts;
    const Verdicts& verdicts;
    // Kept here because two functions of the "note" row need the list: the test for showing the
    // row and the writing of it.
    std::vector<ThreadNote> notes;
    // What the next login would set, where the configuration is known.
    std::optional<LoginLimits> next_login;
};

// Plain function pointers, so that lambdas without captures convert to them and the tables can be
// constexpr. A value function may therefore get at its data only through the Report it is handed.
struct Entry {
    std::string_view label;
    void (*append_value)(std::string& out, const Report& report);
    // Whether the entry is shown at all; null for always.
    bool (*shown)(const Report& report) = nullptr;
};

// The line break goes before the entry, not after it, so an entry can follow a heading or another
// entry without either having to end its line. The indent of two spaces sets entries apart from
// details, which get four.
void start_entry(std::string& out, std::string_view label) {
    out += "\n  ";
    out += label;
    out += ": ";
}

// A second-level line under an entry, such as a verdict's remedy.
void start_detail(std::string& out, std::string_view label) {
    out += "\n    ";
    out += label;
    out += ": ";
}

// An entry with one line for each item: the first item's label is already
// written by the entries' loop, the others' here.
template <typename Item, typename AppendItem>
void append_each(std::string& out, std::string_view label, const std::vector<Item>& items,
                 AppendItem append_item) {
    // Two notes come out as one "note: " line each. An empty list would leave a bare label, since
    // the entries' loop has written it by then, so rows that use this need a test that hides them
    // when there are no items. The label given here must match the one in the row.
    for (std::size_t index = 0; index < items.size(); ++index) {
        if (index != 0) {
            start_entry(out, label);
        }
        append_item(out, items[index]);
    }
}

void append_entries(std::string& out, const Report& report, std::span<const Entry> entries) {
    for (const auto& entry : entries) {
        // The test has to come before the value function, because several of these dereference a
        // fact or an optional that only their test has looked at.
        if (entry.shown == nullptr || entry.shown(report)) {
            const auto entry_start = out.size();
            start_entry(out, entry.label);
            entry.append_value(out, report);
            // Wrapping waits until the value is whole and starts at this entry, so that it covers
            // the further lines and details the entry wrote, and the command marks that
            // append_plain_words left in them, but does not go over earlier entries again.
            wrap_lines(out, entry_start);
        }
    }
}

// Calling thread ----------------------------------------------------------

const Scheduling* calling_scheduling(const Report& report) {
    // Null when the scheduling could not be read.
    return known(report.facts.calling_thread.scheduling);
}

template <typename AppendScheduling>
void append_scheduling(std::string& out, const Report& report, AppendScheduling append_value) {
    append_fact(out, report.facts.calling_thread.scheduling, append_value);
}

void append_nice(std::string& out, const Scheduling& scheduling) {
    // The number is written even where it has no effect now, since it counts again once the thread
    // goes back to SCHED_OTHER.
    append_number(out, scheduling.nice);
    // The kernel keeps a nice value under these policies, but does not use it.
    const int policy = scheduling.policy;
    if (policy == SCHED_FIFO || policy == SCHED_RR || policy == SCHED_DEADLINE) {
        out += " (no effect under ";
        out += policy_name(policy);
        out += ')';
    }
}

// The rows appear in the report in this order. Those without a test show up even when their fact
// is unavailable, with the reason in place of the value; the deadline and note rows are left out
// when they do not apply.
constexpr auto calling_thread_entries = std::to_array<Entry>({
    {"policy",
     [](std::string& out, const Report& report) {
         append_scheduling(out, report, [](std::string& text, const Scheduling& s) {
             append_policy(text, s.policy);
         });
     }},
    {"real-time priority",
     [](std::string& out, const Report& report) {
         append_scheduling(out, report, [](std::string& text, const Scheduling& s) {
             append_number(text, s.real_time_priority);
         });
     }},
    {"nice",
     [](std::string& out, const Report& report) { append_scheduling(out, report, append_nice); }},
    {"reset on fork",
     [](std::string& out, const Report& report) {
         append_scheduling(out, report, [](std::string& text, const Scheduling& s) {
             append_yes_no(text, s.reset_on_fork);
         });
     }},
    {"CPU affinity",
     [](std::string& out, const Report& report) {
         append_fact(out, report.facts.calling_thread.affinity, append_cpu_list);
     }},
    {"deadline parameters",
     [](std::string& out, const Report& report) {
         // No null check is needed as long as the test below stays with this row: it lets the row
         // through only when the scheduling is known and the policy is SCHED_DEADLINE.
         const auto& deadline = calling_scheduling(report)->deadline;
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
         // Unreadable scheduling hides this row, and the reason is not lost, because the policy
         // row above already gives it.
         return scheduling && scheduling->policy == SCHED_DEADLINE;
     }},
    // One line for each note; the label is written with the first.
    {"note",
     [](std::string& out, const Report& report) {
         append_each(out, "note", report.notes, [](std::string& text, const ThreadNote& note) {
             text += words::thread_note_words[static_cast<std::size_t>(note)];
         });
     },
     [](const Report& report) { return !report.notes.empty(); }},
});

// Permissions -------------------------------------------------------------

void append_capability(std::string& out, const Report& report) {
    // The sets are tried from the strongest to the weakest and the first that has the capability
    // decides the words, so a capability that is permitted and in the bounding set is reported as
    // permitted. The order of the branches matters: with the bounding set first, a capability in
    // effect could be reported as not held.
    const auto& permissions = report.facts.permissions;
    append_fact(out, permissions.cap_sys_nice, [&](std::string& text, const CapabilitySets& sets) {
        // Whether the process is in a user namespace is a fact of its own and may be unknown while
        // the sets are known; the text is then plain "held".
        const auto* in_namespace = known(permissions.in_user_namespace);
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
            text +=
                "not held, nor in the bounding set, so no program this process starts can get it";
        }
    });
}

void append_security_labels(std::string& out, const std::vector<SecurityLabel>& labels) {
    // A known but empty list means that no module gave a label, which differs from a list that
    // could not be read; append_fact has dealt with the latter before this is called.
    if (labels.empty()) {
        out += "none active";
        return;
    }
    for (std::size_t index = 0; index < labels.size(); ++index) {
        if (index != 0) {
            out += ", ";
        }
        // A label without a module name stands alone, with no leading colon. The label is text
        // from outside the program, so it goes through append_escaped.
        if (!labels[index].module.empty()) {
            out += labels[index].module;
            out += ": ";
        }
        append_escaped(out, labels[index].label);
    }
}

// A limit, then the names that a shell and the limits files give it, for a
// reader who knows it by those: bash's ulimit flag and the limits.conf item.
void append_limit_and_its_names(std::string& out, const Fact<ResourceLimit>& fact,
                                std::string_view unit, std::string_view other_names) {
    append_fact(out, fact, [unit](std::string& text, const ResourceLimit& limit) {
        append_limit(text, limit, unit);
    });
    // The other names explain a value, so they are left out when there is only a reason for its
    // absence. With a value the line reads, for example, "0 (hard 0); ulimit -r; limits.conf item
    // rtprio".
    if (known(fact)) {
        out += "; ";
        out += other_names;
    }
}

// The limits are shown as the kernel holds them, which for RLIMIT_NICE is not a nice value: an
// item of nice -10 gives 20 - (-10) = 30, and a limit of 30 lets the nice value go down to -10.
// RLIMIT_RTTIME is the one counted in time, hence its unit.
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
         append_limit_and_its_names(out, report.facts.permissions.rttime_limit, " us",
                                    "ulimit -R; no limits.conf item");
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

std::string_view limit_type_text(LimitType type) {
    return names::limit_types[type];
}

std::string_view limit_item_text(LimitItem item) {
    return names::limit_items[item];
}

void append_file_and_line(std::string& out, std::string_view file, unsigned line_number) {
    append_escaped(out, file);
    // A line number of 0 stands for no particular line, so the path is written alone; otherwise
    // the form is path:12, as compilers and grep write it.
    if (line_number != 0) {
        out += ':';
        append_number(out, line_number);
    }
}

// The line as pam_limits reads it, from its fields.
void append_limits_line(std::string& out, const LimitsLine& line) {
    // The path, domain and value are text from outside and are escaped; the type and item come
    // from the program's own name tables and go in as they are.
    append_file_and_line(out, line.file, line.line_number);
    out += ": ";
    append_escaped(out, line.domain_text);
    out += ' ';
    out += limit_type_text(line.type);
    out += ' ';
    out += limit_item_text(line.item);
    out += ' ';
    append_escaped(out, line.value_text);
    // There is no default case, so a compiler that warns about unhandled enumerators can point
    // here when a domain is added. A line for a stale group is marked as such but still counts
    // towards the login rows, because render asks for the limits with StaleGroups::counted.
    switch (line.domain) {
        case LimitDomain::user:
            out += " (for the user)";
            break;
        case LimitDomain::group:
            out += " (for a group the process holds)";
            break;
        case LimitDomain::stale_group:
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
    // The table is indexed by the enumerator's value, so its rows must stay in the order of
    // IgnoredBecause. The same holds for the other word tables that are indexed through a cast.
    out += words::ignored_words[static_cast<std::size_t>(ignored.reason)];
    // A drop-in's name is in its path already.
    if (!ignored.text.empty() && ignored.reason != IgnoredBecause::not_named_conf) {
        // For an unreadable file there is no line to quote, so the text follows a colon; the text
        // of a line that was passed over goes in double quotes, which are closed below under the
        // same condition.
        out += ignored.reason == IgnoredBecause::unreadable ? ": " : " \"";
        append_escaped(out, ignored.text);
        if (ignored.reason != IgnoredBecause::unreadable) {
            out += '"';
        }
    }
}

void append_login_limit(std::string& out, const LoginLimit& limit) {
    // With neither side set, one phrase replaces "not set (hard not set)". With one side set, both
    // are still written, as in "95 (hard not set)", because the other is then inherited.
    if (!limit.soft && !limit.hard) {
        out += "not set by the limits files";
        return;
    }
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
    // Dereferences without a check, so it may be called only where has_configuration holds: render
    // fills next_login exactly when the configuration is known.
    return *report.next_login;
}

// What a login would set, and where it cannot: without CAP_SYS_RESOURCE in
// the bounding set, pam_limits cannot raise a hard limit above the one the
// login starts with, of which the process's own is the best sign at hand.
void append_limit_at_login(std::string& out, const Report& report, LimitItem item) {
    // Meant for rtprio and nice only. Any other item, memlock included, would be taken for nice
    // here and in the choice of the process's limit below.
    const auto& login =
        item == LimitItem::rtprio ? next_login(report).rtprio : next_login(report).nice;
    append_login_limit(out, login);
    const auto& permissions = report.facts.permissions;
    const auto* bounding = known(permissions.cap_sys_resource_bounding);
    const auto* process =
        known(item == LimitItem::rtprio ? permissions.rtprio_limit : permissions.nice_limit);
    // Where the files set a soft limit alone, that value is compared instead, since a soft limit
    // cannot lie above the hard one and would need the hard one raised as well.
    const auto& deciding = login.hard ? login.hard : login.soft;
    // The warning needs every part to be known; if one could not be read, the login limit stands
    // without it. For example, a line that gives rtprio 95 to a process whose hard limit is 0 and
    // whose bounding set lacks the capability meets 95 > 0 and gets the warning, while an equal
    // value does not, as nothing has to be raised.
    if (bounding && !*bounding && process && deciding && deciding->limit > process->hard) {
        out +=
            ", which a login here cannot set: without CAP_SYS_RESOURCE in the bounding set "
            "it cannot raise the hard limit above the one it starts with (";
        append_limit_value(out, process->hard);
        out += " in this process)";
    }
}

const UserConfiguration* configuration_of(const Report& report) {
    return known(report.facts.configuration);
}

bool has_configuration(const Report& report) {
    return configuration_of(report) != nullptr;
}

// The rows fall into two groups that never show together: the last one gives the reason when the
// configuration is unavailable, and the others all require it to be known. A new row that reads
// the configuration needs has_configuration in its test too, since configuration_of gives null
// otherwise.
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
    {"line",
     [](std::string& out, const Report& report) {
         append_each(out, "line", configuration_of(report)->lines, append_limits_line);
     },
     [](const Report& report) {
         return has_configuration(report) && !configuration_of(report)->lines.empty();
     }},
    {"no limits",
     [](std::string& out, const Report& report) {
         const auto& configuration = *configuration_of(report);
         // The index was worked out by limits_set_at_login from this same configuration, so it
         // fits this list. It is an index into no_limits_lines, not into lines, and the test below
         // makes sure that it is set.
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
         // std::get throws if the configuration is known, so this relies on the opposite test
         // below.
         append_unavailable(out, std::get<Unavailable>(report.facts.configuration));
     },
     [](const Report& report) { return !has_configuration(report); }},
});

void append_configuration_user(std::string& out, const Report& report) {
    // Completes the section's heading on the same line, and adds nothing when the configuration is
    // unknown. A process in a user namespace gets both numbers, as in "(uid 1000; uid 0 in the
    // process's user namespace)"; the first is the one the limits files go by.
    if (const auto* configuration = configuration_of(report)) {
        out += " for user ";
        append_escaped(out, configuration->user_name);
        out += " (uid ";
        append_number(out, configuration->uid);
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
    // Empty strings stand for no unit and no user manager. The parts are independent of each
    // other, so "no systemd unit, in a container" is a possible result.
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
        // The group's nice value has no effect while autogrouping is off, so it is neither written
        // nor reported as unavailable.
        if (!enabled) {
            text += "off";
            return;
        }
        text += "on, nice ";
        // A second fact inside the first: it can fail by itself, and the line then reads "on, nice
        // unavailable (...)" and goes on.
        append_fact(text, system.autogroup_nice, append_number<int>);
        text += " (a lower nice value counts only against threads of the same session)";
    });
}

void append_preemption(std::string& out, const Report& report) {
    const auto& system = report.facts.system;
    append_fact(out, system.preemption, [&](std::string& text, Preemption built) {
        // A kernel built with a fixed model runs that model, so the build settles the matter. Only
        // a dynamic build leaves the choice to boot or run time, and then the model in use has to
        // come from a second fact.
        if (built != Preemption::dynamic) {
            text += preemption_name(built);
            return;
        }
        text += "PREEMPT_DYNAMIC, running ";
        // The extra word keeps the sentence readable when the running model is unknown: "running
        // model unavailable (...)" instead of "running unavailable (...)".
        if (!known(system.preemption_now)) {
            text += "model ";
        }
        append_fact(text, system.preemption_now,
                    [](std::string& now, Preemption model) { now += preemption_name(model); });
    });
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
                         // Three outcomes are kept apart: a budget, a known absence with its
                         // reason, and a fact that could not be read, which append_fact has
                         // handled before this runs.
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
    {"autogroup", append_autogroup},
    {"kernel preemption", append_preemption},
});

// Priority ranges ---------------------------------------------------------

template <Fact<PriorityRange> PriorityRanges::*range>
void append_priority_range(std::string& out, const Report& report) {
    // The field is a template argument, not a parameter, because a row holds a plain function
    // pointer and has no place for a captured field. Each instantiation is one such function.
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
         // The range and the time slice are separate facts, and either can be unavailable while
         // the other is shown. With both known the line reads, for example, "1..99 (time slice 100
         // ms)".
         append_fact(out, ranges.round_robin, append_range);
         out += " (time slice ";
         append_fact(out, ranges.round_robin_time_slice,
                     [](std::string& text, std::chrono::nanoseconds slice) {
                         append_milliseconds(text, slice);
                         text += " ms";
                     });
         out += ')';
     }},
    {"SCHED_DEADLINE", append_priority_range<&PriorityRanges::deadline>},
});

// ---------------------------------------------------------------------------
// Verdicts: one row of words per cause, per remedy and per reason a yes was
// not confirmed. The words name figures in braces, which `append_words` fills
// in from the facts and the verdict.

struct VerdictContext {
    // Both references are borrowed. Contexts are made for the length of a call, some as
    // temporaries in its arguments, so no function may keep one.
    const Facts& facts;
    const Verdict& verdict;
    LimitItem item;  // the limit this verdict turns on
};

// Null when the limit could not be read. An item other than rtprio is treated as nice.
const ResourceLimit* item_limit(const VerdictContext& context) {
    const auto& permissions = context.facts.permissions;
    return known(context.item == LimitItem::rtprio ? permissions.rtprio_limit
                                                   : permissions.nice_limit);
}

const LimitsLine* configuration_line(const VerdictContext& context) {
    const auto* configuration = known(context.facts.configuration);
    const auto& index = context.verdict.configuration_line;
    // A verdict need not name a line, and an index is good only for the list it was made from, so
    // all three conditions give null. The figures that use this then write nothing.
    if (!configuration || !index || *index >= configuration->lines.size()) {
        return nullptr;
    }
    return &configuration->lines[*index];
}

void append_limit_side(std::string& out, const VerdictContext& context, bool hard) {
    const auto* limit = item_limit(context);
    if (!limit) {
        out += "unknown";
        return;
    }
    append_limit_value(out, hard ? limit->hard : limit->soft);
}

// The value a remedy asks for: the highest real-time priority, the lowest nice.
int wanted_value(const VerdictContext& context) {
    if (context.item == LimitItem::nice) {
        return -20;
    }
    // When the range could not be read, 99 stands in, which is the highest SCHED_FIFO priority on
    // Linux.
    const auto* fifo = known(context.facts.priority_ranges.fifo);
    return fifo ? fifo->max : 99;
}

void append_wanted_rlimit(std::string& out, const VerdictContext& context) {
    const int wanted = wanted_value(context);
    // RLIMIT_NICE counts from 1 for nice 19 to 40 for nice -20.
    append_number(out, context.item == LimitItem::nice ? 20 - wanted : wanted);
}

void append_capability_state(std::string& out, const VerdictContext& context) {
    // The text goes by whether the sets could be read and does not test what they hold, so this
    // figure fits only words for causes where the capability is not in effect.
    const auto* sets = known(context.facts.permissions.cap_sys_nice);
    out += sets ? "CAP_SYS_NICE is not held" : "whether CAP_SYS_NICE is held is unknown";
}

void append_suspects(std::string& out, const VerdictContext& context) {
    const auto& suspects = context.verdict.suspects;
    // One slot for each flag tested below; a further flag needs a larger array.
    std::array<std::string_view, 3> named{};
    std::size_t count = 0;
    if (suspects.control_group) {
        named[count++] = "a control group's real-time budget";
    }
    if (suspects.seccomp_filter) {
        named[count++] = "the seccomp filter";
    }
    if (suspects.security_module) {
        named[count++] = "a security module";
    }
    // No suspect left is a finding in itself, so it gets a sentence of its own instead of an empty
    // list.
    if (count == 0) {
        out +=
            "nothing this report reads explains it: the control group's budget, seccomp and "
            "the security modules are ruled out";
        return;
    }
    if (count == 1) {
        out += "of what this report reads, only ";
        out += named[0];
        out += " can forbid it";
        return;
    }
    for (std::size_t index = 0; index < count; ++index) {
        if (index != 0) {
            // The last name is joined with "or", the ones before it with commas: two names give
            // "the seccomp filter or a security module may forbid it", and all three put a comma
            // after the first.
            out += index + 1 == count ? " or " : ", ";
        }
        out += named[index];
    }
    out += " may forbid it";
}

// A word for a command line that the reader pastes into a shell: as it is
// where it holds nothing the shell reads specially, else in single quotes with
// '\'' for a quote. A byte a terminal would not show takes bash's $'\xHH'
// form, so that the line stays printable and still names the same file.
void append_shell_word(std::string& out, std::string_view word) {
    const auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("/._+-:@%,=").find(c) != std::string_view::npos;
    };
    // The check for an empty word is needed because all_of is true for an empty range, and an
    // empty argument would vanish from the command. It falls through to the quoted form below, for
    // the same reason about empty ranges, and comes out as ''.
    if (!word.empty() && std::all_of(word.begin(), word.end(), plain)) {
        out += word;
        return;
    }
    const bool printable = std::all_of(word.begin(), word.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte <= 0x7e;
    });
    if (printable) {
        out += '\'';
        for (const char c : word) {
            if (c == '\'') {
                // Nothing can be escaped inside single quotes, so the quoted stretch is closed, an
                // escaped quote is written and a new stretch is opened: it's becomes 'it'\''s'.
                out += "'\\''";
            } else {
                out += c;
            }
        }
        out += '\'';
        return;
    }
    constexpr std::string_view hex_digits = "0123456789abcdef";
    out += "$'";
    for (const char c : word) {
        const auto byte = static_cast<unsigned char>(c);
        // In this form a quote would end the word and a backslash would start an escape, so both
        // get a backslash in front.
        if (byte == '\'' || byte == '\\') {
            out += '\\';
            out += c;
        } else if (byte >= 0x20 && byte <= 0x7e) {
            out += c;
        } else {
            // Both hex digits are written even for small bytes, and bash takes at most two after
            // \x, so a digit that follows in the word stays a character of its own. Byte 0x1b
            // followed by "2" gives \x1b2.
            const char escape[] = {'\\', 'x', hex_digits[byte >> 4], hex_digits[byte & 0x0f]};
            out.append(escape, sizeof escape);
        }
    }
    out += '\'';
}

// Declared ahead because the two call each other: the {allowed_by} figure writes words that may
// hold figures, and append_words looks figures up. Words in allowed_by_words must therefore not
// name {allowed_by} themselves, or the calls would never end.
void append_words(std::string& out, std::string_view words, const VerdictContext& context);

// Null in two cases: the broker was not asked, so there is no record of it, or it was asked and
// its limits are unavailable.
const BrokerLimits* broker_limits(const Facts& facts) {
    return facts.broker ? known(facts.broker->limits) : nullptr;
}

// The name is what stands between the braces in the words, without the braces.
struct Figure {
    std::string_view name;
    void (*append)(std::string& out, const VerdictContext& context);
};

// A figure whose fact is unknown must still leave a readable sentence. Depending on the place, it
// writes "unknown", a placeholder such as <user>, a default number, or nothing. Facts can be
// missing in any combination, so a new figure has to test for this too.
constexpr auto figures = std::to_array<Figure>({
    {"limit_name",
     [](std::string& out, const VerdictContext& context) {
         out += context.item == LimitItem::rtprio ? "RLIMIT_RTPRIO" : "RLIMIT_NICE";
     }},
    {"item", [](std::string& out,
                const VerdictContext& context) { out += limit_item_text(context.item); }},
    {"soft", [](std::string& out,
                const VerdictContext& context) { append_limit_side(out, context, false); }},
    {"hard", [](std::string& out,
                const VerdictContext& context) { append_limit_side(out, context, true); }},
    {"figure", [](std::string& out,
                  const VerdictContext& context) { append_number(out, context.verdict.figure); }},
    {"nice_soft",
     [](std::string& out, const VerdictContext& context) {
         // Reads RLIMIT_NICE whatever limit the verdict turns on, unlike {soft}, which follows the
         // verdict's item.
         const auto* limit = known(context.facts.permissions.nice_limit);
         if (limit) {
             append_limit_value(out, limit->soft);
         } else {
             out += "unknown";
         }
     }},
    {"allows",
     [](std::string& out, const VerdictContext& context) {
         // Only a limit above 1 lets any nice value be reached from below.
         const auto* limit = item_limit(context);
         if (context.item == LimitItem::nice && limit && limit->soft > 1) {
             // The commas belong to the figure, so that the sentence around it stays correct when
             // nothing is written.
             out += ", which allows nice ";
             append_number(out, context.verdict.figure);
             out += " at the lowest,";
         }
     }},
    {"capability", append_capability_state},
    {"user",
     [](std::string& out, const VerdictContext& context) {
         const auto* configuration = known(context.facts.configuration);
         if (configuration) {
             append_escaped(out, configuration->user_name);
         } else {
             out += "<user>";
         }
     }},
    {"wanted", [](std::string& out,
                  const VerdictContext& context) { append_number(out, wanted_value(context)); }},
    {"wanted_rlimit", append_wanted_rlimit},
    {"unit_setting",
     [](std::string& out, const VerdictContext& context) {
         // The nice value can be given as it is: systemd reads a number with a sign as a nice
         // value and one without as the raw limit, so LimitNICE=-20 means an RLIMIT_NICE of 40.
         out += context.item == LimitItem::rtprio ? "LimitRTPRIO=" : "LimitNICE=";
         append_number(out, wanted_value(context));
     }},
    {"unit",
     [](std::string& out, const VerdictContext& context) {
         const auto* launch = known(context.facts.system.launch);
         if (launch) {
             append_escaped(out, launch->systemd_unit);
         }
     }},
    {"user_manager",
     [](std::string& out, const VerdictContext& context) {
         const auto* launch = known(context.facts.system.launch);
         if (launch) {
             // Quoted for a shell, where {unit} is only escaped for display.
             append_shell_word(out, launch->user_manager);
         }
     }},
    {"program",
     [](std::string& out, const VerdictContext& context) {
         const auto* program = known(context.facts.program);
         if (program) {
             append_shell_word(out, *program);
         } else {
             out += "<program>";
         }
     }},
    {"pam_service",
     [](std::string& out, const VerdictContext& context) {
         if (const auto* logins = known(context.facts.system.logins)) {
             append_escaped(out, logins->pam_service);
         }
     }},
    {"budget_chain",
     [](std::string& out, const VerdictContext& context) {
         const auto* levels = known(context.facts.system.budget_levels);
         const auto changes = levels ? budget_changes(*levels) : std::vector<BudgetChange>{};
         // An empty list covers both unknown levels and levels for which budget_changes has
         // nothing to propose. One command for the process's own group is written in that case.
         if (changes.empty()) {
             // Where the groups above are not known, this one's file alone.
             const auto* group = known(context.facts.system.control_group);
             const auto* throttling = known(context.facts.system.real_time_throttling);
             out += "echo ";
             // A runtime of -1 means no cap and is no figure to hand to a group, so it is
             // replaced, like an unknown one, by 950000, the kernel's default runtime.
             append_number(out, throttling && throttling->runtime_us > 0 ? throttling->runtime_us
                                                                          : std::int64_t{950000});
             out += " > ";
             // With the placeholder the path comes out in single quotes, because < is not among
             // the plain characters; a shell would otherwise take it for a redirection.
             append_shell_word(out, (group ? group->directory : std::string("<group>")) +
                                        "/cpu.rt_runtime_us");
             return;
         }
         for (std::size_t index = 0; index < changes.size(); ++index) {
             if (index != 0) {
                 // Joined so that a write that fails stops those after it. The order is the one
                 // budget_changes gives.
                 out += " && ";
             }
             out += "echo ";
             append_number(out, changes[index].runtime_us);
             out += " > ";
             append_shell_word(out, changes[index].directory + "/cpu.rt_runtime_us");
         }
     }},
    {"ulimit_flag",
     [](std::string& out, const VerdictContext& context) {
         // bash's flags for the two limits.
         out += context.item == LimitItem::rtprio ? 'r' : 'e';
     }},
    {"allowed_by",
     [](std::string& out, const VerdictContext& context) {
         const auto cause = static_cast<std::size_t>(context.verdict.allowed_by);
         // Unlike the other word tables, this one is checked for its length, so a value past its
         // end writes nothing.
         if (cause < words::allowed_by_words.size()) {
             append_words(out, words::allowed_by_words[cause], context);
         }
     }},
    {"pid", [](std::string& out,
               const VerdictContext& context) { append_number(out, context.facts.pid); }},
    {"control_group",
     [](std::string& out, const VerdictContext& context) {
         const auto* group = known(context.facts.system.control_group);
         append_escaped(out, group ? std::string_view(group->path) : "of the process");
     }},
    {"group_directory",
     [](std::string& out, const VerdictContext& context) {
         const auto* group = known(context.facts.system.control_group);
         append_escaped(out, group ? std::string_view(group->directory) : "<group>");
     }},
    {"budget",
     [](std::string& out, const VerdictContext& context) {
         // The system's own runtime is what a group directly under the root may have.
         const auto* throttling = known(context.facts.system.real_time_throttling);
         append_number(out, throttling && throttling->runtime_us > 0 ? throttling->runtime_us
                                                                      : std::int64_t{950000});
     }},
    {"line",
     [](std::string& out, const VerdictContext& context) {
         if (const auto* line = configuration_line(context)) {
             append_file_and_line(out, line->file, line->line_number);
         }
     }},
    {"granted",
     [](std::string& out, const VerdictContext& context) {
         if (const auto* line = configuration_line(context)) {
             // As the line writes it: a nice value, not the limit it makes.
             out += limit_item_text(line->item);
             out += ' ';
             append_escaped(out, line->value_text);
         }
     }},
    {"stale_group",
     [](std::string& out, const VerdictContext& context) {
         if (const auto* line = configuration_line(context)) {
             // The domain as written, without its @.
             std::string_view group = line->domain_text;
             if (group.starts_with('@')) {
                 group.remove_prefix(1);
             }
             append_escaped(out, group);
         }
     }},
    {"suspects", append_suspects},
    {"broker_rttime_max",
     [](std::string& out, const VerdictContext& context) {
         if (const auto* limits = broker_limits(context.facts)) {
             append_number(out, limits->rttime_usec_max);
         }
     }},
    {"rttime_soft",
     [](std::string& out, const VerdictContext& context) {
         if (const auto* rttime = known(context.facts.permissions.rttime_limit)) {
             append_limit_value(out, rttime->soft);
         }
     }},
    {"session",
     [](std::string& out, const VerdictContext& context) {
         if (context.facts.broker) {
             if (const auto* session = known(context.facts.broker->session)) {
                 append_escaped(out, session->id);
             }
         }
     }},
});

// More figures that read the trial and the limits on trying.
constexpr auto trial_figures = std::to_array<Figure>({
    {"refusal",
     [](std::string& out, const VerdictContext& context) {
         if (context.verdict.trial) {
             out += context.verdict.trial->reason;
         }
     }},
    {"call",
     [](std::string& out, const VerdictContext& context) {
         out += context.item == LimitItem::rtprio ? "sched_setscheduler" : "setpriority";
     }},
    {"rttime",
     [](std::string& out, const VerdictContext& context) {
         const auto* rttime = known(context.facts.permissions.rttime_limit);
         if (rttime) {
             append_limit(out, *rttime, " us");
         }
     }},
    {"security_label",
     [](std::string& out, const VerdictContext& context) {
         const auto* labels = known(context.facts.permissions.security_labels);
         if (labels) {
             append_security_labels(out, *labels);
         }
     }},
});

// Compares name by name through both tables, so a name that occurred twice would give the first.
// Null tells append_words to leave the braces as they stand. The spans let two arrays of different
// lengths share one loop.
const Figure* find_figure(std::string_view name) {
    for (const auto table :
         {std::span<const Figure>(figures), std::span<const Figure>(trial_figures)}) {
        for (const auto& figure : table) {
            if (figure.name == name) {
                return &figure;
            }
        }
    }
    return nullptr;
}

// Words as written, but for a command between backquotes, which is marked for
// wrap_lines to cut only where the shell continues it.
void append_plain_words(std::string& out, std::string_view words, bool& in_command) {
    for (const char c : words) {
        // The state belongs to the caller, because a command may be cut by a figure: in `kill
        // {pid}` the first backquote arrives in one call and the second in the next. Text that a
        // figure writes does not come through here, so a backquote in a path is left alone.
        if (c == '`') {
            out += in_command ? command_end : command_start;
            in_command = !in_command;
        } else {
            out += c;
        }
    }
}

// Writes words with their {figures} filled in. A name no figure has is kept
// as written, so a mistake shows in the report rather than vanishing.
void append_words(std::string& out, std::string_view words, const VerdictContext& context) {
    // Each call starts outside a command, including the nested one for {allowed_by}, so every
    // entry in the word tables has to close the backquotes it opens.
    bool in_command = false;
    while (!words.empty()) {
        const auto open = words.find('{');
        const auto close = words.find('}', open);
        // Without an opening brace the search for the closing one starts at npos and fails too. A
        // brace that is never closed makes the rest of the words go out unchanged.
        if (open == std::string_view::npos || close == std::string_view::npos) {
            append_plain_words(out, words, in_command);
            return;
        }
        append_plain_words(out, words.substr(0, open), in_command);
        const auto name = words.substr(open + 1, close - open - 1);
        if (const auto* figure = find_figure(name)) {
            figure->append(out, context);
        } else {
            out += words.substr(open, close - open + 1);
        }
        // Each turn removes at least the two braces, so the loop ends. Text that a figure has
        // written is not searched again, so braces in a user or group name stay as they are.
        words.remove_prefix(close + 1);
    }
}

void append_verdict(std::string& out, const VerdictContext& context,
                    std::string_view available_as) {
    const auto& verdict = context.verdict;
    // The pieces make one line, such as "available up to priority 95 (cause; not confirmed:
    // reason)". The parenthesis opened in either branch is closed further down, after the optional
    // parts.
    if (verdict.available) {
        out += "available ";
        out += available_as;
        out += ' ';
        append_number(out, verdict.limit);
        out += " (";
    } else {
        out += "not available (";
    }
    append_words(out, words::cause_words[static_cast<std::size_t>(verdict.cause)], context);
    if (verdict.also_cause) {
        out += "; and besides, ";
        append_words(out, words::cause_words[static_cast<std::size_t>(*verdict.also_cause)],
                     context);
    }
    // A yes that was not tried gives the reason for that; the trial's outcome is looked at only
    // when nothing stood in the way of trying. A verdict of not available gets neither addition.
    if (verdict.available && verdict.untried != Untried::no) {
        out += "; not confirmed: ";
        append_words(out, words::untried_words[static_cast<std::size_t>(verdict.untried)], context);
    } else if (verdict.available && verdict.trial) {
        out += "; not confirmed: ";
        append_words(out,
                     words::unconfirmed_words[static_cast<std::size_t>(verdict.trial->outcome)],
                     context);
    }
    out += ')';
    if (verdict.remedy != Remedy::none) {
        start_detail(out, "what to do");
        append_words(out, words::remedy_words[static_cast<std::size_t>(verdict.remedy)], context);
        // Looked at only inside the first remedy, so a single remedy must be put in remedy; an
        // also_remedy alone would not be shown.
        if (verdict.also_remedy != Remedy::none) {
            out += "; and besides, ";
            append_words(out, words::remedy_words[static_cast<std::size_t>(verdict.also_remedy)],
                         context);
        }
    }
}

constexpr std::string_view broker_name = "RealtimeKit1";

void append_broker_refusals(std::string& out, const VerdictContext& context,
                            const std::vector<BrokerRefusal>& refusals) {
    for (std::size_t index = 0; index < refusals.size(); ++index) {
        if (index != 0) {
            out += "; ";
        }
        // The refusals go through append_words because their words may hold figures, which is why
        // a context is passed along.
        append_words(out, words::broker_refusal_words[static_cast<std::size_t>(refusals[index])],
                     context);
    }
}

void append_broker(std::string& out, const Report& report) {
    const auto& verdict = report.verdicts.broker;
    const auto& facts = report.facts;
    // The states without an answer write their sentence and return. Only answered goes on past the
    // switch, where the limits are dereferenced, so a new state without limits has to return here
    // as well.
    switch (verdict.state) {
        case BrokerVerdict::State::not_asked_capability:
            out += "not asked, since CAP_SYS_NICE is held";
            return;
        case BrokerVerdict::State::not_asked_seccomp_filter:
            out +=
                "not asked: under a seccomp filter, a call that the look-up makes could end "
                "the process";
            return;
        case BrokerVerdict::State::not_asked_seccomp_unknown:
            out +=
                "not asked: whether a seccomp filter is in place is unknown, and under one a "
                "call that the look-up makes could end the process";
            return;
        case BrokerVerdict::State::unavailable:
            if (facts.broker) {
                // The limits are unavailable in this state, so append_fact writes the reason. The
                // function that does nothing is there because append_fact needs one for the known
                // case.
                append_fact(out, facts.broker->limits, [](std::string&, const BrokerLimits&) {});
            }
            return;
        case BrokerVerdict::State::answered:
            break;
    }
    // Relies on the answered state being set only when the broker was asked and its limits are
    // known; broker_limits gives null otherwise.
    const auto& limits = *broker_limits(facts);
    // The remedy's words take their figures from a verdict of their own.
    Verdict remedy;
    // Only the remedy is copied, so a figure that reads another field of the verdict, such as
    // {figure} or {line}, sees the default. This local must stay alive as long as the context
    // below, which refers to it.
    remedy.remedy = verdict.remedy;
    const VerdictContext context{facts, remedy, LimitItem::rtprio};
    out += broker_name;
    // Real-time scheduling is tested first, and its sentence covers nice as well. The refusals are
    // listed in the other two branches, where something was turned down.
    if (verdict.grants_real_time) {
        out += " would grant real-time scheduling up to priority ";
        append_number(out, limits.max_real_time_priority);
        out += " and nice down to ";
        append_number(out, limits.min_nice_level);
    } else if (verdict.grants_nice) {
        out += " would grant nice down to ";
        append_number(out, limits.min_nice_level);
        out += ", but not real-time scheduling: ";
        append_broker_refusals(out, context, verdict.refusals);
    } else {
        out += " would grant neither: ";
        append_broker_refusals(out, context, verdict.refusals);
    }
    // The numbers follow whatever the outcome, under the names of the broker's own properties, so
    // that the reader can check the sentence before them.
    out += " (MaxRealtimePriority ";
    append_number(out, limits.max_real_time_priority);
    out += ", MinNiceLevel ";
    append_number(out, limits.min_nice_level);
    out += ", RTTimeUSecMax ";
    append_number(out, limits.rttime_usec_max);
    out += " us)";
    if (verdict.remedy != Remedy::none) {
        start_detail(out, "what to do");
        append_words(out, words::remedy_words[static_cast<std::size_t>(verdict.remedy)], context);
    }
}

// The item passed with each verdict decides which limit its figures read, so it has to match the
// verdict: RLIMIT_RTPRIO for real-time scheduling, RLIMIT_NICE for a lower nice value.
constexpr auto verdict_entries = std::to_array<Entry>({
    {"real-time scheduling",
     [](std::string& out, const Report& report) {
         append_verdict(out, {report.facts, report.verdicts.real_time, LimitItem::rtprio},
                        "up to priority");
     }},
    {"lower nice value",
     [](std::string& out, const Report& report) {
         append_verdict(out, {report.facts, report.verdicts.raise_priority, LimitItem::nice},
                        "down to nice");
     }},
    {"real-time broker", append_broker},
});

// ---------------------------------------------------------------------------
// The thread table

// The padded columns of the thread table; NAME follows them, unpadded, so that
// no line ends in spaces and a long name does not widen the others.
struct Column {
    std::string_view header;
    void (*append_cell)(std::string& out, const ThreadRow& row);
};

constexpr std::array<Column, 5> thread_columns{{
    {"TID", [](std::string& out, const ThreadRow& row) { append_number(out, row.tid); }},
    {"POLICY", [](std::string& out, const ThreadRow& row) { append_policy(out, row.policy); }},
    // A value that the thread's policy does not use is shown as ps shows it, "-".
    {"RTPRIO",
     [](std::string& out, const ThreadRow& row) {
         const int policy = row.policy;
         // The policies that do not use the value are listed, not those that do, so a thread with
         // an unknown policy still shows its number. The nice column works the same way.
         if (policy == SCHED_OTHER || policy == SCHED_BATCH || policy == SCHED_IDLE ||
             policy == SCHED_DEADLINE) {
             out += '-';
         } else {
             append_number(out, row.real_time_priority);
         }
     }},
    {"NICE",
     [](std::string& out, const ThreadRow& row) {
         if (row.policy == SCHED_FIFO || row.policy == SCHED_RR || row.policy == SCHED_DEADLINE) {
             out += '-';
         } else {
             append_number(out, row.nice);
         }
     }},
    {"CPUS", [](std::string& out,
                const ThreadRow& row) { append_fact(out, row.affinity, append_cpu_list); }},
}};

constexpr std::string_view column_gap = "  ";

void pad_to(std::string& out, std::size_t cell_start, std::size_t width) {
    // The width must be at least what has been written since cell_start: the subtraction is
    // unsigned and would wrap to a huge count. append_thread_table ensures this by measuring with
    // the same functions that write the cells. A cell "42" in a width of 6 gets 4 spaces.
    out.append(width - (out.size() - cell_start), ' ');
}

void append_thread_table(std::string& out, const std::vector<ThreadRow>& rows) {
    // Each cell is measured by writing it to one scratch string, so that the
    // table and its widths cannot disagree on how a cell is written.
    std::array<std::size_t, thread_columns.size()> widths{};
    std::string scratch;
    for (std::size_t column = 0; column < thread_columns.size(); ++column) {
        // Starting from the header keeps it aligned when its cells are shorter, or when there are
        // no rows. Threads 998 and 12345 widen the TID column from 3 to 5.
        widths[column] = thread_columns[column].header.size();
        for (const auto& row : rows) {
            scratch.clear();
            thread_columns[column].append_cell(scratch, row);
            widths[column] = std::max(widths[column], scratch.size());
        }
    }

    out += "\n  ";
    for (std::size_t column = 0; column < thread_columns.size(); ++column) {
        const auto cell_start = out.size();
        out += thread_columns[column].header;
        pad_to(out, cell_start, widths[column]);
        out += column_gap;
    }
    out += "NAME";

    for (const auto& row : rows) {
        out += "\n  ";
        for (std::size_t column = 0; column < thread_columns.size(); ++column) {
            const auto cell_start = out.size();
            thread_columns[column].append_cell(out, row);
            // Only the last padded column is affected, since the name is all that comes after it.
            // The earlier cells are padded as usual, so the columns stay in line.
            if (column + 1 == thread_columns.size() && row.name.empty()) {
                break;  // nothing follows, so no padding to leave trailing
            }
            pad_to(out, cell_start, widths[column]);
            out += column_gap;
        }
        // A thread can give itself any name, control characters included, so it is escaped to keep
        // the row on one line.
        append_escaped(out, row.name);
    }
}

// After the heading: the count and the table, or why there is none.
void append_threads(std::string& out, const Report& report) {
    const auto& threads = report.facts.threads;
    const auto* rows = known(threads);
    // Without the list there is neither a count nor a header row, only the reason on a line of its
    // own below the heading.
    if (!rows) {
        out += "\n  ";
        append_unavailable(out, std::get<Unavailable>(threads));
        return;
    }
    out += " (";
    append_number(out, rows->size());
    out += ')';
    append_thread_table(out, *rows);
}

// ---------------------------------------------------------------------------
// Sections

struct Section {
    // Ends in a space where append_after_heading continues on the same line, as in "Calling thread
    // " before the thread's id; that function writes its own space where it may also write
    // nothing.
    std::string_view heading;
    // What follows the heading on its line or below it, besides the entries,
    // such as a process id or the thread table.
    void (*append_after_heading)(std::string& out, const Report& report);
    // A view of one of the tables above, which have static storage. It is empty for sections that
    // write all they have after the heading.
    std::span<const Entry> entries;
};

// Stands in for a null pointer, so that render can call the function of each section without a
// test.
void nothing_after_heading(std::string&, const Report&) {}

// The order here is the order of the report. The version is joined to the text before it by the
// compiler, so KIV_THREADS_VERSION has to be a string literal.
constexpr auto sections = std::to_array<Section>({
    {"Priority diagnostics for process ",
     [](std::string& out, const Report& report) {
         append_number(out, report.facts.pid);
         out += " (";
         append_fact(
             out, report.facts.process_name,
             [](std::string& text, const std::string& name) { append_escaped(text, name); });
         out += "), libkiv_threads " KIV_THREADS_VERSION;
     },
     {}},
    {"Calling thread ",
     [](std::string& out, const Report& report) {
         append_number(out, report.facts.calling_thread.tid);
     },
     calling_thread_entries},
    {"Permissions", nothing_after_heading, permission_entries},
    {"Configuration", append_configuration_user, configuration_entries},
    {"System", nothing_after_heading, system_entries},
    {"Priority ranges", nothing_after_heading, priority_range_entries},
    {"Threads", append_threads, {}},
    {"Verdict", nothing_after_heading, verdict_entries},
});

// Room for the fixed sections and a thread row of ordinary length, so that a
// typical report is built without the string growing.
std::size_t expected_size(const Facts& facts) {
    // These are estimates: one that is too low costs a reallocation and changes nothing in the
    // text.
    constexpr std::size_t fixed_sections = 4096;
    constexpr std::size_t per_thread = 64;
    const auto* rows = known(facts.threads);
    std::size_t size = fixed_sections;
    if (rows) {
        size += rows->size() * per_thread;
    }
    return size;
}

}  // namespace

std::string render(const Facts& facts, const Verdicts& verdicts) {
    const auto* configuration = known(facts.configuration);
    // next_login is set exactly when the configuration is known, and the configuration rows rely
    // on that. Groups that the process lacks are counted because those rows tell what the next
    // login would bring, not what the last one set.
    const Report report{
        facts, verdicts, notes_on_calling_thread(facts),
        configuration ? std::optional(limits_set_at_login(*configuration, StaleGroups::counted))
                      : std::nullopt};
    std::string out;
    out.reserve(expected_size(facts));
    for (const auto& section : sections) {
        // Compares addresses, which works only because the loop takes each section by reference.
        // It keeps the blank line between sections from also opening the report.
        if (&section != &sections.front()) {
            out += "\n\n";
        }
        out += section.heading;
        section.append_after_heading(out, report);
        append_entries(out, report, section.entries);
    }
    return out;
}

// Built from the tables that render walks, so the two cannot drift apart. The second value of an
// entry is true when it has no test, that is, when it appears in each report; no facts are needed
// for this.
std::vector<SectionLayout> report_layout() {
    std::vector<SectionLayout> layout;
    for (const auto& section : sections) {
        SectionLayout entries{section.heading, {}};
        for (const auto& entry : section.entries) {
            entries.entries.push_back({entry.label, entry.shown == nullptr});
        }
        layout.push_back(std::move(entries));
    }
    return layout;
}

void append_escaped(std::string& out, std::string_view name) {
    constexpr std::string_view hex_digits = "0123456789abcdef";
    // Marks the first byte not yet copied, so that a stretch of ordinary characters goes over in
    // one piece when a byte to escape turns up.
    std::size_t plain_start = 0;
    for (std::size_t index = 0; index < name.size(); ++index) {
        // The cast matters where char is signed: a byte from 0x80 up would be negative and the
        // shift below would give a bad index. Such bytes count as not printable, so a UTF-8 é
        // comes out byte by byte as \xc3\xa9.
        const auto byte = static_cast<unsigned char>(name[index]);
        const bool printable = byte >= 0x20 && byte <= 0x7e;
        if (printable && byte != '\\') {
            continue;
        }
        out.append(name, plain_start, index - plain_start);
        plain_start = index + 1;
        // The backslash is doubled so that an escape can be told from the same characters in the
        // name itself: a tab gives \x09, while a name that spells out those four characters gives
        // \\x09.
        if (byte == '\\') {
            out += "\\\\";
            continue;
        }
        const char escape[] = {'\\', 'x', hex_digits[byte >> 4], hex_digits[byte & 0x0f]};
        out.append(escape, sizeof escape);
    }
    // Copies what is left after the last escape. If the name ends in an escaped byte, the start
    // equals the size, which append accepts and adds nothing for.
    out.append(name, plain_start);
}

}  // namespace kiv::diagnostics
