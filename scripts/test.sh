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
start=$SECONDS
times=()  # one "name: figures" line per suite, printed again at the end
record() {  # name, figures
    times+=("$1: $2")
    echo "--- time $1: $2"
}
# Prefixes each "--- step" line of a script's output with the seconds since
# the script began, so a script's build and its tests can be told apart.
stamp() {
    local t0=$SECONDS line
    while IFS= read -r line || [ -n "$line" ]; do
        case $line in
            "--- "*) printf '[%4d s] %s\n' $((SECONDS - t0)) "$line" ;;
            *) printf '%s\n' "$line" ;;
        esac
    done
}
run_suite() {  # name, build dir, extra cmake args...
    local name=$1 dir=$2 t0 t1
    shift 2
    echo "=== $name ==="
    t0=$SECONDS
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DTIMER_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j"$jobs"
    t1=$SECONDS
    (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 600)
    record "$name" "build $((t1 - t0)) s, tests $((SECONDS - t1)) s"
    passed=$((passed + 1))
}
run_script() {  # name, script, args...
    local name=$1 t0=$SECONDS
    shift
    echo "=== $name ==="
    bash "$@" 2>&1 | stamp
    record "$name" "$((SECONDS - t0)) s"
    passed=$((passed + 1))
}

# Release, as the demo and hosts build it: the optimiser's warnings are errors too.
run_suite "plain (Release)" build/test-plain -DCMAKE_BUILD_TYPE=Release
run_script "install (find_package and pkg-config)" scripts/test-install.sh build/test-plain
# The sanitizer suites run ctest alone, so they leave out the programs that
# no ctest test runs.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite "address+undefined" build/test-asan -DTIMER_SANITIZE=address -DTIMER_BUILD_ALL_PROGRAMS=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_suite "thread" build/test-tsan -DTIMER_SANITIZE=thread -DTIMER_BUILD_ALL_PROGRAMS=OFF

if [ -x scripts/test-windows.sh ]; then
    run_script "windows (mingw + wine)" scripts/test-windows.sh
fi
if [ -x scripts/test-jack.sh ]; then
    run_script "jack" scripts/test-jack.sh build/test-plain
fi
if [ -x scripts/test-host.sh ]; then
    run_script "host program" scripts/test-host.sh build/test-plain
fi
run_script "fuzz (clang, address+undefined)" scripts/test-fuzz.sh

printf '%s\n' "${times[@]}"
echo "suites: $passed passed, 0 failed in $((SECONDS - start)) s"
