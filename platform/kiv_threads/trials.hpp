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
// report lock for as long as it lives; the lock hands the holder's priority on
// to a thread that holds it, so that a real-time caller does not wait behind a
// lower thread that cannot run.
class ReportSession {
  public:
    ReportSession();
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
    bool locked_ = false;
};

}  // namespace kiv::diagnostics
