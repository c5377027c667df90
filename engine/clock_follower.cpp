// The external clock's follower.  The loop (after F. Adriaensen's
// delay-locked loop for audio clocks), per clock arriving at a with the
// predicted time t1 of that clock and the period estimate p:
//     e = a - t1;  t0 = t1;  t1 = t1 + b e + p;  p = p + c e
// with b = sqrt(2) w and c = w^2 for a bandwidth w in cycles per clock.
// The bandwidth narrows as the loop settles: wide (0.12) at the first
// clocks, so that it locks within a beat, down to 0.01 after about two
// beats, where the jitter of one clock moves the phase by under a tenth
// of it and the phase's error stays a fraction of the jitter.  A clock off the
// prediction by more than any jitter (the master's tempo moved) widens it
// again.  A clock more than a quarter of a second late (a master that
// paused) or far off the prediction starts the phase afresh at its arrival
// and keeps the period.
#include "engine/clock_follower.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <type_traits>

#include "engine/export.h"
#include "engine/platform.h"
#include "engine/state.h"
#include "engine/wrap.h"

namespace timer {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kWidestBandwidth = 0.12;  // cycles per clock, at the first clocks
constexpr double kNarrowestBandwidth = 0.01;
constexpr double kNarrowingClocks = 4;      // n clocks on: the widest / (1 + n / this)
constexpr double kTempoMovedMs = 4;         // an error beyond any jitter of a steady master
constexpr uint32_t kSettledForGood = 1000;  // well past the narrowest: counting stops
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

// One consistent reading of the loop's state.
struct Reading {
    uint32_t locked;
    int32_t held;
    int32_t base;
    int32_t next;
    double t0;  // the loop's time of the last clock, ms
    double t1;  // its prediction of the next one

    int32_t Span() const noexcept { return WrapSub(next, base); }
    // Where platform time `us` lies between the two clocks: 0 at the last,
    // 1 at the next.  Tick: yes.
    double Fraction(uint64_t us) const noexcept {
        return t1 > t0 ? (static_cast<double>(us) / 1000.0 - t0) / (t1 - t0) : 1.0;
    }
};

// False when the writer stayed busy through every try.  Tick: yes.
bool Read(Reading& r) noexcept {
    ClockFollower& f = F();
    for (int i = 0; i < kReadTries; ++i) {
        const uint32_t s = f.Sequence.load(std::memory_order_acquire);
        if (s & 1u) continue;
        r.locked = Get(f.Locked);
        r.held = Get(f.HeldMs);
        r.base = Get(f.BaseMs);
        r.t0 = Get(f.ThisMs);
        r.t1 = Get(f.NextMs);
        r.next = Get(g.ExternalClockMs);
        if (f.Sequence.load(std::memory_order_relaxed) == s) return true;
    }
    return false;
}

// The loop's gains for the clock that comes `settled` clocks after its
// phase started.  Tick: yes.
void Gains(uint32_t settled, double& b, double& c) noexcept {
    const double cycles =
        std::max(kNarrowestBandwidth, kWidestBandwidth / (1.0 + settled / kNarrowingClocks));
    const double w = 2 * kPi * cycles;
    b = 1.41421356237309505 * w;
    c = w * w;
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

void FollowStop(uint64_t arrivalUs) noexcept {
    const int32_t at = FollowedMs(arrivalUs);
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

int32_t FollowClock(uint64_t arrivalUs) noexcept {
    const int32_t position = g.ExternalClockMs;
    const int32_t step = static_cast<int32_t>(g.ClockStepMs.load());
    BeginWrite();
    const double a = static_cast<double>(arrivalUs) / 1000.0;
    double period = F().PeriodMs;
    if (!(period >= 1.0)) period = step > 0 ? step : 1.0;
    const double t1 = F().NextMs;
    const double e = a - t1;
    if (!F().Locked || a - F().ThisMs > kPauseMs + period || std::fabs(e) > 2 * period) {
        // A first clock, or one after a pause: the phase starts here.
        Put(F().ThisMs, a);
        Put(F().NextMs, a + period);
        F().SettledClocks = 0;
    } else {
        const uint32_t settled = std::fabs(e) > kTempoMovedMs ? 0u : F().SettledClocks.load();
        double b, c;
        Gains(settled, b, c);
        Put(F().ThisMs, t1);
        Put(F().NextMs, t1 + b * e + period);
        period += c * e;
        if (period < 1.0) period = 1.0;
        if (settled < kSettledForGood) F().SettledClocks = settled + 1;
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

int32_t FollowedMs(uint64_t nowUs) noexcept {
    Reading r;
    if (!Read(r)) return F().FloorMs;  // the writer is busy: where we were
    if (!r.locked) return NotBelowFloor(r.held);
    // Never past the next clock before it comes.  A clock that came before
    // the loop's time for it leaves the time between the two clocks before
    // until then (never backward, though: the floor holds it).
    const double x = std::clamp(r.Fraction(nowUs), -1.0, 1.0);
    // Where a send goes out when made, a tick at a whole ms plays what falls
    // within half a ms of it, not only what fell before it.
    const double lead = os::SendsTakeStamps() ? 0.0 : 0.5;
    const int32_t ms = WrapAdd(r.base, static_cast<int32_t>(std::floor(x * r.Span() + lead)));
    return NotBelowFloor(ms);
}

int32_t FollowedNearestMs(uint64_t atUs) noexcept {
    Reading r;
    if (!Read(r)) return F().FloorMs;
    if (!r.locked) return r.held;
    // What arrived just before the loop's time of the last clock lies
    // between that clock and the one before, at the same pace.
    const double x = std::clamp(r.Fraction(atUs), -1.0, 1.0);
    const int32_t ms = WrapAdd(r.base, static_cast<int32_t>(std::lround(x * r.Span())));
    return WrapSub(ms, r.held) < 0 ? r.held : ms;
}

uint64_t FollowedTimeUs(int32_t masterMs) noexcept {
    Reading r;
    if (!Read(r) || !r.locked) return 0;
    const int32_t span = r.Span();
    const double x = span > 0 ? static_cast<double>(WrapSub(masterMs, r.base)) / span : 0.0;
    const double ms = r.t0 + x * (r.t1 - r.t0);
    return ms > 0.0 ? static_cast<uint64_t>(std::llround(ms * 1000.0)) : 0;
}

void StampFollowedSend(int32_t songMs) noexcept {
    if (!g.ExternalSync || g.ExternalClockMode != kClockLockedMode || !os::SendsTakeStamps()) return;
    os::StampNextSends(FollowedTimeUs(WrapAdd(songMs, g.ClockOffsetMs)));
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
