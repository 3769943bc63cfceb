#!/usr/bin/env bash
# Usage: run-tests [preset ...]   (default: release asan tsan)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/ensure-packages.sh test

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(release asan tsan)
jobs=$(nproc)

for preset in "${presets[@]}"; do
    echo "==== $preset: configure and build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    echo "==== $preset: test"
    ctest --preset "$preset" -j "$jobs"
done
echo "==== all test runs passed: ${presets[*]}"
