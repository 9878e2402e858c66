#pragma once

// Entries: one row per label, with how its value is written from the facts;
// and sections, a heading over a table of entries.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "facts.hpp"
#include "reading/user_configuration.hpp"
#include "verdicts.hpp"

namespace kiv::diagnostics::rendering {

// What the report is written from: the facts, the verdicts, and what is
// worked out from the facts once for several entries.
struct Report {
    const Facts& facts;
    const Verdicts& verdicts;
    std::vector<ThreadNote> notes;
    // What the next login would set, where the configuration is known.
    std::optional<LoginLimits> next_login;
};

struct Entry {
    std::string_view label;
    void (*append_value)(std::string& out, const Report& report);
    // Whether the entry is shown at all; null for always.
    bool (*shown)(const Report& report) = nullptr;
};

struct Section {
    std::string_view heading;
    // What follows the heading on its line or below it, besides the entries,
    // such as a process id or the thread table; null for nothing.
    void (*append_after_heading)(std::string& out, const Report& report) = nullptr;
    std::span<const Entry> entries = {};
};

void start_entry(std::string& out, std::string_view label);

// A second-level line under an entry, such as a verdict's remedy.
void start_detail(std::string& out, std::string_view label);

// An entry with one line for each item: the first item's label is already
// written by the entries' loop, the others' here.
template <typename Item, typename AppendItem>
void append_each(std::string& out, std::string_view label, const std::vector<Item>& items,
                 AppendItem append_item) {
    for (std::size_t index = 0; index < items.size(); ++index) {
        if (index != 0) {
            start_entry(out, label);
        }
        append_item(out, items[index]);
    }
}

// The entries that are shown, each kept within the report's width.
void append_entries(std::string& out, const Report& report, std::span<const Entry> entries);

// The report's sections, each defined beside the entries of its concern:
// report_sections.cpp the facts', report_threads.cpp the thread table's,
// report_cpus.cpp the real-time threads' CPUs' and report_verdicts.cpp the
// verdicts'. render.cpp puts them in order.
extern const Section process_section;
extern const Section calling_thread_section;
extern const Section permissions_section;
extern const Section configuration_section;
extern const Section system_section;
extern const Section priority_ranges_section;
extern const Section threads_section;
extern const Section real_time_threads_section;
extern const Section cpus_section;
extern const Section verdict_section;

}  // namespace kiv::diagnostics::rendering
