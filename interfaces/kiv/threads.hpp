#pragma once

#include <string>

namespace kiv {

// Describes, as plain text without a trailing newline, the scheduling of every
// thread of the calling process and whether it could be raised, and if not, why.
// Facts the kernel will not give are reported in the text, never thrown; the only
// exception that escapes is std::bad_alloc.
[[gnu::visibility("default")]] std::string print_priority_diagnostics();

}  // namespace kiv
