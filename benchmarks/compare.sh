#!/usr/bin/env bash
# Whole runs of the utility set against its floor (the same program linked against a
# library that returns a short fixed report) and against chrt -p, taskset -p,
# prlimit --pid and ps -L on a process with 1024 threads: wall time (hyperfine's
# median), instructions (callgrind's total) and peak memory (GNU time). Prints a
# Markdown table. Then the thread table: the library call (report_benchmark's
# median) against ps -L (hyperfine's median) on processes with 1024, 4096 and
# 16384 threads, each size in turn; with --thread-table, that table alone.
#
# usage: benchmarks/compare.sh [--thread-table] [BUILD_DIR]
#        (RUNS, default 200, runs per command; TABLE_RUNS, default 20, runs of
#        ps -L at each size of the thread table)
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
thread_table_only=false
if [[ ${1:-} == --thread-table ]]; then
    thread_table_only=true
    shift
fi
build_dir=$(realpath -m "${1:-$source_dir/build-bench}")
runs=${RUNS:-200}
table_runs=${TABLE_RUNS:-20}
threads=1024
table_sizes=(1024 4096 16384)

for tool in cmake ninja hyperfine valgrind jq chrt taskset prlimit ps; do
    command -v "$tool" >/dev/null ||
        { echo "compare.sh: $tool is needed (benchmarks/install-dependencies installs it)" >&2; exit 1; }
done
/usr/bin/time -f %M true >/dev/null 2>&1 ||
    { echo "compare.sh: GNU time (/usr/bin/time) is needed" >&2; exit 1; }

# The default preset's flags, plus the benchmarks; the tests are not needed here.
cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DPROCESS_STATISTICS_BUILD_TESTS=OFF \
    -DPROCESS_STATISTICS_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build_dir" -j2 --target process_statistics process_statistics_floor \
    report_benchmark >/dev/null

work=$(mktemp -d)
parked_pids=()
cleanup() {
    kill "${parked_pids[@]}" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# Times the named commands with hyperfine, each in one block of runs, into the
# given JSON file.
time_commands() {
    local json=$1 name arguments=()
    shift
    for name in "$@"; do
        arguments+=(-n "$name" "${command_of[$name]}")
    done
    hyperfine -N --warmup 20 --runs "$runs" --style none --export-json "$json" \
        "${arguments[@]}" >"$work/hyperfine.log" 2>&1 ||
        { cat "$work/hyperfine.log" >&2; exit 1; }
}

# Ends the last parked process, and returns once it is gone.
unpark() {
    kill "${parked_pids[-1]}"
    wait "${parked_pids[-1]}" 2>/dev/null || true
    unset 'parked_pids[-1]'
}

# The library call against ps -L at each size, a size at a time, so that no two
# many-threaded processes exist at once: ps on a parked process, then, with that
# ended, report_benchmark's call at the same number of threads.
thread_table() {
    local size ps_ms call_ms ratio
    local load_before load_after
    load_before=$(cut -d' ' -f1-3 /proc/loadavg)
    echo "| threads | \`ps -L -o tid,cls,rtprio,ni,psr,comm -p PID\` | library call | ratio | ≤ 0.25 |"
    echo "| --: | --: | --: | --: | --- |"
    for size in "${table_sizes[@]}"; do
        park "$size"
        hyperfine -N --warmup 3 --runs "$table_runs" --style none \
            --export-json "$work/ps-$size.json" \
            "ps -L -o tid,cls,rtprio,ni,psr,comm -p ${parked_pids[-1]}" >"$work/hyperfine.log" 2>&1 ||
            { cat "$work/hyperfine.log" >&2; exit 1; }
        unpark
        "$build_dir/benchmarks/report_benchmark" \
            --benchmark_filter="^print_priority_diagnostics/threads:$size/" \
            --benchmark_out="$work/call-$size.json" --benchmark_out_format=json \
            >"$work/benchmark.log" 2>&1 || { cat "$work/benchmark.log" >&2; exit 1; }
        ps_ms=$(jq -r '.results[0].median * 1000' "$work/ps-$size.json")
        call_ms=$(jq -r '.benchmarks[] | select(.aggregate_name == "median") | .real_time / 1000' \
            "$work/call-$size.json")
        ratio=$(awk -v a="$call_ms" -v b="$ps_ms" 'BEGIN { printf "%.3f", a / b }')
        awk -v size="$size" -v ps="$ps_ms" -v call="$call_ms" -v ratio="$ratio" 'BEGIN {
            printf "| %d | %.1f ms | %.1f ms | %.3f | %s |\n", size, ps, call, ratio,
                ratio <= 0.25 ? "yes" : "**no**"
        }'
    done
    load_after=$(cut -d' ' -f1-3 /proc/loadavg)
    echo
    echo "Medians: hyperfine's of $table_runs runs of ps after 3 warm-up runs; Google Benchmark's"
    echo "of five repetitions of the call. Load average $load_before before, $load_after after."
}

