#!/usr/bin/env bash
# Installs a built tree into a scratch prefix, checks what is there, and
# builds a host project against that prefix alone, both ways a host finds
# the library (find_package(timer) and pkg-config timer), then runs it:
# the README's example (tests/host/c_host_test.c) and a host's own test
# on the simulated platform (examples/consumer/sim_test.c).
#
#   scripts/test-install.sh BUILD_DIR      (a configured and built tree)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
case $build in /*) ;; *) build=$root/$build ;; esac
work=$(mktemp -d /tmp/timer-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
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
echo "install: all passed"
