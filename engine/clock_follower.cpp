// The external clock's follower.  The loop (after F. Adriaensen's
// delay-locked loop for audio clocks), per clock arriving at a with the
// predicted time t1 of that clock and the period estimate p:
//     e = a - t1;  t0 = t1;  t1 = t1 + b e + p;  p = p + c e
// with b = sqrt(2) w and c = w^2 for a bandwidth w of 0.05 cycles per
// clock: about 1.5 beats to settle, while the jitter of a single clock
// moves the phase by under half of it.  A clock more than a quarter of a
// second late (a master that paused) or far off the prediction starts the
// phase afresh at its arrival and keeps the period.
#include "engine/clock_follower.h"

#include <atomic>
#include <cmath>
#include <type_traits>

#include "engine/export.h"
#include "engine/state.h"
#include "engine/wrap.h"

namespace timer {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kOmega = 2 * kPi * 0.05;
constexpr double kB = 1.41421356237309505 * kOmega;
constexpr double kC = kOmega * kOmega;
constexpr double kPauseMs = 250;
constexpr int kReadTries = 4;

ClockFollower& F() noexcept {
    return g.Follower;
}

// The writer's half of the sequence count: odd while the fields change.
// The fields are stored with release and loaded with acquire, so that a
// reader that sees one new value also sees the count made odd before it.
// Tick: yes.
void BeginWrite() noexcept {
    F().Sequence.fetch_add(1, std::memory_order_acq_rel);
}
void EndWrite() noexcept {
    F().Sequence.fetch_add(1, std::memory_order_release);
}
template <class T>
void Put(Relaxed<T>& field, std::type_identity_t<T> value) noexcept {
    field.atomic().store(value, std::memory_order_release);
}
template <class T>
T Get(Relaxed<T>& field) noexcept {
    return field.atomic().load(std::memory_order_acquire);
}

// The highest time handed out since the last relocation.  Tick: yes.
int32_t NotBelowFloor(int32_t ms) noexcept {
    int32_t floor = F().FloorMs;
    while (WrapSub(ms, floor) > 0) {
        if (F().FloorMs.compareExchange(floor, ms)) return ms;
    }
    return floor;
}

// A new position for the song to stand at (Start, SPP, Stop).  Tick: yes.
void Relocate(int32_t ms) noexcept {
    Put(F().HeldMs, ms);
    Put(F().FloorMs, ms);
}

}  // namespace

void FollowStart() noexcept {
    BeginWrite();
    Put(g.ExternalClockRunning, 1);
    Put(g.ExternalClockMs, 0);
    Put(F().Locked, 0);
    Relocate(0);
    EndWrite();
}

void FollowStop(uint32_t arrivalMs) noexcept {
    const int32_t at = FollowedMs(arrivalMs);
    BeginWrite();
    Put(g.ExternalClockRunning, 0);
    Put(F().Locked, 0);
    Put(F().HeldMs, at);
    EndWrite();
}

void FollowContinue() noexcept {
    BeginWrite();
    Put(g.ExternalClockRunning, 1);
    Put(F().Locked, 0);  // the song stands where it stopped until the next clock
    EndWrite();
}

void FollowSongPosition(uint32_t sixteenths) noexcept {
    if (g.ExternalClockRunning) return;
    const int32_t ms = static_cast<int32_t>(sixteenths * 6u * g.ClockStepMs);
    BeginWrite();
    Put(g.ExternalClockMs, ms);
    Relocate(ms);
    EndWrite();
}

int32_t FollowClock(uint32_t arrivalMs) noexcept {
    const int32_t position = g.ExternalClockMs;
    const int32_t step = static_cast<int32_t>(g.ClockStepMs.load());
    BeginWrite();
    const double a = static_cast<double>(arrivalMs);
    double period = F().PeriodMs;
    if (!(period >= 1.0)) period = step > 0 ? step : 1.0;
    const double t1 = F().NextMs;
    const double e = a - t1;
    if (!F().Locked || a - F().ThisMs > kPauseMs + period || std::fabs(e) > 2 * period) {
        // A first clock, or one after a pause: the phase starts here.
        Put(F().ThisMs, a);
        Put(F().NextMs, a + period);
    } else {
        Put(F().ThisMs, t1);
        Put(F().NextMs, t1 + kB * e + period);
        period += kC * e;
        if (period < 1.0) period = 1.0;
    }
    Put(F().PeriodMs, period);
    Put(F().BaseMs, position);
    Put(F().Locked, 1);
    Put(g.ExternalClockMs, WrapAdd(position, step));
    EndWrite();
    return position;
}

int32_t AwaitNextClock() noexcept {
    const int32_t next = g.ExternalClockMs;
    BeginWrite();
    Put(F().Locked, 0);
    Relocate(next);
    EndWrite();
    return next;
}

int32_t FollowedMs(uint32_t nowMs) noexcept {
    ClockFollower& f = F();
    for (int i = 0; i < kReadTries; ++i) {
        const uint32_t s = f.Sequence.load(std::memory_order_acquire);
        if (s & 1u) continue;
        const uint32_t locked = Get(f.Locked);
        const int32_t held = Get(f.HeldMs);
        const int32_t base = Get(f.BaseMs);
        const double t0 = Get(f.ThisMs);
        const double t1 = Get(f.NextMs);
        const int32_t next = Get(g.ExternalClockMs);
        if (f.Sequence.load(std::memory_order_relaxed) != s) continue;
        if (!locked) return NotBelowFloor(held);
        const int32_t span = WrapSub(next, base);
        double x = t1 > t0 ? (static_cast<double>(nowMs) - t0) / (t1 - t0) : 1.0;
        if (!(x > 0.0)) x = 0.0;
        if (x > 1.0) x = 1.0;  // never past the next clock before it comes
        // To the nearest ms: a tick at a whole ms then plays what falls within
        // half a ms of it, not only what fell before it.
        const int32_t ms = WrapAdd(base, static_cast<int32_t>(std::lround(x * span)));
        return NotBelowFloor(ms);
    }
    return f.FloorMs;  // the writer is busy: where we were
}

bool FollowerHolds() noexcept {
    return g.ExternalSync && g.ExternalClockMode == kClockLockedMode &&
           !(g.ExternalClockRunning && g.Follower.Locked);
}

}  // namespace timer

#if !defined(_WIN32)
using namespace timer;

TIMER_EXPORT UINT TIMERAPI SetExternalClockMode(UINT mode) noexcept {
    if (mode != kClockStepMode && mode != kClockLockedMode) return 0;
    g.ExternalClockMode = mode;
    return 1;
}
#endif
