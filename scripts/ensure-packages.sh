#!/usr/bin/env bash
# Installs the Debian packages a job needs when they are missing.
# Usage: ensure-packages.sh test|compare
# Without root (or apt-get) it names what is missing; with --optional the
# job goes on without those packages instead of failing.
set -euo pipefail

job=${1:-test}
base=(cmake ninja-build g++ libgtest-dev)
optional=()
case "$job" in
    test) base+=(curl clang libclang-rt-14-dev python3 clang-format clang-tidy cppcheck mandoc groff-base man-db dpkg-dev file pkgconf shellcheck); optional+=(chromium fonts-wqy-microhei lintian gnuplot) ;;
    compare) base+=(python3); optional+=(gnuplot nginx lighttpd busybox) ;;
    *) echo "ensure-packages: unknown job '$job'" >&2; exit 2 ;;
esac

is_installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

missing=()
for pkg in "${base[@]}" "${optional[@]}"; do
    is_installed "$pkg" || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    echo "==== installing from Debian's packages: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null || true
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || true
fi

still=()
for pkg in "${base[@]}"; do
    is_installed "$pkg" || still+=("$pkg")
done
for pkg in "${optional[@]}"; do
    is_installed "$pkg" || echo "note: $pkg is not installed (sudo apt-get install $pkg); the parts that need it are skipped" >&2
done
if [ ${#still[@]} -gt 0 ]; then
    echo "missing packages: ${still[*]} (install them with: sudo apt-get install ${still[*]})" >&2
    exit 1
fi
