// Reading what a thread waited for from its schedstat and status files, as
// the kernel writes them and as it does not.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capabilities.hpp"
#include "reading/task_waits.hpp"
#include "temporary_files.hpp"

namespace kiv::diagnostics {
namespace {

TEST(TaskWaits, ReadsTheRunDelayFromSchedstat) {
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> expected;
    };
    for (const auto& test : std::vector<Case>{
             {"2984779 0 1\n", 0},
             {"150000000 52800000 37\n", 52800000},
             {"1 18446744073709551615 2\n", 18446744073709551615ULL},
             {"1 2 3", 2},
             // Not a schedstat line: too few or too many fields, signs, spaces.
             {"", std::nullopt},
             {"\n", std::nullopt},
             {"1 2\n", std::nullopt},
             {"1 2 3 4\n", std::nullopt},
             {"1 -2 3\n", std::nullopt},
             {"1  2 3\n", std::nullopt},
             {"1 2 x\n", std::nullopt},
             {"1 18446744073709551616 3\n", std::nullopt},
             {"1 2 3\n\n", std::nullopt},
         }) {
        SCOPED_TRACE(std::string(test.text));
        EXPECT_EQ(run_delay_in_schedstat(test.text), test.expected);
    }
}

TEST(TaskWaits, ReadsTheInvoluntarySwitchesFromStatus) {
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> expected;
    };
    for (const auto& test : std::vector<Case>{
             {"Name:\tplayer\nvoluntary_ctxt_switches:\t12\nnonvoluntary_ctxt_switches:\t7\n", 7},
             {"nonvoluntary_ctxt_switches:\t0", 0},
             // The voluntary count is another line, whatever its place.
             {"nonvoluntary_ctxt_switches:\t3\nvoluntary_ctxt_switches:\t9\n", 3},
             {"voluntary_ctxt_switches:\t9\n", std::nullopt},
             {"nonvoluntary_ctxt_switches:\t\n", std::nullopt},
             {"nonvoluntary_ctxt_switches:\t-1\n", std::nullopt},
             {"nonvoluntary_ctxt_switches:\t5 kB\n", std::nullopt},
             {"", std::nullopt},
         }) {
        SCOPED_TRACE(std::string(test.text));
        EXPECT_EQ(involuntary_switches_in_status(test.text), test.expected);
    }
}

// The kernel's own files for this thread: a thread that has run has a
// schedstat line that reads, and a status with the count (where the kernel
// keeps schedstats at all; without them the file is missing).
TEST(TaskWaits, ReadsThisThreadsOwnFiles) {
    const std::string task = "/proc/self/task/" + std::to_string(gettid());
    const auto schedstat = test_support::read_file(task + "/schedstat");
    if (schedstat.empty()) {
        GTEST_SKIP() << "this kernel keeps no schedstat for its threads";
    }
    EXPECT_TRUE(run_delay_in_schedstat(schedstat)) << schedstat;
    EXPECT_TRUE(involuntary_switches_in_status(test_support::read_file(task + "/status")));
}

// A SCHED_FIFO thread that a higher SCHED_FIFO thread keeps off its one CPU
// for 100 ms has waited that long, runnable, and the kernel's account says so.
TEST(TaskWaits, APreemptedRealTimeThreadShowsItsDelay) {
    if (!test_support::holds_cap_sys_nice()) {
        GTEST_SKIP() << "needs CAP_SYS_NICE to make real-time threads";
    }
    using namespace std::chrono;
    // The two real-time threads share CPU 0; this thread keeps to the others,
    // so that the spinning waiter does not hold it up too.
    cpu_set_t own_cpus;
    ASSERT_EQ(sched_getaffinity(0, sizeof own_cpus, &own_cpus), 0);
    if (CPU_COUNT(&own_cpus) < 2 || !CPU_ISSET(0, &own_cpus)) {
        GTEST_SKIP() << "needs CPU 0 and another";
    }
    cpu_set_t one_cpu;
    CPU_ZERO(&one_cpu);
    CPU_SET(0, &one_cpu);
    cpu_set_t other_cpus = own_cpus;
    CPU_CLR(0, &other_cpus);
    ASSERT_EQ(sched_setaffinity(0, sizeof other_cpus, &other_cpus), 0);
    struct RestoreAffinity {
        const cpu_set_t& cpus;
        ~RestoreAffinity() { sched_setaffinity(0, sizeof cpus, &cpus); }
    } restore{own_cpus};
    // The waiter's id once it is real-time and spinning; -1 where it could not be.
    std::atomic<pid_t> waiter_tid{0};
    std::atomic<bool> hog_running{false};
    std::atomic<bool> stop{false};
    const auto real_time = [&one_cpu](int priority) {
        const sched_param parameters{.sched_priority = priority};
        // The policy first: moved to CPU 0 under SCHED_OTHER, a thread would
        // wait there behind the spinning waiter before it could change it.
        return pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0 &&
               pthread_setaffinity_np(pthread_self(), sizeof one_cpu, &one_cpu) == 0;
    };
    std::thread waiter([&] {
        if (!real_time(10)) {
            waiter_tid = -1;
            return;
        }
        waiter_tid = gettid();
        // Runnable all along: it spins until told to stop.
        while (!stop.load()) {
        }
    });
    while (waiter_tid.load() == 0) {
        std::this_thread::sleep_for(1ms);
    }
    if (waiter_tid.load() < 0) {
        waiter.join();
        FAIL() << "the waiting thread could not be made real-time";
    }
    const std::string schedstat =
        "/proc/self/task/" + std::to_string(waiter_tid.load()) + "/schedstat";
    const auto delay_before = run_delay_in_schedstat(test_support::read_file(schedstat));
    std::thread hog([&] {
        if (!real_time(20)) {
            return;
        }
        hog_running = true;
        const auto until = steady_clock::now() + 100ms;
        while (steady_clock::now() < until) {
        }
    });
    hog.join();
    const auto delay_after = run_delay_in_schedstat(test_support::read_file(schedstat));
    stop = true;
    waiter.join();
    ASSERT_TRUE(hog_running.load()) << "the higher thread could not be made real-time";
    ASSERT_TRUE(delay_before && delay_after) << schedstat;
    const auto waited = nanoseconds(*delay_after - *delay_before);
    EXPECT_GE(waited, 90ms) << duration_cast<microseconds>(waited).count() << " us";
    EXPECT_LT(waited, 1s) << duration_cast<microseconds>(waited).count() << " us";
}

}  // namespace
}  // namespace kiv::diagnostics
