#pragma once

#include <string>

namespace kiv {

// Describes, as plain text without a trailing newline, the scheduling of every
// thread of the calling process and whether it could be raised, and if not, why.
// Facts the kernel will not give are reported in the text, never thrown; the only
// exception that escapes is std::bad_alloc.
//
// Safe to call from any thread of any process: it changes no thread of the
// caller, touches no signal mask or handler, is not a cancellation point and
// leaves errno as it was. Calls from several threads are made one at a time.
// A trial thread that cannot get the CPU delays the call by at most 100 ms.
[[gnu::visibility("default")]] std::string print_priority_diagnostics();

}  // namespace kiv
