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
peer=$build/tests/jack/jack_peer
py=/usr/bin/python3
check="$py $root/tests/host/check_notes.py"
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
# Runs a command in the background, signals it after a while and returns
# its exit code: seconds, signal, log, command...
stop_after() {
  local seconds=$1 signal=$2 log=$3
  shift 3
  "$@" >>"$log" 2>&1 &
  local pid=$!
  sleep "$seconds"
  kill -"$signal" $pid
  wait $pid
}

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
# SIGHUP (the terminal closed) stops as cleanly, with 129.
for sig in INT:130 HUP:129; do
  name="play: SIG${sig%:*} leaves no note sounding"
  log=$work/int-${sig%:*}.log
  : >"$log"
  stop_after 3 "${sig%:*}" "$log" "$bin" play "$music/city_blues_redfarn.mid" --no-synth --capture "$work/int.mid" -q
  rc=$?
  if [ $rc = "${sig#*:}" ] && grep -q "^stopped after" "$log" &&
     $check silent "$work/int.mid" --sounding-at-stop >>"$log" 2>&1; then
    ok "$name"; grep "sounding" "$log" | sed 's/^  /    /'
  else
    echo "    exit code $rc" >>"$log"; bad "$name" "$log"
  fi
done

# At a terminal (a tmux pane of our own), 'q' stops as the end of the
# piece does: exit 0 and no note left sounding.  Without a terminal (every
# other case here) no key is read.
name="play at a terminal: q stops, exit 0, no note left sounding"
log=$work/keys.log
sock=timerhost-keys-$$-$RANDOM
: >"$log"
tmux -L "$sock" -f /dev/null new-session -d -x 120 -y 10 \
  "'$bin' play '$music/city_blues_redfarn.mid' --no-synth --capture '$work/keys.mid' >>'$log' 2>&1; echo \$? >'$work/keys.rc'"
sleep 3
tmux -L "$sock" send-keys q
for _ in $(seq 100); do [ -s "$work/keys.rc" ] && break; sleep 0.1; done
tmux -L "$sock" kill-server 2>/dev/null
rc=$(cat "$work/keys.rc" 2>/dev/null)
if [ "$rc" = 0 ] && grep -q "^stopped with q after" "$log" &&
   $check silent "$work/keys.mid" --sounding-at-stop >>"$log" 2>&1; then
  ok "$name"; grep "sounding" "$log" | sed 's/^  /    /'
else
  echo "    exit code ${rc:-none}" >>"$log"; bad "$name" "$log"
fi

# Space pauses (the clock stopped, every note silenced) and resumes where
# the play stood: every note after the pause comes at its time in the file
# plus the length of the pause, every note before it at its own time.
name="play at a terminal: space pauses and resumes"
log=$work/pause.log
sock=timerhost-pause-$$-$RANDOM
: >"$log"
tmux -L "$sock" -f /dev/null new-session -d -x 120 -y 10 \
  "'$bin' play '$demo' --no-synth --capture '$work/pause.mid' --length 8 >>'$log' 2>&1; echo \$? >'$work/pause.rc'"
sleep 3
tmux -L "$sock" send-keys ' '
sleep 2
tmux -L "$sock" send-keys ' '
for _ in $(seq 200); do [ -s "$work/pause.rc" ] && break; sleep 0.1; done
tmux -L "$sock" kill-server 2>/dev/null
rc=$(cat "$work/pause.rc" 2>/dev/null)
if [ "$rc" = 0 ] && grep -q "^done after" "$log" &&
   $py "$root/tests/host/check_capture.py" own "$work/pause.mid" "$work/pause-own.mid" &&
   $py - "$work/pause-own.mid" "$demo" >>"$log" 2>&1 <<'EOF'
import mido, sys
def notes(path):
    t, on, off = 0.0, [], []
    for m in mido.MidiFile(path):
        t += m.time
        if m.type == 'note_on' and m.velocity > 0:
            on.append((t, m.channel, m.note))
        elif m.type in ('note_on', 'note_off'):
            off.append((t, m.channel, m.note))
    return on, off
played, offs = notes(sys.argv[1])
wanted = [n for n in notes(sys.argv[2])[0] if n[0] < 8.0]
offset = [p[0] - w[0] for p, w in zip(played, wanted)]
jumps = [i for i in range(1, len(offset)) if offset[i] - offset[i - 1] > 0.05]
ok = len(played) == len(wanted) and [p[1:] for p in played] == [w[1:] for w in wanted] and len(jumps) == 1
if ok:
    j = jumps[0]
    pause = offset[j] - offset[j - 1]
    before, after = offset[:j], offset[j:]
    # Every note begun before the pause ends before the music goes on.
    ended = all(any(o[1:] == p[1:] and p[0] <= o[0] <= played[j][0] - 1.0 for o in offs) for p in played[:j])
    print('  %d notes, %d before the pause of %.2f s; spread ms before %.2f, after %.2f; silenced: %s'
          % (len(played), j, pause, (max(before) - min(before)) * 1000, (max(after) - min(after)) * 1000, ended))
    ok = 1.5 < pause < 3.0 and max(before) - min(before) < 0.02 and max(after) - min(after) < 0.02 and ended
else:
    print('  %d notes played for %d; offsets jump at %s' % (len(played), len(wanted), jumps))
sys.exit(0 if ok else 1)
EOF
then
  ok "$name"; grep "before the pause" "$log" | sed 's/^  /    /'
else
  echo "    exit code ${rc:-none}" >>"$log"; bad "$name" "$log"
fi

# The arrows move a bar on or back through a locate: after the right arrow
# in bar 1 the next notes are bar 2's; after a pause in bar 2, the left
# arrow and the resume, bar 1's.  Within each stretch every note keeps its
# time in the file, none comes twice, and every note struck before a move
# is released by the first note after it.
name="play at a terminal: the arrows move a bar on and back"
log=$work/seek.log
sock=timerhost-seek-$$-$RANDOM
: >"$log"
tmux -L "$sock" -f /dev/null new-session -d -x 120 -y 10 \
  "'$bin' play '$demo' --no-synth --capture '$work/seek.mid' --length 8 >>'$log' 2>&1; echo \$? >'$work/seek.rc'"
sleep 1
tmux -L "$sock" send-keys Right
sleep 1
tmux -L "$sock" send-keys ' '
sleep 0.5
tmux -L "$sock" send-keys Left
sleep 1
tmux -L "$sock" send-keys ' '
for _ in $(seq 200); do [ -s "$work/seek.rc" ] && break; sleep 0.1; done
tmux -L "$sock" kill-server 2>/dev/null
rc=$(cat "$work/seek.rc" 2>/dev/null)
if [ "$rc" = 0 ] && grep -q "^done after" "$log" &&
   $py "$root/tests/host/check_capture.py" own "$work/seek.mid" "$work/seek-own.mid" &&
   $py - "$work/seek-own.mid" "$demo" >>"$log" 2>&1 <<'EOF'
