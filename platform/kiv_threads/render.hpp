#pragma once

// Rendering: the only code that knows the report's layout.

#include <string>
#include <string_view>

#include "facts.hpp"
#include "verdicts.hpp"

namespace kiv::diagnostics {

// The whole report, without a trailing newline.
std::string render(const Facts& facts, const Verdicts& verdicts);

// Appends a name so that it cannot move a cursor, recolour a terminal or forge
// a line: bytes outside printable ASCII become \xHH, the backslash \\.
void append_escaped(std::string& out, std::string_view name);

}  // namespace kiv::diagnostics
