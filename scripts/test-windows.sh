#!/usr/bin/env bash
# Cross-builds the Windows library and its tests with MinGW-w64, 32-bit and
# 64-bit, and runs them under Wine.  For each:
#   1. GoogleTest for the target (once; kept in the build directory);
#   2. TIMER.dll, its import library, libtimer_sim.a, the unit tests, the
#      win32 platform's tests and the host program;
#   3. the export table of TIMER.dll against platform/win32/TIMER.def (the
#      64-bit DLL: its plain names alone, at the same ordinals);
#   4. every test program under Wine in a fresh prefix, with Wine's crash
#      debugger off;
#   5. the install step into a scratch prefix, and a host's own test built
#      against libtimer_sim.a from there.
# Usage: scripts/test-windows.sh [i686|x86_64 [build-dir]]
#   (default: both, in build-win32 and build-win64)
# Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ $# -eq 0 ]; then
    bash "$0" i686 "$root/build-win32"
    bash "$0" x86_64 "$root/build-win64"
    exit 0
fi
arch=$1
case $arch in
    i686) bits=32 ;;
    x86_64) bits=64 ;;
    *) echo "test-windows: unknown target $arch (i686 or x86_64)" >&2; exit 2 ;;
esac
build=${2:-$root/build-win$bits}
case $build in /*) ;; *) build=$root/$build ;; esac
jobs=${TIMER_JOBS:-$(nproc)}  # parallel build and test jobs
toolchain=$root/cmake/mingw-$arch.cmake
triple=$arch-w64-mingw32
objdump=$triple-objdump
echo "--- $bits-bit ($triple)"

for tool in $triple-g++-posix $objdump $triple-dlltool wine wineboot wineserver; do
    command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh" >&2; exit 1; }
done
wine=wine
if [ $bits = 64 ]; then
    wine=/usr/lib/wine/wine64
    [ -x $wine ] || wine=$(command -v wine64) || { echo "missing wine64: run scripts/install-deps.sh" >&2; exit 1; }
fi

# ---- 1. GoogleTest for the target ----
gtest_src=/usr/src/googletest
gtest_prefix=$build/googletest
if [ ! -f "$gtest_prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
    echo "--- GoogleTest for $triple"
    cmake -S "$gtest_src" -B "$build/googletest-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtest_prefix" -DBUILD_GMOCK=ON \
        -Dgtest_disable_pthreads=OFF >/dev/null
    cmake --build "$build/googletest-build" -j"$jobs" >/dev/null
    cmake --install "$build/googletest-build" >/dev/null
fi

# ---- 2. The library and the test programs ----
echo "--- build"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_PREFIX_PATH="$gtest_prefix" -DBUILD_TESTING=ON -DTIMER_WERROR=ON >/dev/null
cmake --build "$build" -j"$jobs"

# ---- 3. The export table ----
echo "--- export table of TIMER.dll"
dll=$build/TIMER.dll
def=$root/platform/win32/TIMER.def
# "ordinal name internal-symbol" for every export the .def asks for; the
# 64-bit DLL leaves out the decorated aliases (names with a leading "_").
awk -v bits=$bits '/^[A-Za-z_][A-Za-z0-9_@]* = / && !(bits == 64 && $1 ~ /^_/) { sub("@", "", $4); print $4, $1, $3 }' \
    "$def" | sort -n >"$build/exports-wanted.txt"
# "ordinal name RVA" for every export in the DLL: the name table gives an
# index that is the ordinal less the base; the address table gives the RVA
# of each ordinal.
$objdump -p "$dll" | awk '
    /^Ordinal Base/ { base = $3 }
    /^Export Address Table -- / { section = "eat"; next }
    /^\[Ordinal\/Name Pointer\] Table/ { section = "names"; next }
    /^$/ { section = "" }
    section == "eat" && /\+base\[/ {
        line = $0; sub(/.*\+base\[ */, "", line); split(line, f, /[] ]+/); rva[f[1]] = f[2]; count++
    }
    section == "names" && /^\t\[/ {
        line = $0; sub(/^\t\[ */, "", line); split(line, f, /[] ]+/); print f[1] + base, f[2], rva[f[1] + base]
    }
    END { print count > "/dev/stderr" }' 2>"$build/exports-address-count.txt" | sort -n >"$build/exports-found.txt"
cut -d' ' -f1,2 "$build/exports-wanted.txt" >"$build/exports-wanted-names.txt"
cut -d' ' -f1,2 "$build/exports-found.txt" >"$build/exports-found-names.txt"
if ! diff -u "$build/exports-wanted-names.txt" "$build/exports-found-names.txt"; then
    echo "export table differs from TIMER.def (- wanted, + found)" >&2
    exit 1
fi
wanted_count=$(wc -l <"$build/exports-wanted.txt")
address_count=$(cat "$build/exports-address-count.txt")
if [ "$address_count" != "$wanted_count" ]; then
    echo "export address table has $address_count entries, TIMER.def names $wanted_count" >&2
    exit 1
fi
# Names that share an internal symbol in the .def share an address in the DLL.
awk 'NR == FNR { symbol[$1] = $3; next }
     { s = symbol[$1]; if (s in rva && rva[s] != $3) { bad = 1; print $2 " is not at the address of " s > "/dev/stderr" }
       rva[s] = $3 }
     END { exit bad }' "$build/exports-wanted.txt" "$build/exports-found.txt"
imports=$($objdump -p "$dll" | awk '/DLL Name:/ { print toupper($3) }' | sort | tr '\n' ' ')
if [ "$imports" != "KERNEL32.DLL MSVCRT.DLL USER32.DLL WINMM.DLL " ]; then
    echo "TIMER.dll imports $imports(wanted KERNEL32, MSVCRT, USER32, WINMM only)" >&2
    exit 1
fi
machine=$($objdump -f "$dll" | sed -n 's/^architecture: \([^,]*\),.*/\1/p')
case $bits:$machine in
    32:i386 | 64:i386:x86-64) ;;
    *) echo "TIMER.dll is built for '$machine', not $bits-bit" >&2; exit 1 ;;
