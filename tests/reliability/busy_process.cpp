// busy_process THREADS PROCESS_NAME [THREAD_NAME...]: starts that many threads,
// names them after the given names in turn (or worker-<n>), names the process
// (unless PROCESS_NAME is "-"), then prints the threads library's report while
// all of them are alive. Names are cut to the 15 bytes the kernel keeps.

#include <pthread.h>
#include <sys/prctl.h>

#include <kiv/threads.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "parked_threads.hpp"

namespace {

constexpr std::size_t longest_name = 15;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: busy_process THREADS PROCESS_NAME [THREAD_NAME...]\n");
        return 2;
    }
    const auto count = static_cast<std::size_t>(std::strtoul(argv[1], nullptr, 10));
    const std::string process_name = std::string(argv[2]).substr(0, longest_name);
    const std::vector<std::string> names(argv + 3, argv + argc);

    if (process_name != "-" && prctl(PR_SET_NAME, process_name.c_str(), 0, 0, 0) != 0) {
        std::perror("busy_process: PR_SET_NAME");
        return 1;
    }
    std::string report;
    try {
        const test_support::ParkedThreads workers(count, [&names](std::size_t index) {
            const std::string name =
                names.empty() ? "worker-" + std::to_string(index) : names[index % names.size()];
            pthread_setname_np(pthread_self(), name.substr(0, longest_name).c_str());
        });
        report = kiv::print_priority_diagnostics();
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "busy_process: %s\n", error.what());
        return 1;
    }
    std::cout << report << '\n' << std::flush;
    return std::cout ? 0 : 1;
}
