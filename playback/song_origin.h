// Song time at the last tick (SongMs) and the time base's origin
// (OriginTick, OriginMs): this file is their one writer, and every start,
// jump, tick, locate and tempo change goes through it.
#pragma once

#include <cstdint>

namespace timer {

// SongMs and the origin back to 0: a start of recording, GoToTime's reset,
// the re-base marker.  Tick: yes.
void ResetSongOrigin() noexcept;
// The origin alone back to 0 (a start of the clock).  Tick: yes.
void ResetOrigin() noexcept;
// The song time of this tick, or the value a start or jump leaves for the
// next tick to compare with.  Tick: yes.
void SetSongMs(int32_t ms) noexcept;
// The origin moved to tick `tick` at the song time it has now, so that a
// new tick rate runs on from there.  Tick: yes.
void RebaseOrigin(int32_t tick) noexcept;

}  // namespace timer
