// Times programs run by turns, one run of each in every turn, and prints the
// median wall time of each in milliseconds, one line per program in the order
// given. Taking turns lets a slow spell of the machine fall on all of them alike,
// which timing one program's runs in a block and then the next's does not.
//
// usage: run_alternately RUNS PROGRAM...   (programs run without arguments,
// standard output to /dev/null)

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "median.hpp"

namespace {

double run_once_ms(const char* program, const posix_spawn_file_actions_t& actions) {
    char* const arguments[] = {const_cast<char*>(program), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    if (posix_spawn(&child, program, &actions, nullptr, arguments, environ) != 0) {
        std::perror(program);
        std::exit(1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "run_alternately: %s failed\n", program);
        std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || std::atoi(argv[1]) < 1) {
        std::fprintf(stderr, "usage: run_alternately RUNS PROGRAM...\n");
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    const std::vector<const char*> programs(argv + 2, argv + argc);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

    // A few untimed turns first, so that every program's files are in the cache.
    for (int turn = 0; turn < 10; ++turn) {
        for (const char* program : programs) {
            run_once_ms(program, actions);
        }
    }
    std::vector<std::vector<double>> times(programs.size());
    for (int turn = 0; turn < runs; ++turn) {
        for (std::size_t index = 0; index < programs.size(); ++index) {
            times[index].push_back(run_once_ms(programs[index], actions));
        }
    }
    posix_spawn_file_actions_destroy(&actions);

    for (const auto& program_times : times) {
        std::printf("%.4f\n", median(program_times));
    }
    return 0;
}
