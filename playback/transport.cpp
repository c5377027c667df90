// Starting, preparing, stopping and moving the playback clock.
//
// StartTimer and StopTimer may run on the timer thread itself (a command or
// a custom device procedure inside a tick, or the recording window's end
// starting the clock): the platform's timeKillEvent allows a timer to be
// killed from its own callback, and nothing here waits for a tick.  The
// timer id and the period given to timeBeginPeriod are taken with one
// exchange each, so that the resolution is given back exactly once even when
// two threads stop at the same time.
#include "playback/transport.h"

#include <cstdint>

#include "buffer/event_buffer.h"
#include "engine/clock.h"
#include "engine/clock_follower.h"
#include "engine/export.h"
#include "engine/platform.h"
#include "engine/state.h"
#include "engine/wrap.h"
#include "midiout/click.h"
#include "midiout/port_set.h"
#include "playback/metronome.h"
#include "playback/song_origin.h"
#include "playback/tick.h"

namespace timer {
namespace {

constexpr int32_t kNoEvent = -1;

// The song time of the next event in the play buffer's direction, -1 when
// there is none or no buffer.
int32_t FirstEventMs(CircularBuffer* b) noexcept {
    if (!b) return kNoEvent;
    BufferGuard lock(b);
    return GetNextTimeLocked(b, nullptr);
}

void StoreClickSettings(UINT measureMs, UINT beatMs, UINT clockStepMs, int32_t startTick, HWND window,
                        CircularBuffer* playBuffer, UINT flags, UINT portMask, bool alsoThru) noexcept {
    g.MeasureMs = measureMs;
    g.BeatMs = beatMs;
    g.PlayFlags = static_cast<uint16_t>(flags & 0xFFFFu);
    DeriveFlagsFromPlayFlags(alsoThru);
    g.AppWindow = window;
    g.ClockStepMs = clockStepMs;
    g.OutPortMask = portMask;
    g.StartTick = startTick;
    // The caller holds playBuffer in a use: a device procedure called since
    // it was read may have freed it, and then the engine takes it as freed.
    g.PlayBuffer = UnlessFreed(playBuffer);
    ResetClick();
}

// Takes back a kill left for timer id; true when it was there.  Tick: yes.
bool TakeKill(uint32_t id) noexcept {
    if (id == 0) return false;
    for (auto& k : g.PendingKills) {
        // Looked at first: the exchange is for the rare kill left there.
        uint32_t expected = id;
        if (k.load(std::memory_order_seq_cst) == id &&
            k.compare_exchange_strong(expected, 0, std::memory_order_seq_cst)) {
            return true;
        }
    }
    return false;
}

// Kills timer id without waiting for a callback of it that runs on another
// thread.  The kill is left where the timer's callback sees it as it begins
// or ends; when none runs now, the next one sees it as it begins and does
// nothing, so the kill here waits at most for that empty callback.
// Tick: yes.
void KillFromCallback(uint32_t id) noexcept {
    std::atomic<uint32_t>* left = nullptr;
    for (auto& k : g.PendingKills) {
        uint32_t expected = 0;
        if (k.compare_exchange_strong(expected, id, std::memory_order_seq_cst)) {
            left = &k;
            break;
        }
    }
    // The calling thread's own periodic callback (of another timer) is no
    // callback of this one that could be running.
    const ThreadMark* own = OwnMark();
    const uint32_t mine = own && own->periodicTimer != 0 ? 1 : 0;
    if (left && g.PeriodicCallbacks.load(std::memory_order_seq_cst) > mine) return;
    os::TimeKillEvent(id);
    if (left) {
        uint32_t expected = id;
        left->compare_exchange_strong(expected, 0, std::memory_order_seq_cst);
    }
}

}  // namespace

PeriodicCallback::PeriodicCallback(uint32_t id) noexcept : id_(id), mark_(AcquireQuietMark()) {
    if (mark_) {
        outer_ = mark_->periodicTimer;
        mark_->periodicTimer = id;
    }
    g.PeriodicCallbacks.fetch_add(1, std::memory_order_seq_cst);
    for (const auto& k : g.PendingKills) {
        if (k.load(std::memory_order_seq_cst) == id) stopped_ = true;
    }
}

PeriodicCallback::~PeriodicCallback() {
    g.PeriodicCallbacks.fetch_sub(1, std::memory_order_seq_cst);
    // Killed from its own callback: the platform returns at once.
    if (TakeKill(id_)) os::TimeKillEvent(id_);
    if (mark_) {
        mark_->periodicTimer = outer_;
        ReleaseQuietMark(mark_);
    }
}

// Tick: yes (a command or the recording window's end may stop the clock).
void StopClock() noexcept {
    if (!g.TimerRunning) return;
    // One exchange: the timer is killed and its resolution given back exactly
    // once, even when two threads stop at the same moment.
    const uint64_t running = g.RunningTimer.exchange(0);
    if (running != 0) {
        g.TimerId = 0;
        g.TimerBeganPeriod = 0;
        const uint32_t id = static_cast<uint32_t>(running >> 32);
        const ThreadMark* own = OwnMark();
        if (InsideCallback() && !(own && own->periodicTimer == id)) {
            KillFromCallback(id);
        } else {
            os::TimeKillEvent(id);
        }
        os::TimeEndPeriod(static_cast<uint32_t>(running));
    }
    g.TimerRunning = 0;
}

void RefreshFlowControl(CircularBuffer* buf) noexcept {
    if (!buf) return;
    const HWND window = g.AppWindow;
    WritePendingPeriod(buf, os::IsMessageWaiting(window, WM_PERIOD) ? 1 : 0);
    BacklogStep(buf, os::IsMessageWaiting(window, WM_TAKENEVENT));
}

}  // namespace timer

