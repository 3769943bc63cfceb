#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target, each for the same share
# of time, over its seed corpus; fails on any crash, sanitizer report, leak,
# time-out or out-of-memory.
#
# Usage: scripts/fuzz.sh [--runs N] [--jobs J] [seconds [target ...]]
#   --runs N  run each target for N executions instead of for a time (the
#             long runs: --runs 10000000), with no time limit
#   --jobs J  run up to J targets at a time (default 1); each is one process
#   seconds   time for each target (default: 60 seconds shared by all targets)
#   target    rio, brisko, filehaven, check ... (default: every built target)
# New inputs go to build/fuzz/corpus/<target> (kept between runs), crash
# inputs to build/fuzz/artifacts/; the committed seeds in
# tests/fuzz/corpus/<target> are only read.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

runs=
jobs=1
while [ $# -gt 0 ]; do
    case $1 in
        --runs) runs=$2; shift 2 ;;
        --runs=*) runs=${1#--runs=}; shift ;;
        --jobs) jobs=$2; shift 2 ;;
        --jobs=*) jobs=${1#--jobs=}; shift ;;
        *) break ;;
    esac
done
[[ -z "$runs" || "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "fuzz: --runs takes a positive count" >&2; exit 2; }
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || { echo "fuzz: --jobs takes a positive count" >&2; exit 2; }

per_target=${1:-}
[ $# -gt 0 ] && shift
wanted=("$@")

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))"

bin=$root/build/fuzz/fuzz
targets=()
if [ ${#wanted[@]} -gt 0 ]; then
    targets=("${wanted[@]}")
else
    for exe in "$bin"/fuzz_*; do
        [ -x "$exe" ] && targets+=("${exe##*/fuzz_}")
    done
fi
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no fuzz targets built" >&2; exit 1; }
if [ -z "$per_target" ]; then
    per_target=$(( 60 / ${#targets[@]} ))
    [ "$per_target" -ge 5 ] || per_target=5
fi

# Longest input per target: the reader needs lines past its 8192-byte
# buffer, the servers' requests fit in a few buffers.
max_len() {
    case "$1" in
        rio) echo 20000 ;;
        check) echo 20000 ;;
        *) echo 12000 ;;
    esac
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# run_target T: one target's run; its log holds the result, and the exit
# status says whether it found anything.
run_target()
{
    local t=$1 exe=$bin/fuzz_$1
    # Absolute paths: the web targets change into their sample directory.
    local seeds=$root/tests/fuzz/corpus/$t work=$root/build/fuzz/corpus/$t log=$root/build/fuzz/logs/$t.log
    mkdir -p "$work" "$root/build/fuzz/artifacts" "$root/build/fuzz/logs"
    local dirs=("$work")
    [ -d "$seeds" ] && dirs+=("$seeds")
    local limit=(-max_total_time="$per_target")
    [ -n "$runs" ] && limit=(-runs="$runs")
    "$exe" "${limit[@]}" -max_len="$(max_len "$t")" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$root/build/fuzz/artifacts/$t-" "${dirs[@]}" >"$log" 2>&1
}

status=0
summary=()
pids=()
names=()
for t in "${targets[@]}"; do
    [ -x "$bin/fuzz_$t" ] || { echo "fuzz: no target $t" >&2; status=1; continue; }
    if [ -n "$runs" ]; then
        echo "==== fuzz $t: $runs executions"
    else
        echo "==== fuzz $t: $per_target s"
    fi
    run_target "$t" &
    pids+=($!)
    names+=("$t")
    # At most $jobs at a time: wait for the oldest before starting more.
    if [ ${#pids[@]} -ge "$jobs" ]; then
        wait "${pids[0]}" && results[${#summary[@]}]=ok || results[${#summary[@]}]=FAILED
        summary+=("${names[0]}")
        pids=("${pids[@]:1}")
        names=("${names[@]:1}")
    fi
done
for i in "${!pids[@]}"; do
    wait "${pids[$i]}" && results[${#summary[@]}]=ok || results[${#summary[@]}]=FAILED
    summary+=("${names[$i]}")
done

lines=()
for i in "${!summary[@]}"; do
    t=${summary[$i]}
    log=$root/build/fuzz/logs/$t.log
    if [ "${results[$i]}" != ok ]; then
        status=1
        echo "==== fuzz $t FAILED" >&2
        tail -n 60 "$log"
    fi
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    secs=$(sed -n 's/.*Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
    # A counted run that was stopped says no time.
    [ -n "$secs" ] || secs=${runs:+?}
    [ -n "$secs" ] || secs=$per_target
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 || true)
    corpus=$(find "$root/build/fuzz/corpus/$t" -type f | wc -l)
    lines+=("$t: ${results[$i]}, ${execs:-?} executions in ${secs:-?} s, ${cov:-cov: ?}, corpus $corpus inputs")
done

echo "==== fuzz summary"
printf '%s\n' "${lines[@]}"
exit $status
