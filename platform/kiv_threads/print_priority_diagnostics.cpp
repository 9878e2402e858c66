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
// caller's next cancellation point, or, where the caller has asked for
// asynchronous cancellation, when the state is put back: in the function's
// body, where the cancellation may unwind, not in a destructor, where it may not.
class CallerKept {
  public:
    CallerKept() : errno_(errno) { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state_); }
    ~CallerKept() {
        if (!put_back_) {
            put_back();  // only when an exception passes
        }
    }
    CallerKept(const CallerKept&) = delete;
    CallerKept& operator=(const CallerKept&) = delete;

    void put_back() {
        put_back_ = true;
        errno = errno_;
        pthread_setcancelstate(cancel_state_, nullptr);
    }

  private:
    int errno_;
    int cancel_state_ = PTHREAD_CANCEL_ENABLE;
    bool put_back_ = false;
};

std::string make_report() {
    using namespace diagnostics;
    ReportSession session;
    Facts facts = gather_facts();
    if (auto* rows = std::get_if<std::vector<ThreadRow>>(&facts.threads)) {
        session.leave_out_scratch_threads(*rows);
    }
    const Verdicts by_rules = judge(facts);
    const Trials trials = session.run_trials(plan_trials(facts, by_rules));
    return render(facts, confirm(by_rules, trials));
}

}  // namespace

std::string print_priority_diagnostics() {
    CallerKept caller;
    std::string report = make_report();
    caller.put_back();
    return report;
}

}  // namespace kiv
