// The report made over and over while threads start and end all around it: each
// one must come out whole, with the threads that ended simply left out. And the
// report made from many threads at once: each lists the process's own threads
// and no scratch thread of its own call or of another.

#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <kiv/threads.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <exception>
#include <iostream>
#include <iterator>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "live_threads.hpp"
#include "report_text.hpp"

namespace {

using namespace std::chrono_literals;

// How many reports to make: enough to meet threads at every stage of their
// lives; the sanitizer builds, many times slower, ask for fewer.
int report_count() {
    if (const char* text = std::getenv("KIV_CHURN_CALLS")) {
        return std::max(1, std::atoi(text));
    }
    return 10000;
}

// Keeps a few short-lived threads alive at all times, ending the oldest and
// starting a new one as fast as it can.
class ThreadChurn {
  public:
    ThreadChurn() : spawner_([this] { churn(); }) {}
    ThreadChurn(const ThreadChurn&) = delete;
    ThreadChurn& operator=(const ThreadChurn&) = delete;
    ~ThreadChurn() {
        stop_ = true;
        spawner_.join();
    }

    long started() const { return started_.load(); }

  private:
    void churn() {
        constexpr std::size_t live = 8;
        std::deque<std::thread> threads;
        for (long serial = 0; !stop_.load(); ++serial) {
            if (threads.size() == live) {
                threads.front().join();
                threads.pop_front();
            }
            // Some end at once, some after naming themselves, some linger a little.
            threads.emplace_back([serial] {
                if (serial % 3 == 0) {
                    return;
                }
                pthread_setname_np(pthread_self(), ("churn-" + std::to_string(serial)).c_str());
                if (serial % 3 == 2) {
                    std::this_thread::sleep_for(std::chrono::microseconds(serial % 500));
                }
            });
            started_.fetch_add(1);
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<long> started_{0};
    std::thread spawner_;  // last, so the counters exist before it runs
};

TEST(Churn, EveryReportIsWholeWhileThreadsStartAndEnd) {
    const int reports = report_count();
    const pid_t caller = gettid();
    int reports_with_churn_threads = 0;
    std::size_t fewest_rows = SIZE_MAX;
    std::size_t most_rows = 0;
    const auto start = std::chrono::steady_clock::now();
    long threads_started = 0;
    {
        ThreadChurn churn;
        long started_before = 0;
        for (int made = 0; made < reports; ++made) {
            // At least one thread is born between any two reports.
            while (churn.started() == started_before) {
                std::this_thread::yield();
            }
            started_before = churn.started();

            std::string report;
            try {
                report = kiv::print_priority_diagnostics();
            } catch (const std::exception& failure) {
                FAIL() << "report " << made << " threw: " << failure.what();
            }
            ASSERT_TRUE(reliability::is_well_formed(report)) << "report " << made << ":\n"
                                                             << report;
            const auto rows = reliability::thread_rows(report);
            ASSERT_TRUE(rows) << "report " << made << " has no thread table:\n" << report;
            ASSERT_TRUE(std::any_of(rows->begin(), rows->end(),
                                    [caller](const auto& row) { return row.tid == caller; }))
                << "report " << made << " leaves out the calling thread:\n"
                << report;
            // A thread that ended is left out, never shown as a failure.
            for (const auto& row : *rows) {
                ASSERT_EQ(row.cpus.find("unavailable"), std::string::npos)
                    << "report " << made << ":\n"
                    << report;
            }
            if (std::any_of(rows->begin(), rows->end(),
                            [](const auto& row) { return row.name.starts_with("churn-"); })) {
                ++reports_with_churn_threads;
            }
            fewest_rows = std::min(fewest_rows, rows->size());
            most_rows = std::max(most_rows, rows->size());
        }
        threads_started = churn.started();
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

    std::cout << reports << " reports in " << elapsed.count() << " s while " << threads_started
              << " threads started and ended ("
              << static_cast<long>(threads_started / elapsed.count())
              << " per second); thread rows per report " << fewest_rows << ".." << most_rows << "; "
              << reports_with_churn_threads << " reports caught a churning thread\n";
    // Without this the test could pass with the churn never overlapping a report.
    EXPECT_GT(reports_with_churn_threads, 0);
}

TEST(Churn, ConcurrentCallsSeeOnlyTheProcesssOwnThreads) {
    constexpr int callers = 8;
    constexpr int calls_each = 200;
    // A runtime may start a thread of its own with the process's first new
    // thread (the thread sanitizer does): one started and joined first brings
    // it in before the threads are counted.
    std::thread([] {}).join();
    const std::set<pid_t> before = test_support::live_threads();

    std::vector<pid_t> caller_tids(callers);
    std::vector<std::vector<std::string>> reports(callers);
    std::latch started(callers);
    std::latch done(callers);
    std::vector<std::thread> threads;
    threads.reserve(callers);
    for (int index = 0; index < callers; ++index) {
        // Every caller lives until all have made their calls, so that each
        // report has the same threads to list.
        threads.emplace_back([&, index] {
            caller_tids[index] = gettid();
            started.arrive_and_wait();
            for (int made = 0; made < calls_each; ++made) {
                reports[index].push_back(kiv::print_priority_diagnostics());
            }
            done.arrive_and_wait();
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    // The process's own threads: the callers, and those there both before and
    // after them, which leaves out any thread that was just ending before.
    const std::set<pid_t> after = test_support::live_threads();
    std::set<pid_t> own(caller_tids.begin(), caller_tids.end());
    std::set_intersection(before.begin(), before.end(), after.begin(), after.end(),
                          std::inserter(own, own.end()));
    ASSERT_TRUE(own.contains(gettid()));

    int foreign_rows = 0;
    int missing_rows = 0;
    const std::string* first_bad = nullptr;
    for (const auto& made_by_one : reports) {
        ASSERT_EQ(made_by_one.size(), static_cast<std::size_t>(calls_each));
        for (const auto& report : made_by_one) {
            ASSERT_TRUE(reliability::is_well_formed(report)) << report;
            const auto rows = reliability::thread_rows(report);
            ASSERT_TRUE(rows) << report;
            std::set<pid_t> listed;
            for (const auto& row : *rows) {
                listed.insert(row.tid);
                foreign_rows += own.contains(row.tid) ? 0 : 1;
            }
            for (const pid_t tid : own) {
                missing_rows += listed.contains(tid) ? 0 : 1;
            }
            if (listed != own && first_bad == nullptr) {
                first_bad = &report;
            }
        }
    }
    EXPECT_EQ(foreign_rows, 0) << "rows of threads not the process's own in "
                               << callers * calls_each << " reports";
    EXPECT_EQ(missing_rows, 0) << "rows of the process's own threads left out";
    if (first_bad != nullptr) {
        ADD_FAILURE() << "the first report that does not list exactly the process's own threads "
                         "(those and the callers "
                      << testing::PrintToString(own) << "):\n"
                      << *first_bad;
    }
}

}  // namespace
