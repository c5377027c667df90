// Starting and stopping playback (StartTimer, SetTimerData, StopTimer and
// GoToTime are exports, timer.h).
#pragma once

#include "timer.h"

namespace timer {

// Stop the clock as StopTimer does.  Safe on the timer thread itself.
void StopClock() noexcept;
// PendingPeriod and the backlog step refreshed from the host window's queue.
void RefreshFlowControl(CircularBuffer* buf) noexcept;

}  // namespace timer
