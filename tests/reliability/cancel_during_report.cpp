// cancel_during_report [ROUNDS]: in each round a new thread asks for the
// threads library's report while the main thread cancels it (deferred, the
// default) after a delay, the delays spread from 0 to a quarter more than a
// call takes (the median of the last three rounds' calls, as call lengths on a
// virtual machine can change tenfold from one stretch of calls to the next).
// The report is not a cancellation point, so every cancel must take effect
// only once the call has returned, at the thread's next cancellation point:
// each thread must end cancelled, having returned a whole report.
//
// Prints a summary and exits 0 when every round went so; otherwise names the
// first round that did not on standard error and exits 1. A cancel that took
// effect inside the call can also end the process, by std::terminate when the
// unwinding meets a function that may not throw.

#include <pthread.h>
#include <unistd.h>

#include <kiv/threads.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "median.hpp"
#include "report_text.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Round {
    std::atomic<bool> calling{false};
    std::atomic<bool> returned{false};
    std::atomic<bool> ran_past_cancellation_points{false};
    Clock::duration length{};
    std::string report;
};

void* report_then_wait_for_cancel(void* argument) {
    auto& round = *static_cast<Round*>(argument);
    const auto start = Clock::now();
    round.calling.store(true);
    round.report = kiv::print_priority_diagnostics();
    round.length = Clock::now() - start;
    round.returned.store(true);
    // A cancel sent during the call takes effect here, and one sent after it in
    // the pause; the thread never leaves by the return below.
    pthread_testcancel();
    for (int pauses = 0; pauses < 1000; ++pauses) {
        pause();
    }
    round.ran_past_cancellation_points.store(true);
    return nullptr;
}

// The median of the lengths of the last few calls.
class CallLength {
  public:
    void add(Clock::duration length) { recent_[next_++ % recent_.size()] = length; }

    Clock::duration median() const {
        const auto count = std::min(next_, recent_.size());
        return test_support::median(
            std::vector<Clock::duration>(recent_.begin(), recent_.begin() + count));
    }

  private:
    std::array<Clock::duration, 3> recent_{};
    std::size_t next_ = 0;
};

int fail(int round, const std::string& what) {
    std::fprintf(stderr, "cancel_during_report: round %d: %s\n", round, what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 300;
    CallLength length;
    for (int warming = 0; warming < 3; ++warming) {
        const auto start = Clock::now();
        static_cast<void>(kiv::print_priority_diagnostics());
        length.add(Clock::now() - start);
    }
    int cancelled_during_call = 0;
    Clock::duration longest_delay{};

    for (int index = 0; index < rounds; ++index) {
        // Fractions 0..5/4 of a call, in an order that mixes short and long.
        const int step = index * 7 % rounds;
        const auto delay = length.median() * 5 / 4 * step / (rounds - 1);
        longest_delay = std::max(longest_delay, delay);
        Round round;
        pthread_t thread{};
        if (const int error =
                pthread_create(&thread, nullptr, report_then_wait_for_cancel, &round)) {
            return fail(index, std::string("pthread_create: ") + std::strerror(error));
        }
        while (!round.calling.load()) {
        }
        const auto cancel_at = Clock::now() + delay;
        while (Clock::now() < cancel_at) {
        }
        if (!round.returned.load()) {
            ++cancelled_during_call;
        }
        pthread_cancel(thread);
        void* result = nullptr;
        pthread_join(thread, &result);

        if (!round.returned.load()) {
            return fail(index, "the cancel took effect inside the call");
        }
        if (result != PTHREAD_CANCELED || round.ran_past_cancellation_points.load()) {
            return fail(index, "the thread was not cancelled");
        }
        if (const auto shape = reliability::is_well_formed(round.report); !shape) {
            return fail(index, std::string("the report is not whole: ") + shape.message() + "\n" +
                                   round.report);
        }
        length.add(round.length);
    }

    const auto in_microseconds = [](Clock::duration duration) {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::microseconds>(duration).count());
    };
    std::printf("%d rounds, cancels sent 0..%lld us into a call of about %lld us; %d during it\n",
                rounds, in_microseconds(longest_delay), in_microseconds(length.median()),
                cancelled_during_call);
    // Without this the rounds could all have cancelled threads that were done.
    if (cancelled_during_call < rounds / 10) {
        std::fprintf(stderr, "cancel_during_report: only %d of %d cancels came during the call\n",
                     cancelled_during_call, rounds);
        return 1;
    }
    return 0;
}
