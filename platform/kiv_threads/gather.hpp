#pragma once

// Gathering: the only code that talks to the kernel.

#include "facts.hpp"
#include "verdicts.hpp"

namespace kiv::diagnostics {

// Reads every fact about the calling process; what cannot be read is recorded
// as unavailable, never thrown.
Facts gather_facts();

// Tries, on a scratch thread started and joined here, each change that the
// rules allow, so that no thread of the caller is ever changed.
Trials run_trials(const Verdicts& by_rules);

}  // namespace kiv::diagnostics
