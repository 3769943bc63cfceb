#!/usr/bin/env bash
# Usage: run-tests [preset ...]   (default: release asan tsan fuzz)
# fuzz is the short run of every fuzz target (scripts/fuzz.sh, a minute).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/ensure-packages.sh test

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(release asan tsan fuzz)
jobs=$(nproc)

for preset in "${presets[@]}"; do
    if [ "$preset" = fuzz ]; then
        scripts/fuzz.sh
        continue
    fi
    echo "==== $preset: configure and build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    echo "==== $preset: test"
    # Under the sanitizers timing is distorted and signals are delivered
    # late, so a test that fails there gets one more run; the failure is still
    # printed. The release run gets none.
    retry=()
    [ "$preset" = release ] || retry=(--repeat until-pass:2)
    ctest --preset "$preset" -j "$jobs" "${retry[@]}"
done
echo "==== all test runs passed: ${presets[*]}"
