// The timer tick (TimerProc is an export, timer.h).
#pragma once

namespace timer {

// One tick for a received MIDI clock in external-sync mode: a periodic tick
// at the external time (due events only, metronome on), unlike TimerProc
// with timer id 0, which jumps.  Tick: yes.
void ExternalClockTick() noexcept;

}  // namespace timer
