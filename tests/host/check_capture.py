#!/usr/bin/python3
"""Compares two captures of timerhost (MIDI files of what the engine sent),
read with mido: a real-time play and an offline render of the same piece
with the same options must hold the same messages at the same times.

Where a capture keeps several ports, one track each, only the track of its
own port counts.

  check_capture.py own CAPTURE.mid OUT.mid
      Writes the capture's own port alone.

  check_capture.py same A.mid B.mid [--limit-ms 1.0]
      Every channel message (its bytes) occurs as often in B as in A.  The
      k-th occurrence of a message in B is compared with its k-th in A;
      after the constant offset between the two files' time 0 (the median
      deviation) is taken out, the median deviation must stay within the
      limit.  Prints the distribution.

  check_capture.py loop FILE.mid CAPTURE.mid --start S --end E --times N
                   [--limit-ms 2.0] [--clicks]
      The note-ons of FILE from S to E seconds, N times over, one pass
      every E - S seconds, must come in CAPTURE in the same order, on the
      same channel and key; after the constant offset is taken out, the p99
      of the deviations must stay within the limit.  Every note struck in a
      pass is released by the start of the next (the locate silences it).
      With --clicks, the capture also holds the metronome: one downbeat
      click at the start of every pass.
"""
import argparse
import collections
import statistics
import sys

import mido

from check_notes import DRUMS, match, notes, percentile


def own(path):
    """The capture with only its own port's messages: when it keeps the
    messages of several ports, one track each, the track named for the
    capture device; otherwise all of it.  Every capture runs at 500000 us
    per quarter note."""
    mid = mido.MidiFile(path)
    tracks = [t for t in mid.tracks if any(not m.is_meta for m in t)]
    if len(tracks) > 1:
        tracks = [t for t in tracks if ': capture' in t.name][:1]
    return mido.MidiFile(type=1, ticks_per_beat=mid.ticks_per_beat, tracks=tracks)


def messages(path):
    """{bytes: [seconds, ...]} of every channel message the capture's own
    port got."""
    out = collections.defaultdict(list)
    for t, m in timed(own(path)):
        out[tuple(m.bytes())].append(t)
    return out


def same(args):
    a, b = messages(args.a), messages(args.b)
    problems = []
    for key in sorted(set(a) | set(b)):
        if len(a.get(key, [])) != len(b.get(key, [])):
            problems.append('message %s: %d times in %s, %d in %s'
                            % (' '.join('%02X' % x for x in key), len(a.get(key, [])), args.a,
                               len(b.get(key, [])), args.b))
    deviations = [(tb - ta) * 1000.0 for key in a if key in b for ta, tb in zip(a[key], b[key])]
    if not deviations:
        problems.append('no messages to compare')
    else:
        offset = statistics.median(deviations)
        errors = [abs(d - offset) for d in deviations]
        print('  %d messages, %d distinct; offset %.2f ms; |deviation| ms: p50 %.2f  p90 %.2f  p99 %.2f  max %.2f'
              % (len(deviations), len(a), offset, percentile(errors, 50), percentile(errors, 90),
                 percentile(errors, 99), max(errors)))
        if percentile(errors, 50) > args.limit_ms:
            problems.append('the median deviation %.2f ms is above %.2f ms' % (percentile(errors, 50), args.limit_ms))
    for p in problems[:20]:
        print('  FAIL: ' + p)
    return 1 if problems else 0


ACCENT, BEAT = 76, 77  # the metronome's clicks (player.h)


def loop(args):
    period = args.end - args.start
    passage = [(t - args.start, ch, key) for t, ch, key in notes('smf:' + args.file)
               if args.start - 1e-9 <= t < args.end - 1e-9 and key != 0]
    expected = [(p * period + t, ch, key) for p in range(args.times) for t, ch, key in passage]
    events = timed(own(args.capture))

    def is_click(m):
        return args.clicks and m.channel == DRUMS and m.note in (ACCENT, BEAT)

    strikes = [(t, m) for t, m in events if m.type == 'note_on' and m.velocity > 0]
    actual = [(t, m.channel, m.note) for t, m in strikes if not is_click(m)]
    deviations, problems = match(expected, actual)
    if not deviations:
        problems.append('no notes to compare')
    else:
        offset_ms = statistics.median(deviations)
        offset = offset_ms / 1000.0
        errors = [abs(d - offset_ms) for d in deviations]
        print('  %d notes in %d passes; |deviation| ms: p50 %.2f  p99 %.2f  max %.2f'
              % (len(deviations), args.times, percentile(errors, 50), percentile(errors, 99), max(errors)))
        if percentile(errors, 99) > args.limit_ms:
            problems.append('the p99 deviation %.2f ms is above %.2f ms' % (percentile(errors, 99), args.limit_ms))
        # Every note released by the start of the next pass: the locate's
        # note-offs go out in the tick that starts it.
        slack = (args.limit_ms + 1.0) / 1000.0
        sounding = {}
        hanging = []
        for t, m in events:
            if m.type not in ('note_on', 'note_off') or is_click(m):
                continue
            key = (m.channel, m.note)
            if m.type == 'note_on' and m.velocity > 0:
                sounding[key] = t
            elif key in sounding:
                on = sounding.pop(key)
                next_pass = offset + (int((on - offset + slack) / period) + 1) * period
                if t > next_pass + slack:
                    hanging.append('channel %d key %d struck at %.3f s, released at %.3f s'
                                   % (key[0] + 1, key[1], on, t))
        problems += ['still sounding in the next pass: ' + h for h in hanging[:5]]
        if sounding:
            problems.append('%d notes left sounding at the end' % len(sounding))
        if args.clicks:
            downbeats = [t for t, m in strikes if is_click(m) and m.note == ACCENT]
            for p in range(args.times):
                near = [t for t in downbeats if abs(t - (offset + p * period)) <= 0.005]
                if len(near) != 1:
                    problems.append('pass %d: %d downbeat clicks within 5 ms of its start' % (p + 1, len(near)))
            print('  %d clicks, %d of them downbeats' % (sum(1 for _, m in strikes if is_click(m)), len(downbeats)))
    for p in problems[:20]:
        print('  FAIL: ' + p)
    return 1 if problems else 0


def timed(mid):
    """(seconds, message) of every channel message, in order."""
    t = 0.0
    out = []
    for m in mid:
        t += m.time
        if not m.is_meta and m.type != 'sysex':
            out.append((t, m))
    return out


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest='command', required=True)
    s = sub.add_parser('same')
    s.add_argument('a')
    s.add_argument('b')
    s.add_argument('--limit-ms', type=float, default=1.0)
    lp = sub.add_parser('loop')
    lp.add_argument('file')
    lp.add_argument('capture')
    lp.add_argument('--start', type=float, required=True)
    lp.add_argument('--end', type=float, required=True)
    lp.add_argument('--times', type=int, required=True)
    lp.add_argument('--limit-ms', type=float, default=2.0)
    lp.add_argument('--clicks', action='store_true')
    o = sub.add_parser('own')
    o.add_argument('capture')
    o.add_argument('out')
    args = parser.parse_args()
    if args.command == 'own':
        own(args.capture).save(args.out)
        return 0
    return same(args) if args.command == 'same' else loop(args)


if __name__ == '__main__':
    sys.exit(main())
