#!/usr/bin/env bash
# Tests the host program, timerhost, end to end in real time: it plays real
# Standard MIDI Files (from the openttd-openmsx package, installed here if
# missing and never committed) through the engine into its capture device,
# and an independent reader (mido) checks every note's order and time.
# Then Ctrl-C, damaged files and wrong devices, the built-in synthesizer's
# WAV file, and, on a private JACK server, record, echo and play through
# real MIDI ports.
#
#   scripts/test-host.sh BUILD_DIR      (a configured and built tree)
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bin=$build/tools/timerhost/timerhost
peer=$build/tools/timerhost/timerhost_jack_peer
py=/usr/bin/python3
check="$py $root/tools/timerhost/test/check_notes.py"
demo=$root/tools/timerhost/demo/demo.mid
music=/usr/share/games/openttd/baseset/openmsx

[ -x "$bin" ] || { echo "test-host: $bin not built" >&2; exit 2; }
$py -c 'import mido' 2>/dev/null || { echo "test-host: $py has no mido (python3-mido)" >&2; exit 2; }
if [ ! -d "$music" ]; then
  echo "test-host: installing openttd-openmsx for its MIDI files"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends openttd-openmsx >/dev/null ||
    { echo "test-host: cannot install openttd-openmsx" >&2; exit 2; }
fi

