#!/usr/bin/env bash
# Usage: scripts/docs-run.sh [comparison options]
# Makes docs/compare/ anew from one run of the comparison: its Markdown
# export (docs/compare/run.md, the summary, every table and the targets)
# and its PNG charts. docs/models.md shows them; nothing there is copied by
# hand. Run it on a machine that nothing else keeps busy.
set -euo pipefail
cd "$(dirname "$0")/.."

out=build/release/compare-docs
rm -rf "$out"
./compare --out "$out" --export-markdown docs/compare/run.md "$@"
rm -f docs/compare/*.png docs/compare/tables.txt
cp "$out"/*.png docs/compare/
charts=("$out"/*.png)
echo "docs/compare: run.md and ${#charts[@]} charts"
