#!/usr/bin/env bash
# Builds the comparison's programs into an empty build directory exactly as
# ./compare does, then checks that every program the comparison lists (the
# families' and its own) was built there.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(mktemp -d "${TMPDIR:-/tmp}/compare-build.XXXXXX")
trap 'rm -rf "$dir"' EXIT

"$root/scripts/build-compare.sh" "$dir/build"
mapfile -t programs < <(python3 "$root/bench/compare.py" --list-programs)
[ ${#programs[@]} -gt 0 ] || { echo "the comparison lists no programs" >&2; exit 1; }
missing=()
for p in "${programs[@]}"; do
    [ -x "$dir/build/bin/$p" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "not built by the comparison's build step: ${missing[*]}" >&2
    exit 1
fi
echo "built all ${#programs[@]}: ${programs[*]}"