import mido, sys
def notes(path):
    t, on, off = 0.0, [], []
    for m in mido.MidiFile(path):
        t += m.time
        if m.type == 'note_on' and m.velocity > 0:
            on.append((t, m.channel, m.note))
        elif m.type in ('note_on', 'note_off'):
            off.append((t, m.channel, m.note))
    return on, off
played, offs = notes(sys.argv[1])
wanted = notes(sys.argv[2])[0]
starts = [0.0, 2.4, 0.0]  # where each stretch begins in the file: bar 1, bar 2, bar 1
moves, i, offset, why = [], 0, None, ''
for j, p in enumerate(played):
    if i < len(wanted) and wanted[i][1:] == p[1:] and (offset is None or abs(p[0] - wanted[i][0] - offset) < 0.02):
        offset = p[0] - wanted[i][0] if offset is None else offset
        i += 1
        continue
    moves.append(j)
    if len(moves) >= len(starts):
        why = 'note %d %s out of place' % (j, p)
        break
    i = next(n for n, w in enumerate(wanted) if w[0] >= starts[len(moves)] - 1e-6)
    if wanted[i][1:] != p[1:]:
        why = 'after move %d: %s, not the bar\'s first note %s' % (len(moves), p, wanted[i])
        break
    offset = p[0] - wanted[i][0]
    i += 1
ok = not why and len(moves) == 2 and i == len([w for w in wanted if w[0] < 8.0])
# Whatever sounds when the play moves ends by the first note after it, and
# nothing sounds at the end.
bounds = [0] + moves + [len(played)]
def released(p, by):
    return any(o[1:] == p[1:] and p[0] <= o[0] <= by for o in offs)
ended = ok and all(released(p, played[bounds[n + 1]][0] if bounds[n + 1] < len(played) else 1e9)
                   for n in range(len(bounds) - 1) for p in played[bounds[n]:bounds[n + 1]])
print('  %d notes; moved at notes %s to bars 2 and 1; silenced: %s %s' % (len(played), moves, ended, why))
sys.exit(0 if ok and ended else 1)
EOF
then
  ok "$name"; grep "moved at notes" "$log" | sed 's/^  /    /'
else
  echo "    exit code ${rc:-none}" >>"$log"; bad "$name" "$log"
fi

# The right arrow in the last bar ends the play as its end does: exit 0,
# the rest of the piece left out, no note left sounding.
name="play at a terminal: the right arrow in the last bar ends the play"
log=$work/seekend.log
sock=timerhost-seekend-$$-$RANDOM
: >"$log"
tmux -L "$sock" -f /dev/null new-session -d -x 120 -y 10 \
  "'$bin' play '$demo' --no-synth --capture '$work/seekend.mid' --start 11:1 >>'$log' 2>&1; echo \$? >'$work/seekend.rc'"
sleep 1
tmux -L "$sock" send-keys Right
sleep 0.5
tmux -L "$sock" send-keys Right
for _ in $(seq 100); do [ -s "$work/seekend.rc" ] && break; sleep 0.1; done
tmux -L "$sock" kill-server 2>/dev/null
rc=$(cat "$work/seekend.rc" 2>/dev/null)
if [ "$rc" = 0 ] && grep -q "^done after" "$log" &&
   $py "$root/tests/host/check_capture.py" own "$work/seekend.mid" "$work/seekend-own.mid" &&
   $check silent "$work/seekend-own.mid" >>"$log" 2>&1 &&
   $py - "$work/seekend-own.mid" "$demo" >>"$log" 2>&1 <<'EOF'
import mido, sys
played = sum(1 for m in mido.MidiFile(sys.argv[1]) if m.type == 'note_on' and m.velocity > 0)
f = mido.MidiFile(sys.argv[2])
tick, rest = 0, 0  # the notes from bar 11 on, 4/4 throughout
for m in mido.merge_tracks(f.tracks):
    tick += m.time
    rest += m.type == 'note_on' and m.velocity > 0 and tick >= 10 * 4 * f.ticks_per_beat
print('  %d notes played of the last two bars\' %d' % (played, rest))
sys.exit(0 if 0 < played < rest else 1)
EOF
then
  ok "$name"; grep "notes played of" "$log" | sed 's/^  /    /'
else
  echo "    exit code ${rc:-none}" >>"$log"; bad "$name" "$log"
fi

# Files that once made play loop without end or run out of memory: a slow
# tempo after one whose tick rate truncates to 0 (the clock stopped, or the
# time base never moved on). Both play, the note ends at its time, and the
# memory stays small.
regress=$root/tests/host/regress
name="play: a slow tempo after a very fast one"
log=$work/fastslow.log
if /usr/bin/time -f "%M KB" "$bin" play "$regress/fast-then-slow.mid" --no-synth --capture "$work/fastslow.mid" \
     -q >"$log" 2>&1 &&
   $py - "$work/fastslow.mid" >>"$log" 2>&1 <<'EOF'
import mido, sys
t, notes = 0.0, []
for m in mido.merge_tracks(mido.MidiFile(sys.argv[1]).tracks):
    t += m.time * 0.0001
    if m.type in ('note_on', 'note_off') and m.channel == 0:
        notes.append((m.type, m.velocity, round(t, 3)))
on, off = notes[0][2], notes[-1][2]
print('  note on at %.3f s, off at %.3f s' % (on, off))
# 1 tick at 16 us a quarter, then one quarter of 16.78 s
sys.exit(0 if [n[:2] for n in notes] == [('note_on', 64), ('note_off', 64)] and abs(off - on - 16.777) < 0.02 else 1)
EOF
then
  ok "$name"; sed -n 's/^  note/    note/p; s/^\([0-9]* KB\)/    peak \1/p' "$log"
else
  bad "$name" "$log"
fi
name="play: the same with a long note: the time base moves on"
log=$work/fastslowlong.log
/usr/bin/time -f "%M KB" timeout -s INT 2 "$bin" play "$regress/fast-then-slow-long.mid" --no-synth \
  --capture "$work/fsl.mid" -q >"$log" 2>&1
if grep -q "^playing.*26:50.6" "$log" && grep -q "^stopped after" "$log"; then
  ok "$name"; sed -n 's/^\([0-9]* KB\)/    peak \1/p' "$log"
else
  bad "$name" "$log"
fi

# A stop silences each port once: after the last note, every channel gets
# one sustain off, one All Sound Off and one All Notes Off, and the notes
# still sounding one note-off each; nothing more.
name="play: one quiet stop"
log=$work/quiet.log
: >"$log"
stop_after 3 INT "$log" "$bin" play "$music/city_blues_redfarn.mid" --no-synth --capture "$work/quiet.mid" -q
if $py - "$work/quiet.mid" >>"$log" 2>&1 <<'EOF'
import collections, mido, sys
msgs = [m for m in mido.merge_tracks(mido.MidiFile(sys.argv[1]).tracks) if not m.is_meta]
first = next(i for i, m in enumerate(msgs) if m.type == 'control_change' and m.control == 120)
off = lambda m: m.type == 'note_off' or (m.type == 'note_on' and m.velocity == 0)
start = first
while start > 0 and off(msgs[start - 1]):
    start -= 1
