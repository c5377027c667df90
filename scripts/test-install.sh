#!/usr/bin/env bash
# Installs a built tree into a scratch prefix, checks what is there, and
# builds a host project against that prefix alone, both ways a host finds
# the library (find_package(timer) and pkg-config timer), then runs it:
# the README's example (tests/host/c_host_test.c) and a host's own test
# on the simulated platform (examples/consumer/sim_test.c); then the
# real-time host of examples/jack_host, on a private JACK server.
#
#   scripts/test-install.sh BUILD_DIR      (a configured and built tree)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
case $build in /*) ;; *) build=$root/$build ;; esac
work=$(mktemp -d /tmp/timer-install-XXXXXX)
jackd_pid='' peer_pid=''
cleanup() {
    # Clients first, then the server, each by its own PID.
    [ -z "$peer_pid" ] || kill "$peer_pid" 2>/dev/null || true
    if [ -n "$jackd_pid" ] && kill -0 "$jackd_pid" 2>/dev/null; then
        sleep 0.5
        kill -TERM "$jackd_pid" 2>/dev/null || true
        for _ in $(seq 50); do kill -0 "$jackd_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$jackd_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
prefix=$work/prefix

fail() { echo "test-install: $*" >&2; exit 1; }

# ---- The prefix ----
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(cd "$prefix" && dirname "$(find . -name 'libtimer.so' | head -1)")
[ "$libdir" != . ] || fail "no libtimer.so in the prefix"
version=$(sed -n 's/^Version: *//p' "$prefix/$libdir/pkgconfig/timer.pc")
major=${version%%.*}
for f in include/timer.h include/timer_sim.h bin/timerhost \
         "$libdir/libtimer.so" "$libdir/libtimer.so.$major" "$libdir/libtimer.so.$version" \
         "$libdir/cmake/timer/timerConfig.cmake" "$libdir/cmake/timer/timerConfigVersion.cmake" \
         "$libdir/pkgconfig/timer.pc"; do
    [ -e "$prefix/$f" ] || fail "$f missing from the prefix"
done
soname=$(objdump -p "$prefix/$libdir/libtimer.so" | awk '/SONAME/ { print $2 }')
[ "$soname" = "libtimer.so.$major" ] || fail "SONAME is '$soname', not libtimer.so.$major"
echo "installed: libtimer.so.$version (SONAME $soname), timer.h, timer_sim.h, timerhost, CMake package, timer.pc"

