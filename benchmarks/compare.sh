#!/usr/bin/env bash
# Sets the utility side by side with its floor (the same program linked against a
# library that returns a fixed report) and with chrt, taskset, prlimit and ps, in
# wall time (hyperfine medians), instructions (callgrind) and peak memory, and
# compares the library's report for a process with 1024 threads with ps -L on it.
# Prints the table and writes it to TABLE_FILE.
#
# usage: benchmarks/compare.sh [BUILD_DIR [TABLE_FILE]]
# ROUNDS (default 5) and RUNS per command per round (default 60) tune the effort.
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$(realpath -m "${1:-$source_dir/build-bench-compare}")
table_file=$(realpath -m "${2:-$build_dir/benchmarks/compare.md}")
rounds=${ROUNDS:-5}
runs=${RUNS:-60}
threads=1024
ps_columns=tid,cls,rtprio,ni,psr,comm

for tool in cmake ninja hyperfine valgrind jq chrt taskset prlimit ps setpriv awk; do
    command -v "$tool" >/dev/null || { echo "compare.sh: $tool is needed" >&2; exit 1; }
done
if ! /usr/bin/time -f %M true >/dev/null 2>&1; then
    echo "compare.sh: GNU time (/usr/bin/time) is needed" >&2
    exit 1
fi

# The default preset's flags, plus the benchmarks; the tests are not needed here.
cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DPROCESS_STATISTICS_BUILD_TESTS=OFF \
    -DPROCESS_STATISTICS_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build_dir" -j2 --target process_statistics process_statistics_floor \
    parked_process first_call large_report_threads run_alternately >/dev/null

utility=$build_dir/bin/process_statistics
floor=$build_dir/benchmarks/process_statistics_floor
parked=$build_dir/benchmarks/parked_process
first_call=$build_dir/benchmarks/first_call
run_alternately=$build_dir/benchmarks/run_alternately
large_report=$build_dir/benchmarks/liblarge_report_threads.so

