// The library call in a process with 1 and with 1024 threads, timed by Google
// Benchmark. Wall time, because the call waits for a scratch thread whose CPU time
// is not the caller's. Also the scan of the whole system for the rivals of one
// real-time thread, which a report makes only for a process that has one.
//
// report_benchmark --park THREADS: a process with THREADS threads (itself
// included) that only waits until it is killed, for tools that look at it from
// outside, such as ps -L in compare.sh.

#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>
#include <kiv/threads.hpp>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

#include "parked_threads.hpp"
#include "rivals.hpp"

namespace {

void print_priority_diagnostics(benchmark::State& state) {
    const auto threads = static_cast<std::size_t>(state.range(0));
    // The benchmark's own thread is one of them.
    const test_support::ParkedThreads parked(threads - 1);
    std::size_t report_bytes = 0;
    for (auto _ : state) {
        const auto report = kiv::print_priority_diagnostics();
        report_bytes = report.size();
        benchmark::DoNotOptimize(report.data());
    }
    state.counters["report_bytes"] = static_cast<double>(report_bytes);
}

// Repetitions, so that Google Benchmark gives the median of five and its spread.
BENCHMARK(print_priority_diagnostics)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(1024)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly()
    ->Unit(benchmark::kMicrosecond);

// The threads of every process in /proc, this one's too.
std::size_t system_threads() {
    std::size_t threads = 0;
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        const auto name = process.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code gone;
        for (std::filesystem::directory_iterator task(process.path() / "task", gone), end;
             !gone && task != end; task.increment(gone)) {
            ++threads;
        }
    }
    return threads;
}

// One contender at SCHED_FIFO 1 on every CPU it may use: the scan reads the
// same files whatever it is, and this one has every real-time thread for a rival.
void find_rivals(benchmark::State& state) {
    kiv::diagnostics::Contender contender{
        .tid = gettid(), .policy = SCHED_FIFO, .real_time_priority = 1};
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    sched_getaffinity(0, sizeof cpus, &cpus);
    for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &cpus)) {
            contender.affinity.push_back(cpu);
        }
    }
    std::size_t rivals = 0;
    for (auto _ : state) {
        const auto found = kiv::diagnostics::find_rivals(getpid(), std::span(&contender, 1));
        const auto* known = kiv::diagnostics::known(found.front());
        rivals = known != nullptr ? known->count : 0;
        benchmark::DoNotOptimize(found.data());
    }
    state.counters["rivals"] = static_cast<double>(rivals);
    state.counters["system_threads"] = static_cast<double>(system_threads());
}

BENCHMARK(find_rivals)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly()
    ->Unit(benchmark::kMicrosecond);

[[noreturn]] void park(const char* count) {
    char* end = nullptr;
    const long threads = std::strtol(count, &end, 10);
    if (*end != '\0' || threads < 1) {
        std::fprintf(stderr, "report_benchmark: --park needs a thread count, not '%s'\n", count);
        std::exit(2);
    }
    const test_support::ParkedThreads parked(static_cast<std::size_t>(threads - 1));
    for (;;) {
        pause();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--park") {
        park(argv[2]);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
