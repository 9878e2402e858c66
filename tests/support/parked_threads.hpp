#pragma once

// Threads that only wait, so that a process has as many threads as it asks for
// without them taking CPU time from what is measured or tested. Each may first
// set itself up (a name, a nice value, a policy) for a test to find it so.

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace test_support {

class ParkedThreads {
  public:
    // Returns once every one of the `count` threads has run `set_up` with its
    // index and waits. Throws std::system_error when a thread cannot be started.
    explicit ParkedThreads(std::size_t count, std::function<void(std::size_t)> set_up = {})
        : set_up_(std::move(set_up)), tids_(count) {
        seats_.reserve(count);
        threads_.reserve(count);
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        // A thousand threads at the default 8 MiB each would be 8 GiB of address
        // space, more than a 32-bit process has.
        pthread_attr_setstacksize(&attributes, 256 * 1024);
        for (std::size_t index = 0; index < count; ++index) {
            seats_.push_back({this, index});
            pthread_t thread{};
            if (const int error = pthread_create(&thread, &attributes, park, &seats_.back())) {
                pthread_attr_destroy(&attributes);
                release();
                throw std::system_error(error, std::generic_category(),
                                        "pthread_create (thread " + std::to_string(index) + ")");
            }
            threads_.push_back(thread);
        }
        pthread_attr_destroy(&attributes);
        std::unique_lock lock(mutex_);
        all_parked_.wait(lock, [&] { return parked_ == count; });
    }

    ParkedThreads(const ParkedThreads&) = delete;
    ParkedThreads& operator=(const ParkedThreads&) = delete;

    ~ParkedThreads() { release(); }

    // The thread id of the thread with that index.
    pid_t tid(std::size_t index) const { return tids_.at(index); }

  private:
    struct Seat {
        ParkedThreads* threads;
        std::size_t index;
    };

    static void* park(void* argument) {
        const Seat& seat = *static_cast<const Seat*>(argument);
        seat.threads->set_up_and_wait(seat.index);
        return nullptr;
    }

    void set_up_and_wait(std::size_t index) {
        if (set_up_) {
            set_up_(index);
        }
        std::unique_lock lock(mutex_);
        tids_[index] = gettid();
        ++parked_;
        all_parked_.notify_one();
        release_.wait(lock, [this] { return released_; });
    }

    void release() {
        {
            const std::lock_guard lock(mutex_);
            released_ = true;
        }
        release_.notify_all();
        for (const pthread_t thread : threads_) {
            pthread_join(thread, nullptr);
        }
    }

    const std::function<void(std::size_t)> set_up_;
    std::vector<Seat> seats_;  // reserved, so the addresses handed out stay put
    std::vector<pthread_t> threads_;
    std::vector<pid_t> tids_;
    std::mutex mutex_;
    std::condition_variable all_parked_;
    std::condition_variable release_;
    std::size_t parked_ = 0;
    bool released_ = false;
};

}  // namespace test_support
