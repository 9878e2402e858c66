// Verdicts: one row of words per cause, per remedy and per reason a yes was
// not confirmed. The words name figures in braces, which `append_words` fills
// in from the facts and the verdict.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "report/report_cpus.hpp"
#include "report/report_entries.hpp"
#include "report/report_lines.hpp"
#include "report/report_values.hpp"
#include "report/word_table.hpp"
#include "report/words.hpp"

namespace kiv::diagnostics::rendering {

namespace {

// What a figure can draw on while one verdict or broker answer is written. It holds references and
// a bare pointer, so it must not outlive the facts, the verdict and the limits it was made from;
// the callers build it for a single append.
struct VerdictContext {
    const Facts& facts;
    const Verdict& verdict;
    LimitItem item;  // the limit this verdict turns on
    // The limits of the broker or portal whose answer is being written, where
    // one is.
    const BrokerLimits* asked = nullptr;
};

// What the kernel, systemd, bash and docker call each limit, and the
// capability that makes it no bound.
struct ItemNames {
    std::string_view limit_name;
    // Ends in its "=", so that the {unit_setting} figure can put the value straight after it.
    std::string_view unit_setting;
    char ulimit_flag;
    std::string_view call;
    std::string_view capability;
    // The same capability without its CAP_ prefix.
    std::string_view container_capability;
};

// names_of indexes this table by the value of LimitItem, so the rows have to follow the order of
// the enum, and a new LimitItem needs a row here.
inline constexpr auto item_names = word_table<LimitItem, ItemNames>({
    {LimitItem::rtprio,
     {"RLIMIT_RTPRIO", "LimitRTPRIO=", 'r', "sched_setscheduler", "CAP_SYS_NICE", "SYS_NICE"}},
    {LimitItem::nice,
     {"RLIMIT_NICE", "LimitNICE=", 'e', "setpriority", "CAP_SYS_NICE", "SYS_NICE"}},
    {LimitItem::memlock,
     {"RLIMIT_MEMLOCK", "LimitMEMLOCK=", 'l', "mlockall", "CAP_IPC_LOCK", "IPC_LOCK"}},
});
static_assert(item_names.names_in_order());

const ItemNames& names_of(const VerdictContext& context) {
    return item_names[static_cast<std::size_t>(context.item)];
}

// Null where the limit could not be read, so each caller has to have words for that case.
const ResourceLimit* item_limit(const VerdictContext& context) {
    return known(limit_of(context.facts.permissions, context.item));
}

// Null in three cases: the configuration could not be read, the verdict points at no line, or its
// index lies past the lines that were read. The figures {line}, {granted} and {stale_group} then
// add nothing.
const LimitsLine* configuration_line(const VerdictContext& context) {
    const auto* configuration = known(context.facts.configuration);
    const auto& index = context.verdict.configuration_line;
    if (!configuration || !index || *index >= configuration->lines.size()) {
        return nullptr;
    }
    return &configuration->lines[*index];
}

// Two steps can fail: there may be no broker facts at all, or the session among them could not be
// read. Both give null.
const LoginSession* broker_session(const VerdictContext& context) {
    return context.facts.broker ? known(context.facts.broker->session) : nullptr;
}

// Gives the soft or hard side of the limit as the bare number the kernel holds, without a unit;
// for RLIMIT_NICE that is the 1 to 40 scale, not a nice value.
void append_limit_side(std::string& out, const VerdictContext& context, bool hard) {
    const auto* limit = item_limit(context);
    if (!limit) {
        out += "unknown";
        return;
    }
    append_limit_value(out, hard ? limit->hard : limit->soft);
}

// The value a remedy asks for: the highest real-time priority, the lowest
// nice, no bound on locked memory.
void append_wanted(std::string& out, const VerdictContext& context) {
    switch (context.item) {
        case LimitItem::rtprio: {
            const auto* fifo = known(context.facts.priority_ranges.fifo);
            // 99 is the highest SCHED_FIFO priority on Linux, used where the range could not be
            // read.
            append_number(out, fifo ? fifo->max : 99);
            return;
        }
        case LimitItem::nice:
            append_number(out, -20);
            return;
        case LimitItem::memlock:
            out += "unlimited";
            return;
    }
}

// As setrlimit takes it: RLIMIT_NICE counts from 1 for nice 19 to 40 for nice -20.
void append_wanted_rlimit(std::string& out, const VerdictContext& context) {
    // The limit is 20 minus the nice value, so nice -20 needs 20 - (-20) = 40. The other limits
    // have the same figure in both forms.
    if (context.item == LimitItem::nice) {
        append_number(out, 40);
        return;
    }
    append_wanted(out, context);
}

// Looks at whether the capability could be read, not at what was read: a known state is written as
// "is not held". Words that use {capability} therefore belong to causes where the capability is
// missing or unknown.
void append_capability_state(std::string& out, const VerdictContext& context) {
    const bool known_state = context.item == LimitItem::memlock
                                 ? known(context.facts.permissions.cap_ipc_lock) != nullptr
                                 : known(context.facts.permissions.cap_sys_nice) != nullptr;
    if (!known_state) {
        out += "whether ";
    }
    out += names_of(context).capability;
    out += known_state ? " is not held" : " is held is unknown";
}

// Fits the sentence to how many suspects are left. None says that all are ruled out, one says that
// "only" it can forbid the call, and two or three are listed as what "may" forbid it.
void append_suspects(std::string& out, const VerdictContext& context) {
    const auto& suspects = context.verdict.suspects;
    // Has one place for each suspect tested below; a further suspect needs a larger array, as
    // `count` is not checked against the size.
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
            // Puts "or" before the last name and commas before: two give "A or B", three give "A,
            // B or C".
            out += index + 1 == count ? " or " : ", ";
        }
        out += named[index];
    }
    out += " may forbid it";
}

