#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target, each for the same share
# of time, over its seed corpus; fails on any crash, sanitizer report, leak,
# time-out or out-of-memory.
#
# Usage: scripts/fuzz.sh [seconds [target ...]]
#   seconds  time for each target (default: 60 seconds shared by all targets)
#   target   rio, brisko, filehaven ... (default: every built target)
# New inputs go to build/fuzz/corpus/<target> (kept between runs), crash
# inputs to build/fuzz/artifacts/; the committed seeds in
# tests/fuzz/corpus/<target> are only read.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

per_target=${1:-}
[ $# -gt 0 ] && shift
wanted=("$@")

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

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
        *) echo 12000 ;;
    esac
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
summary=()
for t in "${targets[@]}"; do
    exe=$bin/fuzz_$t
    # Absolute paths: the web targets change into their sample directory.
    seeds=$root/tests/fuzz/corpus/$t
    work=$root/build/fuzz/corpus/$t
    log=$root/build/fuzz/logs/$t.log
    [ -x "$exe" ] || { echo "fuzz: no target $t" >&2; status=1; continue; }
    mkdir -p "$work" "$root/build/fuzz/artifacts" "$root/build/fuzz/logs"
    echo "==== fuzz $t: $per_target s"
    dirs=("$work")
    [ -d "$seeds" ] && dirs+=("$seeds")
    if "$exe" -max_total_time="$per_target" -max_len="$(max_len "$t")" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$root/build/fuzz/artifacts/$t-" "${dirs[@]}" >"$log" 2>&1; then
        result=ok
    else
        result=FAILED
        status=1
        tail -n 60 "$log"
    fi
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 || true)
    corpus=$(find "$work" -type f | wc -l)
    summary+=("$t: $result, ${execs:-?} executions in $per_target s, ${cov:-cov: ?}, corpus $corpus inputs")
done

echo "==== fuzz summary"
printf '%s\n' "${summary[@]}"
exit $status
