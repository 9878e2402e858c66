#pragma once

// Trials: each change that the rules allow is tried on a scratch thread, an
// ordinary thread started for the purpose, so that no thread of the caller is
// ever changed. The library runs inside other people's processes, so a trial
// keeps the caller's signals, waits for the scratch thread only so long, and
// leaves no trace in any report.

#include <vector>

#include "facts.hpp"
#include "verdicts.hpp"

namespace kiv::diagnostics {

// One report is made at a time in a process, so that no report lists the
// scratch thread of another that runs beside it. A session holds the process's
// report lock for as long as it lives. Where the calling thread is known to run
// under no seccomp filter, the lock hands the holder's priority on to a thread
// that waits for it, so that a real-time caller does not wait behind a lower
// thread that cannot run; under a filter, or where that is unknown, a plain
// lock does, since a filter may end the process at any call that passes
// priority on, and no trial is made.
class ReportSession {
  public:
    explicit ReportSession(const Fact<SeccompMode>& seccomp);
    ~ReportSession();
    ReportSession(const ReportSession&) = delete;
    ReportSession& operator=(const ReportSession&) = delete;

    // Leaves out the rows of this process's scratch threads: one of an earlier
    // report may still be running, or ending, when the threads are listed.
    void leave_out_scratch_threads(std::vector<ThreadRow>& rows);

    // Makes the trials on a scratch thread and waits for them, for at most
    // trial_time_limit.
    Trials run_trials(const TrialOrders& orders);

  private:
    bool may_be_filtered_;
    bool passes_priority_on_;
};

}  // namespace kiv::diagnostics
