#include "judging/trials.hpp"

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <new>

#include "reading/gather.hpp"

namespace kiv::diagnostics {

namespace {

// Enough for the trial's few calls and for a signal handler of the caller's
// that runs on the thread, whatever RLIMIT_STACK says.
constexpr std::size_t scratch_stack_size = 256 * 1024;

// Raised by the thread's own instructions or system calls: a sandbox that traps
// a call answers it in its SIGSYS handler, which must be able to run.
constexpr std::array synchronous_signals{SIGSYS, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};

// A scratch thread's orders and answers, and what tells it apart in /proc.
// The thread touches only its orders, answers, id and semaphore.
struct ScratchThread {
    // Guarded by the report lock.
    bool in_use = false;
    // The thread touches this record no more: its post has been taken, or it
    // has ended without one (a seccomp filter may kill a single thread).
    bool finished = false;
    // Its start time lies in this range, in the clock ticks of /proc's stat
    // lines, so that a later thread given the same id is not taken for it.
    std::uint64_t earliest_start = 0;
    std::uint64_t latest_start = 0;

    TrialOrders orders;  // written before the thread starts
    std::atomic<pid_t> tid{0};
    std::atomic<int> raise_priority_error{0};
    std::atomic<int> real_time_error{0};
    sem_t done{};  // posted once, as the thread's last touch of this record
};

// The process's scratch threads, and the locks that let one report at a time
// list threads and start them.
//
// Everything here is set up before the library's first call can run (constant
// data, and a load-time initializer below), never lazily behind a guard that a
// fork could leave held for good in the child; and it is never destroyed, since
// a scratch thread may still be running when the process exits.
class ScratchThreads {
  public:
    // Takes the report locks as the calling thread's seccomp mode allows.
    // Returns whether the priority-passing lock is held too.
    bool lock(bool under_filter_or_unknown) {
        const bool passing = !under_filter_or_unknown && priority_passing_lock_ready() &&
                             pthread_mutex_lock(&priority_passing_lock_) == 0;
        pthread_mutex_lock(&plain_lock_);
        return passing;
    }

    void unlock(bool passing) {
        pthread_mutex_unlock(&plain_lock_);
        if (passing) {
            pthread_mutex_unlock(&priority_passing_lock_);
        }
    }

    // A record for a new scratch thread, or null while an earlier one has not
    // finished: one thread that cannot get the CPU is enough.
    ScratchThread* free_record() {
        for (auto& thread : threads_) {
            check_finished(thread);
            if (thread.in_use && !thread.finished) {
                return nullptr;
            }
        }
        // One that has ended but may still be listed is taken only when no other
        // is free; that happens only where /proc cannot be listed at all.
        const auto is_free = [](const ScratchThread& thread) { return !thread.in_use; };
        auto record = std::find_if(threads_.begin(), threads_.end(), is_free);
        if (record == threads_.end()) {
            record = threads_.begin();
        }
        record->in_use = true;
        record->finished = false;
        record->tid = 0;
        record->raise_priority_error = 0;
        record->real_time_error = 0;
        return &*record;
    }

    void leave_out_of(std::vector<ThreadRow>& rows) {
        for (auto& thread : threads_) {
            if (!thread.in_use) {
                continue;
            }
            check_finished(thread);
            const auto row = std::lower_bound(
                rows.begin(), rows.end(), thread.tid.load(),
                [](const ThreadRow& candidate, pid_t tid) { return candidate.tid < tid; });
            const bool listed = row != rows.end() && row->tid == thread.tid &&
                                row->start_time >= thread.earliest_start &&
                                row->start_time <= thread.latest_start;
            if (listed) {
                rows.erase(row);
            } else if (thread.finished) {
                thread.in_use = false;  // ended and gone
            }
        }
    }

    static void check_finished(ScratchThread& thread) {
        if (!thread.in_use || thread.finished) {
            return;
        }
        if (sem_trywait(&thread.done) == 0) {
            thread.finished = true;
            return;
        }
        // A thread of this process with that id: ESRCH once the thread has ended.
        const pid_t tid = thread.tid;
        if (tid > 0 && syscall(SYS_tgkill, getpid(), tid, 0) != 0 && errno == ESRCH) {
            thread.finished = true;
        }
    }