# Starts a process that has the given number of threads and only waits, and
# returns once they all exist.
park() {
    "$build_dir/benchmarks/report_benchmark" --park "$1" &
    local pid=$! tasks=()
    parked_pids+=("$pid")
    while ((${#tasks[@]} < $1)); do
        kill -0 "$pid" 2>/dev/null || { echo "compare.sh: the parked process ended" >&2; exit 1; }
        sleep 0.1
        tasks=("/proc/$pid/task"/*)
    done
}

if $thread_table_only; then
    thread_table
    exit 0
fi

declare -A command_of=(
    [floor]=$build_dir/benchmarks/process_statistics_floor
    [utility]=$build_dir/bin/process_statistics
    ["floor again"]=$build_dir/benchmarks/process_statistics_floor)

# The utility between two blocks of floor runs, so that a drift of the machine
# from block to block cancels in the floor's mean and shows in its two rows; and
# before any parked process exists, since the kernel's work after starting 1024
# threads, or after ps, would fall on the first block.
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
time_commands "$work/against-floor.json" floor utility "floor again"

park 1
command_of["chrt -p"]="chrt -p ${parked_pids[-1]}"
command_of["taskset -p"]="taskset -p ${parked_pids[-1]}"
command_of["prlimit --pid"]="prlimit --pid ${parked_pids[-1]}"
park "$threads"
command_of["ps -L"]="ps -L -o tid,cls,rtprio,ni,psr,comm -p ${parked_pids[-1]}"
time_commands "$work/tools.json" "chrt -p" "taskset -p" "prlimit --pid" "ps -L"
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

names=(floor utility "floor again" "chrt -p" "taskset -p" "prlimit --pid" "ps -L")
declare -A wall_ms instructions peak_kib
while read -r median_seconds name; do
    wall_ms[$name]=$(awk -v s="$median_seconds" 'BEGIN { printf "%.3f", s * 1000 }')
done < <(jq -r '.results[] | "\(.median) \(.command)"' "$work"/*.json)
floor_ms=$(awk -v a="${wall_ms[floor]}" -v b="${wall_ms["floor again"]}" \
    'BEGIN { printf "%.3f", (a + b) / 2 }')
for name in "${names[@]}"; do
    read -ra command <<<"${command_of[$name]}"
    valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "${command[@]}" \
        >/dev/null 2>&1
    instructions[$name]=$(awk '/^totals:/ { print $2 }' "$work/callgrind.out")
    /usr/bin/time -f %M -o "$work/peak" "${command[@]}" >/dev/null
    peak_kib[$name]=$(cat "$work/peak")
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
met() { awk -v a="$1" 'BEGIN { print (a <= 1.15) ? "yes" : "**no**" }'; }
wall_ratio=$(ratio "${wall_ms[utility]}" "$floor_ms")
instructions_ratio=$(ratio "${instructions[utility]}" "${instructions[floor]}")

echo "Machine: $(nproc) CPUs, $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)," \
    "Linux $(uname -r); load average $load_before before, $load_after after the timed runs;" \
    "$runs runs per command after 20 warm-up runs."
echo
echo "| command | wall median | × floor | instructions | × floor | peak memory |"
echo "| --- | --: | --: | --: | --: | --: |"
for name in "${names[@]}"; do
    case $name in
        floor) label="floor (the utility's source, a fixed report), first block" ;;
        "floor again") label="floor, second block" ;;
        utility) label="\`process_statistics\`" ;;
        "ps -L") label="\`${command_of[$name]% -p *} -p PID\`, $threads threads" ;;
        *) label="\`$name PID\`, 1 thread" ;;
    esac
    echo "| $label | ${wall_ms[$name]} ms | $(ratio "${wall_ms[$name]}" "$floor_ms")" \
        "| ${instructions[$name]} | $(ratio "${instructions[$name]}" "${instructions[floor]}")" \
        "| ${peak_kib[$name]} KiB |"
done
echo
echo "Wall time × floor is against the mean of the floor's two blocks of runs."
echo "The utility less the floor: $(awk -v a="${wall_ms[utility]}" -v b="$floor_ms" \
    'BEGIN { printf "%.3f", a - b }') ms, $((instructions[utility] - instructions[floor])) instructions."
echo
echo "| target | measured | met |"
echo "| --- | --: | --- |"
echo "| utility ≤ 1.15 × floor, wall time | $wall_ratio | $(met "$wall_ratio") |"
echo "| utility ≤ 1.15 × floor, instructions | $instructions_ratio | $(met "$instructions_ratio") |"
echo
while ((${#parked_pids[@]})); do
    unpark
done
thread_table
