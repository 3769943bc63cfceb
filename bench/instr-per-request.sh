#!/usr/bin/env bash
# Instructions a web server executes per request, counted by callgrind, for
# the servers of one or more builds: a figure that a busy machine does not
# move, unlike times. Each server serves a small page to a sequential client
# twice, for a short and a long run, and the difference of the two totals
# divided by the difference of the request counts is the cost of one request
# without start-up and exit.
#
# Usage: bench/instr-per-request.sh BUILD_DIR... (default: build/release)
#   e.g. bench/instr-per-request.sh build/nohard build/release
#   SERVERS="brisko filehaven" and SHORT=200 LONG=1200 may be set.
#   METER=perf counts with perf stat instead, in user space and in the kernel
#   (the system calls a request makes): a figure of the whole request.
# Loopback only; each server is stopped by its own process id.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -gt 0 ] || set -- "$root/build/release"
servers=${SERVERS:-brisko briskothread filehaven}
short=${SHORT:-200}
long=${LONG:-1200}
meter=${METER:-callgrind}
command -v "${meter/callgrind/valgrind}" >/dev/null || { echo "instr-per-request: $meter is not installed" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/site"
python3 -c 'print("<html><body>" + "x" * 2000 + "</body></html>")' >"$work/site/index.html"

# total_ir BUILD SERVER REQUESTS: the instruction count of one whole run.
total_ir()
{
    local build=$1 server=$2 n=$3 port pid out=$work/cg.out
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    local args=("$port")
    [ "$server" = filehaven ] && args+=("$work/site")
    rm -f "$out"
    if [ "$meter" = perf ]; then
        (cd "$work/site" && exec perf stat -x, -o "$out" -e instructions:u,instructions:k -- \
            "$build/bin/$server" "${args[@]}" >/dev/null 2>"$work/vg.err") &
    else
        (cd "$work/site" && exec valgrind --tool=callgrind --callgrind-out-file="$out" --trace-children=no \
            "$build/bin/$server" "${args[@]}" >/dev/null 2>"$work/vg.err") &
    fi
    pid=$!
    python3 - "$port" "$n" "$server" <<'PY' || { echo "instr-per-request: $server did not answer" >&2; kill "$pid"; wait "$pid"; return 1; }
import socket, sys, time
port, n, server = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
version = "HTTP/1.1" if server == "filehaven" else "HTTP/1.0"
req = ("GET /index.html %s\r\nHost: 127.0.0.1\r\n\r\n" % version).encode()
deadline = time.time() + 60
while True:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        break
    except OSError:
        if time.time() > deadline:
            sys.exit(1)
        time.sleep(0.2)
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(req)
    got = b""
    while True:
        b = s.recv(65536)
        if not b:
            break
        got += b
    s.close()
    if b" 200 " not in got.split(b"\n", 1)[0]:
        sys.exit(1)
PY
    # The servers end through their Ctrl+C handler, so the meter writes its
    # counts; under perf the server is perf's child.
    local target=$pid
    [ "$meter" = perf ] && target=$(pgrep -P "$pid" | head -n 1)
    kill -INT "$target"
    wait "$pid"
    if [ "$meter" = perf ]; then
        awk -F, '/instructions/ { sum += $1 } END { print sum }' "$out"
    else
        sed -n 's/^summary: *//p; s/^totals: *//p' "$out" | head -n 1
    fi
}

printf '%-40s %-13s %s\n' build server "instructions/request ($meter)"
for build in "$@"; do
    build=$(cd "$build" && pwd) || exit 2
    for server in $servers; do
        [ -x "$build/bin/$server" ] || continue
        a=$(total_ir "$build" "$server" "$short") || exit 1
        b=$(total_ir "$build" "$server" "$long") || exit 1
        printf '%-40s %-13s %d\n' "$build" "$server" $(((b - a) / (long - short)))
    done
done
