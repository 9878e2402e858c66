#include <kiv/threads.hpp>

#include "gather.hpp"
#include "render.hpp"
#include "verdicts.hpp"

namespace kiv {

std::string print_priority_diagnostics() {
    using namespace diagnostics;
    const Facts facts = gather_facts();
    const Verdicts by_rules = judge(facts);
    return render(facts, confirm(by_rules, run_trials(by_rules)));
}

}  // namespace kiv