    // At load, and in a child forked while a report was being made or a scratch
    // thread ran: the child has neither the report nor the thread, and a lock
    // held by a thread of the parent would never be let go.
    void start_afresh() {
        plain_lock_ = PTHREAD_MUTEX_INITIALIZER;
        priority_passing_state_.store(LockState::not_set_up, std::memory_order_relaxed);
        for (auto& thread : threads_) {
            thread.in_use = false;
            sem_init(&thread.done, 0, 0);
        }
    }

  private:
    enum class LockState { not_set_up, ready, missing };

    // The lock that passes a waiting caller's priority on to the holder, so that
    // a real-time caller does not wait behind a lower thread that cannot run. It
    // is set up at the first report that may use it, not at load: setting it up
    // makes the C library probe the kernel's priority-inheriting futexes, which
    // a seccomp filter may answer by ending the process, and which some kernels
    // lack. Without it, the plain lock alone keeps reports apart.
    bool priority_passing_lock_ready() {
        auto state = priority_passing_state_.load(std::memory_order_acquire);
        if (state == LockState::not_set_up) {
            pthread_mutex_lock(&plain_lock_);
            state = priority_passing_state_.load(std::memory_order_relaxed);
            if (state == LockState::not_set_up) {
                state = set_up_priority_passing_lock() ? LockState::ready : LockState::missing;
                priority_passing_state_.store(state, std::memory_order_release);
            }
            pthread_mutex_unlock(&plain_lock_);
        }
        return state == LockState::ready;
    }

    bool set_up_priority_passing_lock() {
        pthread_mutexattr_t attributes;
        if (pthread_mutexattr_init(&attributes) != 0) {
            return false;
        }
        const bool set_up = pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT) == 0 &&
                            pthread_mutex_init(&priority_passing_lock_, &attributes) == 0;
        pthread_mutexattr_destroy(&attributes);
        return set_up;
    }

    // Taken by every report, after the priority-passing lock where that is
    // used: a thread under a filter takes this one alone.
    pthread_mutex_t plain_lock_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_t priority_passing_lock_{};
    std::atomic<LockState> priority_passing_state_{LockState::not_set_up};
    // One may still be running, one or two ending, and one starting.
    std::array<ScratchThread, 4> threads_{};
};

constinit ScratchThreads scratch_threads;

// Runs when the library is loaded, before any thread can call into it.
[[maybe_unused]] const bool scratch_threads_set_up = [] {
    scratch_threads.start_afresh();
    pthread_atfork(nullptr, nullptr, [] { scratch_threads.start_afresh(); });
    return true;
}();

// The scratch thread's whole life: the trials, each through the C library on
// the thread itself, then one post. It may outlive the report that started it,
// so it touches nothing but its record, which is never freed.
void* run_trials_on_scratch_thread(void* argument) {
    auto& thread = *static_cast<ScratchThread*>(argument);
    thread.tid = gettid();
    const TrialOrders& orders = thread.orders;
    if (orders.try_raise_priority) {
        // With who = 0 this changes the calling thread alone.
        thread.raise_priority_error = setpriority(PRIO_PROCESS, 0, orders.nice) == 0 ? 0 : errno;
    }
    if (orders.try_real_time) {
        sched_param parameters{};
        parameters.sched_priority = orders.real_time_priority;
        thread.real_time_error = sched_setscheduler(0, orders.policy, &parameters) == 0 ? 0 : errno;
    }
    sem_post(&thread.done);
    return nullptr;
}

// Now, in the clock ticks that /proc gives a thread's start time in.
std::uint64_t ticks_since_boot() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const auto ticks_per_second = static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
    return static_cast<std::uint64_t>(now.tv_sec) * ticks_per_second +
           static_cast<std::uint64_t>(now.tv_nsec) * ticks_per_second / 1'000'000'000;
}

// The kernel's id of a thread, which the C library keeps to itself: the
// thread's CPU-time clock carries it, as the kernel encodes such clocks (the
// id inverted, above three bits that name the kind of clock). 0 once the
// thread has ended.
pid_t kernel_id_of(pthread_t thread) {
    clockid_t clock{};
    if (pthread_getcpuclockid(thread, &clock) != 0) {
        return 0;
    }
    return static_cast<pid_t>(~(clock >> 3));
}

