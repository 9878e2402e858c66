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
#include <filesystem>
#include <iostream>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// The ids of the process's threads now.
std::set<pid_t> live_threads() {
    std::set<pid_t> tids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        tids.insert(static_cast<pid_t>(std::stol(task.path().filename().string())));
    }
    return tids;
}

// What one calling thread saw.
struct CallerLog {
    pid_t tid = 0;
    int reports = 0;
    int foreign_rows = 0;   // rows of threads that are not the process's own
    int missing_rows = 0;   // own threads left out
    std::string first_bad;  // the first report with either, or that is not whole
};

TEST(Churn, ConcurrentCallsSeeOnlyTheProcesssOwnThreads) {
    constexpr int callers = 8;
    constexpr int calls_each = 200;
    const std::set<pid_t> before = live_threads();

    std::vector<CallerLog> logs(callers);
    std::set<pid_t> own = before;
    std::latch started(callers + 1);
    std::latch go(1);
    std::latch done(callers + 1);
    std::latch release(1);
    std::vector<std::thread> threads;
    threads.reserve(callers);
    for (auto& log : logs) {
        // Every caller lives until all have made their calls, so that each
        // report has the same own threads to list.
        threads.emplace_back([&log, &own, &started, &go, &done, &release] {
            log.tid = gettid();
            started.count_down();
            go.wait();
            for (; log.reports < calls_each; ++log.reports) {
                const std::string report = kiv::print_priority_diagnostics();
                const auto rows = reliability::thread_rows(report);
                bool bad = !rows || !reliability::is_well_formed(report);
                std::set<pid_t> listed;
                for (const auto& row : rows.value_or(std::vector<reliability::ThreadRowText>{})) {
                    listed.insert(row.tid);
                    if (!own.contains(row.tid)) {
                        ++log.foreign_rows;
                        bad = true;
                    }
                }
                for (const pid_t tid : own) {
                    if (!listed.contains(tid)) {
                        ++log.missing_rows;
                        bad = true;
                    }
                }
                if (bad && log.first_bad.empty()) {
                    log.first_bad = report;
                }
            }
            done.count_down();
            release.wait();
        });
    }
    started.arrive_and_wait();
    for (const auto& log : logs) {
        own.insert(log.tid);
    }
    go.count_down();  // own is written only before this
    done.arrive_and_wait();
    const std::set<pid_t> while_alive = live_threads();
    release.count_down();
    for (auto& thread : threads) {
        thread.join();
    }

    // The own threads are the same from start to end: nothing else came or went.
    ASSERT_EQ(while_alive, own);
    ASSERT_EQ(live_threads(), before);
    int foreign_rows = 0;
    int missing_rows = 0;
    for (const auto& log : logs) {
        EXPECT_EQ(log.reports, calls_each);
        foreign_rows += log.foreign_rows;
        missing_rows += log.missing_rows;
    }
    EXPECT_EQ(foreign_rows, 0) << "rows of threads not the process's own in "
                               << callers * calls_each << " reports";
    EXPECT_EQ(missing_rows, 0) << "rows of the process's own threads left out";
    for (const auto& log : logs) {
        if (!log.first_bad.empty()) {
            ADD_FAILURE() << "the first bad report of thread " << log.tid << ":\n" << log.first_bad;
            break;
        }
    }
}

}  // namespace
