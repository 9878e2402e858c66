// The thread table: one row per thread of the process, under the heading that
// counts them.

#include <sched.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "report/report_entries.hpp"
#include "report/report_lines.hpp"
#include "report/report_values.hpp"

namespace kiv::diagnostics::rendering {

namespace {

// The padded columns of the thread table; NAME follows them, unpadded, so that
// no line ends in spaces and a long name does not widen the others.
struct Column {
    std::string_view header;
    // A plain function pointer, so a cell writer has to be a lambda without captures. It appends
    // the text alone; append_thread_table measures that text and adds the padding.
    void (*append_cell)(std::string& out, const ThreadRow& row);
};

// The size is written out by hand: a sixth row does not compile until it is raised, while a row
// taken out without lowering it would leave a null append_cell for the table to call. The rows
// stand in the order of the columns on the page.
constexpr std::array<Column, 5> thread_columns{{
    {"TID", [](std::string& out, const ThreadRow& row) { append_number(out, row.tid); }},
    {"POLICY", [](std::string& out, const ThreadRow& row) { append_policy(out, row.policy); }},
    // A value that the thread's policy does not use is shown as ps shows it, "-".
    {"RTPRIO",
     [](std::string& out, const ThreadRow& row) {
         const int policy = row.policy;
         // Names the policies without a real-time priority rather than those with one, so a policy
         // number unknown here still shows its figure.
         if (policy == SCHED_OTHER || policy == SCHED_BATCH || policy == SCHED_IDLE ||
             policy == SCHED_DEADLINE) {
             out += '-';
         } else {
             append_number(out, row.real_time_priority);
         }
     }},
    {"NICE",
     [](std::string& out, const ThreadRow& row) {
         // SCHED_DEADLINE is in this list and in the one for RTPRIO, so such a thread has "-" in
         // both columns. An unknown policy shows its nice value.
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

// The cell must not be wider than `width`: the subtraction is unsigned, so a longer cell would ask
// for a huge run of spaces. With cell_start 10, out.size() 13 and width 6, three spaces are added.
void pad_to(std::string& out, std::size_t cell_start, std::size_t width) {
    out.append(width - (out.size() - cell_start), ' ');
}

// Works in two passes over the same append_cell functions: the first finds the widest text of each
// column, the second writes the lines. An append_cell has to write the same text for a row both
// times, or the precondition of pad_to breaks.
void append_thread_table(std::string& out, const std::vector<ThreadRow>& rows) {
    // Each cell is measured by writing it to one scratch string, so that the
    // table and its widths cannot disagree on how a cell is written.
    std::array<std::size_t, thread_columns.size()> widths{};
    std::string scratch;
    for (std::size_t column = 0; column < thread_columns.size(); ++column) {
        // Starting from the header keeps a column at least as wide as its title, also where there
        // are no rows: RTPRIO takes 6 even if its cells are all "-".
        widths[column] = thread_columns[column].header.size();
        for (const auto& row : rows) {
            scratch.clear();
            thread_columns[column].append_cell(scratch, row);
            widths[column] = std::max(widths[column], scratch.size());
        }
    }

    // The newline comes before each line, not after it: the heading's line is still open here, and
    // nothing is left dangling after the last row.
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

// After the heading: the count and the table, or why there is none.
void append_threads(std::string& out, const Report& report) {
    const auto& threads = report.facts.threads;
    // Null means that the fact holds Unavailable instead of rows, which is what makes the std::get
    // below valid.
    const auto* rows = known(threads);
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

// Real-time threads ---------------------------------------------------------

void append_rival(std::string& out, const Rival& rival) {
    append_escaped(out, rival.name);
    out += " (";
    // On Linux a process's main thread has the process id as its own tid, so the "thread ... of"
    // part is written just for other threads.
    if (rival.tid != rival.pid) {
        out += "thread ";
        append_number(out, rival.tid);
        out += " of ";
    }
    out += "process ";
    append_number(out, rival.pid);
    out += ", ";
    append_policy(out, rival.policy);
    // Deadline threads have no real-time priority, so the policy stands without a figure.
    if (rival.policy != SCHED_DEADLINE) {
        out += ' ';
        append_number(out, rival.real_time_priority);
    }
    out += ", CPUs ";
    append_cpu_list(out, rival.affinity);
    out += ')';
}

// `rivals.count` is the total, while `rivals.strongest` may name fewer. With a count of 5 and 3
// named, the list ends in ", and 2 more"; with a count of 0 the sentence reads "none elsewhere ...
// may run on its CPUs".
void append_rivals(std::string& out, const ThreadRow& row, const Rivals& rivals) {
    if (rivals.count == 0) {
        out += "none elsewhere ";
    } else {
        append_number(out, rivals.count);
        out += " elsewhere ";
    }
    if (row.policy == SCHED_DEADLINE) {
        out += "under SCHED_DEADLINE";
    } else {
        out += "at priority ";
        append_number(out, row.real_time_priority);
        out += " or above, or under SCHED_DEADLINE,";
    }
    out += " may run on its CPUs";
    for (std::size_t index = 0; index < rivals.strongest.size(); ++index) {
        out += index == 0 ? ": " : ", ";
        append_rival(out, rivals.strongest[index]);
    }
    // The test also keeps the unsigned subtraction below from wrapping.
    if (rivals.strongest.size() < rivals.count) {
        out += ", and ";
        append_number(out, rivals.count - rivals.strongest.size());
        out += " more";
    }
    if (rivals.processes_unreadable > 0) {
        out += "; ";
        append_number(out, rivals.processes_unreadable);
        out += rivals.processes_unreadable == 1 ? " process" : " processes";
        out += " could not be read, and may hold more";
    }
}

void append_interrupt_threads(std::string& out, InterruptThreads threads) {
    switch (threads) {
        case InterruptThreads::not_threaded:
            out +=
                "not forced into threads (neither threadirqs on the kernel command line nor a "
                "PREEMPT_RT kernel): most run ahead of every thread, and those a driver threads "
                "itself run as irq/ threads at SCHED_FIFO 50";
            // Leaves before the shared ending, which speaks of handlers that do run as irq/
            // threads and would contradict this text.
            return;
        case InterruptThreads::threadirqs:
            out += "threaded (threadirqs on the kernel command line)";
            break;
        case InterruptThreads::real_time_kernel:
            out += "threaded (a PREEMPT_RT kernel)";
            break;
    }
    out += ": their irq/ threads run at SCHED_FIFO 50, ahead of real-time threads below it";
}

void append_real_time_threads(std::string& out, const Report& report) {
    const auto& facts = report.facts;
    const auto* rows = known(facts.threads);
    if (!rows) {
        // Taken before the entry's first character, so that wrap_lines is given the whole entry
        // and not what was written before it.
        const auto entry_start = out.size();
        out += "\n  ";
        append_unavailable(out, std::get<Unavailable>(facts.threads));
        wrap_lines(out, entry_start);
        return;
    }
    // Counted ahead of the loop that writes the entries, because the figure goes on the heading's
    // line.
    const auto count = static_cast<std::size_t>(
        std::count_if(rows->begin(), rows->end(),
                      [](const ThreadRow& row) { return is_real_time_or_deadline(row.policy); }));
    out += " (";
    append_number(out, count);
    out += ')';
    if (count == 0) {
        start_entry(out, "none");
        out += "no thread of the process is real-time or deadline, so no rivals were looked for";
        return;
    }
    // There are two levels here: an empty optional leaves the entry out, while a fact that is
    // present but could not be read is written with its reason. The same holds for `row.waits` and
    // `row.rivals` below.
    if (facts.system.interrupt_threads) {
        const auto entry_start = out.size();
        start_entry(out, "interrupt handlers");
        append_fact(out, *facts.system.interrupt_threads, append_interrupt_threads);
        wrap_lines(out, entry_start);
    }
    for (const ThreadRow& row : *rows) {
        if (!is_real_time_or_deadline(row.policy)) {
            continue;
        }
        const auto entry_start = out.size();
        out += "\n  thread ";
        append_number(out, row.tid);
        out += ": ";
        append_escaped(out, row.name);
        out += ", ";
        append_policy(out, row.policy);
        if (row.policy != SCHED_DEADLINE) {
            out += ' ';
            append_number(out, row.real_time_priority);
        }
        out += ", CPUs ";
        append_fact(out, row.affinity, append_cpu_list);
        if (row.waits) {
            start_detail(out, "waited for a CPU");
            append_fact(out, *row.waits, append_waits);
        }
        if (row.rivals) {
            start_detail(out, "rivals");
            // append_fact hands over just the string and the value, so the row is captured for its
            // policy and priority. The lambda runs before append_fact returns, so the reference
            // stays valid.
            append_fact(out, *row.rivals, [&row](std::string& text, const Rivals& rivals) {
                append_rivals(text, row, rivals);
            });
        }
        wrap_lines(out, entry_start);
    }
}

}  // namespace

// Initialised at compile time, so code in other files can read the section without depending on
// the order of static initialisation.
constinit const Section threads_section{.heading = "Threads",
                                        .append_after_heading = append_threads};

constinit const Section real_time_threads_section{.heading = "Real-time threads",
                                                  .append_after_heading = append_real_time_threads};

}  // namespace kiv::diagnostics::rendering
