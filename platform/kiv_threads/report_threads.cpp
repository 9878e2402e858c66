// The thread table: one row per thread of the process, under the heading that
// counts them.

#include <sched.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "report_entries.hpp"
#include "report_values.hpp"

namespace kiv::diagnostics::rendering {

namespace {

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

// After the heading: the count and the table, or why there is none.
void append_threads(std::string& out, const Report& report) {
    const auto& threads = report.facts.threads;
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

}  // namespace

constinit const Section threads_section{.heading = "Threads",
                                        .append_after_heading = append_threads};

}  // namespace kiv::diagnostics::rendering
