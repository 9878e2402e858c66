// concurrent_callers CALLERS [FORK_DELAY_US]: asks for the threads library's
// report from CALLERS threads at once, the process's first calls. With a delay,
// another thread forks that many microseconds after the callers are let go,
// while their calls may be under way, and the child asks for the report twice,
// its first call and a later one, as a program that forks a helper would.
//
// Prints the first caller's report. Exits 0 when every call returned a report
// and the child ended with both within 20 s; else 1, with what went wrong on
// standard error.

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <kiv/threads.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr auto child_time_limit = 20s;

bool child_asks_twice() {
    return !kiv::print_priority_diagnostics().empty() && !kiv::print_priority_diagnostics().empty();
}

// Waits for the child for at most the limit; what went wrong, or nothing.
std::string wait_for_child(pid_t child) {
    const auto deadline = std::chrono::steady_clock::now() + child_time_limit;
    int status = 0;
    for (;;) {
        const pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child) {
            break;
        }
        if (ended < 0) {
            return "waitpid failed";
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return "the forked child hung in its report";
        }
        std::this_thread::sleep_for(1ms);
    }
    if (WIFSIGNALED(status)) {
        return "the forked child was ended by signal " + std::to_string(WTERMSIG(status));
    }
    if (WEXITSTATUS(status) != 0) {
        return "the forked child got an empty report";
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: concurrent_callers CALLERS [FORK_DELAY_US]\n");
        return 2;
    }
    const int callers = std::atoi(argv[1]);
    const bool forks = argc == 3;
    const auto fork_delay = std::chrono::microseconds(forks ? std::atol(argv[2]) : 0);

    std::atomic<bool> go{false};
    std::vector<std::string> reports(static_cast<std::size_t>(callers));
    std::vector<std::thread> threads;
    for (int index = 0; index < callers; ++index) {
        threads.emplace_back([&go, &report = reports[static_cast<std::size_t>(index)]] {
            while (!go.load()) {
            }
            report = kiv::print_priority_diagnostics();
        });
    }
    std::string child_fault;
    std::thread forker;
    if (forks) {
        forker = std::thread([&go, &child_fault, fork_delay] {
            while (!go.load()) {
            }
            const auto at = std::chrono::steady_clock::now() + fork_delay;
            while (std::chrono::steady_clock::now() < at) {
            }
            const pid_t child = fork();
            if (child == 0) {
                _exit(child_asks_twice() ? 0 : 1);
            }
            child_fault = child < 0 ? "fork failed" : wait_for_child(child);
        });
    }
    go = true;
    for (auto& thread : threads) {
        thread.join();
    }
    if (forker.joinable()) {
        forker.join();
    }

    int status = 0;
    if (!child_fault.empty()) {
        std::fprintf(stderr, "concurrent_callers: %s\n", child_fault.c_str());
        status = 1;
    }
    for (const auto& report : reports) {
        if (report.empty()) {
            std::fprintf(stderr, "concurrent_callers: a caller got an empty report\n");
            status = 1;
        }
    }
    if (!reports.empty()) {
        std::cout << reports.front() << '\n' << std::flush;
    }
    return status;
}
