// The virtual clock and the simulated periodic timers.
//
// Timers fire only when a test moves the clock (TimerSimAdvance) or asks
// for the due ones (TimerSimFireDueTimers), on the calling thread.  A timer
// whose callback runs is not picked by another thread at the same time, so
// each timer's callbacks never overlap, as with the system's timer.
#include "engine/export.h"
#include "platform/sim/internal.h"

namespace timer::sim {

namespace {

// The due timer to run next: earliest due time, then lowest id; -1 if none.
// Lock held.
int PickDue(const State& s, uint32_t now) noexcept {
    int best = -1;
    for (int i = 0; i < kMaxTimers; ++i) {
        const SimTimer& t = s.timers[i];
        if (!t.active || t.inCallback) continue;
        int32_t late = int32_t(now - t.due);
        if (late < 0) continue;
        if (best < 0) {
            best = i;
            continue;
        }
        const SimTimer& b = s.timers[best];
        int32_t bestLate = int32_t(now - b.due);
        if (late > bestLate || (late == bestLate && t.id < b.id)) best = i;
    }
    return best;
}

// Runs every callback due at the current clock, on the calling thread.
void FireDue() noexcept {
    std::unique_lock<std::mutex> lock(Lock());
    for (;;) {
        State& s = S();
        int i = PickDue(s, Now());
        if (i < 0) return;
        SimTimer& t = s.timers[i];
        // Once per call, as the native timer: due times that the clock has
        // passed already (it was set forward) are skipped, not fired in a burst.
        t.due += t.period;
        const uint32_t late = Now() - t.due;
        if (int32_t(late) >= 0) t.due += (late / t.period + 1) * t.period;
        t.inCallback = true;
        t.callbackThread = std::this_thread::get_id();
        const uint32_t id = t.id;
        const TimerCallback cb = t.cb;
        const uintptr_t user = t.user;
        lock.unlock();
        cb(id, 0, user, 0, 0);
        lock.lock();
        // The slot stays this timer's until its callback has returned, so
        // a kill may have marked it inactive meanwhile but not reused it.
        SimTimer& after = S().timers[i];
        after.inCallback = false;
        after.callbackThread = std::thread::id{};
        if (!after.active) after.id = 0;
        CallbackDone().notify_all();
    }
}

bool InCaps(const State& s, uint32_t periodMs) noexcept {
    return periodMs >= s.periodMin && periodMs <= s.periodMax;
}

}  // namespace

uint32_t TimeGetTime() noexcept {
    return Now();
}

// The virtual clock counts whole ms, and a simulated input arrives when it
// is handled.
uint64_t TimeGetTimeUs() noexcept {
    return uint64_t{Now()} * 1000u;
}

uint64_t InputArrivalUs() noexcept {
    return TimeGetTimeUs();
}

uint32_t TimeGetDevCaps(TimerCaps* caps) noexcept {
    if (!caps) return kTimerNoCanDo;
    std::lock_guard<std::mutex> lock(Lock());
    caps->periodMin = S().periodMin;
    caps->periodMax = S().periodMax;
    return 0;
}

uint32_t TimeBeginPeriod(uint32_t periodMs) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    State& s = S();
    ++s.beginPeriodCalls;
    ++s.resolutionDepth;
    s.lastBeginPeriod = periodMs;
    return InCaps(s, periodMs) ? 0 : kTimerNoCanDo;
}

uint32_t TimeEndPeriod(uint32_t periodMs) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    State& s = S();
    ++s.endPeriodCalls;
    --s.resolutionDepth;
    s.lastEndPeriod = periodMs;
    return InCaps(s, periodMs) ? 0 : kTimerNoCanDo;
}

uint32_t TimeSetEvent(uint32_t periodMs, uint32_t, TimerCallback cb, uintptr_t user) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    State& s = S();
    if (s.timerStartFails || !cb || !InCaps(s, periodMs)) return 0;
    for (SimTimer& t : s.timers) {
        if (t.id != 0) continue;
        t.id = s.nextTimerId++;
        if (s.nextTimerId == 0) s.nextTimerId = 1;
        t.active = true;
        t.period = periodMs;
        t.due = Now() + periodMs;
        t.cb = cb;
        t.user = user;
        s.lastTimerPeriod = periodMs;
        return t.id;
    }
    return 0;
}

uint32_t TimeKillEvent(uint32_t id) noexcept {
    std::unique_lock<std::mutex> lock(Lock());
    State& s = S();
    for (SimTimer& t : s.timers) {
        if (id == 0 || t.id != id || !t.active) continue;
        t.active = false;
        if (!t.inCallback) {
            t.id = 0;
            return 0;
        }
        // Its callback runs.  On the callback's own thread: return at once,
        // the slot is given back when the callback returns.  Elsewhere, wait
        // for the callback to return when asked to behave as the system.
        if (s.closeWaitsForCallback && t.callbackThread != std::this_thread::get_id()) {
            CallbackDone().wait(lock, [&] { return !t.inCallback; });
        }
        return 0;
    }
    return MMSYSERR_INVALPARAM;  // no such event
}

}  // namespace timer::sim

using namespace timer::sim;

TIMER_EXPORT uint32_t TimerSimNow(void) noexcept {
    return Now();
}

// Forward, the timers that fall due wait for the next Advance or
// FireDueTimers.  Backward, a timer due more than a period ahead is brought
// to one period ahead, so that it does not wait for the clock to come back.
TIMER_EXPORT void TimerSimSetTime(uint32_t ms) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    for (SimTimer& t : S().timers) {
        if (t.active && int32_t(t.due - ms) > int32_t(t.period)) t.due = ms + t.period;
    }
    Clock().store(ms, std::memory_order_relaxed);
}

TIMER_EXPORT void TimerSimAdvance(uint32_t ms) noexcept {
    for (uint32_t i = 0; i < ms; ++i) {
        Clock().fetch_add(1, std::memory_order_relaxed);
        FireDue();
    }
}

TIMER_EXPORT void TimerSimFireDueTimers(void) noexcept {
    FireDue();
}

TIMER_EXPORT void TimerSimSetTimerCaps(uint32_t periodMin, uint32_t periodMax) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    S().periodMin = periodMin;
    S().periodMax = periodMax;
}

TIMER_EXPORT void TimerSimSetTimerStartFails(int on) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    S().timerStartFails = on != 0;
}

TIMER_EXPORT uint32_t TimerSimActiveTimers(void) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    uint32_t n = 0;
    for (const SimTimer& t : S().timers) n += t.active ? 1 : 0;
    return n;
}

TIMER_EXPORT uint32_t TimerSimLastTimerPeriod(void) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    return S().lastTimerPeriod;
}

TIMER_EXPORT int32_t TimerSimResolutionDepth(void) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    return S().resolutionDepth;
}

TIMER_EXPORT uint32_t TimerSimBeginPeriodCalls(void) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    return S().beginPeriodCalls;
}

TIMER_EXPORT uint32_t TimerSimEndPeriodCalls(void) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    return S().endPeriodCalls;
}

TIMER_EXPORT uint32_t TimerSimLastBeginPeriod(void) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    return S().lastBeginPeriod;
}

TIMER_EXPORT uint32_t TimerSimLastEndPeriod(void) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    return S().lastEndPeriod;
}