work=$(mktemp -d)
subject_pid=
cleanup() {
    if [[ -n "$subject_pid" ]]; then
        kill "$subject_pid" 2>/dev/null || true
    fi
    if [[ -n "${PARKED_PID:-}" ]]; then
        kill "$PARKED_PID" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# A one-thread process for chrt, taskset, prlimit and ps to look at.
sleep 100000 &
subject_pid=$!

# The process with 1024 threads: it answers a number of calls with the median
# nanoseconds of one library call, made inside it.
coproc PARKED { "$parked" "$threads"; }
read -r many_pid <&"${PARKED[0]}"

# Runs a command with its chatter kept back unless it fails.
quietly() { "$@" >"$work/chatter" 2>&1 || { cat "$work/chatter" >&2; return 1; }; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# The same median over hyperfine's times, in milliseconds.
jq_median_ms='def median_ms: sort | length as $n
    | (if $n % 2 == 1 then .[($n - 1) / 2] else (.[$n / 2 - 1] + .[$n / 2]) / 2 end) * 1000;'

# Without CAP_SYS_NICE, and with RLIMIT_RTPRIO and RLIMIT_NICE at 0, the rules say
# no to both changes and no scratch thread is started: the difference measures
# the trials. setpriv starts the timing tool, not each run, so that the runs are
# timed alike.
without_trials=(setpriv --bounding-set=-sys_nice --inh-caps=-sys_nice)
trials_skipped=$("${without_trials[@]}" "$utility" | grep -c '^  .*: not available (' || true)

declare -A command_of=(
    [floor]=$floor [utility]=$utility
    [floor_without_trials]=$floor [utility_without_trials]=$utility
    [floor_first]=$floor [floor_second]=$floor
    [chrt]="chrt -p $subject_pid" [taskset]="taskset -p $subject_pid"
    [prlimit]="prlimit --pid $subject_pid"
    [ps_one]="ps -L -o $ps_columns -p $subject_pid"
    [ps_many]="ps -L -o $ps_columns -p $many_pid")
tools=(chrt taskset prlimit ps_one ps_many)

# The wrapper that a named command runs under: none, or the one without trials.
wrapper_of() {
    if [[ "$1" == *_without_trials ]]; then
        echo "${without_trials[@]}"
    fi
}

# Runs each named command RUNS times with hyperfine, into the given JSON file;
# the commands share the first one's wrapper.
time_commands() {
    local json=$1 name arguments=() wrapper
    shift
    read -ra wrapper <<<"$(wrapper_of "$1")"
    for name in "$@"; do
        arguments+=(-n "$name" "${command_of[$name]}")
    done
    quietly "${wrapper[@]}" hyperfine -N --warmup 10 --runs "$runs" --style none \
        --export-json "$json" "${arguments[@]}"
}

# Whole commands, in rounds so that a slow spell of the machine falls on every
# command rather than on one. The utility and its floor go first, back to back:
# the kernel's deferred work after ps or a 1024-thread report would land on them.
for round in $(seq "$rounds"); do
    time_commands "$work/pairs-$round.json" floor utility
    time_commands "$work/pairs-without-trials-$round.json" floor_without_trials \
        utility_without_trials
done
# For the wall-time target, the utility and its floor also run by turns, one run
# of each in every turn: blocks of runs, as hyperfine times them, let the
# machine's slow spells fall on one command and not the other.
for round in $(seq "$rounds"); do
    "$run_alternately" "$runs" "$floor" "$utility" | paste -sd' ' >>"$work/by-turns"
done
# What each way of timing makes of two identical programs: the floor against
# itself, in blocks and by turns. Their spread is each way's resolution.
mkdir "$work/floor-twice"
for round in $(seq "$rounds"); do
    time_commands "$work/floor-twice/$round.json" floor_first floor_second
    "$run_alternately" "$runs" "$floor" "$floor" | paste -sd' ' >>"$work/floor-twice-by-turns"
done
ratios_median() { awk '{ print $2 / $1 }' "$1" | median; }
ratios_range() {
    awk '{ print $2 / $1 }' "$1" | sort -g |
        awk 'NR == 1 { low = $1 } { high = $1 } END { printf "%.2f–%.2f", low, high }'
}
by_turns_ratio=$(ratios_median "$work/by-turns")
by_turns_range=$(ratios_range "$work/by-turns")
floor_by_turns_ratio=$(ratios_median "$work/floor-twice-by-turns")
floor_by_turns_range=$(ratios_range "$work/floor-twice-by-turns")
for round in $(seq "$rounds"); do
    time_commands "$work/tools-$round.json" "${tools[@]}"
    echo 10 >&"${PARKED[1]}"  # warm-up calls
    read -r _ <&"${PARKED[0]}"
    echo "$runs" >&"${PARKED[1]}"
    read -r call_ns <&"${PARKED[0]}"
    echo "$call_ns" >>"$work/call-ns"
done
# The first and the second library call of fresh processes, with and without
# trials: medians in microseconds.
first_calls() {
    for _ in $(seq 31); do
        "$@" "$first_call"
    done >"$work/first-calls"
    echo "$(cut -d' ' -f1 "$work/first-calls" | median) $(cut -d' ' -f2 "$work/first-calls" | median)"
}
read -r first_with second_with <<<"$(first_calls)"
read -r first_without second_without <<<"$(first_calls "${without_trials[@]}")"

# Read before the parked threads are let go: their rush to end would count.
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# Medians over every run of every round, in milliseconds.
jq -r -s "$jq_median_ms"'[.[].results[]] | group_by(.command)[]
    | "\(.[0].command) \([.[].times[]] | median_ms)"' "$work"/*-[0-9]*.json >"$work/wall-ms"
wall() { awk -v name="$1" '$1 == name { print $2 }' "$work/wall-ms"; }
# How far the utility's ratio to the floor moves from round to round.
round_ratios=$(jq -r -s "$jq_median_ms"'map(.results | map({(.command): (.times | median_ms)})
    | add | .utility / .floor) | "\(min * 100 | round / 100)–\(max * 100 | round / 100)"' \
    "$work"/pairs-[0-9]*.json)
jq -r "$jq_median_ms"'.results | map(.times | median_ms) | "\(.[0]) \(.[1])"' \
    "$work"/floor-twice/*.json >"$work/floor-twice-in-blocks"
floor_in_blocks_ratio=$(ratios_median "$work/floor-twice-in-blocks")
floor_in_blocks_range=$(ratios_range "$work/floor-twice-in-blocks")
call_ms=$(median <"$work/call-ns" | awk '{ print $1 / 1e6 }')

# Instructions, which the machine's noise does not move: the median of three.
instructions() {
    local wrapper command
    read -ra wrapper <<<"$(wrapper_of "$1")"
    read -ra command <<<"${command_of[$1]}"
    for _ in 1 2 3; do
        "${wrapper[@]}" valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" \
            "${command[@]}" >/dev/null 2>&1 </dev/null
        awk '/^totals:/ { print $2 }' "$work/callgrind.out"
    done | median
}
declare -A ir
for name in floor utility floor_without_trials utility_without_trials "${tools[@]}"; do
    ir[$name]=$(instructions "$name")
done
# The library call alone, in a fresh process with as many threads.
ir[call]=$(echo 1 | valgrind --tool=callgrind --max-threads=$((threads + 64)) \
    --toggle-collect='kiv::print_priority_diagnostics*' \
    --callgrind-out-file="$work/callgrind.call" "$parked" "$threads" 2>/dev/null >/dev/null &&
    awk '/^totals:/ { print $2 }' "$work/callgrind.call")

# What ps pays for the 1024 threads: the same ps with that process gone. ps -L
# reads every thread of the system, whatever -p says.
parked_input=${PARKED[1]}
exec {parked_input}>&-
wait "$PARKED_PID" || true
quietly hyperfine -N --warmup 10 --runs "$((runs * rounds))" --style none \
    --export-json "$work/ps-alone.json" -n ps_alone "ps -L -o $ps_columns -p $subject_pid"
ps_alone_ms=$(jq -r "$jq_median_ms"'.results[0].times | median_ms' "$work/ps-alone.json")

# Peak memory in KiB, the median of five runs; a 64 MiB report should add 64 MiB.
max_rss() {
    for _ in 1 2 3 4 5; do
        env "$@" 2>&1 >/dev/null | tail -n 1
    done | median
}
rss_floor=$(max_rss /usr/bin/time -f %M "$floor")
rss_utility=$(max_rss /usr/bin/time -f %M "$utility")
rss_large=$(max_rss LD_PRELOAD="$large_report" /usr/bin/time -f %M "$utility")

# System calls of a whole run, where strace is present.
system_calls() {
    if command -v strace >/dev/null; then
        strace -f -c -o "$work/strace.out" "$@" >/dev/null
        awk '$NF == "total" { print $(NF - 2) }' "$work/strace.out"
    else
        echo n/a
    fi
}
calls_floor=$(system_calls "$floor")
calls_utility=$(system_calls "$utility")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
milliseconds() { awk -v a="$1" 'BEGIN { printf "%.3f ms", a }'; }
holds() { awk -v a="$1" -v b="$2" 'BEGIN { print (a <= b) ? "yes" : "**no**" }'; }

{
    echo "Machine: $(nproc) CPUs, $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)," \
        "Linux $(uname -r); load average $load_before before, $load_after after the timed runs;" \
        "$rounds rounds of $runs runs per command."
    echo
    echo "| command | wall median | × floor | instructions | × floor | system calls |"
    echo "| --- | --: | --: | --: | --: | --: |"
    for name in floor utility "${tools[@]}"; do
        label=\`${command_of[$name]}\`
        label=${label// -p $subject_pid/ -p PID}
        label=${label// -p $many_pid/ -p PID}
        label=${label//--pid $subject_pid/--pid PID}
        calls=
        case $name in
            floor) label="floor: the utility's source, a fixed report" calls=$calls_floor ;;
            utility) label="\`process_statistics\`" calls=$calls_utility ;;
            ps_one) label="$label, 1 thread" ;;
            ps_many) label="$label, $threads threads" ;;
        esac
        echo "| $label | $(milliseconds "$(wall "$name")") | $(ratio "$(wall "$name")" "$(wall floor)")" \
            "| ${ir[$name]} | $(ratio "${ir[$name]}" "${ir[floor]}") | ${calls:--} |"
    done
    echo
    difference() { awk -v a="$1" -v b="$2" -v format="$3" 'BEGIN { printf format, a - b }'; }
    with_ms=$(difference "$(wall utility)" "$(wall floor)" %.3f)
    without_ms=$(difference "$(wall utility_without_trials)" "$(wall floor_without_trials)" %.3f)
    with_ir=$(difference "${ir[utility]}" "${ir[floor]}" %d)
    without_ir=$(difference "${ir[utility_without_trials]}" "${ir[floor_without_trials]}" %d)
    if [[ "$trials_skipped" == 2 ]]; then
        echo "The scratch thread's share: the same pair timed by a hyperfine that \`setpriv\`" \
            "started without CAP_SYS_NICE, so that the rules say no and no trial is made:"
    else
        echo "The scratch thread's share could not be isolated here: without CAP_SYS_NICE" \
            "the rules still allow a change, so the trials still run:"
    fi
    echo
    echo "| utility − floor | wall median | instructions |"
    echo "| --- | --: | --: |"
    echo "| with trials (as run above) | $with_ms ms | $with_ir |"
    echo "| without trials | $without_ms ms | $without_ir |"
    echo "| the scratch thread and the trials | $(difference "$with_ms" "$without_ms" %.3f) ms" \
        "| $(difference "$with_ir" "$without_ir" %d) |"
    echo
    echo "| library call, median of 31 fresh processes | first call | second call |"
    echo "| --- | --: | --: |"
    echo "| with trials | $first_with µs | $second_with µs |"
    echo "| without trials | $first_without µs | $second_without µs |"
    echo
    echo "A process with $threads parked threads:"
    echo
    echo "| measure | median | library call ÷ measure |"
    echo "| --- | --: | --: |"
    echo "| library call inside the process (median of round medians) | $(milliseconds "$call_ms") | 1.00 |"
    echo "| \`ps -L\` on it, whole run | $(milliseconds "$(wall ps_many)") | $(ratio "$call_ms" "$(wall ps_many)") |"
    ps_share=$(awk -v a="$(wall ps_many)" -v b="$ps_alone_ms" 'BEGIN { print a - b }')
    echo "| \`ps -L\`'s cost for those threads (with the process minus without: $(milliseconds "$ps_alone_ms")) | $(milliseconds "$ps_share") | $(ratio "$call_ms" "$ps_share") |"
    echo "| instructions: library call / \`ps -L\` whole run | ${ir[call]} / ${ir[ps_many]} | $(ratio "${ir[call]}" "${ir[ps_many]}") |"
    echo
    echo "| peak memory (max RSS, median of 5) | KiB | above the floor |"
    echo "| --- | --: | --: |"
    echo "| floor | $rss_floor | 0 MiB |"
    echo "| utility | $rss_utility | $(awk -v a="$rss_utility" -v b="$rss_floor" 'BEGIN { printf "%.1f MiB", (a - b) / 1024 }') |"
    echo "| utility with a 64 MiB report preloaded | $rss_large | $(awk -v a="$rss_large" -v b="$rss_floor" 'BEGIN { printf "%.1f MiB", (a - b) / 1024 }') |"
    echo
    echo "| target | measured | holds |"
    echo "| --- | --: | --- |"
    echo "| utility ≤ 1.15 × floor, instructions | $(ratio "${ir[utility]}" "${ir[floor]}") | $(holds "$(ratio "${ir[utility]}" "${ir[floor]}")" 1.15) |"
    echo "| utility ≤ 1.15 × floor, wall time, run by turns (median of round medians; per round: $by_turns_range) | $(printf %.2f "$by_turns_ratio") | $(holds "$(printf %.2f "$by_turns_ratio")" 1.15) |"
    echo "| the same, timed in blocks by hyperfine (per round: $round_ratios) | $(ratio "$(wall utility)" "$(wall floor)") | $(holds "$(ratio "$(wall utility)" "$(wall floor)")" 1.15) |"
    echo "| check: the floor against itself, run by turns (per round: $floor_by_turns_range) | $(printf %.2f "$floor_by_turns_ratio") | ideally 1.00 |"
    echo "| check: the floor against itself, in blocks by hyperfine (per round: $floor_in_blocks_range) | $(printf %.2f "$floor_in_blocks_ratio") | ideally 1.00 |"
    echo "| report for $threads threads ≤ 0.25 × \`ps -L\` on them | $(ratio "$call_ms" "$(wall ps_many)") | $(holds "$(ratio "$call_ms" "$(wall ps_many)")" 0.25) |"
    extra_mib=$(awk -v a="$rss_large" -v b="$rss_floor" 'BEGIN { printf "%.1f", (a - b) / 1024 }')
    echo "| 64 MiB report: peak ≤ floor + 64 MiB + 5 % (a copy would add 64 MiB more) | $extra_mib MiB | $(holds "$extra_mib" 67.2) |"
} >"$work/table.md"

mkdir -p "$(dirname "$table_file")"
cp "$work/table.md" "$table_file"
cat "$table_file"
