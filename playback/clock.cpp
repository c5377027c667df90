// The playback clock.  All arithmetic wraps in 32 bits: the products are
// formed as unsigned and cast back, so a distance from the origin beyond the
// documented range gives a wrapped value rather than undefined behaviour.

#include "playback/clock.h"

#include "engine/platform.h"
#include "engine/state.h"

namespace timer {

namespace {
inline uint32_t U(int32_t v) noexcept {
    return static_cast<uint32_t>(v);
}
inline int32_t S(uint32_t v) noexcept {
    return static_cast<int32_t>(v);
}
}  // namespace

int32_t TickToMs(int32_t tick) noexcept {
    const uint32_t rate = g.TickRate;
    const int32_t originMs = g.OriginMs;
    if (rate == 0) return originMs;
    const int32_t product = S((U(tick) - U(g.OriginTick)) * 1000u);
    // rate is at most 65535 and positive: the division cannot overflow.
    return S(U(product / static_cast<int32_t>(rate)) + U(originMs));
}

int32_t MsToTick(int32_t ms) noexcept {
    const uint32_t rate = g.TickRate;
    const int32_t product = S((U(ms) - U(g.OriginMs)) * rate + 500u);
    return S(U(product / 1000) + U(g.OriginTick));
}

int32_t EngineClock() noexcept {
    if (g.ExternalSync) return g.ExternalClockMs;
    return S(os::TimeGetTime());
}

int32_t SongTimeNow() noexcept {
    return S(U(EngineClock()) - U(g.ClockOffsetMs));
}

}  // namespace timer
