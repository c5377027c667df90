// Internal interface of starting and stopping playback (StartTimer,
// SetTimerData, StopTimer and GoToTime are its exports, timer.h).
#pragma once

#include <cstdint>

#include "timer.h"

namespace timer {

// Start the clock as StartTimer does: the wanted ports opened, the click
// settings stored, the song time tied to the first queued event and the
// periodic timer set (none in external-sync mode).  Returns TimerRunning.
// Safe on the timer thread and the MIDI-input thread (a take's first
// message).
uint32_t StartClock(uint32_t periodMs, uint32_t measureMs, uint32_t beatMs, uint32_t clockStepMs,
                    int32_t startTick, HWND window, CircularBuffer* playBuffer, uint32_t flags,
                    uint32_t portMask) noexcept;

// The same with the settings stored (by SetTimerData, an earlier start and
// StartRecord): a take's start at its first message.
uint32_t StartStoredClock() noexcept;

// Stop the clock as StopTimer does.  Safe on the timer thread itself.
void StopClock() noexcept;
// PendingPeriod and the backlog step refreshed from the host window's queue.
void RefreshFlowControl(CircularBuffer* buf) noexcept;

}  // namespace timer
