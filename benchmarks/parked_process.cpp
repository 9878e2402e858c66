// parked_process THREADS: a process with THREADS threads (itself included) that
// prints its pid, then for each number N read from standard input calls the
// threads library N times and prints the median wall time of a call in
// nanoseconds. It ends at the end of its input. Meanwhile it stands still for
// tools that look at it from outside, such as ps -L.

#include <unistd.h>
#include <kiv/threads.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "parked_threads.hpp"

namespace {

long long median_call_nanoseconds(std::size_t calls) {
    std::vector<long long> durations;
    durations.reserve(calls);
    for (std::size_t call = 0; call < calls; ++call) {
        const auto start = std::chrono::steady_clock::now();
        const auto report = kiv::print_priority_diagnostics();
        const auto end = std::chrono::steady_clock::now();
        durations.push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
    }
    const auto middle = durations.begin() + static_cast<std::ptrdiff_t>(calls / 2);
    std::nth_element(durations.begin(), middle, durations.end());
    return *middle;
}

}  // namespace

int main(int argc, char** argv) {
    const long threads = argc == 2 ? std::strtol(argv[1], nullptr, 10) : 0;
    if (threads < 1) {
        std::cerr << "usage: parked_process THREADS\n";
        return 2;
    }
    const benchmarks::ParkedThreads parked(static_cast<std::size_t>(threads - 1));
    std::cout << getpid() << std::endl;
    std::size_t calls = 0;
    while (std::cin >> calls) {
        if (calls == 0) {
            continue;
        }
        std::cout << median_call_nanoseconds(calls) << std::endl;
    }
    return 0;
}
