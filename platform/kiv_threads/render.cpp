#include "render.hpp"

#include <sched.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace kiv::diagnostics {

namespace {

template <typename Integer>
void append_number(std::string& out, Integer value) {
    // Wide enough for any 64-bit integer with its sign.
    std::array<char, 24> digits;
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
        append_unavailable(out, std::get<Unavailable>(fact));
    }
}

void start_section(std::string& out, std::string_view header) {
    out += "\n\n";
    out += header;
}

void start_entry(std::string& out, std::string_view label) {
    out += "\n  ";
    out += label;
    out += ": ";
}

std::string_view policy_name(int policy) {
    switch (policy) {
        case SCHED_OTHER:
            return "SCHED_OTHER";
        case SCHED_BATCH:
            return "SCHED_BATCH";
        case SCHED_IDLE:
            return "SCHED_IDLE";
        case SCHED_FIFO:
            return "SCHED_FIFO";
        case SCHED_RR:
            return "SCHED_RR";
        case SCHED_DEADLINE:
            return "SCHED_DEADLINE";
        default:
            return {};
    }
}

void append_policy(std::string& out, int policy) {
    if (const auto name = policy_name(policy); !name.empty()) {
        out += name;
        return;
    }
    out += "unknown (";
    append_number(out, policy);
    out += ')';
}

