#!/usr/bin/env bash
# Runs each tool of bench/tools/ once, briefly, against the built brisko
# (and tallyfan with its OpenMP reference): every tool starts its server as
# the comparison does, drives it with the load generator and prints its
# figure. A tool whose meter is not installed is passed over, named.
# Usage: tools-smoke.sh BIN_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$1
tools=$root/bench/tools
cpus=$(python3 -c 'import os; c = sorted(os.sched_getaffinity(0)); print(c[0], c[-1])')
read -r server load <<<"$cpus"
fail=0

check() {
    local what=$1 pattern=$2 out=$3
    if ! grep -Eq "$pattern" <<<"$out"; then
        echo "$what: no line matching '$pattern' in:" >&2
        echo "$out" >&2
        fail=1
    fi
}

if command -v strace >/dev/null; then
    out=$(python3 "$tools/syscalls_per_request.py" --bin "$bin" --servers brisko --count 20 \
        --server-cpus "$server" --load-cpus "$load")
    check syscalls_per_request '^brisko +[0-9]+\.[0-9]{2}  .*accept' "$out"
else
    echo "strace is not installed: syscalls_per_request not run"
fi

out=$(python3 "$tools/cpu_per_syscall.py" --bin "$bin" --servers brisko --conns 2 --count 3000 --rounds 2 \
    --server-cpus "$server" --load-cpus "$load" --no-trace)
check cpu_per_syscall '^  brisko +[0-9]*[1-9][0-9.]* µs \([0-9.]+-[0-9.]+\): user [0-9.]+, kernel [0-9.]+' "$out"

if command -v valgrind >/dev/null; then
    out=$(python3 "$tools/instr_per_request.py" --servers brisko --short 5 --long 15 --load-cpus "$load" "$bin")
    check instr_per_request "^$bin +brisko +[0-9]+$" "$out"
else
    echo "valgrind is not installed: instr_per_request not run"
fi

if [ -x "$bin/tallyfan_omp" ]; then
    out=$("$tools/tallyfan_ref/compare-tallyfan.sh" "$(dirname "$bin")" 1 20)
    check compare-tallyfan '^ +16 +[0-9.e+]+ +[0-9.e+]+ +[0-9.]+ ' "$out"
else
    echo "tallyfan_omp is not built: compare-tallyfan not run"
fi
exit $fail
