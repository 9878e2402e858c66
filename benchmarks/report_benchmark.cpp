// The library call in a process with 1, 64 and 1024 threads. Wall time, because
// the call waits for a scratch thread whose CPU time is not the caller's.

#include <benchmark/benchmark.h>
#include <kiv/threads.hpp>

#include <cstddef>

#include "parked_threads.hpp"

namespace {

void print_priority_diagnostics(benchmark::State& state) {
    const auto threads = static_cast<std::size_t>(state.range(0));
    // The benchmark's own thread is one of them.
    const benchmarks::ParkedThreads parked(threads - 1);
    std::size_t report_bytes = 0;
    for (auto _ : state) {
        const auto report = kiv::print_priority_diagnostics();
        report_bytes = report.size();
        benchmark::DoNotOptimize(report.data());
    }
    state.counters["report_bytes"] = static_cast<double>(report_bytes);
}

BENCHMARK(print_priority_diagnostics)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(64)
    ->Arg(1024)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