// In the style of /sys/devices/system/cpu/online: runs of two or more as a-b.
void append_cpu_list(std::string& out, const CpuList& cpus) {
    if (cpus.empty()) {
        out += "none";
        return;
    }
    for (std::size_t first = 0; first < cpus.size();) {
        std::size_t last = first;
        while (last + 1 < cpus.size() && cpus[last + 1] == cpus[last] + 1) {
            ++last;
        }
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

void append_limit_value(std::string& out, std::uint64_t value, std::string_view unit) {
    if (value == unlimited) {
        out += "unlimited";
        return;
    }
    append_number(out, value);
    out += unit;
}

void append_limit(std::string& out, const ResourceLimit& limit, std::string_view unit) {
    append_limit_value(out, limit.soft, unit);
    out += " (hard ";
    append_limit_value(out, limit.hard, unit);
    out += ')';
}

// Milliseconds, rounded to the microsecond, with no trailing zeros after the point.
void append_milliseconds(std::string& out, std::chrono::nanoseconds duration) {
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
    while (fraction % 10 == 0) {
        fraction /= 10;
        --decimals;
    }
    out += '.';
    std::array<char, 3> padded{'0', '0', '0'};
    const auto result = std::to_chars(padded.data(), padded.data() + padded.size(), fraction);
    const auto length = static_cast<int>(result.ptr - padded.data());
    out.append(static_cast<std::size_t>(decimals - length), '0');
    out.append(padded.data(), result.ptr);
}

std::string_view preemption_name(Preemption preemption) {
    switch (preemption) {
        case Preemption::real_time:
            return "PREEMPT_RT";
        case Preemption::dynamic:
            return "PREEMPT_DYNAMIC";
        case Preemption::full:
            return "PREEMPT";
        case Preemption::voluntary:
            return "PREEMPT_VOLUNTARY";
        case Preemption::lazy:
            return "PREEMPT_LAZY";
        case Preemption::none:
            return "none";
    }
    return "none";
}

std::string_view seccomp_mode_name(SeccompMode mode) {
    switch (mode) {
        case SeccompMode::disabled:
            return "disabled";
        case SeccompMode::strict:
            return "strict";
        case SeccompMode::filter:
            return "filter";
    }
    return "disabled";
}

void append_header(std::string& out, const Facts& facts) {
    out += "Priority diagnostics for process ";
    append_number(out, facts.pid);
    out += " (";
    append_fact(out, facts.process_name,
                [](std::string& text, const std::string& name) { append_escaped(text, name); });
    out += ')';
}

void append_calling_thread(std::string& out, const CallingThread& thread) {
    out += "\n\nCalling thread ";
    append_number(out, thread.tid);
    const auto* scheduling = known(thread.scheduling);
    const auto append_scheduling_entry = [&](std::string_view label, auto append_value) {
        start_entry(out, label);
        if (scheduling) {
            append_value(*scheduling);
        } else {
            append_unavailable(out, std::get<Unavailable>(thread.scheduling));
        }
    };
    append_scheduling_entry("policy", [&](const Scheduling& s) { append_policy(out, s.policy); });
    append_scheduling_entry("real-time priority",
                            [&](const Scheduling& s) { append_number(out, s.real_time_priority); });
    append_scheduling_entry("nice", [&](const Scheduling& s) { append_number(out, s.nice); });
    append_scheduling_entry("reset on fork",
                            [&](const Scheduling& s) { out += s.reset_on_fork ? "yes" : "no"; });

    start_entry(out, "CPU affinity");
    append_fact(out, thread.affinity, append_cpu_list);

    if (scheduling && scheduling->policy == SCHED_DEADLINE) {
        start_entry(out, "deadline parameters");
        out += "runtime ";
        append_number(out, scheduling->deadline.runtime_ns);
        out += " ns, deadline ";
        append_number(out, scheduling->deadline.deadline_ns);
        out += " ns, period ";
        append_number(out, scheduling->deadline.period_ns);
        out += " ns";
    }
}

void append_permissions(std::string& out, const Permissions& permissions) {
    start_section(out, "Permissions");
    start_entry(out, "CAP_SYS_NICE");
    append_fact(out, permissions.cap_sys_nice,
                [&permissions](std::string& text, const CapabilitySets& sets) {
                    const bool held = sets.effective;
                    text += held ? "held" : "not held";
                    const auto* in_user_namespace = known(permissions.in_user_namespace);
                    if (held && in_user_namespace && *in_user_namespace) {
                        text +=
                            " in this process's user namespace only; the kernel asks for it in the "
                            "initial one";
                    }
                });
    const auto append_plain_limit = [](std::string& text, const ResourceLimit& limit) {
        append_limit(text, limit, "");
    };
    start_entry(out, "RLIMIT_NICE");
    append_fact(out, permissions.nice_limit, append_plain_limit);
    start_entry(out, "RLIMIT_RTPRIO");
    append_fact(out, permissions.rtprio_limit, append_plain_limit);
    start_entry(out, "RLIMIT_RTTIME");
    append_fact(out, permissions.rttime_limit, [](std::string& text, const ResourceLimit& limit) {
        append_limit(text, limit, " us");
    });
    start_entry(out, "seccomp");
    append_fact(out, permissions.seccomp,
                [](std::string& text, SeccompMode mode) { text += seccomp_mode_name(mode); });
}

void append_system(std::string& out, const System& system) {
    start_section(out, "System");
    start_entry(out, "online CPUs");
    append_fact(out, system.online_cpus, append_cpu_list);
    start_entry(out, "real-time throttling");
    append_fact(out, system.real_time_throttling,
                [](std::string& text, const RealTimeThrottling& throttling) {
                    if (throttling.runtime_us == -1) {
                        text += "off";
                        return;
                    }
                    append_number(text, throttling.runtime_us);
                    text += " us per ";
                    append_number(text, throttling.period_us);
                    text += " us";
                });
    start_entry(out, "autogroup nice");
    append_fact(out, system.autogroup_nice, append_number<int>);
    start_entry(out, "kernel preemption");
    append_fact(out, system.preemption, [](std::string& text, Preemption preemption) {
        text += preemption_name(preemption);
    });
}

void append_range(std::string& out, const PriorityRange& range) {
    append_number(out, range.min);
    out += "..";
    append_number(out, range.max);
}

void append_priority_ranges(std::string& out, const PriorityRanges& ranges) {
    start_section(out, "Priority ranges");
    start_entry(out, "SCHED_OTHER");
    append_fact(out, ranges.other, append_range);
    start_entry(out, "SCHED_BATCH");
    append_fact(out, ranges.batch, append_range);
    start_entry(out, "SCHED_IDLE");
    append_fact(out, ranges.idle, append_range);
    start_entry(out, "SCHED_FIFO");
    append_fact(out, ranges.fifo, append_range);
    start_entry(out, "SCHED_RR");
    append_fact(out, ranges.round_robin, append_range);
    out += " (time slice ";
    append_fact(out, ranges.round_robin_time_slice,
                [](std::string& text, std::chrono::nanoseconds slice) {
                    append_milliseconds(text, slice);
                    text += " ms";
                });
    out += ')';
}

// The padded columns of the thread table; NAME follows them, unpadded, so that
// no line ends in spaces and a long name does not widen the others.
struct Column {
    std::string_view header;
    void (*append_cell)(std::string& out, const ThreadRow& row);
};

constexpr std::array<Column, 5> thread_columns{{
    {"TID", [](std::string& out, const ThreadRow& row) { append_number(out, row.tid); }},
    {"POLICY", [](std::string& out, const ThreadRow& row) { append_policy(out, row.policy); }},
    {"RTPRIO",
     [](std::string& out, const ThreadRow& row) { append_number(out, row.real_time_priority); }},
    {"NICE", [](std::string& out, const ThreadRow& row) { append_number(out, row.nice); }},
    {"CPUS", [](std::string& out,
                const ThreadRow& row) { append_fact(out, row.affinity, append_cpu_list); }},
}};

constexpr std::string_view column_gap = "  ";

void pad_to(std::string& out, std::size_t cell_start, std::size_t width) {
    out.append(width - (out.size() - cell_start), ' ');
}

void append_thread_table(std::string& out, const std::vector<ThreadRow>& rows) {
    // Each cell is measured by writing it to one scratch string, so that the
    // table and its widths cannot disagree on how a cell is written.
    std::array<std::size_t, thread_columns.size()> widths{};
    std::string scratch;
    for (std::size_t column = 0; column < thread_columns.size(); ++column) {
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
            if (column + 1 == thread_columns.size() && row.name.empty()) {
                break;  // nothing follows, so no padding to leave trailing
            }
            pad_to(out, cell_start, widths[column]);
            out += column_gap;
        }
        append_escaped(out, row.name);
    }
}

void append_threads(std::string& out, const Fact<std::vector<ThreadRow>>& threads) {
    const auto* rows = known(threads);
    if (!rows) {
        start_section(out, "Threads");
        out += "\n  ";
        append_unavailable(out, std::get<Unavailable>(threads));
        return;
    }
    start_section(out, "Threads (");
    append_number(out, rows->size());
    out += ')';
    append_thread_table(out, *rows);
}

void append_verdict(std::string& out, std::string_view label, const Verdict& verdict,
                    std::string_view available_as) {
    start_entry(out, label);
    if (verdict.available) {
        out += "available ";
        out += available_as;
        out += ' ';
        append_number(out, verdict.limit);
        out += " (";
    } else {
        out += "not available (";
    }
    out += verdict.why;
    out += ')';
}

void append_verdicts(std::string& out, const Verdicts& verdicts) {
    start_section(out, "Verdict");
    append_verdict(out, "real-time scheduling", verdicts.real_time, "up to priority");
    append_verdict(out, "raising priority", verdicts.raise_priority, "down to nice");
}

// Room for the fixed sections and a thread row of ordinary length, so that a
// typical report is built without the string growing.
std::size_t expected_size(const Facts& facts) {
    constexpr std::size_t fixed_sections = 2048;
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
    std::string out;
    out.reserve(expected_size(facts));
    append_header(out, facts);
    append_calling_thread(out, facts.calling_thread);
    append_permissions(out, facts.permissions);
    append_system(out, facts.system);
    append_priority_ranges(out, facts.priority_ranges);
    append_threads(out, facts.threads);
    append_verdicts(out, verdicts);
    return out;
}

void append_escaped(std::string& out, std::string_view name) {
    constexpr std::string_view hex_digits = "0123456789abcdef";
    std::size_t plain_start = 0;
    for (std::size_t index = 0; index < name.size(); ++index) {
        const auto byte = static_cast<unsigned char>(name[index]);
        const bool printable = byte >= 0x20 && byte <= 0x7e;
        if (printable && byte != '\\') {
            continue;
        }
        out.append(name, plain_start, index - plain_start);
        plain_start = index + 1;
        if (byte == '\\') {
            out += "\\\\";
            continue;
        }
        const char escape[] = {'\\', 'x', hex_digits[byte >> 4], hex_digits[byte & 0x0f]};
        out.append(escape, sizeof escape);
    }
    out.append(name, plain_start);
}

}  // namespace kiv::diagnostics
