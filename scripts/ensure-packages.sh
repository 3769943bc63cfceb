#!/usr/bin/env bash
# Installs the Debian packages a job needs when they are missing.
# Usage: ensure-packages.sh test|compare
set -euo pipefail

need=(cmake ninja-build g++ libgtest-dev curl)
case "${1:-test}" in
    test) need+=() ;;
    compare) need+=() ;;
esac

missing=()
for pkg in "${need[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    echo "==== installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
    echo "missing packages: ${missing[*]} (install them with: sudo apt-get install ${missing[*]})" >&2
    exit 1
fi