tail = msgs[start - 1:]  # from the sustain off of the first channel
cc = collections.Counter((m.channel, m.control) for m in tail if m.type == 'control_change')
offs = sum(1 for m in tail if off(m))
print('  stop: %d controller messages, %d note-offs' % (sum(cc.values()), offs))
ok = len(cc) == 48 and set(cc.values()) == {1} and all(m.type in ('control_change', 'note_off', 'note_on') for m in tail)
sys.exit(0 if ok else 1)
EOF
then
  ok "$name"; sed -n 's/^  stop/    stop/p' "$log"
else
  bad "$name" "$log"
fi

# The conventions: --version with the library's, the usage on a bare call
# (stderr, exit 1), exit 143 on SIGTERM.
name="conventions: --version, bare call, SIGTERM"
log=$work/conv.log
"$bin" --version >"$work/version.out" 2>>"$log"; vrc=$?
"$bin" >"$work/bare.out" 2>"$work/bare.err"; brc=$?
stop_after 1.5 TERM "$log" "$bin" play "$demo" --no-synth --capture "$work/term.mid" -q; trc=$?
echo "version rc $vrc, bare rc $brc, SIGTERM rc $trc" >>"$log"
cat "$work/version.out" >>"$log"
if [ $vrc = 0 ] && grep -q "^timerhost [0-9]" "$work/version.out" && grep -q "^TIMER library [0-9].*libtimer" "$work/version.out" &&
   [ $brc = 1 ] && [ ! -s "$work/bare.out" ] && grep -q "play" "$work/bare.err" && grep -q "record" "$work/bare.err" &&
   [ $trc = 143 ] && grep -q "^stopped after" "$log"; then
  ok "$name"
else
  bad "$name" "$log"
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
mistake "output port by a name no port has" "no output port named 'nosuch'" "$bin" play "$demo" --port nosuch --no-synth --capture "$work/x.mid"
mistake "nothing to play on" "no output device" "$bin" play "$demo" --no-synth
mistake "start after the end" "after the end" "$bin" play "$demo" --start 400 --no-synth --capture "$work/x.mid"
mistake "song time past 2^31 ms" "24.8 days" "$bin" play "$regress/past-2-31-ms.mid" --no-synth --capture "$work/x.mid"
mistake "input without a JACK server" "JACK" env JACK_DEFAULT_SERVER=none-$$ "$bin" record "$work/r.mid" --input 3
# What is no MIDI file is refused at once, unread: a FIFO with no writer
# (a plain open would wait for one), a device without end, a file of
# 300 MB (sparse: it costs no disk).
mkfifo "$work/fifo.mid"
truncate -s 300M "$work/big.mid"
mistake "a FIFO" "not a regular file" "$bin" play "$work/fifo.mid" --no-synth --capture "$work/x.mid"
mistake "a device" "not a regular file" "$bin" info /dev/zero
mistake "a 300 MB file" "too large" "$bin" info "$work/big.mid"
rm -f "$work/big.mid"
# The command line's own mistakes, in the same form.
mistake "an unknown command" "unknown command 'plya'" "$bin" plya "$demo"
mistake "an option's bad value" "count-in.*not in range" "$bin" play "$demo" --count-in 99
mistake "an option the command has not" "--nosuch" "$bin" play "$demo" --nosuch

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

# The capture holds every port's messages, each port on its own track:
# the synthesizer's track has the clicks (count-in and metronome) and the
# same music as the capture's own port, in the same order.
name="capture: every port on its own track, clicks included"
log=$work/capall.log
if "$bin" play "$demo" --metronome --count-in 1 --synth --audio file --wav "$work/capall.wav" \
     --capture "$work/capall.mid" --length 6 -q >"$log" 2>&1 &&
   $py - "$work/capall.mid" >>"$log" 2>&1 <<'EOF'
import mido, sys
tracks = mido.MidiFile(sys.argv[1]).tracks
ons = lambda t: [(m.channel, m.note) for m in t if m.type == 'note_on' and m.velocity > 0]
synth = next(t for t in tracks if t.name.startswith('port 1: TIMER synth'))
own = next(t for t in tracks if t.name.startswith('port 2: capture'))
clicks = [n for c, n in ons(synth) if c == 9 and n in (76, 77)]
music = [x for x in ons(synth) if not (x[0] == 9 and x[1] in (76, 77))]
print('  %d tracks; port 1: %d clicks, %d notes; port 2: %d notes' % (len(tracks), len(clicks), len(music), len(ons(own))))
sys.exit(0 if len(tracks) == 3 and len(clicks) >= 8 and clicks[0] == 76 and music == ons(own) and music else 1)
EOF
then
  ok "$name"; sed -n 's/^  \([0-9]* tracks\)/    \1/p' "$log"
else
  bad "$name" "$log"
fi

# ---- Looking at a file, looping a passage, rendering offline --------------

# info: what mido reads in every file, as JSON that a JSON parser takes,
# and the same as text.
name="info: tracks, tempo map, meters and notes as mido reads them"
log=$work/info.log
if "$bin" info "$demo" >"$log" 2>&1 &&
   grep -q "^  format 1, 5 tracks, 480 ticks per quarter note" "$log" &&
   grep -q '"piano": 69 notes, channel 1$' "$log" && grep -q "bar    7:3 .* 126.00 bpm" "$log" &&
   "$bin" info "$music/tttheme2.mid" --json | python3 -m json.tool >/dev/null 2>>"$log" &&
   $py -c "
import mido
f = mido.MidiFile(ticks_per_beat=96)
f.tracks.append(mido.MidiTrack([mido.Message('sysex', data=[0x7E, 0x7F, 0x09, 0x01]),
                                mido.Message('note_on', note=60, velocity=90, time=10),
                                mido.Message('sysex', data=[0x41, 0x10, 0x42, 0x12], time=96)]))