work=$(mktemp -d /tmp/test-host-XXXXXX)
jackd_pid=
cleanup() {
  if [ -n "$jackd_pid" ] && kill -0 "$jackd_pid" 2>/dev/null; then
    sleep 0.5  # clients first, or jackd may keep its registry slot
    kill -TERM "$jackd_pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$jackd_pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$jackd_pid" 2>/dev/null && kill -KILL "$jackd_pid" 2>/dev/null
    wait "$jackd_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
ok() { echo "PASS $1"; passed=$((passed + 1)); }
bad() { echo "FAIL $1"; [ -n "${2:-}" ] && sed 's/^/    /' "$2"; failed=$((failed + 1)); }

# ---- Playing real files into the capture device ---------------------------

# A piece with 65 tempo changes, its first 12 seconds, through a play
# buffer that holds 16 events ahead (the file has thousands): the feeding
# loop keeps it going.
name="play: tempo changes, small buffer"
log=$work/small.log
if "$bin" play "$music/midnight_snow_run.mid" --no-synth --capture "$work/small.mid" --length 12 --buffer 64 -q \
     >"$log" 2>&1 &&
   $check compare "smf:$music/midnight_snow_run.mid" "smf:$work/small.mid" --length 12 >>"$log" 2>&1 &&
   refills=$(sed -n 's/.* \([0-9][0-9]*\) put while playing/\1/p' "$log") && [ "${refills:-0}" -ge 200 ]; then
  ok "$name"; sed -n 's/^  \([0-9]* notes\)/    \1/p; s/^  deviation/    deviation/p' "$log"
else
  bad "$name" "$log"
fi

# Starting 30 s in, at 125 % speed, a whole tone up: the notes before the
# start are left out, the others come at their times scaled by 100 / 125.
name="play: start position, tempo ratio, transposition"
log=$work/ratio.log
if "$bin" play "$music/be_sharp_bw_redfarn.mid" --no-synth --capture "$work/ratio.mid" --start 30s --length 12 \
     --tempo 125 --transpose 2 -q >"$log" 2>&1 &&
   $check compare "smf:$music/be_sharp_bw_redfarn.mid" "smf:$work/ratio.mid" --start 30 --length 12 --tempo 125 \
     --transpose 2 >>"$log" 2>&1; then
  ok "$name"; sed -n 's/^  \([0-9]* notes\)/    \1/p; s/^  deviation/    deviation/p' "$log"
else
  bad "$name" "$log"
fi

# A muted channel sends nothing; the others are untouched.
name="play: a muted channel"
log=$work/mute.log
if "$bin" play "$demo" --no-synth --capture "$work/mute.mid" --length 4 --mute 2 -q >"$log" 2>&1 &&
   $py -c "import mido, sys; sys.exit(any(m.type == 'note_on' and m.channel == 1 for m in mido.MidiFile('$work/mute.mid')))" &&
   $check compare "smf:$demo" "smf:$work/mute.mid" --length 4 --skip-channel 1 >>"$log" 2>&1; then
  ok "$name"
else
  bad "$name" "$log"
fi

# Ctrl-C in the middle: the engine stops at once and no note is left
# sounding.
name="play: Ctrl-C leaves no note sounding"
log=$work/int.log
"$bin" play "$music/city_blues_redfarn.mid" --no-synth --capture "$work/int.mid" -q >"$log" 2>&1 &
pid=$!
sleep 3
kill -INT $pid
wait $pid
rc=$?
if [ $rc = 130 ] && grep -q "^stopped after" "$log" && $check silent "$work/int.mid" --sounding-at-stop >>"$log" 2>&1; then
  ok "$name"; grep "sounding" "$log" | sed 's/^  /    /'
else
  echo "    exit code $rc" >>"$log"; bad "$name" "$log"
fi

# ---- Mistakes a person makes: one clear line, a non-zero exit, no crash ----

head -c 2000 "$music/tttheme2.mid" >"$work/cut.mid"
printf 'MThd\0\0\0\6\0\1\0\1\1\340MTrk\0\0\0\3\0\220\74' >"$work/short-track.mid"
printf 'MThd\0\0\0\6\0\1\0\1\1\340MTrk\0\0\0\4\0\74\100\0' >"$work/no-status.mid"
printf 'MThd\0\0\0\6\0\1\0\3\1\340MTrk\0\0\0\4\0\377\57\0' >"$work/missing-tracks.mid"
printf 'RIFF....not midi' >"$work/not-midi.mid"
: >"$work/empty.mid"
mistake() {  # name, expected words in the message, command...
  local name=$1 words=$2
  shift 2
  local out=$work/mistake.out err=$work/mistake.err
  timeout 20 "$@" >"$out" 2>"$err"
  local rc=$?
  if [ $rc -ne 0 ] && [ $rc -lt 128 ] && [ "$(wc -l <"$err")" = 1 ] && grep -q "^timerhost: .*$words" "$err"; then
    ok "error: $name: $(cat "$err")"
  else
    echo "    exit code $rc" >>"$err"; bad "error: $name" "$err"
  fi
}
mistake "missing file" "No such file" "$bin" play "$work/nothing.mid" --no-synth --capture "$work/x.mid"
mistake "cut-off file" "damaged" "$bin" play "$work/cut.mid" --no-synth --capture "$work/x.mid"
mistake "event past the track's end" "damaged.*cut-off" "$bin" play "$work/short-track.mid" --no-synth --capture "$work/x.mid"
mistake "data byte without status" "damaged.*status" "$bin" play "$work/no-status.mid" --no-synth --capture "$work/x.mid"
mistake "fewer tracks than announced" "damaged.*tracks" "$bin" play "$work/missing-tracks.mid" --no-synth --capture "$work/x.mid"
mistake "not a MIDI file" "not a Standard MIDI File" "$bin" play "$work/not-midi.mid" --no-synth --capture "$work/x.mid"
mistake "empty file" "not a Standard MIDI File" "$bin" play "$work/empty.mid" --no-synth --capture "$work/x.mid"
mistake "a directory" "is a directory" "$bin" play "$work" --no-synth --capture "$work/x.mid"
mistake "output port that does not exist" "no output port 7" "$bin" play "$demo" --port 7 --no-synth --capture "$work/x.mid"
mistake "nothing to play on" "no output device" "$bin" play "$demo" --no-synth
mistake "start after the end" "after the end" "$bin" play "$demo" --start 400 --no-synth --capture "$work/x.mid"
mistake "input without a JACK server" "JACK" env JACK_DEFAULT_SERVER=none-$$ "$bin" record "$work/r.mid" --input 3

# ---- The built-in synthesizer into a WAV file ----------------------------

name="play: built-in synthesizer into a WAV file"
log=$work/wav.log
if "$bin" play "$demo" --audio file --wav "$work/demo.wav" --length 3 -q >"$log" 2>&1 &&
   $py - "$work/demo.wav" >>"$log" 2>&1 <<'EOF'
import struct, sys, wave
w = wave.open(sys.argv[1])
frames = w.readframes(w.getnframes())
seconds = w.getnframes() / w.getframerate()
peak = max(abs(v) for v in struct.unpack('<%dh' % (len(frames) // 2), frames))
print('  %.2f s, %d channels, %d Hz, peak %d' % (seconds, w.getnchannels(), w.getframerate(), peak))
sys.exit(0 if 3.0 <= seconds <= 6.0 and peak > 1000 else 1)
EOF
then
  ok "$name"; grep " Hz" "$log" | sed 's/^  /    /'
else
  bad "$name" "$log"
fi

# ---- A private JACK server: record, echo, and play on a real port --------

if ! command -v jackd >/dev/null || [ ! -x "$peer" ]; then
  bad "jack: jackd or $peer missing"
else
  server="timerhost-test-$$-$RANDOM"
  jackd -R -n "$server" -d dummy -r 48000 -p 128 >"$work/jackd.log" 2>&1 &
  jackd_pid=$!
  up=0
  for _ in $(seq 100); do
    if [ "$(jack_wait -s "$server" -c 2>/dev/null)" = running ]; then up=1; break; fi
    kill -0 "$jackd_pid" 2>/dev/null || break
    sleep 0.05
  done
  export JACK_DEFAULT_SERVER=$server JACK_NO_START_SERVER=1
  if [ $up != 1 ]; then
    bad "jack: the server did not start" "$work/jackd.log"
  else
    # Notes at uneven times, two at once, one 17 ms after another.
    cat >"$work/schedule" <<'EOF'
0 144 60 100
250 128 60 64
500 144 62 100
730 128 62 64
1000 144 64 100
1333 128 64 64
1500 144 65 90
1500 144 69 90
2100 128 65 64
2100 128 69 64
2500 144 67 110
2750 144 71 80
3000 128 67 64
3017 144 72 100
3100 128 71 64
3500 128 72 64
3750 153 42 100
3875 137 42 64
EOF
    # Device numbers of a peer, by name, from timerhost devices.
    input_of() { "$bin" devices --no-synth | sed -n "s/^  input  *\([0-9]*\)  $1:out$/\1/p"; }
    port_of() { "$bin" devices --no-synth | sed -n "s/^  port  *\([0-9]*\)  device [0-9]*  *$1:in$/\1/p"; }
    jack_case() {  # name, function; a failure near a logged xrun is tried once more
      local name=$1 fn=$2 log=$work/$2.log
      if $fn >"$log" 2>&1; then ok "$name"; sed -n 's/^  \([0-9]* notes\)/    \1/p' "$log"; return; fi
      if grep -qi xrun "$work/jackd.log"; then
        echo "    (failed near an xrun; once more)"
        if $fn >"$log" 2>&1; then ok "$name"; sed -n 's/^  \([0-9]* notes\)/    \1/p' "$log"; return; fi
      fi
      bad "$name" "$log"
    }

    # record: the peer plays into an input device once timerhost connects
    # to it; the written file has every note at its time.
    record_case() {
      local p=thr$$ 
      "$peer" $p "$work/schedule" "$work/rec-peer.log" --lead-ms 1000 &
      local peer_pid=$!
      sleep 0.3
      local input; input=$(input_of $p)
      [ -n "$input" ] || { echo "no input device for $p"; "$bin" devices --no-synth; kill $peer_pid; return 1; }
      "$bin" record "$work/rec.mid" --input "$input" --length 6 --no-synth || return 1
      wait $peer_pid || return 1
      $check compare "schedule:$work/schedule" "smf:$work/rec.mid"
    }
    jack_case "jack: record from an input device" record_case

    # echo: from the peer's output back into its input, through the engine.
    echo_case() {
      local p=the$$
      "$peer" $p "$work/schedule" "$work/echo-peer.log" --lead-ms 500 &
      local peer_pid=$!
      sleep 0.3
      local input port; input=$(input_of $p); port=$(port_of $p)
      [ -n "$input" ] && [ -n "$port" ] || { echo "no devices for $p"; kill $peer_pid; return 1; }
      "$bin" echo --input "$input" --port "$port" --length 5.5 --no-synth || return 1
      wait $peer_pid || return 1
      $check compare "peer-out:$work/echo-peer.log" "peer-in:$work/echo-peer.log" --max-latency-ms 50
    }
    jack_case "jack: echo input to an output port" echo_case

    # play: on a real port, against the file's own times.
    play_case() {
      local p=thp$$
      "$peer" $p - "$work/play-peer.log" --tail-ms 7000 &
      local peer_pid=$!
      sleep 0.3
      local port; port=$(port_of $p)
      [ -n "$port" ] || { echo "no output port for $p"; kill $peer_pid; return 1; }
      "$bin" play "$demo" --port "$port" --no-synth --length 5 -q || return 1
      wait $peer_pid || return 1
      $check compare "smf:$demo" "peer-in:$work/play-peer.log" --length 5
    }
    jack_case "jack: play on a JACK MIDI port" play_case
  fi
fi

echo "host: $passed passed, $failed failed"
[ $failed = 0 ]
