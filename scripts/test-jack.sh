#!/usr/bin/env bash
# Runs the library's tests against a real JACK server: a private jackd on
# the dummy backend (no sound hardware needed), started and stopped here.
#
#   scripts/test-jack.sh [BUILD_DIR] [PROGRAM...]
#
# BUILD_DIR defaults to ./build; the programs are those that
# tests/jack builds (all of them when none is named).  A program that
# exits with 75 failed while JACK logged an xrun; it is run once more.
# With no program named, scripts/test-netjack.sh runs too (servers of its
# own: the engine over JACK's network transport).
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
bin=$build/tests/jack
programs=("$@")
netjack=0
[ ${#programs[@]} -eq 0 ] && programs=(jack_platform_test jack_playback jack_record jack_clock_follow jack_server_loss) && netjack=1

for tool in jackd jack_wait jack_lsp; do
  command -v "$tool" >/dev/null || { echo "test-jack: $tool missing (scripts/install-deps.sh)" >&2; exit 2; }
done
for p in "${programs[@]}"; do
  [ -x "$bin/$p" ] || { echo "test-jack: $bin/$p not built (is libjack-jackd2-dev installed?)" >&2; exit 2; }
done

# A fresh name for every run: a client that bears the server's name removes
# the server's socket when it closes, and a name whose server was killed
# cannot be started again.
server="timer-test-$$-$RANDOM$RANDOM"
log=$(mktemp /tmp/test-jack-XXXXXX.log)
jackd -R -n "$server" -d dummy -r 48000 -p 128 >"$log" 2>&1 &
jackd_pid=$!

stop_server() {
  # Clients must have closed first, or jackd can die of a broken pipe and
  # keep its slot in JACK's registry of servers.
  if kill -0 "$jackd_pid" 2>/dev/null; then
    sleep 0.5
    kill -TERM "$jackd_pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$jackd_pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$jackd_pid" 2>/dev/null; then
      echo "test-jack: jackd did not stop; killing it" >&2
      kill -KILL "$jackd_pid" 2>/dev/null
    fi
    wait "$jackd_pid" 2>/dev/null
  fi
  rm -f "$log"
}
trap stop_server EXIT

up=0
for _ in $(seq 100); do
  if [ "$(jack_wait -s "$server" -c 2>/dev/null)" = running ]; then up=1; break; fi
  kill -0 "$jackd_pid" 2>/dev/null || break
  sleep 0.05
done
if [ $up -ne 1 ]; then
  echo "test-jack: jackd did not start:" >&2
  cat "$log" >&2
  exit 2
fi

export JACK_DEFAULT_SERVER="$server"
export JACK_NO_START_SERVER=1

failed=0
for p in "${programs[@]}"; do
  echo "=== $p"
  "$bin/$p"
  rc=$?
  if [ $rc -eq 75 ]; then
    echo "=== $p: failed near an xrun; once more"
    sleep 0.5
    "$bin/$p"
    rc=$?
  fi
  if [ $rc -ne 0 ]; then
    echo "=== $p: FAILED ($rc)"
    failed=1
  else
    echo "=== $p: ok"
  fi
done

if ! kill -0 "$jackd_pid" 2>/dev/null; then
  echo "test-jack: jackd died during the tests:" >&2
  tail -20 "$log" >&2
  failed=1
fi
if [ $netjack = 1 ]; then
  echo "=== netjack"
  if bash "$root/scripts/test-netjack.sh" "$build"; then echo "=== netjack: ok"; else echo "=== netjack: FAILED"; failed=1; fi
fi
exit $failed
