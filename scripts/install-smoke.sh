#!/usr/bin/env bash
# Installs the build into an empty staging root (DESTDIR) and into a chosen
# prefix, checks what landed where, runs every installed program briefly from
# there (usage lines, a toggle round trip per server, a request to each web
# server, a tallyfan run, the manual pages), then builds the Debian package
# with cpack and checks its metadata and contents against the staged tree and
# runs programs from the unpacked package.
# Usage: scripts/install-smoke.sh [build-dir]   (default: build/release, built)
# Loopback only; every wait is bounded; only the servers it starts are
# stopped, by their process ids.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" 2>/dev/null && pwd) || {
    echo "install-smoke: no build directory ${1:-$root/build/release}" >&2
    exit 2
}
for tool in cmake cpack dpkg-deb python3 curl readelf; do
    command -v "$tool" >/dev/null || { echo "install-smoke: $tool is not installed" >&2; exit 2; }
done

work=$(mktemp -d)
pids=()
cleanup()
{
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

programs=(flipiter flipclient flipfork flipthread flipcrew flipfleet brisko briskofork briskothread filehaven tallyfan)
toggle_servers=(flipiter flipfork flipthread flipcrew flipfleet)
web_servers=(brisko briskofork briskothread)
built=()
for prog in "${programs[@]}"; do
    [ -x "$build/bin/$prog" ] && built+=("$prog")
done
is_built() { [[ " ${built[*]} " == *" $1 "* ]]; }
[ ${#built[@]} -gt 0 ] || { echo "install-smoke: no program in $build/bin; build first" >&2; exit 2; }

# A free port below the ephemeral range (where no outgoing connection takes
# it meanwhile) and at most 60000, the highest filehaven accepts.
free_port()
{
    python3 - <<'PY'
import random, socket
try:
    low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
except (OSError, ValueError, IndexError):
    low = 32768
high = min(low, 60001) if low > 11000 else 60001
for _ in range(200):
    port = random.randrange(10000, high)
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
    print(port)
    break
else:
    raise SystemExit("install-smoke: no free port")
PY
}

# Waits up to 10 s until something accepts on 127.0.0.1:$1 while $2 lives.
wait_listening()
{
    local port=$1 pid=$2
    for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || return 1
        if grep -q -i ":$(printf '%04X' "$port") 00000000:0000 0A" /proc/net/tcp 2>/dev/null; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

# start_server LOG DIR PROGRAM ARGS...: starts it in DIR, output to LOG.
start_server()
{
    local log=$1 dir=$2
    shift 2
    (cd "$dir" && exec "$@" >"$log" 2>&1 </dev/null) &
    server_pid=$!
    pids+=("$server_pid")
}

stop_server()
{
    kill "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}

# check_tree PREFIX_DIR LABEL: the installed layout below one prefix.
check_tree()
{
    local p=$1 label=$2
    for prog in "${built[@]}"; do
        [ -x "$p/bin/$prog" ] || fail "$label: bin/$prog is missing"
        [ -f "$p/share/man/man1/$prog.1.gz" ] || [ -f "$p/share/man/man1/$prog.1" ] ||
            fail "$label: the manual page of $prog is missing"
    done
    if [ -f "$root/bench/compare.py" ] && [ -x "$build/bin/loadgen" ]; then
        [ -x "$p/bin/flipworks-compare" ] || fail "$label: bin/flipworks-compare is missing"
        [ -f "$p/share/man/man1/flipworks-compare.1.gz" ] || fail "$label: the manual page of flipworks-compare is missing"
        [ -x "$p/libexec/flipworks/loadgen" ] || fail "$label: libexec/flipworks/loadgen is missing"
    fi
    [ -f "$p/share/doc/flipworks/README.md" ] || fail "$label: share/doc/flipworks/README.md is missing"
    if is_built brisko; then
        [ -f "$p/share/flipworks/site/index.html" ] || fail "$label: the sample site is missing"
        if [ -L "$p/share/flipworks/site/cgi-bin" ]; then
            [ -x "$p/share/flipworks/site/cgi-bin/adder" ] || fail "$label: site/cgi-bin/adder does not resolve"
        fi
    fi
    pass "$label: layout"
}

# check_hardening PREFIX_DIR LABEL: every installed program is a
# position-independent executable (ELF type DYN, static-pie ones included)
# with a read-only relocation table resolved at start-up (GNU_RELRO and
# BIND_NOW) and, where it still has symbols, fortified C library calls
# (*_chk) and the stack protector. A stripped static program has no symbols
# left to show the last two.
check_hardening()
{
    local p=$1 label=$2 f name syms bad=0
    for f in "$p"/bin/* "$p"/libexec/flipworks/*; do
        if [ ! -f "$f" ] || [ -L "$f" ]; then continue; fi
        [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
        name=${f#"$p"/}
        readelf -hW "$f" | grep -q 'Type: *DYN' || { fail "$label: $name is not position-independent"; bad=1; }
        readelf -lW "$f" | grep -q GNU_RELRO || { fail "$label: $name has no GNU_RELRO segment"; bad=1; }
        readelf -dW "$f" | grep -Eq 'BIND_NOW|FLAGS_1.*NOW' || { fail "$label: $name is not linked with -z now"; bad=1; }
        syms=$(readelf -sW "$f" 2>/dev/null; readelf --dyn-syms -W "$f" 2>/dev/null)
        if grep -q ' FUNC ' <<<"$syms"; then
            grep -Eq ' __[a-z0-9_]+_chk(@|$)' <<<"$syms" || { fail "$label: $name calls no fortified function"; bad=1; }
            grep -q '__stack_chk_fail' <<<"$syms" || { fail "$label: $name has no stack protector"; bad=1; }
        elif readelf -lW "$f" | grep -q INTERP; then
            fail "$label: $name has no symbols to check"
            bad=1
        fi
    done
    [ $bad -eq 0 ] && pass "$label: hardened binaries (PIE, RELRO, BIND_NOW, fortified calls)"
}

# run_programs BIN_DIR SITE_DIR MAN_DIR LABEL: runs each installed program.
run_programs()
{
    local bindir=$1 site=$2 mandir=$3 label=$4 out status port pid

    # Usage lines and statuses with no arguments.
    for prog in "${built[@]}"; do
        out=$("$bindir/$prog" </dev/null 2>&1)
        status=$?
        case $prog in
            flipclient) want_status=1 want="usage: $bindir/flipclient <host><port>" ;;
            brisko | briskofork | briskothread) want_status=1 want="用法: $bindir/$prog <端口号>" ;;
            filehaven) want_status=0 want="hint: filehaven Port-Number Top-Directory" ;;
            tallyfan) want_status=0 want="Usage: $bindir/tallyfan <nthreads> <log_nelems>" ;;
            *) want_status=1 want="usage: $bindir/$prog <port>" ;;
        esac
        if [ "$status" -ne "$want_status" ] || [[ "$out" != *"$want"* ]]; then
            fail "$label: $prog without arguments: status $status, output: $out"
        fi
        # The manual page's synopsis names the arguments the program asks for.
        synopsis=$(MANWIDTH=200 LC_ALL=C.UTF-8 man -l "$mandir/$prog.1"* 2>/dev/null |
                   sed -n '/^SYNOPSIS/,/^[A-Z]/p' | tr 'A-Z' 'a-z')
        if [ $prog = filehaven ]; then
            args=$(sed -n 's/^hint: filehaven \([^\t]*\).*/\1/p' <<<"$out")
        else
            args=$(grep -o '<[^>]*>' <<<"$out" | tr -d '<>')
        fi
        for arg in $args; do
            arg=$(tr 'A-Z' 'a-z' <<<"$arg" | sed 's/^端口号$/port/; s/^port-number$/port/')
            grep -qw -- "$arg" <<<"$synopsis" || fail "$label: the synopsis of $prog lacks its argument '$arg'"
        done
    done
    pass "$label: usage lines match the manual pages"

    # A toggle round trip through every installed toggle server.
    if is_built flipclient; then
        for prog in "${toggle_servers[@]}"; do
            is_built "$prog" || continue
            port=$(free_port)
            start_server "$work/$prog.log" "$work" "$bindir/$prog" "$port"
            pid=$server_pid
            if ! wait_listening "$port" "$pid"; then
                fail "$label: $prog does not listen on $port: $(cat "$work/$prog.log")"
                stop_server "$pid"
                continue
            fi
            out=$(printf 'Hello, World 123\n' | timeout 10 "$bindir/flipclient" 127.0.0.1 "$port")
            if [ "$out" != "hELLO, wORLD 123" ]; then
                fail "$label: $prog answered '$out'"
            else
                pass "$label: $prog round trip"
            fi
            stop_server "$pid"
        done
    fi

    # A page and a CGI answer from every installed brisko server, serving the
    # installed site.
    for prog in "${web_servers[@]}"; do
        is_built "$prog" || continue
        port=$(free_port)
        start_server "$work/$prog.log" "$site" "$bindir/$prog" "$port"
        pid=$server_pid
        if ! wait_listening "$port" "$pid"; then
            fail "$label: $prog does not listen on $port: $(cat "$work/$prog.log")"
            stop_server "$pid"
            continue
        fi
        out=$(curl -s -m 10 -o /dev/null -w '%{http_code} %{content_type}' "http://127.0.0.1:$port/")
        [ "$out" = "200 text/html" ] || fail "$label: $prog GET / gave '$out'"
        out=$(curl -s -m 10 "http://127.0.0.1:$port/cgi-bin/adder?15&27")
        [[ "$out" == *42* ]] || fail "$label: $prog adder gave '$out'"
        out=$(curl -s -m 10 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/nosuch.html")
        [ "$out" = "404" ] || fail "$label: $prog GET /nosuch.html gave '$out'"
        pass "$label: $prog serves the installed site"
        stop_server "$pid"
    done

    if is_built filehaven; then
        port=$(free_port)
        start_server "$work/filehaven.log" "$work" "$bindir/filehaven" "$port" "$site"
        pid=$server_pid
        if wait_listening "$port" "$pid"; then
            out=$(curl -s -m 10 -D - -o /dev/null "http://127.0.0.1:$port/")
            if [[ "$out" != "HTTP/1.1 200 OK"* ]] || [[ "$out" != *"Server: plim/23.0"* ]]; then
                fail "$label: filehaven GET / gave '$out'"
            else
                pass "$label: filehaven serves the installed site"
            fi
        else
            fail "$label: filehaven does not listen on $port: $(cat "$work/filehaven.log")"
        fi
        stop_server "$pid"
    fi

    # The installed comparison runs one small model from its own helpers.
    if [ -x "$bindir/flipworks-compare" ]; then
        out=$("$bindir/flipworks-compare" --help 2>&1) || fail "$label: flipworks-compare --help: $out"
        if is_built flipiter; then
            out=$(cd "$work" && timeout 120 "$bindir/flipworks-compare" --families toggle --models flipiter \
                      --levels 1 --duration 0.5 --no-charts --strict --out "$work/compare-$label" 2>&1)
            if [ $? -ne 0 ] || [[ "$out" != *flipiter* ]] || [ ! -s "$work/compare-$label/results.csv" ]; then
                fail "$label: flipworks-compare on flipiter: $out"
            else
                pass "$label: flipworks-compare"
            fi
        fi
    fi

    if is_built tallyfan; then
        out=$("$bindir/tallyfan" 4 20)
        if [[ "$out" != "Correct result: 549755289600"$'\n'"Time taken: "*" seconds" ]]; then
            fail "$label: tallyfan 4 20 printed '$out'"
        else
            pass "$label: tallyfan"
        fi
    fi

    # The installed manual pages render and show the synopsis and statuses.
    for page in "$mandir"/*.1*; do
        [ -e "$page" ] || continue
        out=$(MANWIDTH=80 LC_ALL=C.UTF-8 man -l "$page" 2>&1)
        if [[ "$out" != *SYNOPSIS* ]] || [[ "$out" != *"EXIT STATUS"* ]]; then
            fail "$label: man -l $(basename "$page") does not render its sections"
        fi
    done
    pass "$label: manual pages render"
}

echo "==== install into an empty staging root (DESTDIR, prefix /usr)"
stage=$work/stage
if ! DESTDIR=$stage cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1; then
    cat "$work/install.log"
    fail "cmake --install with DESTDIR"
fi
[ -z "$(find "$stage" -path "$stage/usr" -prune -o -print | grep -v "^$stage\$")" ] ||
    fail "DESTDIR install wrote outside the prefix: $(find "$stage" -maxdepth 1)"
check_tree "$stage/usr" "DESTDIR"
check_hardening "$stage/usr" "DESTDIR"
run_programs "$stage/usr/bin" "$stage/usr/share/flipworks/site" "$stage/usr/share/man/man1" "DESTDIR"

echo "==== install into a chosen prefix"
prefix=$work/prefix
if ! cmake --install "$build" --prefix "$prefix" >"$work/install2.log" 2>&1; then
    cat "$work/install2.log"
    fail "cmake --install --prefix"
fi
check_tree "$prefix" "prefix"
diff <(cd "$stage/usr" && find . | sort) <(cd "$prefix" && find . | sort) >/dev/null ||
    fail "the prefix install and the DESTDIR install differ"
run_programs "$prefix/bin" "$prefix/share/flipworks/site" "$prefix/share/man/man1" "prefix"

echo "==== Debian package"
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    fail "cpack -G DEB"
else
    deb=$(find "$work/pkg" -maxdepth 1 -name '*.deb' | head -1)
    if [ -z "$deb" ]; then
        fail "cpack made no .deb"
    else
        info=$(dpkg-deb -f "$deb" Package Version Architecture Maintainer Depends Section Description)
        echo "$info" | sed 's/^/    /'
        grep -q '^Package: flipworks$' <<<"$info" || fail "package name"
        grep -q "^Architecture: $(dpkg --print-architecture)\$" <<<"$info" || fail "package architecture"
        grep -q '^Depends: .*libc6' <<<"$info" || fail "package dependencies lack libc6"
        grep -q '^Maintainer: .\+' <<<"$info" || fail "package maintainer"
        # The package holds exactly what the install puts below /usr.
        if ! diff <(dpkg -c "$deb" | awk '{print $6}' | sed 's|/$||; s|^\./|/|' | grep -v '^\.\?$' | sort -u) \
                  <(cd "$stage" && find usr | sed 's|^|/|' | sort -u) >"$work/deb.diff"; then
            sed 's/^/    /' "$work/deb.diff"
            fail "dpkg -c differs from the installed tree"
        else
            pass "dpkg -c lists exactly the installed tree"
        fi
        # Unpacked as dpkg would lay it out, the programs run.
        dpkg-deb -x "$deb" "$work/unpacked"
        check_hardening "$work/unpacked/usr" "package"
        # lintian, where installed, reports no hardening tag either (they
        # are of its info level, shown only with --display-info).
        if command -v lintian >/dev/null; then
            tags=$(lintian --display-info "$deb" 2>/dev/null | grep "hardening-" || true)
            if [ -n "$tags" ]; then
                sed 's/^/    /' <<<"$tags"
                fail "lintian reports missing hardening"
            else
                pass "lintian reports no hardening tag"
            fi
        fi
        built_saved=("${built[@]}")
        run_programs "$work/unpacked/usr/bin" "$work/unpacked/usr/share/flipworks/site" \
            "$work/unpacked/usr/share/man/man1" "package"
        built=("${built_saved[@]}")
    fi
fi

if [ $failures -gt 0 ]; then
    echo "==== install smoke: $failures failure(s)" >&2
    exit 1
fi
echo "==== install smoke: passed"
