// The library call in a process with 1 to 16384 threads, timed by Google
// Benchmark, and set against its system-call floor (system_call_floor.c: the
// same system calls from plain C) at 1 and 1024 threads. Wall time, because the
// call waits for a scratch thread whose CPU time is not the caller's. After the
// table, the ratio of each call's median to its floor's. Also the scan of the
// whole system for the rivals of one real-time thread, which a report makes
// only for a process that has one.
//
// report_benchmark --park THREADS: a process with THREADS threads (itself
// included) that only waits until it is killed, for tools that look at it from
// outside, such as ps -L in compare.sh.
//
// report_benchmark --calls COUNT [THREADS], --floor-calls COUNT [THREADS]:
// COUNT library calls, or floor calls, in a process with THREADS threads
// (default 1), each call followed by one write to standard output (the report,
// or a line), so that strace's list of system calls can be cut into calls; see
// list-system-calls.
//
// The reading of the device interrupts on a real-time thread's CPUs is timed
// too, as a report makes it; on a small machine, against one of many CPUs
// that simulated-machine writes and that is mounted over /proc and /sys as its
// usage shows. report_benchmark --interrupt-reads COUNT makes COUNT such reads
// alone, each followed by a line, for strace.

#include <benchmark/benchmark.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>
#include <kiv/threads.hpp>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "median.hpp"
#include "parked_threads.hpp"
#include "reading/device_interrupts.hpp"
#include "reading/gather.hpp"
#include "reading/kernel_files.hpp"
#include "reading/rivals.hpp"

extern "C" void system_call_floor();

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

void system_call_floor(benchmark::State& state) {
    const auto threads = static_cast<std::size_t>(state.range(0));
    const test_support::ParkedThreads parked(threads - 1);
    for (auto _ : state) {
        ::system_call_floor();
    }
}

// The call and its floor in turns, each timed on its own: a drift of the
// machine, which moves two blocks of runs apart by as much as the difference
// sought, falls on both alike. The medians of each, and their ratio, are the
// counters; wall time, and the process's CPU time, scratch thread included.
void call_then_floor(benchmark::State& state) {
    const auto threads = static_cast<std::size_t>(state.range(0));
    const test_support::ParkedThreads parked(threads - 1);
    const auto now = [](clockid_t clock) {
        timespec time{};
        clock_gettime(clock, &time);
        return static_cast<double>(time.tv_sec) * 1e6 + static_cast<double>(time.tv_nsec) / 1e3;
    };
    std::vector<double> call_wall, call_cpu, floor_wall, floor_cpu;
    for (auto _ : state) {
        const double wall_start = now(CLOCK_MONOTONIC);
        const double cpu_start = now(CLOCK_PROCESS_CPUTIME_ID);
        const auto report = kiv::print_priority_diagnostics();
        benchmark::DoNotOptimize(report.data());
        const double wall_between = now(CLOCK_MONOTONIC);
        const double cpu_between = now(CLOCK_PROCESS_CPUTIME_ID);
        ::system_call_floor();
        call_wall.push_back(wall_between - wall_start);
        call_cpu.push_back(cpu_between - cpu_start);
        floor_wall.push_back(now(CLOCK_MONOTONIC) - wall_between);
        floor_cpu.push_back(now(CLOCK_PROCESS_CPUTIME_ID) - cpu_between);
    }
    const double call = test_support::median(call_wall);
    const double floor = test_support::median(floor_wall);
    state.counters["call_us"] = call;
    state.counters["floor_us"] = floor;
    state.counters["wall_ratio"] = call / floor;
    state.counters["cpu_ratio"] =
        test_support::median(call_cpu) / test_support::median(floor_cpu);
}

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

// The CPUs a real-time thread is given on a machine set up for one, the
// isolated ones, or where there are none, those this thread may use.
kiv::diagnostics::CpuList real_time_cpus() {
    namespace diagnostics = kiv::diagnostics;
    const auto isolated =
        diagnostics::read_parsed("/sys/devices/system/cpu/isolated", diagnostics::parse_cpu_list);
    if (const auto* cpus = diagnostics::known(isolated); cpus != nullptr && !cpus->empty()) {
        return *cpus;
    }
    std::vector<unsigned long> mask(diagnostics::affinity_mask_first_words);
    diagnostics::CpuList cpus;
    diagnostics::read_affinity(0, mask, cpus);
    return cpus;
}

// The device interrupts on a real-time thread's CPUs, and on every online CPU,
// where each interrupt is delivered and so is one more to look at.
void read_device_interrupts(benchmark::State& state, bool every_online_cpu) {
    namespace diagnostics = kiv::diagnostics;
    const auto online =
        diagnostics::read_parsed("/sys/devices/system/cpu/online", diagnostics::parse_cpu_list);
    const diagnostics::CpuList cpus = every_online_cpu && diagnostics::known(online) != nullptr
                                          ? *diagnostics::known(online)
                                          : real_time_cpus();
    std::size_t numbered = 0;
    std::size_t on_cpus = 0;
    for (auto _ : state) {
        const auto interrupts = diagnostics::read_device_interrupts(cpus);
        if (const auto* read = diagnostics::known(interrupts)) {
            numbered = read->numbered_interrupts;
            on_cpus = read->on_cpus.size();
        }
        benchmark::DoNotOptimize(interrupts);
    }
    state.counters["cpus"] = static_cast<double>(cpus.size());
    state.counters["interrupts"] = static_cast<double>(numbered);
    state.counters["on_cpus"] = static_cast<double>(on_cpus);
}