using namespace timer;

namespace timer {
namespace {

// The period within the platform's range; unfilled capabilities leave it
// as asked.
uint32_t ClampedPeriod(uint32_t periodMs) noexcept {
    TimerCaps caps{0, UINT32_MAX};
    os::TimeGetDevCaps(&caps);
    uint32_t period = periodMs;
    if (period < caps.periodMin) period = caps.periodMin;
    if (period > caps.periodMax) period = caps.periodMax;
    return period;
}

// The start with the settings stored: the song time tied to the first
// queued event, the click schedule and the periodic timer.
uint32_t BeginClock(uint32_t period) noexcept {
    g.TimerPeriodMs = period;

    const int32_t start = TickToMs(g.StartTick);
    int32_t f = kNoEvent;
    {
        // A buffer freed meanwhile reads as null here: an empty one.
        BufferUse use;
        if (CircularBuffer* b = g.PlayBuffer) {
            {
                BufferTakeGuard lock(b);
                // Relaxed: under both locks; their unlocks publish it.
                if (LoadDirection(b) != 0) Shared(b->Direction).store(1, std::memory_order_relaxed);
            }
            RefreshFlowControl(b);
        }
        // Following a master, the song starts at its next clock.
        const int32_t c = g.ExternalSync ? AwaitNextClock() : EngineClock();
        f = FirstEventMs(g.PlayBuffer);
        // Playback starts at the first queued event, not at startTick.
        g.ClockOffsetMs = WrapSub(c, f);
        g.ExternalStartMs = f;
        SetSongMs(0);
    }

    StartClicks(start, f);

    // Stepping with a master's clock, its clocks are the ticks; locked to
    // it, the periodic timer runs and reads the followed time.
    const bool stepping = g.ExternalSync && g.ExternalClockMode == kClockStepMode;
    if (!stepping) {
        os::TimeBeginPeriod(period);
        const uint32_t id = os::TimeSetEvent(period, 0, TimerProc, kTimerUserClock);
        if (id == 0) {
            os::TimeEndPeriod(period);
        } else {
            // The id and its period are published together.  Two threads may
            // start at once (the host, and a first recorded message on the
            // input thread); the timer that loses is stopped here, and its
            // resolution given back, instead of running on unseen.
            const uint64_t old = g.RunningTimer.exchange((uint64_t{id} << 32) | period);
            g.TimerBeganPeriod = period;
            g.TimerId = id;
            if (old != 0) {
                os::TimeKillEvent(static_cast<uint32_t>(old >> 32));
                os::TimeEndPeriod(static_cast<uint32_t>(old));
            }
        }
    }
    if (g.TimerId != 0 || stepping) g.TimerRunning = 1;
    return g.TimerRunning;
}

}  // namespace
}  // namespace timer

uint32_t timer::StartClock(uint32_t periodMs, uint32_t measureMs, uint32_t beatMs, uint32_t clockStepMs,
                           int32_t startTick, HWND window, CircularBuffer* playBuffer, uint32_t flags,
                           uint32_t portMask) noexcept {
    if (g.TimerRunning) StopClock();
    if (periodMs == 0) return 0;
    const uint32_t period = ClampedPeriod(periodMs);
    ResetOrigin();
    EnablePortSet(portMask);
    StoreClickSettings(measureMs, beatMs, clockStepMs, startTick, window, playBuffer, flags, portMask, false);
    return BeginClock(period);
}

uint32_t timer::StartStoredClock() noexcept {
    if (g.TimerRunning) StopClock();
    const uint32_t periodMs = g.TimerPeriodMs;
    if (periodMs == 0) return 0;
    const uint32_t period = ClampedPeriod(periodMs);
    ResetOrigin();
    EnablePortSet(g.OutPortMask);
    DeriveFlagsFromPlayFlags(false);
    ResetClick();
    return BeginClock(period);
}

TIMER_EXPORT UINT TIMERAPI StartTimer(UINT periodMs, UINT measureMs, UINT beatMs, UINT clockStepMs,
                                      int32_t startTick, HWND window, CircularBuffer* playBuffer, UINT flags,
                                      UINT portMask) noexcept {
    BufferUse hold(playBuffer, nullptr);
    return StartClock(periodMs, measureMs, beatMs, clockStepMs, startTick, window, playBuffer, flags,
                      portMask);
}

TIMER_EXPORT UINT TIMERAPI SetTimerData(UINT periodMs, UINT measureMs, UINT beatMs, UINT clockStepMs,
                                        int32_t startTick, HWND window, CircularBuffer* playBuffer,
                                        UINT flags, UINT portMask) noexcept {
    BufferUse hold(playBuffer, nullptr);
    EnablePortSet(portMask);
    g.TimerPeriodMs = periodMs;
    SetSongMs(startTick);  // the same number, not converted
    StoreClickSettings(measureMs, beatMs, clockStepMs, startTick, window, playBuffer, flags, portMask, true);
    return 1;
}

// Tick: yes (see StopClock).
TIMER_EXPORT void TIMERAPI StopTimer() noexcept {
    StopClock();
}

TIMER_EXPORT void TIMERAPI GoToTime(int32_t tick, HWND window, CircularBuffer* playBuffer,
                                    UINT resetOrigin) noexcept {
    g.PlayBuffer = playBuffer;
    g.AppWindow = window;
    if (resetOrigin) ResetSongOrigin();
    JumpTick(TickToMs(tick));
}
