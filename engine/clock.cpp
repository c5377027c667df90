// The song clock.  The distances from the origin wrap in 32 bits, as
// song times and ticks do; the products are formed in 64 bits, so that a
// long song at a high tick rate converts exactly (3 hours at 960 ticks per
// second is 10368000 ticks, whose product with 1000 is far beyond 32 bits),
// and the result is taken back to 32 bits.

#include "engine/clock.h"

#include "engine/clock_follower.h"
#include "engine/platform.h"
#include "engine/state.h"
#include "engine/wrap.h"

namespace timer {

namespace {
// The low 32 bits (the conversion is modular).
inline int32_t Low32(int64_t v) noexcept {
    return static_cast<int32_t>(v);
}
}  // namespace

int32_t TickToMs(int32_t tick) noexcept {
    const uint32_t rate = g.TickRate;
    const int32_t originMs = g.OriginMs;
    if (rate == 0) return originMs;
    const int64_t product = int64_t{WrapSub(tick, g.OriginTick)} * 1000;
    return WrapAdd(Low32(product / rate), originMs);
}

int32_t MsToTick(int32_t ms) noexcept {
    const uint32_t rate = g.TickRate;
    const int64_t product = int64_t{WrapSub(ms, g.OriginMs)} * rate + 500;
    return WrapAdd(Low32(product / 1000), g.OriginTick);
}

int32_t EngineClock() noexcept {
    if (g.ExternalSync) {
        if (g.ExternalClockMode == kClockLockedMode) return FollowedMs(os::TimeGetTimeUs());
        return g.ExternalClockMs;
    }
    return static_cast<int32_t>(os::TimeGetTime());
}

int32_t SongTimeNow() noexcept {
    return WrapSub(EngineClock(), g.ClockOffsetMs);
}

}  // namespace timer
