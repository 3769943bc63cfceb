#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds and runs a small
# project of its own against the installed thread pool twice: once through
# CMake's find_package(flipworks CONFIG) and once through pkg-config.
# Usage: scripts/consumer-smoke.sh [build-dir]   (default: build/release, built)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" 2>/dev/null && pwd) || {
    echo "consumer-smoke: no build directory ${1:-$root/build/release}" >&2
    exit 2
}
for tool in cmake pkg-config c++; do
    command -v "$tool" >/dev/null || { echo "consumer-smoke: $tool is not installed" >&2; exit 2; }
done
consumer=$root/tests/consumer

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

prefix=$work/prefix
if ! cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
    cat "$work/install.log"
    echo "consumer-smoke: cmake --install failed" >&2
    exit 1
fi

echo "==== find_package(flipworks CONFIG)"
if cmake -S "$consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log" 2>&1 &&
        cmake --build "$work/cmake-build" >"$work/build.log" 2>&1; then
    if out=$("$work/cmake-build/consumer") && [ "$out" = "total 5050" ]; then
        pass "the CMake consumer runs: $out"
    else
        fail "the CMake consumer printed '$out'"
    fi
else
    cat "$work/configure.log" "$work/build.log" 2>/dev/null
    fail "the CMake consumer does not build"
fi

echo "==== pkg-config flipworks-thpool"
pcdir=$(dirname "$(find "$prefix" -name flipworks-thpool.pc | head -1)")
if flags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs flipworks-thpool); then
    echo "    $flags"
    # shellcheck disable=SC2086 # the flags are words for the compiler
    if c++ -std=c++20 -o "$work/pc-consumer" "$consumer/consumer.cpp" $flags; then
        if out=$("$work/pc-consumer") && [ "$out" = "total 5050" ]; then
            pass "the pkg-config consumer runs: $out"
        else
            fail "the pkg-config consumer printed '$out'"
        fi
    else
        fail "the pkg-config consumer does not build with: $flags"
    fi
else
    fail "pkg-config does not find flipworks-thpool in $pcdir"
fi

if [ $failures -gt 0 ]; then
    echo "==== consumer smoke: $failures failure(s)" >&2
    exit 1
fi
echo "==== consumer smoke: passed"
