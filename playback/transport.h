// Internal interface of starting and stopping playback (StartTimer,
// SetTimerData, StopTimer and GoToTime are its exports, timer.h).
#pragma once

#include <cstdint>

#include "timer.h"

namespace timer {

struct ThreadMark;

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

// Stop the clock as StopTimer does.  Never waits from inside a callback:
// on the timer's own thread it kills the timer at once, elsewhere while the
// timer's callback runs it leaves the kill to that callback's end.  Tick:
// yes.
void StopClock() noexcept;

// The lifetime of one periodic callback of timer `id`: the thread's mark
// names the timer, so that a stop there kills it without waiting, and a
// stop left for it kills it when the callback ends.  Stopped() is true when
// the timer was stopped before the callback began: it must do nothing.
// Tick: yes.
class PeriodicCallback {
public:
    explicit PeriodicCallback(uint32_t id) noexcept;
    ~PeriodicCallback();
    PeriodicCallback(const PeriodicCallback&) = delete;
    PeriodicCallback& operator=(const PeriodicCallback&) = delete;
    bool Stopped() const noexcept { return stopped_; }

private:
    uint32_t id_;
    ThreadMark* mark_;
    uint32_t outer_ = 0;  // the periodic callback this one is nested in
    bool stopped_ = false;
};
// PendingPeriod and the backlog step refreshed from the host window's queue.
void RefreshFlowControl(CircularBuffer* buf) noexcept;

}  // namespace timer
