#!/usr/bin/env bash
# The demo: installs what is needed, builds timerhost, and plays a short
# piece written for this project (tools/timerhost/demo/demo.mid) through
# the engine in real time, with a bar of count-in and the metronome, on the
# built-in synthesizer.  Leaves in the current directory:
#   demo.wav          what the synthesizer played
#   demo-capture.mid  every message the engine sent, at the time it sent it:
#                     a track for the synthesizer's port (clicks included)
#                     and one for the capture's own port
# Extra arguments go to 'timerhost play' (try --tempo 120 or --transpose 3).
set -euo pipefail
here=$(pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh" build  # nothing for the tests or the Windows builds
cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/release" -j"$(nproc)" --target timerhost >/dev/null

cd "$here"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$root/build/release/tools/timerhost/timerhost" play "$root/tools/timerhost/demo/demo.mid" \
  --metronome --count-in 1 --synth --audio file --wav demo.wav --capture demo-capture.mid "$@" | tee "$log"
take=$(sed -n 's/^\(done\|stopped\) after \([0-9.]*\) s.*/\2/p' "$log")
echo
echo "demo: the take lasted ${take:-?} s"
echo "demo: audio   $here/demo.wav"
echo "demo: capture $here/demo-capture.mid"
