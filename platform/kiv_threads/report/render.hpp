#pragma once

// Rendering: the only code that knows the report's layout.

#include <string>
#include <string_view>
#include <vector>

#include "facts.hpp"
#include "verdicts.hpp"

namespace kiv::diagnostics {

// The whole report, without a trailing newline.
std::string render(const Facts& facts, const Verdicts& verdicts);

// The sections' headings, and the labels of their entries, in order; an entry that is not always
// shown says so. Tests read reports back by these.
struct EntryLayout {
    std::string_view label;
    bool always_shown = true;
};

struct SectionLayout {
    std::string_view heading;  // or how it starts, where a value follows
    std::vector<EntryLayout> entries;
};

std::vector<SectionLayout> report_layout();

// Appends a name so that it cannot move a cursor, recolour a terminal or forge
// a line: bytes outside printable ASCII become \xHH, the backslash \\.
void append_escaped(std::string& out, std::string_view name);

}  // namespace kiv::diagnostics
