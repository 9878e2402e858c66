#pragma once

// Threads that only wait, so that a benchmark's process has as many threads as it
// asks for without them taking CPU time from what is measured.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace benchmarks {

class ParkedThreads {
  public:
    // Returns once every one of the `count` threads is waiting.
    explicit ParkedThreads(std::size_t count) {
        threads_.reserve(count);
        for (std::size_t started = 0; started < count; ++started) {
            threads_.emplace_back([this] { park(); });
        }
        std::unique_lock lock(mutex_);
        all_parked_.wait(lock, [&] { return parked_ == count; });
    }

    ParkedThreads(const ParkedThreads&) = delete;
    ParkedThreads& operator=(const ParkedThreads&) = delete;

    ~ParkedThreads() {
        {
            const std::lock_guard lock(mutex_);
            released_ = true;
        }
        release_.notify_all();
        for (auto& thread : threads_) {
            thread.join();
        }
    }

  private:
    void park() {
        std::unique_lock lock(mutex_);
        ++parked_;
        all_parked_.notify_one();
        release_.wait(lock, [this] { return released_; });
    }

    std::mutex mutex_;
    std::condition_variable all_parked_;
    std::condition_variable release_;
    std::size_t parked_ = 0;
    bool released_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace benchmarks
