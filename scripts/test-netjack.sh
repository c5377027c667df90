#!/usr/bin/env bash
# The engine on a JACK server whose backend is JACK's network transport
# (netjack2), all on this machine: a master server (dummy backend) with the
# netmanager, a slave server (-d net on 127.0.0.1, MIDI ports only) that
# timerhost runs on, and the tests' peer on the master.
#
#   scripts/test-netjack.sh [BUILD_DIR]
#
# Checked: a file played on the slave reaches the master, every note in
# order, and its stop leaves nothing sounding; notes played on the master
# are echoed back through the engine and recorded; the master goes away
# under a play and comes back: the play neither hangs nor crashes, its
# output connects again to the slave's new port, and a new play works.
# Latency and spread are printed; only loss, disorder and gross misses
# fail (timing on a loaded machine moves by milliseconds).
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bin=$build/tools/timerhost/timerhost
peer=$build/tests/jack/jack_peer
py=/usr/bin/python3
check="$py $root/tests/host/check_notes.py"
demo=$root/tools/timerhost/demo/demo.mid

for tool in jackd jack_wait jack_lsp jack_load jack_connect; do
  command -v "$tool" >/dev/null || { echo "test-netjack: $tool missing (scripts/install-deps.sh)" >&2; exit 2; }
done
for b in "$bin" "$peer"; do [ -x "$b" ] || { echo "test-netjack: $b not built" >&2; exit 2; }; done

# Fresh names and a free UDP port for every run (see scripts/test-jack.sh).
tag=$$-$RANDOM
master=tnj-m-$tag
slave=tnj-s-$tag
slavename=tnjs$$
udp=$((20000 + RANDOM % 30000))
while ss -Hlun 2>/dev/null | awk '{print $4}' | grep -q ":$udp\$"; do udp=$((20000 + RANDOM % 30000)); done
work=$(mktemp -d /tmp/test-netjack-XXXXXX)
master_pid= slave_pid=
export JACK_NO_START_SERVER=1

stop_pid() {  # stops a server of ours by its PID: TERM, then KILL after 5 s
  local pid=$1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && { echo "test-netjack: server $pid did not stop; killing it" >&2; kill -KILL "$pid"; }
  wait "$pid" 2>/dev/null
}
cleanup() {
  sleep 0.5  # clients close first (see scripts/test-jack.sh)
  stop_pid "$slave_pid"
  stop_pid "$master_pid"
  rm -rf "$work"
}
trap cleanup EXIT

running() { [ "$(jack_wait -s "$1" -c 2>/dev/null)" = running ]; }
wait_for() {  # up to 10 s for a command to succeed
  for _ in $(seq 200); do "$@" && return 0; sleep 0.05; done
  return 1
}
has_port() { jack_lsp -s "$1" 2>/dev/null | grep -qx "$2"; }

start_master() {  # a master under the name $1, with the netmanager on $udp
  master=$1
  jackd -R -n "$master" -d dummy -r 48000 -p 256 >"$work/$master.log" 2>&1 &
  master_pid=$!
  wait_for running "$master" || { echo "the master did not start"; cat "$work/$master.log"; return 1; }
  JACK_DEFAULT_SERVER=$master jack_load netmanager -i "-a 127.0.0.1 -p $udp" >"$work/load.log" 2>&1 ||
    { echo "netmanager did not load"; cat "$work/load.log"; return 1; }
}
slave_ports_up() {  # the slave is attached to the current master
  has_port "$master" "$slavename:midi_from_slave_1" && has_port "$slave" system:midi_playback_1
}

