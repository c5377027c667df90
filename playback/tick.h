// Internal interface of the timer tick (TimerProc is its export, timer.h).
#pragma once

#include <cstdint>

namespace timer {

// A tick at song time `songMs` that takes everything queued whatever its
// time, without the metronome: TimerProc with timer id 0.  Tick: yes.
void JumpTick(int32_t songMs) noexcept;

// One tick for a received MIDI clock in external-sync mode: a periodic tick
// at the external time (due events only, metronome on), unlike TimerProc
// with timer id 0, which jumps.  Tick: yes.
void ExternalClockTick() noexcept;

}  // namespace timer