// Declared ahead because the {allowed_by} figure calls it, while it reaches that figure through
// the table below.
void append_words(std::string& out, std::string_view words, const VerdictContext& context);

// A name that may stand in braces in the words, with the function that writes its value. The
// function is a plain pointer, so it takes what it needs from the context alone.
struct Figure {
    std::string_view name;
    void (*append)(std::string& out, const VerdictContext& context);
};

constexpr auto figures = std::to_array<Figure>({
    {"limit_name",
     [](std::string& out, const VerdictContext& context) { out += names_of(context).limit_name; }},
    {"capability_name",
     [](std::string& out, const VerdictContext& context) { out += names_of(context).capability; }},
    {"container_capability",
     [](std::string& out, const VerdictContext& context) {
         out += names_of(context).container_capability;
     }},
    // docker's --ulimit takes -1, not a word, for no limit.
    {"container_rlimit",
     [](std::string& out, const VerdictContext& context) {
         // Tested before append_wanted_rlimit, which would write "unlimited" for locked memory.
         if (context.item == LimitItem::memlock) {
             out += "-1";
         } else {
             append_wanted_rlimit(out, context);
         }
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
         // The phrase brings its own commas on both sides, so a sentence holding {allows} reads on
         // whole where the phrase is left out. A soft limit of 30 corresponds to nice -10, and a
         // limit of 1 to nice 19, the weakest there is.
         if (context.item == LimitItem::nice && limit && limit->soft > 1) {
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
             // The name goes into text for people and is escaped; where it is unknown the
             // placeholder shows the reader what to fill in.
             append_escaped(out, configuration->user_name);
         } else {
             out += "<user>";
         }
     }},
    {"wanted", append_wanted},
    {"wanted_rlimit", append_wanted_rlimit},
    {"unit_setting",
     [](std::string& out, const VerdictContext& context) {
         out += names_of(context).unit_setting;
         // systemd's word for no limit.
         if (context.item == LimitItem::memlock) {
             out += "infinity";
         } else {
             append_wanted(out, context);
         }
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
             // Quoted for a shell, unlike the unit name above, since this value is meant to stand
             // in a command.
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
         // An unreadable list of levels and a list that needs no change both end up empty, and
         // both take the single-file form below.
         const auto changes = levels ? budget_changes(*levels) : std::vector<BudgetChange>{};
         if (changes.empty()) {
             // Where the groups above are not known, this one's file alone.
             const auto* group = known(context.facts.system.control_group);
             const auto* throttling = known(context.facts.system.real_time_throttling);
             out += "echo ";
             // 950000 microseconds is the kernel's usual runtime per period. It serves where the
             // setting could not be read, and also where it is not positive, as -1 means that
             // throttling is off and gives no amount to copy.
             append_number(out, throttling && throttling->runtime_us > 0 ? throttling->runtime_us
                                                                          : std::int64_t{950000});
             out += " > ";
             // Both arms have to be strings for the path to be joined. The joined temporary lives
             // until the call returns, so the view passed to append_shell_word stays valid.
             append_shell_word(out, (group ? group->directory : std::string("<group>")) +
                                        "/cpu.rt_runtime_us");
             return;
         }
         for (std::size_t index = 0; index < changes.size(); ++index) {
             if (index != 0) {
                 // With && a write that fails stops those after it. The order is the one
                 // budget_changes returned and must be kept, since the kernel checks each group's
                 // budget against its parent and children.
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
         out += names_of(context).ulimit_flag;
     }},
    {"allowed_by",
     [](std::string& out, const VerdictContext& context) {
         const auto cause = static_cast<std::size_t>(context.verdict.allowed_by);
         // Fills in another row of words with the same context. Those words must not name
         // {allowed_by} themselves, or the two functions would call each other without end.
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
         // The same choice as in {budget_chain}, so that the sentence and the command name one
         // amount.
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
             // The @ marks a group in a limits file and is no part of the group's name. A domain
             // without it is kept whole.
             if (group.starts_with('@')) {
                 group.remove_prefix(1);
             }
             append_escaped(out, group);
         }
     }},
    {"suspects", append_suspects},
    {"broker_rttime_max",
     [](std::string& out, const VerdictContext& context) {
         // Set just while a broker or portal answer is written; in the words of an ordinary
         // verdict this figure is empty.
         if (context.asked != nullptr) {
             append_number(out, context.asked->rttime_usec_max);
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
         if (const auto* session = broker_session(context)) {
             append_escaped(out, session->id);
         }
     }},
    {"session_user",
     [](std::string& out, const VerdictContext& context) {
         if (const auto* session = broker_session(context)) {
             // A session can lack a user name, and the numeric id then stands in for it.
             if (session->user_name.empty()) {
                 out += "user ";
                 append_number(out, session->user_id);
             } else {
                 append_escaped(out, session->user_name);
             }
         }
     }},
    {"session_seat",
     [](std::string& out, const VerdictContext& context) {
         if (const auto* session = broker_session(context)) {
             append_escaped(out, session->seat);
         }
     }},
    {"session_activity",
     [](std::string& out, const VerdictContext& context) {
         if (const auto* session = broker_session(context)) {
             out += session->active ? "active" : "inactive";
         }
     }},
});

// More figures that read the trial and the limits on trying.
constexpr auto trial_figures = std::to_array<Figure>({
    {"refusal",
     [](std::string& out, const VerdictContext& context) {
         // Empty where no trial was made; words with {refusal} belong to verdicts that hold one.
         if (context.verdict.trial) {
             out += context.verdict.trial->reason;
         }
     }},
    {"call",
     [](std::string& out, const VerdictContext& context) { out += names_of(context).call; }},
    {"rttime",
     [](std::string& out, const VerdictContext& context) {
         // Inside a verdict's parentheses, so the hard limit takes none.
         if (const auto* rttime = known(context.facts.permissions.rttime_limit)) {
             append_limit_value(out, rttime->soft, " us");
             out += ", hard ";
             append_limit_value(out, rttime->hard, " us");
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

// Goes through both tables in turn, as spans because the arrays differ in length. The pointer
// leads into constant tables and stays valid for the whole run; null tells append_words to keep
// the name as written.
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
    // `in_command` belongs to the caller and carries over from one call to the next, because a
    // figure may stand inside a command: the opening backquote is then in the piece before the
    // figure and the closing one in the piece after it.
    for (const char c : words) {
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
    // Starts afresh for each row of words, so a command has to open and close within one row. A
    // figure writes to `out` directly, not through append_plain_words, so a backquote in a user
    // name or path is not taken for the edge of a command.
    bool in_command = false;
    while (!words.empty()) {
        const auto open = words.find('{');
        // Searching from npos finds nothing, so the missing "{" needs no test of its own. A "}"
        // ahead of the first "{" is plain text, and a "{" that is never closed leaves the rest as
        // written.
        const auto close = words.find('}', open);
        if (open == std::string_view::npos || close == std::string_view::npos) {
            append_plain_words(out, words, in_command);
            return;
        }
        append_plain_words(out, words.substr(0, open), in_command);
        // In "at {soft} now" the braces are at 3 and 8, so the name is the 4 characters from 4 on,
        // "soft", and the next pass begins at " now".
        const auto name = words.substr(open + 1, close - open - 1);
        if (const auto* figure = find_figure(name)) {
            figure->append(out, context);
        } else {
            out += words.substr(open, close - open + 1);
        }
        // Drops at least the two braces each time, so the loop comes to an end even if the name is
        // empty or unknown.
        words.remove_prefix(close + 1);
    }
}

// Writes one verdict as the answer, its causes in parentheses, and then the remedy as a detail of
// its own. The word tables are indexed by the value of their enum, so their rows have to follow
// the enumerators. `available_as` leads into the figure, as in "available up to priority 50 (".
void append_verdict(std::string& out, const VerdictContext& context,
                    std::string_view available_as) {
    const auto& verdict = context.verdict;
    if (verdict.available) {
        out += "available ";
        out += available_as;
        // Locked memory has no figure to reach: it is available without limit.
        if (context.item != LimitItem::memlock) {
            out += ' ';
            append_number(out, verdict.limit);
        }
        out += " (";
    } else {
        out += "not available (";
    }
    append_words(out, words::cause_words[static_cast<std::size_t>(verdict.cause)], context);
    // The second cause follows the first inside the same parentheses; an empty optional means that
    // there is just one.
    if (verdict.also_cause) {
        out += "; and besides, ";
        append_words(out, words::cause_words[static_cast<std::size_t>(*verdict.also_cause)],
                     context);
    }
    // The reason for not trying comes first, and a trial is looked at only if nothing prevented
    // one. On an available verdict, a trial that is present is read as one that did not confirm
    // it, so a trial that succeeded must not be left in the verdict.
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
        // Asked only once there is a first remedy: a verdict with `also_remedy` alone would show
        // neither.
        if (verdict.also_remedy != Remedy::none) {
            out += "; and besides, ";
            append_words(out, words::remedy_words[static_cast<std::size_t>(verdict.also_remedy)],
                         context);
        }
    }
}

constexpr std::string_view broker_name = "RealtimeKit1";

// Joins the refusals in the order the verdict holds them. An empty list adds nothing, so a verdict
// that withholds something needs at least one refusal to finish the sentence begun by
// append_asked.
void append_broker_refusals(std::string& out, const VerdictContext& context,
                            const std::vector<BrokerRefusal>& refusals) {
    for (std::size_t index = 0; index < refusals.size(); ++index) {
        if (index != 0) {
            out += "; ";
        }
        append_words(out, words::broker_refusal_words[static_cast<std::size_t>(refusals[index])],
                     context);
    }
}

// Who answers a look-up, and what it said.
struct Asked {
    // A reference, so an Asked lasts no longer than the report whose verdict it points to; it is
    // built in the call to append_asked.
    const BrokerVerdict& verdict;
    std::string_view name;
    // The answer, or why there is none; null where nothing was asked.
    const Fact<BrokerLimits>* answer;
    // The broker judges the process's session; the portal leaves that to the
    // broker behind it.
    bool judges_session = false;
};

// Whether to say that the broker judges the process by its user's display
// session: where it does, and no refusal names that session already.
bool judged_by_display_session(const Facts& facts, const BrokerVerdict& verdict) {
    // Null where there are no broker facts or the session could not be read; the remark is then
    // left out, as there is no known session to speak of.
    const auto* session = facts.broker ? known(facts.broker->session) : nullptr;
    return session != nullptr && session->source == LoginSession::Source::display &&
           std::none_of(verdict.refusals.begin(), verdict.refusals.end(),
                        [](BrokerRefusal refusal) {
                            return refusal == BrokerRefusal::display_session_remote ||
                                   refusal == BrokerRefusal::display_session_at_no_seat;
                        });
}

// Shared by the broker and the portal. The state is settled first: the cases where nobody was
// asked return before the answer is touched, since it may be null there. An answer is then written
// in one order: what would be granted, the refusals, the limits behind it, the remark on the
// session and the remedy.
void append_asked(std::string& out, const Facts& facts, const Asked& asked) {
    const auto& verdict = asked.verdict;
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
            if (asked.answer != nullptr) {
                // The fact holds the reason for the failure in this state, and append_fact writes
                // it. The lambda is there because append_fact needs a writer for a value, and it
                // writes nothing.
                append_fact(out, *asked.answer, [](std::string&, const BrokerLimits&) {});
            }
            return;
        case BrokerVerdict::State::answered:
            break;
    }
    // Relies on the verdict: State::answered requires an answer that is not null and that holds
    // limits. With a null pointer the dereference is undefined, and with an Unavailable std::get
    // throws.
    const auto& limits = std::get<BrokerLimits>(*asked.answer);
    // The remedy's words take their figures from a verdict of their own.
    Verdict remedy;
    // Copied so that the context carries the same remedy. Its other fields keep their defaults, so
    // words used for a broker must not lean on figures such as {figure} or {line}.
    remedy.remedy = verdict.remedy;
    // Refers to the local `remedy` and to the limits in the report, both of which outlast every
    // append below. This is where `asked` is set, which gives {broker_rttime_max} its value.
    const VerdictContext context{facts, remedy, LimitItem::rtprio, &limits};
    out += asked.name;
    // Tested first, and its sentence promises the nice value as well; `grants_nice` is not looked
    // at then, so a verdict that grants real-time scheduling is taken to grant nice too.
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
    // Written after a refusal as well as after a grant, so that the reader can hold the answer
    // against the limits it came from.
    out += " (MaxRealtimePriority ";
    append_number(out, limits.max_real_time_priority);
    out += ", MinNiceLevel ";
    append_number(out, limits.min_nice_level);
    out += ", RTTimeUSecMax ";
    append_number(out, limits.rttime_usec_max);
    out += " us)";
    // The portal leaves `judges_session` false, so this remark can appear in the broker's entry
    // alone.
    if (asked.judges_session && judged_by_display_session(facts, verdict)) {
        out += "; ";
        append_words(out, words::judged_by_display_session, context);
    }
    if (verdict.remedy != Remedy::none) {
        start_detail(out, "what to do");
        append_words(out, words::remedy_words[static_cast<std::size_t>(verdict.remedy)], context);
    }
}

void append_broker(std::string& out, const Report& report) {
    const auto& broker = report.facts.broker;
    // The address of the limits is taken inside the report, which outlives the call. Null goes
    // with the states in which nobody was asked.
    append_asked(out, report.facts,
                 {report.verdicts.broker, broker_name, broker ? &broker->limits : nullptr, true});
}

// Shown in a Flatpak sandbox, or where whether the process is in one is unknown.
void append_portal(std::string& out, const Report& report) {
    const auto& facts = report.facts;
    // Without knowing about the sandbox there is no saying whether the portal applies, so the
    // failure is written in place of an answer and the portal's facts are not read.
    if (const auto* failure = std::get_if<Unavailable>(&facts.in_flatpak_sandbox)) {
        out += "whether the process is in a Flatpak sandbox is ";
        append_unavailable(out, *failure);
        return;
    }
    const auto& portal = facts.real_time_portal;
    append_asked(out, facts,
                 {report.verdicts.portal, "the Realtime portal", portal ? &*portal : nullptr});
}

bool in_or_maybe_in_sandbox(const Report& report) {
    // Unknown counts as a yes, so that the entry appears and append_portal can tell why it is
    // unknown.
    const auto* in_sandbox = known(report.facts.in_flatpak_sandbox);
    return in_sandbox == nullptr || *in_sandbox;
}

// Each thread that waited long, with what this report sees competing for its
// CPUs: its rivals, real-time throttling, and the fair server, which since
// Linux 6.12 runs waiting ordinary threads for a share of each second.
void append_kept_waiting(std::string& out, const Report& report) {
    const auto& facts = report.facts;
    const auto& kept_waiting = report.verdicts.kept_waiting;
    // Having none is written out with the two thresholds, so that the reader can see what counted
    // as a long wait.
    if (kept_waiting.empty()) {
        out += "none: no real-time thread waited for a CPU ";
        // Whole division in both figures: a threshold of 50 thousandths reads as 5%, while 55
        // would read the same, so the constants should be whole percents and whole milliseconds.
        append_number(out, large_wait_thousandths / 10);
        out += "% of its life and ";
        append_number(out, least_large_wait_ns / 1'000'000);
        out += " ms or more";
        return;
    }
    for (std::size_t index = 0; index < kept_waiting.size(); ++index) {
        // The verdict keeps thread ids, not rows, so each is looked up again; an id that the table
        // does not hold is passed over.
        const ThreadRow* row = row_of(facts, kept_waiting[index]);
        if (row == nullptr) {
            continue;
        }
        // The first thread continues the line of the entry's own title; each later one opens an
        // entry with the title repeated.
        if (index != 0) {
            start_entry(out, "real-time threads kept waiting");
        }
        // Takes for granted that a thread in `kept_waiting` has waits that were read. An empty
        // optional here would be undefined behaviour, and an unreadable fact would make std::get
        // throw.
        const auto& waits = std::get<ThreadWaits>(*row->waits);
        out += "thread ";
        append_number(out, row->tid);
        out += " (";
        append_escaped(out, row->name);
        out += ") waited ";
        append_share(out, waits.run_delay_ns, waits.lifetime_ns);
        out += " of its life for a CPU (";
        append_duration(out, waits.run_delay_ns);
        out += ")";
        // Null both where rivals were not looked for and where the look failed. Either way the
        // text says "unknown" rather than "none", which would wrongly lead to the conclusion in
        // the last branch.
        const auto* rivals = row->rivals ? known(*row->rivals) : nullptr;
        if (rivals == nullptr) {
            out += ": which threads elsewhere may run on its CPUs is unknown";
        } else if (rivals->count > 0) {
            out += ": ";
            append_number(out, rivals->count);
            out += rivals->count == 1 ? " thread" : " threads";
            out += " elsewhere at its priority or above may run on its CPUs";
            start_detail(out, "what to do");
            out +=
                "give it a priority above theirs, or CPUs they do not use (sched_setaffinity); "
                "see its rivals under Real-time threads";
        } else {
            // Reached with a count of 0, so the cause is narrowed by elimination to what the count
            // of rivals leaves out: the process's own threads, throttling and the fair server. No
            // remedy is given, as the report does not tell which of them it was.
            out +=
                ": no thread elsewhere at its priority or above may run on its CPUs, so threads "
                "of its own process at a higher priority, real-time throttling or the fair "
                "server's share for waiting ordinary threads took them";
        }
    }
}

// On cgroup v2 with the cpu controller, what a nice value orders: the threads
// of the process's group among themselves; the group's weight and cap decide
// its share against the rest of the system.
bool group_weighs_threads(const Report& report) {
    // Guards append_what_nice_decides, which uses the group and its weight without a test of its
    // own. Loosening this condition means adding those tests there.
    const auto& group = report.facts.system.group_cpu;
    return group && known(group->weight) != nullptr;
}

void append_what_nice_decides(std::string& out, const Report& report) {
    const auto& system = report.facts.system;
    // Valid because group_weighs_threads has found the optional filled and the weight known.
    const auto& group = *system.group_cpu;
    out += "the order of threads within the control group ";
    const auto* control_group = known(system.control_group);
    append_escaped(out, control_group ? std::string_view(control_group->path) : "of the process");
    out += " only: its cpu.weight ";
    append_number(out, *known(group.weight));
    out += " shares the CPU between it and the groups beside it";
    const auto* max = known(group.max);
    // An empty `quota_us` means that the group has no cap, so the sentence ends with the weight. A
    // quota of 150000 per period of 100000 gives 1500 thousandths, written as "150.0% of one CPU".
    if (max && max->quota_us) {
        out += ", and its cpu.max caps it at ";
        append_share(out, *max->quota_us, max->period_us);
        out += " of one CPU";
        // The advice is given only where the cap has held the group back at least once; a cap that
        // was never reached is mentioned without a remedy.
        if (const auto* throttling = known(group.throttling);
            throttling && throttling->throttled_periods > 0) {
            out += ", which held it back in ";
            append_number(out, throttling->throttled_periods);
            out += " of ";
            append_number(out, throttling->periods);
            out += " periods";
            start_detail(out, "what to do");
            out +=
                "raise or remove the group's cap (cpu.max in its folder; for a systemd unit, "
                "CPUQuota=), or give the group a higher cpu.weight (for a systemd unit, "
                "CPUWeight=)";
        }
    }
}

// Each entry has a title, the function that writes its text and, in some, a condition for showing
// it. The conditions are also preconditions: append_what_nice_decides, for one, must not run where
// its condition is false, so the two should be changed together.
constexpr auto verdict_entries = std::to_array<Entry>({
    {"real-time scheduling",
     [](std::string& out, const Report& report) {
         // The context is a temporary that lives until append_verdict returns. Its LimitItem has
         // to match the verdict beside it, since the figures take the names, limits and wanted
         // values from the item and not from the verdict.
         append_verdict(out, {report.facts, report.verdicts.real_time, LimitItem::rtprio},
                        "up to priority");
     }},
    {"lower nice value",
     [](std::string& out, const Report& report) {
         append_verdict(out, {report.facts, report.verdicts.raise_priority, LimitItem::nice},
                        "down to nice");
     }},
    {"real-time broker", append_broker},
    {"real-time portal", append_portal, in_or_maybe_in_sandbox},
    {"what nice decides", append_what_nice_decides, group_weighs_threads},
    {"locking all memory",
     [](std::string& out, const Report& report) {
         // append_verdict writes no figure for memlock, so this phrase has to be complete by
         // itself: "available without limit (".
         append_verdict(out, {report.facts, report.verdicts.memory_locking, LimitItem::memlock},
                        "without limit");
     }},
    {"real-time threads kept waiting", append_kept_waiting,
     [](const Report& report) { return has_real_time_threads(report.facts); }},
    // What else on the real-time threads' CPUs takes their time.
    {"CPU frequency", append_frequency_delay, frequency_delay_found},
    {"idle states", append_idle_delay, idle_delay_found},
    {"device interrupts", append_interrupts_delay, interrupts_delay_found},
    {"SMT", append_smt_delay, smt_delay_found},
    {"page faults", append_faults_delay, faults_delay_found},
    {"virtual machine", append_machine_delay, machine_delay_found},
    {"other delays", append_no_delays, no_delays_found},
});

}  // namespace

// Joins the table to its heading. It is initialised at compile time, so it can be read during the
// start-up of other files, and it refers to `verdict_entries`, which lasts for the whole run.
constinit const Section verdict_section{.heading = "Verdict", .entries = verdict_entries};

}  // namespace kiv::diagnostics::rendering