# Every library a program loads from the prefix, none from the build tree.
loads_from_prefix() {  # program
    local at
    at=$(ldd "$1" | awk '/libtimer\.so/ { print $3 }')
    case $at in
        "$prefix"/*) ;;
        *) fail "$1 loads libtimer from '$at', not from the prefix" ;;
    esac
}
# Nothing of the source or build tree on a command line.
no_tree_paths() {  # file with the compiler's command lines
    if grep -F -e "$root/" "$1" | grep -v -F -e "$work/" >/dev/null; then
        grep -F -e "$root/" "$1" | head -3 >&2
        fail "a command line names the source tree"
    fi
}

loads_from_prefix "$prefix/bin/timerhost"
"$prefix/bin/timerhost" --help >/dev/null || fail "the installed timerhost does not run"

# ---- The host project, outside the source tree ----
src=$work/consumer
mkdir -p "$src"
cp "$root"/examples/consumer/* "$root/tests/host/c_host_test.c" "$src/"
programs=()
for c in "$src"/*.c; do programs+=("$(basename "$c" .c)"); done

echo "--- find_package(timer)"
cmake -S "$src" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/cmake-build" >/dev/null
no_tree_paths "$work/cmake-build/compile_commands.json"
for p in "${programs[@]}"; do
    loads_from_prefix "$work/cmake-build/$p"
    "$work/cmake-build/$p"
done

echo "--- pkg-config timer"
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[ "$(pkg-config --modversion timer)" = "$version" ] || fail "pkg-config reports another version"
mkdir -p "$work/pc-build"
: >"$work/pc-build/commands"
for p in "${programs[@]}"; do
    # shellcheck disable=SC2046
    set -- cc -std=c99 -Wall -Wextra -Werror $(pkg-config --cflags timer) -o "$work/pc-build/$p" "$src/$p.c" \
        $(pkg-config --libs timer)
    echo "$*" >>"$work/pc-build/commands"
    "$@"
done
no_tree_paths "$work/pc-build/commands"
for p in "${programs[@]}"; do
    LD_LIBRARY_PATH=$prefix/$libdir loads_from_prefix "$work/pc-build/$p"
    LD_LIBRARY_PATH=$prefix/$libdir "$work/pc-build/$p"
done
# As the README says: with the prefix's library path built in (rpath), the
# program finds libtimer.so.1 with no LD_LIBRARY_PATH.
# shellcheck disable=SC2046
cc -std=c99 $(pkg-config --cflags timer) -o "$work/pc-build/rpath_test" "$src/c_host_test.c" \
    $(pkg-config --libs timer) -Wl,-rpath,"$(pkg-config --variable=libdir timer)"
(unset LD_LIBRARY_PATH; loads_from_prefix "$work/pc-build/rpath_test"; "$work/pc-build/rpath_test" >/dev/null) ||
    fail "a program linked with the rpath of pkg-config's libdir does not run"

# ---- The real-time host (examples/jack_host) on a private JACK server ----
echo "--- examples/jack_host on JACK"
peer=$build/tests/jack/jack_peer
for tool in jackd jack_wait jack_lsp "$peer"; do
    command -v "$tool" >/dev/null || fail "$tool missing (scripts/install-deps.sh; libjack-jackd2-dev for the peer)"
done
cp -r "$root/examples/jack_host" "$work/jack_host"
cmake -S "$work/jack_host" -B "$work/jack_host-build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS=-Werror >/dev/null
cmake --build "$work/jack_host-build" >/dev/null
host=$work/jack_host-build/jack_host
loads_from_prefix "$host"

# A fresh server name: a name whose server was killed cannot be used again.
server="timer-install-$$-$RANDOM$RANDOM"
jackd -R -n "$server" -d dummy -r 48000 -p 128 >"$work/jackd.log" 2>&1 &
jackd_pid=$!
up=0
for _ in $(seq 100); do
    if [ "$(jack_wait -s "$server" -c 2>/dev/null)" = running ]; then up=1; break; fi
    kill -0 "$jackd_pid" 2>/dev/null || break
    sleep 0.05
done
[ $up -eq 1 ] || { cat "$work/jackd.log" >&2; fail "jackd did not start"; }
export JACK_DEFAULT_SERVER=$server JACK_NO_START_SERVER=1

# The peer plays two notes into the host's input 300 ms after the host
# connects to it, and logs what the host plays into it.
printf '0 144 48 90\n100 128 48 0\n500 144 50 90\n600 128 50 0\n' >"$work/schedule"
"$peer" hostpeer "$work/schedule" "$work/peer.log" --lead-ms 300 --tail-ms 4000 >/dev/null &
peer_pid=$!
for _ in $(seq 100); do jack_lsp 2>/dev/null | grep -qx hostpeer:in && break; sleep 0.05; done
"$host" -o hostpeer:in -i hostpeer:out -s 3 "$work/take.txt" || fail "jack_host failed"
wait "$peer_pid" || fail "the peer failed"
peer_pid=''

# What the host played: the scale, every 250 ms, in order; the clicks on
# channel 10 every 500 ms, the downbeats (note 76) every 2 s.  A loaded
# machine may be late: only gross misses (50 ms) fail.
awk '
    function near(a, b) { return a - b < 50 && b - a < 50 }
    $1 == "in" && $3 == 144 {
        split("60 62 64 65 67 69 71 72", scale, " ")
        if ($4 != scale[notes % 8 + 1]) bad = bad " note " notes " is " $4
        if (notes > 0 && !near($2 - lastNote, 250)) bad = bad " note " notes " after " ($2 - lastNote) " ms"
        lastNote = $2; notes++
    }
    $1 == "in" && $3 == 153 {
        if (clicks > 0 && !near($2 - lastClick, 500)) bad = bad " click " clicks " after " ($2 - lastClick) " ms"
        if (($4 == 76) != (clicks % 4 == 0)) bad = bad " click " clicks " is note " $4
        lastClick = $2; clicks++
    }
    END {
        if (notes != 12) bad = bad " " notes " notes, not 12"
        if (clicks < 6) bad = bad " only " clicks " clicks"
        if (bad != "") { print "played:" bad; exit 1 }
        print "jack_host played " notes " notes and " clicks " clicks, on time"
    }' "$work/peer.log" || fail "what jack_host played is wrong (peer log above)"
# What it recorded: the peer's four messages, from device 0, 100, 400 and
# 100 ms apart.
awk '
    function near(a, b) { return a - b < 50 && b - a < 50 }
    { n++; t[n] = $1; line[n] = $2 " " $3 " " $4 " " $5 }
    END {
        want[1] = "0 144 48 90"; want[2] = "0 128 48 0"; want[3] = "0 144 50 90"; want[4] = "0 128 50 0"
        gap[2] = 100; gap[3] = 400; gap[4] = 100
        if (n != 4) { print "take: " n " events, not 4"; exit 1 }
        for (i = 1; i <= 4; i++) {
            if (line[i] != want[i]) { print "take: event " i " is " line[i]; exit 1 }
            if (i > 1 && !near(t[i] - t[i - 1], gap[i])) { print "take: event " i " after " (t[i] - t[i - 1]) " ms"; exit 1 }
        }
        print "jack_host recorded the peer'"'"'s 4 messages, on time"
    }' "$work/take.txt" || fail "jack_host's take is wrong"

# ---- The README's examples, as the installed programs print them ----
echo "--- the README's output examples"
# The lines after "    $ COMMAND" in README.md, up to the next command or
# the end of the indented block, without the indent.
readme_block() {
    awk -v cmd="    \$ $1" 'found && (/^    \$ / || !/^    /) { exit } found { print substr($0, 5) }
                               $0 == cmd { found = 1 }' "$root/README.md"
}
same_as_readme() {  # command as in the README, file with what it printed
    local want
    want=$(readme_block "$1")
    [ -n "$want" ] || fail "README.md has no example of '$1'"
    if [ "$want" != "$(cat "$2")" ]; then
        diff -u --label README.md --label printed <(echo "$want") "$2" >&2 || true
        fail "'$1' prints something else than README.md shows"
    fi
}
# The README shows the install of its own example prefix, /opt/timer.
"$prefix/bin/timerhost" --version | sed "s|$prefix/|/opt/timer/|" >"$work/version.txt"
same_as_readme "timerhost --version" "$work/version.txt"
# The device list with a JACK client named keyboard.
"$peer" keyboard - "$work/keyboard.log" --tail-ms 10000 >/dev/null &
peer_pid=$!
for _ in $(seq 100); do jack_lsp 2>/dev/null | grep -qx keyboard:out && break; sleep 0.05; done
"$prefix/bin/timerhost" devices --synth >"$work/devices.txt"
same_as_readme "timerhost devices --synth" "$work/devices.txt"
kill "$peer_pid" 2>/dev/null || true
wait "$peer_pid" 2>/dev/null || true
peer_pid=''
echo "README: timerhost --version and timerhost devices print what it shows"
echo "install: all passed"
