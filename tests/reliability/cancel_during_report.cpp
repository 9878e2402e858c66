// cancel_during_report [ROUNDS]: in each round a new thread asks for the
// threads library's report while the main thread cancels it (deferred, the
// default) after a delay, the delays spread from 0 to a quarter more than a
// call takes. The report is not a cancellation point, so every cancel must take
// effect only once the call has returned, at the thread's next cancellation
// point: each thread must end cancelled, having returned a whole report.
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

#include "report_text.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Round {
    std::atomic<bool> calling{false};
    std::atomic<bool> returned{false};
    std::atomic<bool> ran_past_cancellation_points{false};
    std::string report;
};

void* report_then_wait_for_cancel(void* argument) {
    auto& round = *static_cast<Round*>(argument);
    round.calling.store(true);
    round.report = kiv::print_priority_diagnostics();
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

// How long a call takes here: the median of a few made on the main thread,
// after one that warms the caches.
Clock::duration call_length() {
    static_cast<void>(kiv::print_priority_diagnostics());
    std::array<Clock::duration, 7> lengths{};
    for (auto& length : lengths) {
        const auto start = Clock::now();
        static_cast<void>(kiv::print_priority_diagnostics());
        length = Clock::now() - start;
    }
    std::nth_element(lengths.begin(), lengths.begin() + lengths.size() / 2, lengths.end());
    return lengths[lengths.size() / 2];
}

int fail(int round, const std::string& what) {
    std::fprintf(stderr, "cancel_during_report: round %d: %s\n", round, what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 300;
    const auto length = call_length();
    int cancelled_during_call = 0;

    for (int index = 0; index < rounds; ++index) {
        const auto delay = length * 5 / 4 * index / (rounds - 1);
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
    }

    const auto microseconds = std::chrono::duration_cast<std::chrono::microseconds>(length).count();
    std::printf("%d rounds, cancels sent 0..%lld us into a call of about %lld us; %d during it\n",
                rounds, static_cast<long long>(microseconds * 5 / 4),
                static_cast<long long>(microseconds), cancelled_during_call);
    // Without this the rounds could all have cancelled threads that were done.
    if (cancelled_during_call < rounds / 10) {
        std::fprintf(stderr, "cancel_during_report: only %d of %d cancels came during the call\n",
                     cancelled_during_call, rounds);
        return 1;
    }
    return 0;
}