passed=0 failed=0
ok() { echo "PASS $1"; passed=$((passed + 1)); }
bad() { echo "FAIL $1"; [ -n "${2:-}" ] && sed 's/^/    /' "$2"; failed=$((failed + 1)); }
figures() { sed -n 's/^  \([0-9]* notes\)/    \1/p; s/^  \(messages.*\)/    \1/p' "$1"; }
xruns() { cat "$work"/*.log 2>/dev/null | grep -ci xrun; }
netcase() {  # name, function; a failure near a logged xrun is tried once more
  local name=$1 fn=$2 log=$work/$2.out before
  before=$(xruns)
  if $fn >"$log" 2>&1; then ok "$name"; figures "$log"; return; fi
  if [ "$(xruns)" != "$before" ]; then
    echo "    (failed near an xrun; once more)"
    tail -5 "$log" | sed 's/^/      /'
    if $fn >"$log" 2>&1; then ok "$name"; figures "$log"; return; fi
  fi
  bad "$name" "$log"
}
on_master() { JACK_DEFAULT_SERVER=$master "$@"; }
on_slave() { JACK_DEFAULT_SERVER=$slave "$@"; }
count() { grep -c "^$1 " "$2"; }  # messages a peer log holds, "in" or "out"

start_master "$master" || exit 2
jackd -R -n "$slave" -d net -a 127.0.0.1 -p "$udp" -C 0 -P 0 -i 1 -o 1 -l 1 -n "$slavename" \
  >"$work/$slave.log" 2>&1 &
slave_pid=$!
if ! wait_for running "$slave" || ! wait_for slave_ports_up; then
  echo "test-netjack: the slave did not attach:" >&2
  cat "$work/$slave.log" >&2
  exit 2
fi

# 250 notes at random times, 4 to 20 ms apart, some chords, on 4 channels.
$py - "$work/schedule" <<'EOF'
import random, sys
random.seed(22)
t, lines = 0.0, []
for i in range(250):
    ch, key = i % 4, 36 + (i * 7) % 60
    lines.append('%.3f %d %d %d' % (t, 0x90 | ch, key, 30 + i % 90))
    t += random.uniform(4, 20)
    lines.append('%.3f %d %d 64' % (t, 0x80 | ch, key))
    if i % 25:
        t += random.uniform(4, 20)
open(sys.argv[1], 'w').write('\n'.join(lines) + '\n')
EOF

# Every struck key released, by a note-off or the channel's silence.
sounding() {
  $py - "$1" <<'EOF'
import sys
sounding, struck = set(), 0
for line in open(sys.argv[1]):
    f = line.split()
    if len(f) != 5 or f[0] != 'in':
        continue
    s, d1, d2 = int(f[2]), int(f[3]), int(f[4])
    ch = s & 0x0F
    if s & 0xF0 == 0x90 and d2 > 0:
        sounding.add((ch, d1)); struck += 1
    elif s & 0xF0 == 0x80 or s & 0xF0 == 0x90:
        sounding.discard((ch, d1))
    elif s & 0xF0 == 0xB0 and d1 in (120, 123):
        sounding = {k for k in sounding if k[0] != ch}
print('  %d notes struck, %d left sounding after the stop' % (struck, len(sounding)))
sys.exit(1 if sounding or struck == 0 else 0)
EOF
}

# Play: the demo from the slave into the peer on the master; the stop
# silences every channel, so that nothing is left sounding there.
play_case() {
  local p=tnjp$$$1
  on_master "$peer" $p - "$work/play-$1.log" --tail-ms 8000 &
  local peer_pid=$!
  wait_for has_port "$master" "$p:in" && on_master jack_connect "$slavename:midi_from_slave_1" "$p:in" ||
    { kill $peer_pid; return 1; }
  on_slave timeout 30 "$bin" play "$demo" --port system:midi_playback_1 --no-synth --length 4 -q || return 1
  wait $peer_pid || return 1
  echo "  messages: $(count in "$work/play-$1.log") received on the master"
  $check compare "smf:$demo" "peer-in:$work/play-$1.log" --length 4 || return 1
  sounding "$work/play-$1.log"
}
first_play() { play_case 1; }
netcase "netjack: play on the slave into the master, nothing left sounding" first_play

# Echo: the peer on the master plays into the slave; the engine echoes
# every note back to the master.
echo_case() {
  local p=tnje$$
  on_master "$peer" $p "$work/schedule" "$work/echo.log" --lead-ms 1500 --tail-ms 1500 &
  local peer_pid=$!
  wait_for has_port "$master" "$p:in" && on_master jack_connect "$slavename:midi_from_slave_1" "$p:in" ||
    { kill $peer_pid; return 1; }
  ( sleep 0.5; on_master jack_connect "$p:out" "$slavename:midi_to_slave_1" ) &
  on_slave timeout 40 "$bin" echo --input system:midi_capture_1 --port system:midi_playback_1 --length 8.5 \
    --no-synth || return 1
  wait $peer_pid || return 1
  echo "  messages: $(count out "$work/echo.log") sent from the master, $(count in "$work/echo.log") echoed back"
  $check compare "peer-out:$work/echo.log" "peer-in:$work/echo.log" --max-latency-ms 50
}
netcase "netjack: echo from the master back through the engine" echo_case

# Record: the same notes recorded on the slave keep their times.
record_case() {
  local p=tnjr$$
  on_master "$peer" $p "$work/schedule" "$work/rec-peer.log" --lead-ms 1500 --tail-ms 1000 &
  local peer_pid=$!
  wait_for has_port "$master" "$p:out" || { kill $peer_pid; return 1; }
  ( sleep 0.5; on_master jack_connect "$p:out" "$slavename:midi_to_slave_1" ) &
  on_slave timeout 40 "$bin" record "$work/rec.mid" --input system:midi_capture_1 --length 8.5 --no-synth ||
    return 1
  wait $peer_pid || return 1
  $check compare "schedule:$work/schedule" "smf:$work/rec.mid"
}
netcase "netjack: record on the slave what the master plays" record_case

# A burst: a chord of 120 notes, stopped while it sounds.  Its notes and
# the stop's silencing (168 messages) cross over several cycles, as one
# cycle carries only about 85: every note arrives and is released.
$py - "$work/chord.mid" <<'EOF'
import mido, sys
f = mido.MidiFile(ticks_per_beat=480)
t = mido.MidiTrack()
f.tracks.append(t)
t.append(mido.MetaMessage('set_tempo', tempo=500000))
for k in range(120):
    t.append(mido.Message('note_on', channel=k % 2, note=4 + k, velocity=64, time=480 if k == 0 else 0))
t.append(mido.Message('note_off', channel=0, note=4, velocity=64, time=4800))
f.save(sys.argv[1])
EOF
chord_case() {
  local p=tnjc$$
  on_master "$peer" $p - "$work/chord.log" --tail-ms 5000 &
  local peer_pid=$!
  wait_for has_port "$master" "$p:in" && on_master jack_connect "$slavename:midi_from_slave_1" "$p:in" ||
    { kill $peer_pid; return 1; }
  on_slave timeout 30 "$bin" play "$work/chord.mid" --port system:midi_playback_1 --no-synth --length 1.5 -q ||
    return 1
  wait $peer_pid || return 1
  kill -0 "$slave_pid" 2>/dev/null || { echo "  the slave died"; return 1; }
  echo "  messages: $(count in "$work/chord.log") received on the master"
  $check compare "smf:$work/chord.mid" "peer-in:$work/chord.log" --length 1.5 --limit-ms 50 || return 1
  sounding "$work/chord.log"
}
netcase "netjack: a chord of 120 notes and its stop" chord_case

# The master goes away under a play and a new one comes up on the same
# address: the play goes on (its sends meanwhile are dropped) and ends by
# itself, its output connects again to the slave's new port, so the new
# master hears the rest; then a new play works.
master_away_case() {
  local p=tnja$$
  on_slave timeout 60 "$bin" play "$demo" --port system:midi_playback_1 --no-synth --loop 1 2 --times 6 -q \
    >"$work/away-play.log" 2>&1 &
  local play_pid=$!
  sleep 1.5
  stop_pid "$master_pid"
  sleep 1
  start_master "tnj-m2-$tag" || return 1
  wait_for slave_ports_up || { echo "the slave did not attach to the new master"; return 1; }
  on_master "$peer" $p - "$work/away.log" --tail-ms 14000 &  # to the play's end, then its log
  local peer_pid=$!
  wait_for has_port "$master" "$p:in" && on_master jack_connect "$slavename:midi_from_slave_1" "$p:in" ||
    { kill $peer_pid; return 1; }
  wait $play_pid
  local rc=$?
  cat "$work/away-play.log"
  wait $peer_pid || return 1
  [ $rc = 0 ] || { echo "  the play exited $rc"; return 1; }
  kill -0 "$slave_pid" 2>/dev/null || { echo "  the slave died"; return 1; }
  local n; n=$(count in "$work/away.log")
  echo "  messages: $n received by the new master after its return"
  [ "$n" -gt 0 ] || return 1
  play_case 2
}
netcase "netjack: the master goes away and comes back under a play" master_away_case

kill -0 "$slave_pid" 2>/dev/null || { echo "FAIL netjack: the slave died"; tail -20 "$work/$slave.log"; failed=$((failed + 1)); }
echo "netjack: $passed passed, $failed failed"
[ $failed = 0 ]
