/*
 * Stores song time and the clock's origin in the shared state g.
 */
#include "playback/song_origin.h"

#include "engine/clock.h"
#include "engine/state.h"

namespace timer {

void ResetSongOrigin() noexcept {
    g.SongMs = 0;
    ResetOrigin();
}

void ResetOrigin() noexcept {
    g.OriginTick = 0;
    g.OriginMs = 0;
}

void SetSongMs(int32_t ms) noexcept {
    g.SongMs = ms;
}

// At rate 500 from a zero origin, tick 250 gives OriginMs 500.
void RebaseOrigin(int32_t tick) noexcept {
    const int32_t ms = TickToMs(tick);  // under the origin in force
    g.OriginMs = ms;
    g.OriginTick = tick;
}

}  // namespace timer
