#pragma once

// The ids of the calling process's threads at this moment, from /proc.

#include <sys/types.h>

#include <filesystem>
#include <set>
#include <string>

namespace test_support {

inline std::set<pid_t> live_threads() {
    std::set<pid_t> tids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        tids.insert(static_cast<pid_t>(std::stol(task.path().filename().string())));
    }
    return tids;
}

}  // namespace test_support
