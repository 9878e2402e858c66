// repeated_reports: asks for the threads library's report three times, the
// second right after the first, the third after a pause of a second and a half.
// It prints the ids of the threads in /proc/self/task before the first call
// (its own), the first report, the ids again before the second call, then the
// second and third reports, each of these ended by a line reading "<end>".
//
// Run with a stand-in that holds up the first trial for a second, the first
// call's trial is still running during the second call and has ended before
// the third.

#include <dirent.h>
#include <sys/types.h>

#include <kiv/threads.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

namespace {

// The entries of /proc/self/task, one per thread, separated by spaces.
std::string own_threads() {
    std::string tids;
    DIR* const tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        std::perror("repeated_reports: /proc/self/task");
        std::exit(1);
    }
    while (const dirent* task = readdir(tasks)) {
        if (task->d_name[0] != '.') {
            tids += (tids.empty() ? "" : " ") + std::string(task->d_name);
        }
    }
    closedir(tasks);
    return tids;
}

}  // namespace

int main() {
    constexpr std::string_view end = "\n<end>\n";
    std::cout << own_threads() << end;
    std::cout << kiv::print_priority_diagnostics() << end;
    std::cout << own_threads() << end;
    std::cout << kiv::print_priority_diagnostics() << end;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::cout << kiv::print_priority_diagnostics() << end << std::flush;
    return std::cout ? 0 : 1;
}
