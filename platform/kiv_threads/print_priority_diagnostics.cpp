#include <pthread.h>

#include <kiv/threads.hpp>

#include <cerrno>

#include "gather.hpp"
#include "render.hpp"
#include "trials.hpp"
#include "verdicts.hpp"

namespace kiv {

namespace {

// Leaves the caller as it was found: the call is no cancellation point, since a
// cancellation could fire inside a destructor and end the process, and errno
// comes back unchanged. A cancellation sent meanwhile takes effect at the
// caller's next cancellation point.
class CallerKept {
  public:
    CallerKept() : errno_(errno) { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state_); }
    ~CallerKept() {
        pthread_setcancelstate(cancel_state_, nullptr);
        errno = errno_;
    }
    CallerKept(const CallerKept&) = delete;
    CallerKept& operator=(const CallerKept&) = delete;

  private:
    int errno_;
    int cancel_state_ = PTHREAD_CANCEL_ENABLE;
};

}  // namespace

std::string print_priority_diagnostics() {
    using namespace diagnostics;
    const CallerKept caller;
    ReportSession session;
    Facts facts = gather_facts();
    if (auto* rows = std::get_if<std::vector<ThreadRow>>(&facts.threads)) {
        session.leave_out_scratch_threads(*rows);
    }
    const Verdicts by_rules = judge(facts);
    const Trials trials = session.run_trials(plan_trials(facts, by_rules));
    return render(facts, confirm(by_rules, trials));
}

}  // namespace kiv
