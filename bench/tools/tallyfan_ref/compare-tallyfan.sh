#!/usr/bin/env bash
# Runs tallyfan and its OpenMP reference side by side and prints, per thread
# count, the additions per second of each, the ratio tallyfan / OpenMP and
# each one's speed-up over its own single-thread run. Each figure is the best
# of several runs, the two programs taking turns.
#
# Usage: compare-tallyfan.sh [build-dir] [runs] [log_nelems]
#   build-dir   where bin/tallyfan and bin/tallyfan_omp are (build/release)
#   runs        runs per program and thread count (5)
#   log_nelems  base-2 logarithm of the number of values (32)
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=${1:-$root/build/release}
runs=${2:-5}
log_nelems=${3:-32}
threads=(1 2 4 8 16)

for prog in tallyfan tallyfan_omp; do
    if [ ! -x "$build/bin/$prog" ]; then
        echo "compare-tallyfan: $build/bin/$prog is missing (cmake --build --preset release)" >&2
        exit 1
    fi
done

# Seconds of one run, from its time line; fails on a wrong verdict.
time_of() {
    local out
    out=$("$build/bin/$1" "$2" "$log_nelems")
    case "$out" in
        "Correct result: "*) ;;
        *) echo "compare-tallyfan: $1 $2 $log_nelems: $out" >&2; exit 1 ;;
    esac
    sed -n 's/^Time taken: \([0-9.]*\) seconds$/\1/p' <<<"$out"
}

echo "log_nelems $log_nelems, best of $runs runs, $(nproc) processors online"
results=()
for t in "${threads[@]}"; do
    best_tf="" best_omp=""
    for ((r = 0; r < runs; r++)); do
        tf=$(time_of tallyfan "$t")
        omp=$(time_of tallyfan_omp "$t")
        best_tf=$(awk -v a="$tf" -v b="$best_tf" 'BEGIN { print (b == "" || a < b) ? a : b }')
        best_omp=$(awk -v a="$omp" -v b="$best_omp" 'BEGIN { print (b == "" || a < b) ? a : b }')
    done
    results+=("$t $best_tf $best_omp")
done

printf '%s\n' "${results[@]}" | awk -v log_nelems="$log_nelems" '
BEGIN {
    n = 2 ^ log_nelems
    printf "%7s %16s %16s %7s %14s %14s\n", "threads", "tallyfan add/s", "OpenMP add/s", "ratio", "tallyfan x1", "OpenMP x1"
}
{
    t = $1
    adds = t * int(n / t)    # values that the equal blocks cover
    tf = adds / $2; omp = adds / $3
    if (NR == 1) { tf1 = tf; omp1 = omp }
    printf "%7d %16.4g %16.4g %7.3f %14.2f %14.2f\n", t, tf, omp, tf / omp, tf / tf1, omp / omp1
    # Far beyond what a core adds, even with vector instructions: the
    # compiler must have replaced a loop by its closed form.
    if (tf / t > 1e11 || omp / t > 1e11)
        folded = 1
}
END {
    if (folded)
        print "warning: more than 1e11 additions per second per thread; a sum loop was folded away"
}'
