#!/usr/bin/python3
"""Checks the notes that came out of timerhost against those that went in,
reading MIDI files with mido (an independent reader) and the logs of
the JACK peer (tests/jack/jack_peer).

Note sources:  smf:FILE.mid   schedule:FILE   peer-in:LOG   peer-out:LOG

  check_notes.py compare EXPECTED ACTUAL [--start S] [--length L] [--tempo P]
                 [--transpose N] [--skip-channel C] [--limit-ms 20]
                 [--max-latency-ms M]
      Every note-on of EXPECTED from S to S + L seconds (times scaled by
      100 / P, keys moved by N except on the drum channel) must come in
      ACTUAL in the same order, on the same channel and key.  Prints the
      distribution of the deviations (after the constant latency, the
      median deviation, is taken out).  Their p99 and the latency are held
      only to gross bounds: a wrong tempo, start or clock is off by tens of
      milliseconds at once and by seconds over a piece, while a loaded
      machine moves notes by a few milliseconds without any fault.

  check_notes.py silent FILE.mid [--sounding-at-stop]
      Every key that was struck was released again.  With the flag, some
      notes must have been sounding when the silencing began (the first
      All Sound Off), so that the check says something.
"""
import argparse
import statistics
import sys

import mido

DRUMS = 9


def smf_messages(path):
    """(seconds, message) for every channel message, tempo changes applied."""
    t = 0.0
    out = []
    for msg in mido.MidiFile(path):
        t += msg.time
        if not msg.is_meta and msg.type != 'sysex':
            out.append((t, msg))
    return out


def is_on(status, velocity):
    return status & 0xF0 == 0x90 and velocity > 0


def notes(source):
    """(seconds, channel, key) of every note-on in the source."""
    kind, _, path = source.partition(':')
    if kind == 'smf':
        return [(t, m.channel, m.note) for t, m in smf_messages(path) if m.type == 'note_on' and m.velocity > 0]
    out = []
    with open(path) as f:
        for line in f:
            fields = line.split()
            if kind == 'schedule' and len(fields) == 4:
                ms, status, key, velocity = float(fields[0]), int(fields[1]), int(fields[2]), int(fields[3])
            elif kind in ('peer-in', 'peer-out') and len(fields) == 5 and fields[0] == kind[5:]:
                ms, status, key, velocity = float(fields[1]), int(fields[2]), int(fields[3]), int(fields[4])
            else:
                continue
            if is_on(status, velocity):
                out.append((ms / 1000.0, status & 0x0F, key))
    return out


def percentile(values, p):
    if not values:
        return 0.0
    k = min(len(values) - 1, max(0, int(round(p / 100.0 * (len(values) - 1)))))
    return sorted(values)[k]


def match(expected, actual):
    """Deviations in ms of the notes (seconds, channel, key) of ACTUAL from
    those of EXPECTED, in order, and what does not match."""
    problems = []
    if len(actual) != len(expected):
        problems.append('expected %d note-ons, got %d' % (len(expected), len(actual)))
    deviations = []
    for i, (e, a) in enumerate(zip(expected, actual)):
        if (e[1], e[2]) != (a[1], a[2]):
            problems.append('note %d: expected channel %d key %d at %.4f s, got channel %d key %d at %.4f s'
                            % (i, e[1] + 1, e[2], e[0], a[1] + 1, a[2], a[0]))
            break
        deviations.append((a[0] - e[0]) * 1000.0)
    return deviations, problems


def compare(args):
    scale = 100.0 / args.tempo
    expected = []
    for t, ch, key in notes(args.expected):
        if ch == args.skip_channel:
            continue
        if t < args.start - 1e-9 or (args.length > 0 and t >= args.start + args.length - 1e-9):
            continue
        if key == 0 and args.expected.startswith('smf:'):
            continue  # the engine never plays note number 0
        expected.append(((t - args.start) * scale, ch, key + (0 if ch == DRUMS else args.transpose)))
    actual = [n for n in notes(args.actual) if n[1] != args.skip_channel]
    deviations, problems = match(expected, actual)
    if deviations:
        latency = statistics.median(deviations)
        errors = [abs(d - latency) for d in deviations]
        signed = [d - latency for d in deviations]
        print('  %d notes in order; latency %.2f ms; |deviation| ms: p50 %.2f  p90 %.2f  p99 %.2f  max %.2f'
              % (len(deviations), latency, percentile(errors, 50), percentile(errors, 90),
                 percentile(errors, 99), max(errors)))
        print('  deviation ms: min %+.2f  p1 %+.2f  p99 %+.2f  max %+.2f'
              % (min(signed), percentile(signed, 1), percentile(signed, 99), max(signed)))
        if percentile(errors, 99) > args.limit_ms:
            problems.append('the p99 deviation %.2f ms is above %.2f ms' % (percentile(errors, 99), args.limit_ms))
        if args.max_latency_ms is not None and latency > args.max_latency_ms:
            problems.append('the latency %.2f ms is above %.2f ms' % (latency, args.max_latency_ms))
    else:
        problems.append('no notes to compare')
    for p in problems:
        print('  FAIL: ' + p)
    return 1 if problems else 0


def silent(args):
    sounding = {}
    strikes = 0
    at_stop = None
    for _, m in smf_messages(args.file):
        if m.type == 'control_change' and m.control == 120 and at_stop is None:
            at_stop = sum(1 for on in sounding.values() if on)
        if m.type == 'note_on' and m.velocity > 0:
            sounding[(m.channel, m.note)] = True
            strikes += 1
        elif m.type == 'note_off' or (m.type == 'note_on' and m.velocity == 0):
            sounding[(m.channel, m.note)] = False
    left = sorted(k for k, on in sounding.items() if on)
    print('  %d note-ons, %d sounding when the silencing began, %d left sounding'
          % (strikes, at_stop or 0, len(left)))
    if args.sounding_at_stop and not at_stop:
        print('  FAIL: no note was sounding when the play stopped')
        return 1
    if left:
        print('  FAIL: left sounding (channel, key): ' + ', '.join('(%d, %d)' % (c + 1, n) for c, n in left[:10]))
        return 1
    return 0


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest='command', required=True)
    c = sub.add_parser('compare')
    c.add_argument('expected')
    c.add_argument('actual')
    c.add_argument('--start', type=float, default=0.0)
    c.add_argument('--length', type=float, default=0.0)
    c.add_argument('--tempo', type=float, default=100.0)
    c.add_argument('--transpose', type=int, default=0)
    c.add_argument('--skip-channel', type=int, default=-1, help='0-based channel left out on both sides')
    c.add_argument('--limit-ms', type=float, default=20.0)
    c.add_argument('--max-latency-ms', type=float, default=None)
    s = sub.add_parser('silent')
    s.add_argument('file')
    s.add_argument('--sounding-at-stop', action='store_true')
    args = parser.parse_args()
    return compare(args) if args.command == 'compare' else silent(args)


if __name__ == '__main__':
    sys.exit(main())
