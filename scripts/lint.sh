#!/usr/bin/env bash
# Checks the whole tree and fails on any finding: the formatting of every C++
# source (clang-format), clang-tidy and cppcheck over the compile database,
# every shell script (shellcheck) and the manual pages (mandoc, groff and
# man). Runs every check and then
# names those that failed.
# Usage: scripts/lint.sh [build-dir]   (default: build/release; it must be
# configured, and built when sources are generated)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" 2>/dev/null && pwd) || {
    echo "lint: no build directory ${1:-$root/build/release}; configure one first (cmake --preset release)" >&2
    exit 2
}
db=$build/compile_commands.json
jobs=$(nproc)
cd "$root" || exit 2

missing=()
for tool in clang-format:clang-format clang-tidy:clang-tidy cppcheck:cppcheck mandoc:mandoc \
            groff:groff-base man:man-db python3:python3 shellcheck:shellcheck; do
    command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "lint: missing tools; install them with: apt-get install ${missing[*]}" >&2
    exit 2
fi
[ -f "$db" ] || { echo "lint: $db is missing (CMAKE_EXPORT_COMPILE_COMMANDS is on in every preset)" >&2; exit 2; }

failed=()
log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT

# Every C++ file of the tree, build trees excepted.
mapfile -t sources < <(find . -path ./build -prune -o -path ./.git -prune -o -path './.cache' -prune -o \
                            -type f \( -name '*.cpp' -o -name '*.h' \) -print | sed 's|^\./||' | sort)

echo "==== lint: clang-format (${#sources[@]} files)"
if ! clang-format --dry-run --Werror "${sources[@]}" 2>"$log/format"; then
    grep -E '^[^ ].*(warning|error):' "$log/format" | sed 's/ \[-Wclang-format-violations\]//' | sort -u | head -200
    echo "lint: formatting differs; fix it with: clang-format -i FILE" >&2
    failed+=(clang-format)
fi

# The translation units of this tree that the build compiles.
mapfile -t units < <(python3 - "$db" "$root" "$build" <<'EOF'
import json, os, sys
db, root, build = sys.argv[1:]
seen = set()
for entry in json.load(open(db)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if path.startswith(root + os.sep) and not path.startswith(build + os.sep) \
            and not path.startswith(os.path.join(root, "build") + os.sep) and path not in seen:
        seen.add(path)
        print(path)
EOF
)

echo "==== lint: clang-tidy (${#units[@]} translation units)"
# The compile database comes from g++; clang-tidy parses it with clang, which
# does not know every g++ warning option.
if [ ${#units[@]} -eq 0 ]; then
    echo "lint: $db lists no source of this tree" >&2
    failed+=(clang-tidy)
elif ! printf '%s\0' "${units[@]}" |
        xargs -0 -n 1 -P "$jobs" clang-tidy -p "$build" --quiet --use-color=false \
            --extra-arg=-Wno-unknown-warning-option >"$log/tidy" 2>"$log/tidy.err"; then
    grep -h -v -E '^[0-9]+ (warning|error)s? generated\.$|^Error while processing' "$log/tidy" "$log/tidy.err" | head -400
    failed+=(clang-tidy)
elif grep -q -E ': (warning|error): ' "$log/tidy"; then
    cat "$log/tidy"
    failed+=(clang-tidy)
fi

echo "==== lint: cppcheck"
# The root is searched for quoted includes only (-iquote), which cppcheck does
# not read from the database; -I gives it the same view.
if ! cppcheck --project="$db" -I"$root" -i"$build" --std=c++20 --library=posix --library=googletest \
        --enable=warning,style,performance,portability --inline-suppr \
        --suppressions-list="$root/scripts/cppcheck-suppressions.txt" --suppress=missingIncludeSystem \
        --error-exitcode=1 --quiet -j "$jobs" --template=gcc >"$log/cppcheck" 2>&1; then
    cat "$log/cppcheck"
    failed+=(cppcheck)
fi

# Every shell script of the tree: the files whose first line starts a
# shell, templates included.
mapfile -t scripts < <(find . -path ./build -prune -o -path ./.git -prune -o -path './.cache' -prune -o \
                            -type f -print | sed 's|^\./||' | sort |
                       while read -r f; do head -n 1 "$f" | grep -q -E '^#!(/usr)?/bin/(env )?(ba)?sh' && echo "$f"; done)
echo "==== lint: shellcheck (${#scripts[@]} scripts)"
if [ ${#scripts[@]} -eq 0 ]; then
    echo "lint: no shell script found" >&2
    failed+=(shellcheck)
elif ! shellcheck --external-sources "${scripts[@]}" >"$log/shellcheck" 2>&1; then
    cat "$log/shellcheck"
    failed+=(shellcheck)
fi

echo "==== lint: manual pages"
man_failed=0
for page in man/*.1; do
    out=$(mandoc -T lint -W style "$page" 2>&1)
    # The pages are UTF-8: preconv (-k) reads them, the utf8 device has the
    # Chinese glyphs.
    out+=$(groff -k -T utf8 -ww -z -man "$page" 2>&1)
    text=$(MANWIDTH=80 LC_ALL=C.UTF-8 man -l "$page" 2>&1)
    for section in NAME SYNOPSIS DESCRIPTION 'EXIT STATUS' SIGNALS EXAMPLES 'SEE ALSO'; do
        grep -q "^$section\$" <<<"$text" || out+="$page: no $section section"$'\n'
    done
    if [ -n "$out" ]; then
        printf '%s\n' "$out"
        man_failed=1
    fi
done
# Every program that the build makes has its page.
for prog in flipiter flipclient flipfork flipthread flipcrew flipfleet brisko briskofork briskothread \
            filehaven tallyfan; do
    if [ -x "$build/bin/$prog" ] && [ ! -f "man/$prog.1" ]; then
        echo "man/$prog.1: missing for the program $prog"
        man_failed=1
    fi
done
[ $man_failed -eq 0 ] || failed+=(man)

if [ ${#failed[@]} -gt 0 ]; then
    echo "==== lint: FAILED: ${failed[*]}" >&2
    exit 1
fi
echo "==== lint: clean"
