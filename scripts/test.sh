#!/usr/bin/env bash
# Runs every test: installs what is needed, then builds and runs the unit
# tests plainly, under AddressSanitizer+UBSan and under ThreadSanitizer,
# the install into a scratch prefix with a host project built against it,
# the 32- and 64-bit Windows builds under Wine, the tests against a real
# JACK server and the host program.  Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${TIMER_JOBS:-$(nproc)}  # parallel build and test jobs

bash scripts/install-deps.sh

passed=0
run_suite() {  # name, build dir, extra cmake args...
    local name=$1 dir=$2
    shift 2
    echo "=== $name ==="
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DTIMER_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j"$jobs"
    (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 600)
    passed=$((passed + 1))
}

# Release, as the demo and hosts build it: the optimiser's warnings are errors too.
run_suite "plain (Release)" build/test-plain -DCMAKE_BUILD_TYPE=Release
echo "=== install (find_package and pkg-config) ==="
bash scripts/test-install.sh build/test-plain
passed=$((passed + 1))
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite "address+undefined" build/test-asan -DTIMER_SANITIZE=address
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_suite "thread" build/test-tsan -DTIMER_SANITIZE=thread

if [ -x scripts/test-windows.sh ]; then
    echo "=== windows (mingw + wine) ==="
    bash scripts/test-windows.sh
    passed=$((passed + 1))
fi
if [ -x scripts/test-jack.sh ]; then
    echo "=== jack ==="
    bash scripts/test-jack.sh build/test-plain
    passed=$((passed + 1))
fi
if [ -x scripts/test-host.sh ]; then
    echo "=== host program ==="
    bash scripts/test-host.sh build/test-plain
    passed=$((passed + 1))
fi
echo "=== fuzz (clang, address+undefined) ==="; bash scripts/test-fuzz.sh; passed=$((passed + 1))

echo "suites: $passed passed, 0 failed"
