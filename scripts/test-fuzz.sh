#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang under AddressSanitizer +
# UBSan, replays each target's seed corpus and kept crash inputs, then fuzzes
# every target at once for a while (30 s each unless --long SECONDS).
# --workers N runs N processes per target (libFuzzer's fork mode).  New
# inputs go to the build directory, never to the checked-in corpus.  Exits
# non-zero when a target crashes, leaks, hangs or breaks an invariant; the
# input is then under build/fuzz/findings/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=30
workers=1
while [ $# -gt 0 ]; do
    case $1 in
        --long) seconds=$2; shift 2 ;;
        --workers) workers=$2; shift 2 ;;
        *) echo "usage: $0 [--long SECONDS] [--workers N]" >&2; exit 2 ;;
    esac
done

targets=(smf_reader sim_session buffer_ops)
build=build/fuzz
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DTIMER_SANITIZE=address -DTIMER_FUZZ=ON -DTIMER_TOOLS=OFF -DTIMER_WERROR=ON >/dev/null
cmake --build "$build" -j"${FUZZ_BUILD_JOBS:-4}" --target "${targets[@]/#/fuzz_}" >/dev/null

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Each kept crash input and each seed once, as the unit tests do.
(cd "$build" && ctest --output-on-failure -R '^fuzz_' )

pids=()
for t in "${targets[@]}"; do
    work=$build/work/$t findings=$build/findings/$t
    mkdir -p "$work" "$findings"
    mode=()
    [ "$workers" -gt 1 ] && mode=(-fork="$workers")
    "$build/fuzz/fuzz_$t" "${mode[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$findings/" "$work" "fuzz/corpus/$t" \
        >"$build/$t.log" 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    if wait "${pids[$i]}"; then status=ok; else status=FAILED; failed=1; fi
    # The last progress line carries the execution count.
    runs=$(grep -oE '^#[0-9]+' "$build/$t.log" | tail -1 | tr -d '#')
    echo "fuzz $t: $status, ${runs:-0} executions in ${seconds} s x $workers"
    if [ $status = FAILED ]; then
        grep -E 'ERROR|SUMMARY|invariant|Test unit written' "$build/$t.log" | head -20
    fi
done
exit $failed
