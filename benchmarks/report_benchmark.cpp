// The library call in a process with 1 and with 1024 threads, timed by Google
// Benchmark. Wall time, because the call waits for a scratch thread whose CPU time
// is not the caller's.
//
// report_benchmark --park THREADS: a process with THREADS threads (itself
// included) that only waits until it is killed, for tools that look at it from
// outside, such as ps -L in compare.sh.

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <kiv/threads.hpp>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "parked_threads.hpp"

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
