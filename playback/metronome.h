// The metronome's schedule: when the clicks fall.  What a click sends, and
// its note-off, are the output's (midiout/click.h).
//
// The schedule is two song times, the next downbeat (NextMeasureMs) and the
// next beat (NextBeatMs), on grids of MeasureMs and BeatMs.  A period of 0
// has no grid: without a measure there are no downbeats, without a beat the
// schedule goes from downbeat to downbeat, and with neither nothing sounds.
#pragma once

#include <cstdint>

namespace timer {

// A start at song time `start`: the first downbeat and beat go there, or,
// without a count-in, to the first point of their grid after the first
// queued event at `firstEvent` (-1: none).
void StartClicks(int32_t start, int32_t firstEvent) noexcept;
// The click due now, if any: advances the schedule by one step and sounds
// the downbeat or beat click when the settings let it.  `due` is the song
// time times the direction `dir`.  Tick: yes.
void SoundDueClick(int32_t due, int32_t dir) noexcept;
// A tempo change at song time t, after the periods were recomputed: each
// pending click keeps its fraction of its old period.  Tick: yes.
void StretchPendingClicks(int32_t t, uint32_t oldMeasureMs, uint32_t oldBeatMs) noexcept;
// A meter change: the new measure starts now, or at a click that has only
// just sounded.  Tick: yes.
void RestartMeasure() noexcept;

}  // namespace timer