esac
echo "$wanted_count exports at their ordinals, aliases at their functions' addresses; imports: $imports"

# ---- 4. The tests under Wine ----
echo "--- tests under Wine"
export WINEPREFIX
WINEPREFIX=$(mktemp -d /tmp/timer-wine.XXXXXX)
export WINEDEBUG=-all,err+module
export WINEDLLOVERRIDES="mscoree,mshtml=;winealsa.drv=d;winedbg.exe=d"
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
if [ $bits = 64 ]; then $wine wineboot -i; else wineboot -i; fi >/dev/null 2>&1
wineserver -w
# One program at a time: the host program checks how a tempo change re-times
# playback on the real timer, which wants the processor to itself.
(cd "$build" && ctest --output-on-failure --no-tests=error --timeout 600)

# ---- 5. The install step ----
echo "--- install"
prefix=$build/install-check
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in timer.h timer_sim.h TIMER.dll libTIMER.dll.a TIMER.def libtimer_sim.a; do
    [ -f "$prefix/$f" ] || { echo "install: $f missing" >&2; exit 1; }
done
echo "installed: $(cd "$prefix" && ls | tr '\n' ' ')"
# A host's own test on the simulated platform, built from the prefix alone:
# it links libtimer_sim.a in place of the import library.
$triple-gcc-posix -std=c99 -Wall -Wextra -Werror -I"$prefix" -c "$root/examples/consumer/sim_test.c" \
    -o "$build/sim_test.o"
$triple-g++-posix -static -o "$build/host_sim_test.exe" "$build/sim_test.o" "$prefix/libtimer_sim.a" -lwinmm
# A crash must not pass for success: the program says ok last.
$wine "$build/host_sim_test.exe" | tee "$build/host_sim_test.out"
tr -d "\r" <"$build/host_sim_test.out" | grep -qx "sim_test: ok" || { echo "install: the host's sim test failed" >&2; exit 1; }
echo "windows $bits-bit: all passed"