f.save('$work/sysex.mid')" &&
   "$bin" info "$work/sysex.mid" | grep -q " 1 notes, 2 system-exclusive messages$" &&
   $py "$root/tests/host/check_info.py" "$bin" "$demo" "$work/sysex.mid" "$music"/*.mid >>"$log" 2>&1; then
  ok "$name"; sed -n 's/^  \([0-9]* of [0-9]* files agree\)/    \1/p' "$log"
else
  bad "$name" "$log"
fi
mistake "info on a cut-off file" "damaged" "$bin" info "$work/cut.mid"

# render: the engine on its simulated clock with the synthesizer, faster
# than real time.  Every note at the file's time to the millisecond (the
# clock is simulated, so this holds whatever the load), the same WAV and
# capture from two renders, and sound in the WAV for the whole piece.
name="render: the file's times, the same output twice, a full WAV"
log=$work/render.log
same_options=(--metronome --transpose 2 --mute 3 --tempo 110 -q)
# The second render goes to the same names (the capture's track for its
# own port is named after its file), the first's output kept aside.
mkdir -p "$work/render-first"
if "$bin" render "$demo" "$work/render.wav" --capture "$work/render.mid" "${same_options[@]}" >"$log" 2>&1 &&
   mv "$work/render.wav" "$work/render.mid" "$work/render-first/" &&
   "$bin" render "$demo" "$work/render.wav" --capture "$work/render.mid" "${same_options[@]}" >>"$log" 2>&1 &&
   cmp "$work/render-first/render.wav" "$work/render.wav" >>"$log" 2>&1 &&
   cmp "$work/render-first/render.mid" "$work/render.mid" >>"$log" 2>&1 &&
   $py "$root/tests/host/check_capture.py" own "$work/render.mid" "$work/render-own.mid" &&
   $check compare "smf:$demo" "smf:$work/render-own.mid" --tempo 110 --transpose 2 --skip-channel 2 \
     --limit-ms 1.0 >>"$log" 2>&1 &&
   $py - "$work/render.wav" >>"$log" 2>&1 <<'EOF'
import struct, sys, wave
w = wave.open(sys.argv[1])
rate, n = w.getframerate(), w.getnframes()
samples = struct.unpack('<%dh' % (n * 2), w.readframes(n))
# The piece lasts 25.9 s at 110 %: 23.6 s, then the release.
seconds = n / rate
quiet = [s for s in range(int(seconds) - 2) if max(abs(v) for v in samples[s * rate * 2:(s + 1) * rate * 2]) < 500]
print('  %.2f s of audio, %d Hz; seconds without sound: %s' % (seconds, rate, quiet or 'none'))
sys.exit(0 if 23.6 <= seconds <= 26.5 and not quiet else 1)
EOF
then
  ok "$name"; sed -n 's/^  \([0-9]* notes\)/    \1/p; s/^rendered/    rendered/p; s/^  \([0-9.]* s of audio\)/    \1/p' "$log" | head -4
else
  bad "$name" "$log"
fi
# The file's system exclusive in the capture: on the port's track as the
# file has it, byte for byte (a message of 150 bytes too), in order, the
# setup before the first note and the later ones at their times, in a
# real-time play (a gross bound: the host sends them as the play position
# passes) and in a render (to 2 ms: the simulated clock), in every pass of
# a loop; with --no-sysex none.  mido reads the capture.
$py - "$work/sx-capture.mid" "$work/sx-heard.mid" <<'EOF'
import mido, sys
def track(events):  # (tick, message) in order
    out, last = mido.MidiTrack(), 0
    for tick, m in events:
        out.append(m.copy(time=tick - last))
        last = tick
    return out
sysex = lambda *data: mido.Message('sysex', data=data)
one = [(0, mido.MetaMessage('set_tempo', tempo=500000)), (0, sysex(0x7E, 0x7F, 0x09, 0x01)),
       (0, sysex(0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41))]
for beat in range(6):
    if beat == 2:  # at the tick of beat 3's note, before it
        one.append((960, sysex(0x7F, 0x7F, 0x04, 0x01, 0x00, 0x40)))
    one += [(480 * beat, mido.Message('note_on', note=60 + beat, velocity=90)),
            (480 * beat + 240, mido.Message('note_off', note=60 + beat, velocity=64))]
bulk = [0x43, 0x00, 0x09] + [n % 128 for n in range(145)]
two = [(0, mido.Message('note_on', channel=1, note=48, velocity=80)),
       (720, mido.Message('note_off', channel=1, note=48, velocity=64)),
       (1200, sysex(*bulk)),
       (1920, mido.Message('note_on', channel=1, note=50, velocity=80)),
       (2400, mido.Message('note_off', channel=1, note=50, velocity=64))]
f = mido.MidiFile(ticks_per_beat=480)
f.tracks += [track(one), track(two)]
f.save(sys.argv[1])
# A quiet organ (volume 16) whose GM System On halfway resets its volume
# to the default: the second half is much louder, unless it is left out.
f = mido.MidiFile(ticks_per_beat=480)
t = mido.MidiTrack()
f.tracks.append(t)
t += [mido.MetaMessage('set_tempo', tempo=500000), mido.Message('program_change', program=19),
      mido.Message('control_change', control=7, value=16)]
for beat in range(8):
    if beat == 4:
        t.append(mido.Message('sysex', data=[0x7E, 0x7F, 0x09, 0x01], time=40))
    t += [mido.Message('note_on', note=60, velocity=100, time=0 if beat in (0, 4) else 40),
          mido.Message('note_on', note=64, velocity=100),
          mido.Message('note_off', note=60, velocity=64, time=440), mido.Message('note_off', note=64, velocity=64)]
f.save(sys.argv[2])
EOF
sysex_check() {  # capture, the played file, limit in ms, sysex|none
  $py - "$@" <<'EOF'
import mido, sys
capture, played, limit, want = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
def timed(track, tpb):
    t, out = 0, []
    for m in track:  # every capture runs at 500000 us a quarter note
        t += m.time
        out.append((mido.tick2second(t, tpb, 500000), m))
    return out
f = mido.MidiFile(played)
expected = sorted(((mido.tick2second(t, f.ticks_per_beat, 500000), i, m)
                   for i, (t, m) in enumerate((sum(x.time for x in tr[:k + 1]), x)
                                              for tr in f.tracks for k, x in enumerate(tr))
                   if m.type in ('sysex', 'note_on')), key=lambda e: (e[0], e[1]))
first_note = next(t for t, _, m in expected if m.type == 'note_on')
wanted = [(t, m) for t, _, m in expected if m.type == 'sysex']
c = mido.MidiFile(capture)
problems = []
tracks = [tr for tr in c.tracks if ': ' in tr.name]
for tr in tracks:
    got = timed(tr, c.ticks_per_beat)
    sysex = [(t, m) for t, m in got if m.type == 'sysex']
    if want == 'none':
        if sysex: problems.append('%s: %d system-exclusive messages with --no-sysex' % (tr.name, len(sysex)))
        continue
    if [m.data for _, m in sysex] != [m.data for _, m in wanted]:
        problems.append('%s: not the file\'s messages in order: %s' % (tr.name, [m.hex()[:20] for _, m in sysex]))
        continue
    notes = [t for t, m in got if m.type == 'note_on' and m.velocity > 0]
    offset = notes[0] - first_note  # the capture's time 0 is not the file's
    errors = []
    for (t, m), (w, _) in zip(sysex, wanted):
        if w <= first_note:
            if t > notes[0]: problems.append('%s: the setup %s after the first note' % (tr.name, m.hex()[:14]))
            continue
        errors.append((t - offset - w) * 1000)
        # A note the file puts after it at its tick (each note of the
        # file is its own key) comes after it.
        at = next(k for k, (_, x) in enumerate(got) if x is m)
        for n in (x for tw, _, x in expected if x.type == 'note_on' and tw == w):
            k = next(k for k, (_, x) in enumerate(got) if x.type == 'note_on' and (x.channel, x.note) == (n.channel, n.note))
            if k < at: problems.append('%s: %s comes after the note of its tick' % (tr.name, m.hex()[:14]))
    print('  %s: %d messages; the later ones off their time by ms: %s'
          % (tr.name, len(sysex), ', '.join('%+.1f' % e for e in errors)))
    problems += ['%s: a later message %.1f ms off its time' % (tr.name, e) for e in errors if abs(e) > limit]
if not tracks: problems.append('no port track in the capture')
for p in problems: print('  FAIL: ' + p)
sys.exit(1 if problems else 0)
EOF
}
name="capture: the file's system exclusive, whole, at its times, in every pass of a loop; none with --no-sysex"
log=$work/sx-capture.log
if "$bin" play "$work/sx-capture.mid" --no-synth --capture "$work/sx-played.mid" -q >"$log" 2>&1 &&
   sysex_check "$work/sx-played.mid" "$work/sx-capture.mid" 20 sysex >>"$log" 2>&1 &&
   "$bin" render "$work/sx-capture.mid" "$work/sx.wav" --capture "$work/sx-rendered.mid" -q >>"$log" 2>&1 &&
   sysex_check "$work/sx-rendered.mid" "$work/sx-capture.mid" 2 sysex >>"$log" 2>&1 &&
   "$bin" play "$work/sx-capture.mid" --no-synth --capture "$work/sx-none.mid" --no-sysex -q >>"$log" 2>&1 &&
   sysex_check "$work/sx-none.mid" "$work/sx-capture.mid" 20 none >>"$log" 2>&1 &&
   "$bin" render "$work/sx-capture.mid" "$work/sx.wav" --capture "$work/sx-loop.mid" --loop 1 2 --times 2 -q \
     >>"$log" 2>&1 &&
   "$bin" render "$work/sx-capture.mid" "$work/sx.wav" --capture "$work/sx-short.mid" --loop 1 1:3 --times 2 -q \
     >>"$log" 2>&1 &&
   $py - "$work/sx-loop.mid" "$work/sx-short.mid" >>"$log" 2>&1 <<'EOF'
import mido, sys
# A loop sends its passage's later messages in every pass, and none that
# lies at or after its end (bar 1 to beat 3: the messages at 1.0 and
# 1.25 s are outside).
def firsts(path):
    return [m.data[:3] for m in mido.MidiFile(path).tracks[-1] if m.type == 'sysex']
gm, gs, vol, bulk = (0x7E, 0x7F, 0x09), (0x41, 0x10, 0x42), (0x7F, 0x7F, 0x04), (0x43, 0x00, 0x09)
loop, short = firsts(sys.argv[1]), firsts(sys.argv[2])
print('  in a loop: %s; in a shorter one: %s' % (loop, short))
sys.exit(0 if loop == [gm, gs, vol, bulk, vol, bulk] and short == [gm, gs] else 1)
EOF
then
  ok "$name"; sed -n 's/^  \(port .*later ones.*\)/    \1/p' "$log"
else
  bad "$name" "$log"
fi

# What the synthesizer does with it: the GM System On halfway through
# the organ piece brings its volume back up, so the second half of the
# render is far louder than the first; with --no-sysex both halves are
# alike.
name="render: the file's system exclusive changes what the synthesizer plays"
log=$work/sx-heard.log
if "$bin" render "$work/sx-heard.mid" "$work/sx-heard.wav" -q >"$log" 2>&1 &&
   "$bin" render "$work/sx-heard.mid" "$work/sx-plain.wav" --no-sysex -q >>"$log" 2>&1 &&
   $py - "$work/sx-heard.wav" "$work/sx-plain.wav" >>"$log" 2>&1 <<'EOF'
import math, struct, sys, wave
def halves(path):  # the RMS of the 2 s before and after the reset at 2 s
    w = wave.open(path)
    rate, n = w.getframerate(), w.getnframes()
    s = struct.unpack('<%dh' % (n * 2), w.readframes(n))
    rms = lambda a, b: math.sqrt(sum(v * v for v in s[int(a * rate) * 2:int(b * rate) * 2]) / ((b - a) * rate * 2))
    return rms(0.05, 1.95), rms(2.05, 3.95)
(a, b), (c, d) = halves(sys.argv[1]), halves(sys.argv[2])
print('  RMS before and after the reset: %.0f and %.0f; with --no-sysex %.0f and %.0f' % (a, b, c, d))
sys.exit(0 if a > 5 and b > 8 * a and 0.8 < d / c < 1.25 and abs(a - c) < 0.2 * c else 1)
EOF
then
  ok "$name"; sed -n 's/^  \(RMS .*\)/    \1/p' "$log"
else
  bad "$name" "$log"
fi
mistake "render into a directory that is not there" "No such file" "$bin" render "$demo" "$work/no/such/dir/x.wav"

# --loop: bar 7 of the demo (its tempo changes at 7:3) three times after a
# bar of count-in, in real time with the clicks in the capture, and
# rendered (to the millisecond; in real time only a gross miss fails,
# as load may delay a tick): every note of every pass in its place,
# each pass begun with a downbeat, nothing that sounds into the next pass.
loop_check="$py $root/tests/host/check_capture.py loop $demo"
name="play --loop: a passage again and again"
log=$work/loop.log
if "$bin" play "$demo" --no-synth --capture "$work/loop.mid" --loop 7 8 --times 3 --metronome --count-in 1 -q \
     >"$log" 2>&1 && grep -q ", 3 passes of the loop$" "$log" && grep -q "(8.2 s in 3 passes)" "$log" &&
   $loop_check "$work/loop.mid" --start 14.4 --end 16.423808 --times 3 --clicks --limit-ms 20 >>"$log" 2>&1 &&
   "$bin" render "$demo" "$work/loop.wav" --capture "$work/loop-render.mid" --loop 7 8 --times 3 --metronome \
     --count-in 1 -q >>"$log" 2>&1 &&
   $loop_check "$work/loop-render.mid" --start 14.4 --end 16.423808 --times 3 --limit-ms 1.0 >>"$log" 2>&1; then
  ok "$name"; sed -n 's/^  \([0-9]* notes in\)/    \1/p; s/^  \([0-9]* clicks\)/    \1/p' "$log"
else
  bad "$name" "$log"
fi

# An endless loop until Ctrl-C: exit 130 and no note left sounding.
name="play --loop: Ctrl-C ends an endless loop"
log=$work/loop-int.log
"$bin" play "$demo" --no-synth --capture "$work/loop-int.mid" --loop 1 2:3 -q >"$log" 2>&1 &
pid=$!
sleep 6
kill -INT $pid
wait $pid
rc=$?
passes=$(sed -n 's/.*, \([0-9]*\) passes of the loop$/\1/p' "$log")
if [ $rc = 130 ] && [ "${passes:-0}" -ge 2 ] && $check silent "$work/loop-int.mid" >>"$log" 2>&1; then
  ok "$name"; echo "    $passes passes begun"
else
  echo "    exit code $rc" >>"$log"; bad "$name" "$log"
fi
mistake "a loop that ends before it starts" "end after it starts" "$bin" play "$demo" --loop 5 3 --no-synth --capture "$work/x.mid"
mistake "an endless render" "--times" "$bin" render "$demo" "$work/x.wav" --loop 1 2

# The conventions of the MIDI tools: -l lists the devices, -V gives the
# version, -q is taken by every command, and --start takes the m:ss.t that
# the display shows as well as seconds: the same render from either.
name="conventions: -l, -V, -q everywhere, a start as the display shows it"
log=$work/conventions.log
if "$bin" -l >"$log" 2>&1 && grep -q "^Output ports" "$log" &&
   "$bin" -V >>"$log" 2>&1 && grep -q "^timerhost [0-9]" "$log" && grep -q "^TIMER library [0-9]" "$log" &&
   "$bin" devices -q >>"$log" 2>&1 && "$bin" info "$demo" -q >>"$log" 2>&1 &&
   "$bin" echo --help | grep -q -- "-q,--quiet" && "$bin" record --help | grep -q -- "-q,--quiet" &&
   "$bin" render "$demo" "$work/clock.wav" --capture "$work/clock.mid" --start 0:12.5 --length 3 -q >>"$log" 2>&1 &&
   "$bin" render "$demo" "$work/secs.wav" --capture "$work/secs.mid" --start 12.5s --length 3 -q >>"$log" 2>&1 &&
   grep -q "0:12.5 to 0:15.5" "$log" && cmp "$work/clock.wav" "$work/secs.wav" >>"$log" 2>&1; then
  ok "$name"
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

    # record with a bar of count-in (2 s at 120 bpm): the peer begins 1 s
    # into it, so the first notes fall in the count-in; they keep their
    # times (the file starts at the count-in's downbeat, a marker at bar 1).
    record_countin_case() {
      local p=thc$$
      "$peer" $p "$work/schedule" "$work/reccount-peer.log" --lead-ms 1000 &
      local peer_pid=$!
      sleep 0.3
      local input; input=$(input_of $p)
      [ -n "$input" ] || { echo "no input device for $p"; kill $peer_pid; return 1; }
      "$bin" record "$work/reccount.mid" --input "$input" --count-in 1 --length 5 --no-synth || return 1
      wait $peer_pid || return 1
      $check compare "schedule:$work/schedule" "smf:$work/reccount.mid" || return 1
      $py -c "
import mido, sys
f = mido.MidiFile('$work/reccount.mid')
marks = [m for m in f.tracks[0] if m.type == 'marker']
at = sum(m.time for m in f.tracks[0][:f.tracks[0].index(marks[0]) + 1]) if marks else -1
print('  take marker at tick', at)
sys.exit(0 if at > 0 else 1)"
    }
    jack_case "jack: record with a count-in: what is played in it keeps its time" record_countin_case

    # record ends on SIGTERM with 143, on Ctrl-C with 130 and on SIGHUP
    # with 129, the take written each time, and its length the time it
    # ran (no note came: not the time of the last note).
    record_signal_case() {
      local p=ths$$ sig rc seconds
      "$peer" $p - "$work/sig-peer.log" --tail-ms 8000 &
      local peer_pid=$!
      sleep 0.3
      local input; input=$(input_of $p)
      [ -n "$input" ] || { echo "no input device for $p"; kill $peer_pid; return 1; }
      for sig in TERM:143 INT:130 HUP:129; do
        : >"$work/sig.log"
        stop_after 1.5 "${sig%:*}" "$work/sig.log" "$bin" record "$work/sig.mid" --input "$input" --no-synth -q
        rc=$?
        seconds=$(sed -n 's/^recorded .*, \([0-9.]*\) s, into .*/\1/p' "$work/sig.log")
        echo "SIG${sig%:*}: exit $rc, recorded ${seconds:-?} s"
        [ $rc = ${sig#*:} ] && [ -s "$work/sig.mid" ] || { cat "$work/sig.log"; kill $peer_pid; return 1; }
        awk -v s="${seconds:-0}" 'BEGIN { exit !(s >= 0.3 && s <= 5) }' || { kill $peer_pid; return 1; }
        rm -f "$work/sig.mid"
      done
      kill $peer_pid 2>/dev/null; wait $peer_pid 2>/dev/null
      return 0
    }
    jack_case "jack: record saves the take on SIGTERM, Ctrl-C and SIGHUP" record_signal_case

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

    # System exclusive: the file's GM reset before its first note goes to
    # the port before the music, whole, and a later message at its time;
    # --no-sysex leaves them out.
    $py - "$work/gm-reset.mid" <<'PYEOF'
import mido, sys
f = mido.MidiFile(ticks_per_beat=480)
t = mido.MidiTrack()
f.tracks.append(t)
t.append(mido.MetaMessage('set_tempo', tempo=500000, time=0))
t.append(mido.Message('sysex', data=[0x7E, 0x7F, 0x09, 0x01], time=0))
t.append(mido.Message('program_change', program=5, time=0))
t.append(mido.Message('note_on', note=60, velocity=100, time=240))
t.append(mido.Message('note_off', note=60, velocity=64, time=480))
t.append(mido.Message('sysex', data=[0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00], time=240))
t.append(mido.Message('note_on', note=62, velocity=100, time=0))
t.append(mido.Message('note_off', note=62, velocity=64, time=240))
f.save(sys.argv[1])
PYEOF
    sysex_case() {
      local p=thx$$ flag
      for flag in "" --no-sysex; do
        "$peer" $p - "$work/sysex-peer.log" --tail-ms 4000 &
        local peer_pid=$!
        sleep 0.3
        local port; port=$(port_of $p)
        [ -n "$port" ] || { echo "no output port for $p"; kill $peer_pid; return 1; }
        "$bin" play "$work/gm-reset.mid" --port "$port" --no-synth $flag || { kill $peer_pid; return 1; }
        wait $peer_pid || return 1
        cat "$work/sysex-peer.log"
        $py - "$work/sysex-peer.log" "$flag" <<'PYEOF' || return 1
import sys
lines = [l.split() for l in open(sys.argv[1])]
sysex = [l for l in lines if l[0] == 'sysex']
notes = [l for l in lines if l[0] == 'in' and int(l[2]) & 0xF0 == 0x90]
if sys.argv[2] == '--no-sysex':
    sys.exit('system exclusive sent with --no-sysex' if sysex else 0)
if len(sysex) != 2 or sysex[0][2:] != ['6', '240', '126', '127', '9', '1', '247'] or \
        sysex[1][2:] != ['9', '240', '67', '16', '76', '0', '0', '126', '0', '247']:
    sys.exit('not the GM reset and the later message, whole: %s' % sysex)
if len(notes) != 2 or float(sysex[0][1]) >= float(notes[0][1]):
    sys.exit('the reset is not before the first note: %s %s' % (sysex, notes))
# The later one at its time: with the note of its tick (a gross bound).
off = float(sysex[1][1]) - float(notes[1][1])
print('  later system exclusive %+.2f ms from the note of its tick' % off)
if abs(off) > 30:
    sys.exit('the later message is %.1f ms off its time' % off)
PYEOF
      done
    }
    jack_case "jack: the file's system exclusive, the setup before the music, --no-sysex without it" sysex_case
    sed -n 's/^  \(later system exclusive.*\)/    \1/p' "$work/sysex_case.log"

    # Ports and inputs by name: play on a peer named by a part of its port
    # name, with the library's own port connected to a second peer for the
    # whole run; both get every note at its time.  devices says what names
    # -p and -i take.
    names_case() {
      local p=thn$$ q=thk$$
      "$peer" $p - "$work/name-peer.log" --tail-ms 7000 &
      local peer_pid=$!
      "$peer" $q - "$work/connect-peer.log" --tail-ms 7000 &
      local connect_pid=$!
      sleep 0.3
      "$bin" devices --no-synth | grep -q "^-p and -i take the number or the name" || { kill $peer_pid $connect_pid; return 1; }
      local client=thname$$
      "$bin" play "$demo" --port "$p" --connect "$q:in" --name $client --no-synth --length 5 -q &
      local play_pid=$!
      sleep 2.5
      # What feeds each input: the library's own port the connected one,
      # and the device's port (its name without spaces) the other.
      local lsp; lsp=$(jack_lsp -c)
      feeds() { awk -v q="$1" '/^[^ ]/ { port = $0; next } port == q { sub(/^ +/, ""); print }' <<<"$lsp"; }
      local connected device; connected=$(feeds "$q:in"); device=$(feeds "$p:in")
      echo "  $q:in is fed by: $connected; $p:in by: $device"
      wait $play_pid || { kill $peer_pid $connect_pid; return 1; }
      wait $peer_pid && wait $connect_pid || return 1
      [ "$connected" = "$client:TIMER" ] && [[ "$device" =~ ^$client:out_[0-9]+$ ]] || return 1
      $check compare "smf:$demo" "peer-in:$work/name-peer.log" --length 5 &&
        $check compare "smf:$demo" "peer-in:$work/connect-peer.log" --length 5
    }
    jack_case "jack: a port by name, --connect for the library's own port, --name for its client" names_case

    # A port per track: tracks 1 and 2 name ports 0 and 1 (Port Number),
    # the -p ports in order; track 3 names the second peer's port by name;
    # track 4 names none and plays on both.  Then --track-port moves track 1
    # to the second peer.  info shows what each track asks for.
    track_ports_case() {
      local a=tha$$ b=thb$$
      $py - "$work/tracks.mid" "$b:in" <<'PY'
import mido, sys
f = mido.MidiFile(ticks_per_beat=480)
for i, meta in enumerate([mido.MetaMessage('midi_port', port=0), mido.MetaMessage('midi_port', port=1),
                          mido.MetaMessage('device_name', name=sys.argv[2]), None]):
    t = mido.MidiTrack([mido.MetaMessage('track_name', name='track %d' % (i + 1))] + ([meta] if meta else []))
    for n in range(4):
        t += [mido.Message('note_on', channel=i, note=60 + n, velocity=90, time=240 if n else 0),
              mido.Message('note_off', channel=i, note=60 + n, velocity=64, time=200)]
    f.tracks.append(t)
f.save(sys.argv[1])
PY
      "$bin" info "$work/tracks.mid" | tee "$work/tracks-info.txt"
      grep -q '"track 1": 4 notes, channel 1, port 0$' "$work/tracks-info.txt" &&
        grep -q "\"track 3\": 4 notes, channel 3, port name \"$b:in\"$" "$work/tracks-info.txt" || return 1
      channels_of() { awk '$1 == "in" && $3 >= 144 && $3 < 160 { print $3 - 143 }' "$1" | sort -u | tr '\n' ' '; }
      local run got_a got_b
      for run in plain moved; do
        "$peer" $a - "$work/tp-$run-a.log" --tail-ms 5000 &
        local pa=$!
        "$peer" $b - "$work/tp-$run-b.log" --tail-ms 5000 &
        local pb=$!
        sleep 0.3
        local moved=(); [ $run = moved ] && moved=(--track-port "1=$b:in")
        "$bin" play "$work/tracks.mid" -p "$a:in" -p "$b:in" "${moved[@]}" --no-synth -q || { kill $pa $pb; return 1; }
        wait $pa; wait $pb
        got_a=$(channels_of "$work/tp-$run-a.log"); got_b=$(channels_of "$work/tp-$run-b.log")
        echo "  $run: channels on $a: $got_a; on $b: $got_b"
        if [ $run = plain ]; then
          [ "$got_a" = "1 4 " ] && [ "$got_b" = "2 3 4 " ] || return 1
        else
          [ "$got_a" = "4 " ] && [ "$got_b" = "1 2 3 4 " ] || return 1
        fi
      done
    }
    jack_case "jack: a port per track, by Port Number, port name or --track-port" track_ports_case

    # A take over a file: the demo plays through the engine with a bar of
    # count-in while a peer of ours plays a note on each of the file's
    # beats (its tempo changes included); the take's notes land on the
    # beats in the file's own division and tempo map.  --merge writes the
    # file's tracks and the take together.
    overdub_case() {
      local p=tho$$ run
      $py - "$demo" "$work/od-schedule" "$work/od-beats" <<'PY'
import mido, sys
f = mido.MidiFile(sys.argv[1])
tempos = sorted((t, m.tempo) for t, m in
                [(sum(x.time for x in tr[:i + 1]), x) for tr in f.tracks for i, x in enumerate(tr)] if m.type == 'set_tempo')
def sec(tick):
    s, last, tempo = 0.0, 0, 500000
    for t, v in tempos:
        if t >= tick: break
        s += (t - last) * tempo / 1e6 / f.ticks_per_beat; last, tempo = t, v
    return s + (tick - last) * tempo / 1e6 / f.ticks_per_beat
count_in, lead = sec(4 * f.ticks_per_beat) * 1000, 500
beats = [sec(k * f.ticks_per_beat) for k in range(64) if sec(k * f.ticks_per_beat) < 17.0]
with open(sys.argv[2], 'w') as out:
    for b in beats:
        at = b * 1000 + count_in - lead
        out.write('%.3f 144 60 100\n%.3f 128 60 64\n' % (at, at + 80))
open(sys.argv[3], 'w').write(' '.join('%.6f' % b for b in beats))
PY
      for run in take merge; do
        "$peer" $p "$work/od-schedule" "$work/od-peer-$run.log" --lead-ms 500 &
        local peer_pid=$!
        sleep 0.3
        local input; input=$(input_of $p)
        [ -n "$input" ] || { echo "no input device for $p"; kill $peer_pid; return 1; }
        local merge=(); [ $run = merge ] && merge=(--merge)
        "$bin" record "$work/od-$run.mid" --play "$demo" --input "$input" --count-in 1 --length 18 "${merge[@]}" \
          --no-synth --capture "$work/od-capture.mid" -q || { kill $peer_pid; return 1; }
        wait $peer_pid || return 1
      done
      $py - "$work/od-take.mid" "$work/od-merge.mid" "$work/od-beats" "$demo" <<'PY'
import mido, statistics, sys
take, merged, demo = mido.MidiFile(sys.argv[1]), mido.MidiFile(sys.argv[2]), mido.MidiFile(sys.argv[4])
beats = [float(x) for x in open(sys.argv[3]).read().split()]
def take_ons(f):
    # The last track is the take: its note-ons in seconds through the
    # tempo map of the file's other tracks.
    tempos = [mido.MidiTrack(m for m in tr if m.type == 'set_tempo') for tr in f.tracks[:-1]]
    t, out, tempo = 0.0, [], 500000
    for m in mido.merge_tracks(tempos + [f.tracks[-1]]):
        t += mido.tick2second(m.time, f.ticks_per_beat, tempo)
        if m.type == 'set_tempo': tempo = m.tempo
        if m.type == 'note_on' and m.velocity > 0: out.append(t)
    return out
ok = True
for name, f in (('take', take), ('merge', merged)):
    got = take_ons(f)
    if len(got) != len(beats):
        print('  %s: %d notes for %d beats' % (name, len(got), len(beats))); ok = False; continue
    err = [(g - b) * 1000 for g, b in zip(got, beats)]
    med = statistics.median(err)
    print('  %s: %d notes on the beats; error ms: median %+.2f, min %+.2f, max %+.2f, spread %.2f'
          % (name, len(got), med, min(err), max(err), max(err) - min(err)))
    ok = ok and abs(med) < 30 and max(err) - min(err) < 10
file_notes = sum(1 for tr in demo.tracks for m in tr if m.type == 'note_on' and m.velocity > 0)
merged_notes = sum(1 for tr in merged.tracks[:-1] for m in tr if m.type == 'note_on' and m.velocity > 0)
print('  merge: %d tracks (the file has %d), %d of the file\'s %d notes' % (len(merged.tracks), len(demo.tracks), merged_notes, file_notes))
ok = ok and len(merged.tracks) == len(demo.tracks) + 1 and merged_notes == file_notes
ok = ok and merged.ticks_per_beat == demo.ticks_per_beat == take.ticks_per_beat
sys.exit(0 if ok else 1)
PY
    }
    jack_case "jack: record over a file: the take on the file's beats, and merged with it" overdub_case
    sed -n 's/^  \(take\|merge\): /    \1: /p' "$work/overdub_case.log"

    # An output port that goes away mid-play: a warning; when a port of
    # that name comes back, it is connected again and gets the rest.
    replug_case() {
      local p=thg$$
      "$peer" $p - "$work/replug-1.log" --tail-ms 2500 &
      local first=$!
      sleep 0.3
      "$bin" play "$demo" --port "$p" --no-synth --length 9 -q >"$work/replug.out" 2>"$work/replug.err" &
      local play_pid=$!
      wait $first
      sleep 1
      "$peer" $p - "$work/replug-2.log" --tail-ms 6000 &
      local second=$!
      wait $play_pid || { cat "$work/replug.err"; kill $second; return 1; }
      wait $second
      cat "$work/replug.err"
      local before after
      before=$(grep -c "^in .* 144 " "$work/replug-1.log"); after=$(grep -c "^in .* 144 " "$work/replug-2.log")
      echo "  note-ons before: $before, after it came back: $after"
      grep -q "^timerhost: warning: output port $p:in went away$" "$work/replug.err" &&
        grep -q "^timerhost: output port $p:in is back; connected again$" "$work/replug.err" &&
        [ "$before" -gt 0 ] && [ "$after" -gt 0 ]
    }
    jack_case "jack: an output port that goes away and comes back" replug_case

    # The server goes away mid-play: said on stderr, exit 1, at once.
    server_loss_case() {
      local s2="timerhost-loss-$$-$RANDOM" p=thl$$ up=0
      jackd -R -n "$s2" -d dummy -r 48000 -p 128 >"$work/jackd-loss.log" 2>&1 &
      local s2_pid=$!
      for _ in $(seq 100); do
        [ "$(jack_wait -s "$s2" -c 2>/dev/null)" = running ] && { up=1; break; }
        sleep 0.05
      done
      [ $up = 1 ] || { kill $s2_pid; return 1; }
      JACK_DEFAULT_SERVER=$s2 "$peer" $p - "$work/loss-peer.log" --tail-ms 20000 &
      local peer_pid=$!
      sleep 0.3
      JACK_DEFAULT_SERVER=$s2 "$bin" play "$demo" --port "$p" --no-synth -q >"$work/loss.out" 2>"$work/loss.err" &
      local play_pid=$!
      sleep 2
      kill -TERM $s2_pid; wait $s2_pid
      wait $play_pid
      local rc=$?
      kill $peer_pid 2>/dev/null; wait $peer_pid 2>/dev/null
      cat "$work/loss.out" "$work/loss.err"
      echo "  exit code $rc"
      [ $rc = 1 ] && grep -q "^timerhost: the JACK server went away$" "$work/loss.err"
    }
    jack_case "jack: the server goes away mid-play" server_loss_case

    # render: its capture against the capture of a real-time play on a JACK
    # port, with the same options: the same messages at the same times.
    render_case() {
      local p=thr$$r
      "$peer" $p - "$work/render-peer.log" --tail-ms 10000 &
      local peer_pid=$!
      sleep 0.3
      # The capture comes first in the numbering.
      local port; port=$("$bin" devices --no-synth --capture "$work/played.mid" |
                         sed -n "s/^  port  *\([0-9]*\)  device [0-9]*  *$p:in$/\1/p")
      [ -n "$port" ] || { echo "no output port for $p"; kill $peer_pid; return 1; }
      "$bin" play "$demo" --port "$port" --no-synth --capture "$work/played.mid" --length 8 "${same_options[@]}" ||
        return 1
      wait $peer_pid || return 1
      "$bin" render "$demo" "$work/rendered.wav" --capture "$work/rendered.mid" --length 8 "${same_options[@]}" ||
        return 1
      $py "$root/tests/host/check_capture.py" same "$work/played.mid" "$work/rendered.mid"
    }
    jack_case "jack: render holds what a real-time play sends" render_case
    sed -n 's/^  \([0-9]* messages\)/    \1/p' "$work/render_case.log"
  fi
fi

echo "host: $passed passed, $failed failed"
[ $failed = 0 ]
