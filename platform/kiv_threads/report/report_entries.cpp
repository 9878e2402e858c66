/*
 * Writes the shown entries of a table as indented "label: value" lines, wrapping each once its
 * value is written.
 */
#include "report/report_entries.hpp"

#include "report/report_lines.hpp"

namespace kiv::diagnostics::rendering {

void start_entry(std::string& out, std::string_view label) {
    // The newline leads, ending whatever line came before.
    out += "\n  ";
    out += label;
    out += ": ";
}

void start_detail(std::string& out, std::string_view label) {
    out += "\n    ";
    out += label;
    out += ": ";
}

void append_entries(std::string& out, const Report& report, std::span<const Entry> entries) {
    for (const auto& entry : entries) {
        if (entry.shown == nullptr || entry.shown(report)) {
            // Taken before the label, since wrapping needs whole lines: it measures their indent
            // and cuts only after the label's ": ".
            const auto entry_start = out.size();
            start_entry(out, entry.label);
            entry.append_value(out, report);
            wrap_lines(out, entry_start);
        }
    }
}

}  // namespace kiv::diagnostics::rendering
