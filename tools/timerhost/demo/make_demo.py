#!/usr/bin/python3
"""Writes demo.mid, the short piece that scripts/demo.sh plays.

Twelve bars in 4/4, about 26 seconds: a piano, a bass and a flute over a
drum kit.  Six bars at 100 beats per minute, then the tempo moves up to 126
for six more, and the last chord rings out.

  /usr/bin/python3 make_demo.py [OUT.mid]
"""
import os
import sys

import mido

PPQ = 480

# One chord per bar: root of the bass, and the piano's voicing.
CHORDS = [
    (48, [60, 64, 67]),  # C
    (45, [57, 60, 64]),  # Am
    (41, [57, 60, 65]),  # F
    (43, [55, 59, 62]),  # G
    (48, [60, 64, 67]),  # C
    (45, [57, 60, 64]),  # Am
    (41, [57, 60, 65]),  # F
    (43, [55, 59, 62]),  # G
    (40, [55, 59, 64]),  # Em
    (41, [57, 60, 65]),  # F
    (43, [55, 59, 62]),  # G
    (48, [60, 64, 67]),  # C
]

# The flute's tune, bar by bar: (beat in the bar, length in beats, key).
TUNE = [
    [(0, 1, 72), (1, 1, 74), (2, 2, 76)],
    [(0, 1.5, 76), (1.5, 0.5, 74), (2, 2, 72)],
    [(0, 1, 69), (1, 1, 72), (2, 1, 77), (3, 1, 76)],
    [(0, 3, 74), (3, 1, 71)],
    [(0, 1, 72), (1, 1, 74), (2, 1, 76), (3, 1, 79)],
    [(0, 1.5, 81), (1.5, 0.5, 79), (2, 2, 76)],
    [(0, 1, 77), (1, 1, 76), (2, 1, 74), (3, 1, 72)],
    [(0, 4, 74)],
    [(0, 0.5, 76), (0.5, 0.5, 79), (1, 1, 83), (2, 2, 79)],
    [(0, 0.5, 77), (0.5, 0.5, 81), (1, 1, 84), (2, 2, 81)],
    [(0, 1, 79), (1, 1, 77), (2, 1, 74), (3, 1, 71)],
    [(0, 4, 72)],
]

KICK, SNARE, HAT, CRASH = 36, 38, 42, 49


class Track:
    def __init__(self, name):
        self.name = name
        self.events = []  # (tick, order, message)

    def add(self, tick, msg):
        self.events.append((int(round(tick)), len(self.events), msg))

    def note(self, channel, beat, beats, key, velocity):
        start = beat * PPQ
        self.add(start, mido.Message('note_on', channel=channel, note=key, velocity=velocity))
        self.add(start + beats * PPQ - 10, mido.Message('note_off', channel=channel, note=key, velocity=64))

    def midi(self):
        track = mido.MidiTrack()
        track.append(mido.MetaMessage('track_name', name=self.name, time=0))
        now = 0
        # Note-offs before note-ons at one tick, then in the order added.
        for tick, _, msg in sorted(self.events, key=lambda e: (e[0], e[2].type != 'note_off', e[1])):
            track.append(msg.copy(time=tick - now))
            now = tick
        track.append(mido.MetaMessage('end_of_track', time=0))
        return track


def build():
    conductor = Track('timerhost demo')
    conductor.add(0, mido.MetaMessage('time_signature', numerator=4, denominator=4))
    conductor.add(0, mido.MetaMessage('set_tempo', tempo=mido.bpm2tempo(100)))
    conductor.add(6 * 4 * PPQ, mido.MetaMessage('set_tempo', tempo=mido.bpm2tempo(112)))
    conductor.add(6 * 4 * PPQ + 2 * PPQ, mido.MetaMessage('set_tempo', tempo=mido.bpm2tempo(126)))

    piano, bass, flute, drums = Track('piano'), Track('bass'), Track('flute'), Track('drums')
    piano.add(0, mido.Message('program_change', channel=0, program=0))
    bass.add(0, mido.Message('program_change', channel=1, program=33))
    flute.add(0, mido.Message('program_change', channel=2, program=73))
    flute.add(0, mido.Message('control_change', channel=2, control=91, value=50))

    for bar, (root, chord) in enumerate(CHORDS):
        b = bar * 4
        last = bar == len(CHORDS) - 1
        # Piano: a chord on 1, the same chord softer on the and of 2.
        for key in chord:
            piano.note(0, b, 4 if last else 1.5, key, 78)
            if not last:
                piano.note(0, b + 2.5, 1.5, key, 62)
        # Bass: root, fifth, octave, fifth.
        if last:
            bass.note(1, b, 4, root - 12, 96)
        else:
            for beat, step in enumerate([0, 7, 12, 7]):
                bass.note(1, b + beat, 0.9, root - 12 + step, 92 if beat == 0 else 80)
        for beat, beats, key in TUNE[bar]:
            flute.note(2, b + beat, beats, key, 88)
        # Drums, from bar 3 on; a crash where the tempo moves and at the end.
        if bar >= 2 and not last:
            for eighth in range(8):
                drums.note(9, b + eighth / 2, 0.25, HAT, 70 if eighth % 2 else 90)
            drums.note(9, b, 0.25, KICK, 100)
            drums.note(9, b + 2, 0.25, KICK, 95)
            drums.note(9, b + 2.5, 0.25, KICK, 80)
            drums.note(9, b + 1, 0.25, SNARE, 95)
            drums.note(9, b + 3, 0.25, SNARE, 100)
        if bar in (6, len(CHORDS) - 1):
            drums.note(9, b, 2, CRASH, 100)
            drums.note(9, b, 0.25, KICK, 110)

    mid = mido.MidiFile(type=1, ticks_per_beat=PPQ)
    for t in (conductor, piano, bass, flute, drums):
        mid.tracks.append(t.midi())
    return mid


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, 'demo.mid')
    mid = build()
    mid.save(out)
    print('%s: %d tracks, %.1f s' % (out, len(mid.tracks), mid.length))


if __name__ == '__main__':
    main()
