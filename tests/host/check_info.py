#!/usr/bin/python3
"""Checks what 'timerhost info --json' says about MIDI files against mido,
an independent reader: division, tracks and their names, notes per track
and per channel, the tempo map, the time signatures and the length.

  check_info.py TIMERHOST FILE.mid...
"""
import json
import subprocess
import sys

import mido


def merged(mid, kind):
    """(tick, message) of one meta kind from every track, by tick; at one
    tick the later track comes last."""
    out = []
    for track in mid.tracks:
        tick = 0
        for m in track:
            tick += m.time
            if m.type == kind:
                out.append((tick, m))
    out.sort(key=lambda e: e[0])
    return out


def changes(events, first, value):
    """The map as a list of (tick, value): `first` at tick 0, a later event at
    the same tick replaces, an event that changes nothing is left out."""
    points = [[0, first]]
    for tick, m in events:
        if tick == points[-1][0]:
            points[-1][1] = value(m)
        else:
            points.append([tick, value(m)])
    out = []
    for tick, v in points:
        if not out or out[-1][1] != v:
            out.append((tick, v))
    return out


def expected(path):
    mid = mido.MidiFile(path)
    tracks = []
    per_channel = {}
    for track in mid.tracks:
        names = [m.name for m in track if m.type == 'track_name']
        # mido reads names as Latin-1; timerhost writes bytes that are no
        # UTF-8 as U+FFFD.
        name = names[0].encode('latin1').decode('utf-8', 'replace') if names else ''
        notes = [m for m in track if m.type == 'note_on' and m.velocity > 0]
        for m in notes:
            per_channel[str(m.channel + 1)] = per_channel.get(str(m.channel + 1), 0) + 1
        channels = sorted({m.channel + 1 for m in track if not m.is_meta and hasattr(m, 'channel')})
        ports = [m.port for m in track if m.type == 'midi_port']
        devices = [m.name.encode('latin1').decode('utf-8', 'replace') for m in track if m.type == 'device_name']
        tracks.append({'name': name, 'notes': len(notes), 'channels': channels,
                       'port': ports[0] if ports else None, 'port_name': devices[0] if devices else None})
    tempo = changes(merged(mid, 'set_tempo'), 500000, lambda m: m.tempo)
    meters = changes(merged(mid, 'time_signature'), (4, 4), lambda m: (m.numerator, m.denominator))
    return {
        'division': mid.ticks_per_beat,
        'tracks': tracks,
        'per_channel': per_channel,
        'notes': sum(per_channel.values()),
        'sysex': sum(1 for track in mid.tracks for m in track if m.type == 'sysex'),
        'tempo': [list(t) for t in tempo],
        'meters': [[t, list(m)] for t, m in meters],
        'seconds': mid.length,
    }


def actual(timerhost, path):
    out = subprocess.run([timerhost, 'info', path, '--json'], check=True, capture_output=True).stdout
    j = json.loads(out)
    return {
        'division': j['division']['ticks_per_quarter'],
        'tracks': [{'name': t['name'], 'notes': t['notes'], 'channels': t['channels'], 'port': t['port'],
                    'port_name': t['port_name']} for t in j['tracks']],
        'per_channel': j['notes_per_channel'],
        'notes': j['notes'],
        'sysex': j['sysex'],
        'tempo': [[t['tick'], t['us_per_quarter']] for t in j['tempo']],
        'meters': [[m['tick'], [m['numerator'], m['denominator']]] for m in j['time_signatures']],
        'seconds': j['length']['seconds'],
    }


def main():
    timerhost, files = sys.argv[1], sys.argv[2:]
    wrong = 0
    tempos = meters = 0
    for path in files:
        e, a = expected(path), actual(timerhost, path)
        bad = [k for k in e if not (abs(e[k] - a[k]) < 1e-6 if k == 'seconds' else e[k] == a[k])]
        for key in bad:
            print('  FAIL %s: %s: expected %s, got %s' % (path, key, e[key], a[key]))
        wrong += 1 if bad else 0
        tempos += len(e['tempo'])
        meters += len(e['meters'])
    print('  %d of %d files agree with mido: %d tempos, %d time signatures'
          % (len(files) - wrong, len(files), tempos, meters))
    return 1 if wrong else 0


if __name__ == '__main__':
    sys.exit(main())