BENCHMARK_CAPTURE(read_device_interrupts, real_time_cpus, false)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(read_device_interrupts, every_online_cpu, true)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly()
    ->Unit(benchmark::kMicrosecond);

// Each library call beside its floor, and the many-threaded calls last, since
// the kernel's work after 16384 threads have ended would fall on what follows.
// Repetitions, so that Google Benchmark gives the median of five and its spread.
void register_benchmarks() {
    const auto add = [](const char* name, void (*function)(benchmark::State&), int threads) {
        benchmark::RegisterBenchmark(name, function)
            ->ArgName("threads")
            ->Arg(threads)
            ->UseRealTime()
            ->Repetitions(5)
            ->ReportAggregatesOnly()
            ->Unit(benchmark::kMicrosecond);
    };
    for (const int threads : {1, 1024}) {
        add("print_priority_diagnostics", print_priority_diagnostics, threads);
        add("system_call_floor", system_call_floor, threads);
        // As many pairs as take some 5 s: enough that the medians hold still.
        benchmark::RegisterBenchmark("call_then_floor", call_then_floor)
            ->ArgName("threads")
            ->Arg(threads)
            ->UseRealTime()
            ->Iterations(threads == 1 ? 5000 : 150)
            ->Unit(benchmark::kMicrosecond);
    }
    for (const int threads : {4096, 16384}) {
        add("print_priority_diagnostics", print_priority_diagnostics, threads);
    }
}

// The console's table, and then each library call's median over its floor's,
// for the thread counts that have both: in wall time, the figure that counts,
// and in CPU time (the process's, the scratch thread's included), which the
// other programs on a shared machine disturb less.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    using ConsoleReporter::ConsoleReporter;

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.aggregate_name == "median") {
                medians_[run.run_name.function_name][run.run_name.args] = {
                    run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
            }
            if (run.run_name.function_name == "call_then_floor") {
                char line[200];
                std::snprintf(line, sizeof line,
                              "warm call / system-call floor, %s, in turns (%lld pairs): wall %.0f us"
                              " / %.0f us = %.3f, CPU ratio %.3f\n",
                              run.run_name.args.c_str(), static_cast<long long>(run.iterations),
                              run.counters.at("call_us").value, run.counters.at("floor_us").value,
                              run.counters.at("wall_ratio").value,
                              run.counters.at("cpu_ratio").value);
                in_turns_ += line;
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto& calls = medians_["print_priority_diagnostics"];
        for (const auto& [threads, floor] : medians_["system_call_floor"]) {
            const auto found = calls.find(threads);
            if (found == calls.end()) {
                continue;
            }
            const Times& call = found->second;
            char line[200];
            std::snprintf(line, sizeof line,
                          "warm call / system-call floor, %s, in blocks: wall %.0f us / %.0f us = %.2f,"
                          " CPU %.0f us / %.0f us = %.2f\n",
                          threads.c_str(), call.wall, floor.wall, call.wall / floor.wall, call.cpu,
                          floor.cpu, call.cpu / floor.cpu);
            GetOutputStream() << line << std::flush;
        }
        GetOutputStream() << in_turns_ << std::flush;
    }

  private:
    struct Times {
        double wall = 0;
        double cpu = 0;
    };
    // Medians in the benchmarks' unit, by function and then by arguments.
    std::map<std::string, std::map<std::string, Times>> medians_;
    // The lines of the call and its floor timed in turns.
    std::string in_turns_;
};

long count_argument(const char* option, const char* count) {
    char* end = nullptr;
    const long value = std::strtol(count, &end, 10);
    if (*end != '\0' || value < 1) {
        std::fprintf(stderr, "report_benchmark: %s needs a count, not '%s'\n", option, count);
        std::exit(2);
    }
    return value;
}

[[noreturn]] void park(const char* count) {
    const long threads = count_argument("--park", count);
    const test_support::ParkedThreads parked(static_cast<std::size_t>(threads - 1));
    for (;;) {
        pause();
    }
}

void write_all(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = write(STDOUT_FILENO, text.data(), text.size());
        if (written <= 0) {
            std::exit(1);
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// COUNT calls of `call` with THREADS threads in the process, each followed by
// one write of what it returns.
template <typename Call>
[[noreturn]] void make_calls(const char* option, const char* count, const char* threads,
                             Call call) {
    const long calls = count_argument(option, count);
    const test_support::ParkedThreads parked(
        static_cast<std::size_t>(threads ? count_argument(option, threads) - 1 : 0));
    for (long made = 0; made < calls; ++made) {
        write_all(call());
    }
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--park") {
        park(argv[2]);
    }
    if (argc == 3 || argc == 4) {
        const std::string_view mode = argv[1];
        const char* threads = argc == 4 ? argv[3] : nullptr;
        if (mode == "--calls") {
            make_calls("--calls", argv[2], threads,
                       [] { return kiv::print_priority_diagnostics(); });
        } else if (mode == "--interrupt-reads" && argc == 3) {
            make_calls("--interrupt-reads", argv[2], nullptr, [cpus = real_time_cpus()] {
                kiv::diagnostics::read_device_interrupts(cpus);
                return std::string("device interrupts\n");
            });
        } else if (mode == "--floor-calls") {
            make_calls("--floor-calls", argv[2], threads, [] {
                ::system_call_floor();
                return std::string("system-call floor\n");
            });
        }
    }
    register_benchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    // In colour on a terminal alone, as Google Benchmark's own reporter is.
    RatioReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                 : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
