// first_call: times the library call twice in a fresh process and prints both
// in microseconds. The first pays what a short-lived utility pays once: pages of
// code and heap touched for the first time, the kernel's first look at this
// process's /proc entries, and the process's first extra thread for the trials.

#include <kiv/threads.hpp>

#include <chrono>
#include <iostream>

int main() {
    for (int call = 0; call < 2; ++call) {
        const auto start = std::chrono::steady_clock::now();
        const auto report = kiv::print_priority_diagnostics();
        const auto end = std::chrono::steady_clock::now();
        std::cout << std::chrono::duration_cast<std::chrono::microseconds>(end - start).count()
                  << (call == 0 ? ' ' : '\n');
    }
    return 0;
}
