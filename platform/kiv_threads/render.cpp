#include "render.hpp"

#include <string>

namespace kiv::diagnostics {

// Placeholder until the full layout lands: the calling thread's scheduling.
std::string render(const Facts& facts, const Verdicts&) {
    std::string out = "Priority diagnostics for process " + std::to_string(facts.pid);
    out += "\n\nCalling thread " + std::to_string(facts.calling_thread.tid);
    if (const auto* scheduling = known(facts.calling_thread.scheduling)) {
        out += "\n  policy: " + std::to_string(scheduling->policy);
        out += "\n  real-time priority: " + std::to_string(scheduling->real_time_priority);
        out += "\n  nice: " + std::to_string(scheduling->nice);
    }
    return out;
}

void append_escaped(std::string& out, std::string_view name) {
    out += name;
}

}  // namespace kiv::diagnostics