// Starts the thread with every asynchronous signal blocked from birth, so that
// it takes none meant for the caller's threads. Returns 0 or the error number.
int start_scratch_thread(ScratchThread& record) {
    pthread_attr_t attributes;
    if (const int error = pthread_attr_init(&attributes)) {
        return error;
    }
    sigset_t blocked;
    sigfillset(&blocked);
    for (const int signal : synchronous_signals) {
        sigdelset(&blocked, signal);
    }
    // Born at the caller's policy, priority and nice, so that a real-time
    // caller's trial does not wait behind its lower real-time threads.
    int error = pthread_attr_setinheritsched(&attributes, PTHREAD_INHERIT_SCHED);
    if (error == 0) {
        error = pthread_attr_setstacksize(&attributes, scratch_stack_size);
    }
    if (error == 0) {
        error = pthread_attr_setsigmask_np(&attributes, &blocked);
    }
    pthread_t thread{};
    const std::uint64_t earliest_start = ticks_since_boot();
    if (error == 0) {
        error = pthread_create(&thread, &attributes, run_trials_on_scratch_thread, &record);
    }
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        return error;
    }
    // A tick either side for the kernel's rounding.
    record.earliest_start = earliest_start - (earliest_start > 0 ? 1 : 0);
    record.latest_start = ticks_since_boot() + 1;
    // Known here even when the thread has not run yet; both give the same id.
    if (const pid_t tid = kernel_id_of(thread); tid > 0) {
        record.tid = tid;
    }
    pthread_detach(thread);
    return 0;
}

timespec deadline_after(std::chrono::milliseconds limit) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const auto nanoseconds = std::chrono::nanoseconds(limit).count() + deadline.tv_nsec;
    deadline.tv_sec += static_cast<time_t>(nanoseconds / 1'000'000'000);
    deadline.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
    return deadline;
}

// Whether the thread posted before the deadline.
bool wait_until(ScratchThread& thread, const timespec& deadline) {
    for (;;) {
        if (sem_clockwait(&thread.done, CLOCK_MONOTONIC, &deadline) == 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

TrialResult result_of(int error_number) {
    if (error_number != 0) {
        return {TrialResult::Outcome::refused, system_error_text(error_number)};
    }
    return {};
}

}  // namespace

ReportSession::ReportSession(const Fact<SeccompMode>& seccomp)
    : may_be_filtered_(!known(seccomp) || *known(seccomp) != SeccompMode::disabled),
      passes_priority_on_(scratch_threads.lock(may_be_filtered_)) {}

ReportSession::~ReportSession() {
    scratch_threads.unlock(passes_priority_on_);
}

void ReportSession::leave_out_scratch_threads(std::vector<ThreadRow>& rows) {
    scratch_threads.leave_out_of(rows);
}

Trials ReportSession::run_trials(const TrialOrders& orders) {
    if (!orders.try_raise_priority && !orders.try_real_time) {
        return {};
    }
    const auto for_each_ordered = [&orders](TrialResult real_time, TrialResult raise_priority) {
        Trials trials;
        if (orders.try_real_time) {
            trials.real_time = std::move(real_time);
        }
        if (orders.try_raise_priority) {
            trials.raise_priority = std::move(raise_priority);
        }
        return trials;
    };
    const auto for_both = [&for_each_ordered](const TrialResult& result) {
        return for_each_ordered(result, result);
    };

    // The rules make no trial under a filter; this keeps it so whatever they say.
    if (may_be_filtered_) {
        return for_both({TrialResult::Outcome::not_started, "a seccomp filter may be in place"});
    }
    ScratchThread* const thread = scratch_threads.free_record();
    if (thread == nullptr) {
        return for_both({TrialResult::Outcome::earlier_unfinished, {}});
    }
    thread->orders = orders;
    const timespec deadline = deadline_after(trial_time_limit);
    if (const int error = start_scratch_thread(*thread)) {
        thread->in_use = false;
        return for_both({TrialResult::Outcome::not_started, system_error_text(error)});
    }
    if (!wait_until(*thread, deadline)) {
        return for_both({TrialResult::Outcome::timed_out, {}});
    }
    thread->finished = true;
    return for_each_ordered(result_of(thread->real_time_error),
                            result_of(thread->raise_priority_error));
}

}  // namespace kiv::diagnostics
