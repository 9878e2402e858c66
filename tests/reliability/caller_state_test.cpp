// What a caller has set up on its thread before it asks for the report (errno,
// blocked signals, its policy, real-time priority and nice value, how it may be
// cancelled) is the same when the call returns, whatever the report did
// meanwhile. Each case runs on a thread of its own, since all of these are per
// thread.

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <gtest/gtest.h>
#include <kiv/threads.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "capabilities.hpp"
#include "emulator.hpp"
#include "report_text.hpp"

namespace {

// Each case reads a fresh thread's own state, edits a copy, imposes it, reads back what took hold,
// makes the call and reads again. The test then compares twice: the state before the call against
// the wanted one, which proves the set-up, and the state after against the state before, which is
// the check itself. The same struct is carried through all these steps, and blocked_signals is
// compared in order, so code that fills it has to leave it ascending.
struct ThreadState {
    int errno_value = 0;
    std::vector<int> blocked_signals;
    int policy = SCHED_OTHER;
    int real_time_priority = 0;
    int nice = 0;
    int cancel_state = PTHREAD_CANCEL_ENABLE;
    int cancel_type = PTHREAD_CANCEL_DEFERRED;

    // Defaulted, so a field added to the struct joins the comparison by itself; it also needs
    // adding to observe, impose and PrintTo.
    bool operator==(const ThreadState&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints both states readably when a
// comparison fails.
void PrintTo(const ThreadState& state, std::ostream* out) {
    *out << "{errno " << state.errno_value << ", blocked signals";
    for (const int signal : state.blocked_signals) {
        *out << ' ' << signal;
    }
    *out << ", policy " << state.policy << " priority " << state.real_time_priority << ", nice "
         << state.nice << ", cancel "
         << (state.cancel_state == PTHREAD_CANCEL_ENABLE ? "enabled" : "disabled") << ' '
         << (state.cancel_type == PTHREAD_CANCEL_DEFERRED ? "deferred" : "asynchronous") << '}';
}

// The calling thread's state, errno read first, before any call can change it.
ThreadState observe() {
    ThreadState state;
    state.errno_value = errno;
    sigset_t mask;
    // With a null new set the first argument is ignored and the mask is only read.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    // Counting upwards leaves the list sorted, as the comparison and the set algorithms in the
    // test need.
    for (int signal = 1; signal <= SIGRTMAX; ++signal) {
        if (sigismember(&mask, signal) == 1) {
            state.blocked_signals.push_back(signal);
        }
    }
    sched_param parameters{};
    pthread_getschedparam(pthread_self(), &state.policy, &parameters);
    state.real_time_priority = parameters.sched_priority;
    state.nice = getpriority(PRIO_PROCESS, 0);  // with who = 0, of this thread alone
    // Read by setting: cancellation is disabled while the type is read, so a
    // pending cancel cannot act in between.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state.cancel_state);
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &state.cancel_type);
    int unused = 0;
    // The type goes back first and the state last, so cancellation stays off until the thread's
    // own type is in place again.
    pthread_setcanceltype(state.cancel_type, &unused);
    pthread_setcancelstate(state.cancel_state, &unused);
    return state;
}

// Gives the calling thread that state, errno last: "" or what failed.
std::string impose(const ThreadState& state) {
    if (setpriority(PRIO_PROCESS, 0, state.nice) != 0) {
        return std::string("setpriority: ") + std::strerror(errno);
    }
    sched_param parameters{};
    parameters.sched_priority = state.real_time_priority;
    // The pthread call returns its error number instead of setting errno, unlike setpriority
    // above.
    if (const int error = pthread_setschedparam(pthread_self(), state.policy, &parameters)) {
        return std::string("pthread_setschedparam: ") + std::strerror(error);
    }
    sigset_t mask;
    sigemptyset(&mask);
    for (const int signal : state.blocked_signals) {
        sigaddset(&mask, signal);
    }
    // SIG_SETMASK replaces the whole mask, so a signal missing from the list ends up unblocked.
    // This result is not examined here; the caller finds out by observing again.
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    int unused = 0;
    pthread_setcanceltype(state.cancel_type, &unused);
    pthread_setcancelstate(state.cancel_state, &unused);
    errno = state.errno_value;
    return {};
}

// Every signal a thread can block: not SIGKILL or SIGSTOP, nor the two below
// SIGRTMIN that the C library keeps for itself.
std::vector<int> every_blockable_signal() {
    std::vector<int> signals;
    for (int signal = 1; signal <= SIGRTMAX; ++signal) {
        // With glibc, where SIGRTMIN is normally 34, this keeps 31 and 34 but passes over 32 and
        // 33.
        if (signal != SIGKILL && signal != SIGSTOP && (signal < 32 || signal >= SIGRTMIN)) {
            signals.push_back(signal);
        }
    }
    return signals;
}

// One test case: apply edits a state already read from the thread, so whatever it leaves alone
// keeps the value the thread began with.
struct Change {
    const char* name;
    bool needs_cap_sys_nice;
    void (*apply)(ThreadState&);
};

void PrintTo(const Change& change, std::ostream* out) {
    *out << change.name;
}

void some_signals_blocked(ThreadState& state) {
    state.blocked_signals = {SIGUSR1, SIGTERM, SIGCHLD, SIGRTMIN + 2};
    // Signal numbers differ between architectures, so the written order may not be ascending;
    // unsorted, the list would differ from the one observe builds.
    std::sort(state.blocked_signals.begin(), state.blocked_signals.end());
}

// Policy and priority have to change together: SCHED_FIFO and SCHED_RR require a priority of at
// least 1, the other policies used here require 0.
void real_time(ThreadState& state, int policy, int priority) {
    state.policy = policy;
    state.real_time_priority = priority;
}

const Change changes[] = {
    {"distinctive_errno", false, [](ThreadState& state) { state.errno_value = EXFULL; }},
    {"some_signals_blocked", false, some_signals_blocked},
    {"every_signal_blocked", false,
     [](ThreadState& state) { state.blocked_signals = every_blockable_signal(); }},
    {"nice_raised", false, [](ThreadState& state) { state.nice = 7; }},
    {"nice_lowered", true, [](ThreadState& state) { state.nice = -5; }},
    {"sched_batch", false, [](ThreadState& state) { state.policy = SCHED_BATCH; }},
    {"sched_idle", false, [](ThreadState& state) { state.policy = SCHED_IDLE; }},
    {"sched_fifo", true, [](ThreadState& state) { real_time(state, SCHED_FIFO, 7); }},
    {"sched_rr", true, [](ThreadState& state) { real_time(state, SCHED_RR, 3); }},
    {"cancel_disabled", false,
     [](ThreadState& state) { state.cancel_state = PTHREAD_CANCEL_DISABLE; }},
    {"cancel_asynchronous", false,
     [](ThreadState& state) { state.cancel_type = PTHREAD_CANCEL_ASYNCHRONOUS; }},
    {"cancel_disabled_asynchronous", false,
     [](ThreadState& state) {
         state.cancel_state = PTHREAD_CANCEL_DISABLE;
         state.cancel_type = PTHREAD_CANCEL_ASYNCHRONOUS;
     }},
    {"all_at_once", true,
     [](ThreadState& state) {
         state.errno_value = EXFULL;
         some_signals_blocked(state);
         state.nice = 4;
         real_time(state, SCHED_FIFO, 7);
         state.cancel_state = PTHREAD_CANCEL_DISABLE;
         state.cancel_type = PTHREAD_CANCEL_ASYNCHRONOUS;
     }},
};

class CallerState : public testing::TestWithParam<Change> {};

TEST_P(CallerState, IsTheSameAfterTheCall) {
    const Change& change = GetParam();
    // Decided before the thread starts; otherwise impose would be refused and the case would count
    // as failed, not skipped.
    if (change.needs_cap_sys_nice && !test_support::holds_cap_sys_nice()) {
        GTEST_SKIP() << "needs CAP_SYS_NICE";
    }
    ThreadState wanted;
    ThreadState before;
    ThreadState after;
    std::string failed_set_up;
    std::string report;
    std::thread caller([&] {
        wanted = observe();
        change.apply(wanted);
        failed_set_up = impose(wanted);
        if (!failed_set_up.empty()) {
            return;
        }
        before = observe();
        // Observing makes calls that may alter errno, so the recorded value is put back just
        // before the call under test.
        errno = before.errno_value;
        report = kiv::print_priority_diagnostics();
        after = observe();
    });
    caller.join();

    // Checked only after the join, on the test's own thread: a fatal assertion returns just from
    // the function it stands in.
    ASSERT_EQ(failed_set_up, "");
    if (test_support::under_user_mode_emulator()) {
        // All as wanted but some real-time signals left unblocked.
        std::vector<int> not_blocked;
        std::set_difference(wanted.blocked_signals.begin(), wanted.blocked_signals.end(),
                            before.blocked_signals.begin(), before.blocked_signals.end(),
                            std::back_inserter(not_blocked));
        ThreadState wanted_but_those = wanted;
        // Taking over the observed mask makes the comparison below cover only the other fields.
        // The mask is judged apart: nothing extra may be blocked, and what is missing must be
        // real-time. Lacking only signal 64 skips the case; lacking SIGTERM as well, or having
        // another nice value, goes on to the assertion and fails.
        wanted_but_those.blocked_signals = before.blocked_signals;
        if (!not_blocked.empty() && before == wanted_but_those &&
            std::includes(wanted.blocked_signals.begin(), wanted.blocked_signals.end(),
                          before.blocked_signals.begin(), before.blocked_signals.end()) &&
            std::all_of(not_blocked.begin(), not_blocked.end(),
                        [](int signal) { return signal >= SIGRTMIN; })) {
            GTEST_SKIP() << "qemu-user has no host signals left to carry the highest real-time "
                            "signals, so a thread under it cannot block "
                         << testing::PrintToString(not_blocked);
        }
    }
    // Fatal, because a state that was never imposed could still match itself after the call and
    // prove nothing.
    ASSERT_EQ(before, wanted) << "the set-up did not take";
    EXPECT_EQ(after, before);
    EXPECT_TRUE(reliability::is_well_formed(report)) << report;
}

// The names become part of the test names, so each must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(, CallerState, testing::ValuesIn(changes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
