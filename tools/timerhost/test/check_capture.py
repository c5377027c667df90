#!/usr/bin/python3
"""Compares two captures of timerhost (MIDI files of what the engine sent),
read with mido: a real-time play and an offline render of the same piece
with the same options must hold the same messages at the same times.

  check_capture.py same A.mid B.mid [--limit-ms 1.0]
      Every channel message (its bytes) occurs as often in B as in A.  The
      k-th occurrence of a message in B is compared with its k-th in A;
      after the constant offset between the two files' time 0 (the median
      deviation) is taken out, the median deviation must stay within the
      limit.  Prints the distribution.
"""
import argparse
import collections
import statistics
import sys

import mido

from check_notes import percentile


def messages(path):
    """{bytes: [seconds, ...]} of every channel message."""
    out = collections.defaultdict(list)
    t = 0.0
    for m in mido.MidiFile(path):
        t += m.time
        if not m.is_meta and m.type != 'sysex':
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


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest='command', required=True)
    s = sub.add_parser('same')
    s.add_argument('a')
    s.add_argument('b')
    s.add_argument('--limit-ms', type=float, default=1.0)
    return same(parser.parse_args())


if __name__ == '__main__':
    sys.exit(main())
