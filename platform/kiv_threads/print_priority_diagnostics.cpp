#include <pthread.h>

#include <kiv/threads.hpp>

#include <cerrno>
#include <memory>
#include <utility>

#include "bus/real_time_broker.hpp"
#include "bus/real_time_portal.hpp"
#include "judging/trials.hpp"
#include "reading/gather.hpp"
#include "report/render.hpp"
#include "verdicts.hpp"

namespace kiv {

namespace {

using namespace diagnostics;

// The verdicts, the trials and the text, in a frame of their own: inlined, the
// verdicts' copies would lie in the caller's frame above the gathering and the
// bus calls to the broker and the portal, which are the deepest the call goes into a stack that a
// caller may have given no more than 16 KiB.
[[gnu::noinline]] std::string judged_report(const Facts& facts, ReportSession& session) {
    const Verdicts by_rules = judge(facts);
    const Trials trials = session.run_trials(plan_trials(facts, by_rules));
    return render(facts, confirm(facts, by_rules, trials));
}

std::string make_report() {
    const std::unique_ptr<CallingThreadStatus> status = read_calling_thread_status();
    ReportSession session(status->seccomp);
    const std::unique_ptr<Facts> gathered = gather_facts(*status);
    Facts& facts = *gathered;
    if (broker_to_be_asked(facts)) {
        facts.broker = ask_real_time_broker(facts.system.logins);
    }
    if (portal_to_be_asked(facts)) {
        facts.real_time_portal = ask_real_time_portal();
    }
    if (auto* rows = std::get_if<std::vector<ThreadRow>>(&facts.threads)) {
        session.leave_out_scratch_threads(*rows);
    }
    return judged_report(facts, session);
}

}  // namespace

// Leaves the caller as it was found: the call is no cancellation point, since a
// cancellation could fire inside a destructor and end the process, and errno
// comes back unchanged. A cancellation sent meanwhile takes effect at the
// caller's next cancellation point, or, where the caller has asked for
// asynchronous cancellation, the moment the state is put back. So that is the
// last thing the call does, with no destructor left to run after it: an
// asynchronous cancellation inside one would end the process.
std::string print_priority_diagnostics() {
    int cancel_state = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    const int caller_errno = errno;
    const auto put_back = [caller_errno, cancel_state] {
        errno = caller_errno;
        pthread_setcancelstate(cancel_state, nullptr);
    };
    std::string report;
    try {
        report = make_report();
    } catch (...) {
        put_back();
        throw;
    }
    put_back();
    return report;
}

}  // namespace kiv
