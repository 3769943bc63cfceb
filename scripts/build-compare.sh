#!/usr/bin/env bash
# Usage: build-compare.sh [BUILD_DIR]   (default build/release)
# Configures the release build in BUILD_DIR and builds only the programs the
# comparison runs, as the comparison itself lists them, not the tests. A
# program this checkout's build does not define is left out; the comparison
# then says it is not built. The build's output goes to
# BUILD_DIR/compare-build.log and is printed when the build fails.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-build/release}
cmake --preset release -B "$dir" >/dev/null
mapfile -t programs < <(python3 bench/compare.py --list-programs)
known=$(ninja -C "$dir" -t targets all 2>/dev/null | sed -n 's/^\([A-Za-z0-9_]*\): phony$/\1/p')
targets=()
for p in "${programs[@]}"; do
    grep -qx "$p" <<<"$known" && targets+=("$p")
done
log=$dir/compare-build.log
if ! cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}" >"$log" 2>&1; then
    cat "$log" >&2
    echo "compare: the release build failed" >&2
    exit 1
fi
