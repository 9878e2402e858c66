// thread_start: what starting and joining one thread costs a fresh process,
// through the C library (pthread_create and pthread_join) and as the library's
// bare scratch thread. Both threads do nothing. Each kind runs in fresh copies
// of this program, by turns, and the medians are printed in microseconds.
//
// usage: thread_start [RUNS]   (default 31 of each)

#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bare_thread.hpp"
#include "median.hpp"

extern char** environ;

namespace {

void* do_nothing(void*) {
    return nullptr;
}

KIV_BARE_THREAD_CODE void do_nothing_bare(void*) {}

// Starts and joins one thread of the kind named and prints the microseconds.
int time_one(const char* kind) {
    const auto start = std::chrono::steady_clock::now();
    if (std::strcmp(kind, "bare") == 0) {
        if (kiv::diagnostics::run_on_bare_thread(do_nothing_bare, nullptr) != 0) {
            return 1;
        }
    } else {
        pthread_t thread{};
        if (pthread_create(&thread, nullptr, do_nothing, nullptr) != 0) {
            return 1;
        }
        pthread_join(thread, nullptr);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    std::printf("%.1f\n", std::chrono::duration<double, std::micro>(elapsed).count());
    return 0;
}

double run_fresh_copy(const char* self, const char* kind) {
    int output[2];
    if (pipe(output) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    char* const arguments[] = {const_cast<char*>(self), const_cast<char*>("--once"),
                               const_cast<char*>(kind), nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, self, &actions, nullptr, arguments, environ) != 0) {
        std::perror(self);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(output[1]);
    char text[64] = {};
    const ssize_t count = read(output[0], text, sizeof text - 1);
    close(output[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (count <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "thread_start: a %s thread could not be started\n", kind);
        std::exit(1);
    }
    return std::strtod(text, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--once") == 0) {
        return time_one(argv[2]);
    }
    const int runs = argc > 1 ? std::atoi(argv[1]) : 31;
    if (runs < 1) {
        std::fprintf(stderr, "usage: thread_start [RUNS]\n");
        return 2;
    }
    std::vector<double> through_c_library;
    std::vector<double> bare;
    for (int turn = 0; turn < runs; ++turn) {
        through_c_library.push_back(run_fresh_copy("/proc/self/exe", "pthread"));
        bare.push_back(run_fresh_copy("/proc/self/exe", "bare"));
    }
    std::printf("pthread_create + pthread_join: %.0f us\n", median(through_c_library));
    std::printf("bare thread, started and joined: %.0f us\n", median(bare));
    return 0;
}
