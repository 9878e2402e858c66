// busy_process THREADS PROCESS_NAME [THREAD_NAME...]: starts that many threads,
// names them after the given names in turn (or worker-<n>), names the process
// (unless PROCESS_NAME is "-"), then prints the threads library's report while
// all of them are alive. Names are cut to the 15 bytes the kernel keeps.

#include <pthread.h>
#include <sys/prctl.h>

#include <kiv/threads.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <latch>
#include <string>
#include <vector>

namespace {

constexpr std::size_t longest_name = 15;

struct Shared {
    std::latch named;
    std::latch released{1};
};

struct Worker {
    Shared* shared;
    std::string name;
};

void* work(void* argument) {
    const auto& worker = *static_cast<const Worker*>(argument);
    pthread_setname_np(pthread_self(), worker.name.c_str());
    worker.shared->named.count_down();
    worker.shared->released.wait();
    return nullptr;
}

// Joins every thread it started, releasing them first, however main ends.
class Workers {
  public:
    explicit Workers(std::size_t count) : shared_{std::latch(static_cast<std::ptrdiff_t>(count))} {
        workers_.reserve(count);
        threads_.reserve(count);
    }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers() {
        shared_.released.count_down();
        for (const pthread_t thread : threads_) {
            pthread_join(thread, nullptr);
        }
    }

    // Returns 0 or the error number of pthread_create.
    int start(std::string name) {
        workers_.push_back({&shared_, std::move(name)});
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        // A thousand threads at the default 8 MiB each would be 8 GiB of address space.
        pthread_attr_setstacksize(&attributes, 256 * 1024);
        pthread_t thread{};
        const int error = pthread_create(&thread, &attributes, work, &workers_.back());
        pthread_attr_destroy(&attributes);
        if (error == 0) {
            threads_.push_back(thread);
        }
        return error;
    }

    void wait_until_named() { shared_.named.wait(); }

  private:
    Shared shared_;
    std::vector<Worker> workers_;  // reserved, so the addresses handed out stay put
    std::vector<pthread_t> threads_;
};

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
    {
        Workers workers(count);
        for (std::size_t index = 0; index < count; ++index) {
            const std::string name =
                names.empty() ? "worker-" + std::to_string(index) : names[index % names.size()];
            if (const int error = workers.start(name.substr(0, longest_name))) {
                std::fprintf(stderr, "busy_process: thread %zu: %s\n", index, std::strerror(error));
                return 1;
            }
        }
        workers.wait_until_named();
        report = kiv::print_priority_diagnostics();
    }
    std::cout << report << '\n' << std::flush;
    return std::cout ? 0 : 1;
}
