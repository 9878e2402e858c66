/*
 * Builds the report in a single pass over a fixed table of section pointers, whose order is the
 * order of the text. What several sections need is derived once into a Report and handed to them,
 * so the sections read the same facts, verdicts and notes. A blank line goes between two sections
 * and nothing after the last. The same table yields the layout, so headings and labels listed
 * there cannot drift from those rendered.
 */
#include "report/render.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "reading/user_configuration.hpp"
#include "report/report_entries.hpp"

namespace kiv::diagnostics {

namespace {

using rendering::Report;
using rendering::Section;

// The report's sections in order; each is defined with its entries.
constexpr auto sections = std::to_array<const Section*>({
    &rendering::process_section,
    &rendering::calling_thread_section,
    &rendering::permissions_section,
    &rendering::configuration_section,
    &rendering::system_section,
    &rendering::priority_ranges_section,
    &rendering::threads_section,
    &rendering::real_time_threads_section,
    &rendering::cpus_section,
    &rendering::verdict_section,
});

// Room for the fixed sections and a thread row of ordinary length, so that a
// typical report is built without the string growing.
std::size_t expected_size(const Facts& facts) {
    constexpr std::size_t fixed_sections = 4096;
    constexpr std::size_t per_thread = 64;
    const auto* rows = known(facts.threads);
    // The result is just a reservation: a low estimate costs a reallocation, not correctness. With
    // 10 thread rows it is 4096 + 640 = 4736 bytes; if the threads could not be read, the fixed
    // part stands alone.
    std::size_t size = fixed_sections;
    if (rows) {
        size += rows->size() * per_thread;
    }
    return size;
}

}  // namespace

std::string render(const Facts& facts, const Verdicts& verdicts) {
    const auto* configuration = known(facts.configuration);
    // Without a readable configuration the limits stay nullopt, which is distinct from limits that
    // were worked out.
    const Report report{
        facts, verdicts, notes_on_calling_thread(facts),
        configuration ? std::optional(limits_set_at_login(*configuration, StaleGroups::counted))
                      : std::nullopt};
    std::string out;
    out.reserve(expected_size(facts));
    for (const auto* section : sections) {
        if (section != sections.front()) {
            out += "\n\n";
        }
        out += section->heading;
        if (section->append_after_heading) {
            section->append_after_heading(out, report);
        }
        rendering::append_entries(out, report, section->entries);
    }
    return out;
}

std::vector<SectionLayout> report_layout() {
    std::vector<SectionLayout> layout;
    for (const auto* section : sections) {
        SectionLayout entries{section->heading, {}};
        for (const auto& entry : section->entries) {
            // An entry without a predicate in `shown` counts as always shown.
            entries.entries.push_back({entry.label, entry.shown == nullptr});
        }
        layout.push_back(std::move(entries));
    }
    return layout;
}

}  // namespace kiv::diagnostics
