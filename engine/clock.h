// The song clock: song time, the tick <-> ms conversions and the engine
// clock.  Integer arithmetic only; all run on the tick.
//
// The distances from the origin wrap in 32 bits, the products are 64-bit:
// exact for every tick distance whose time fits in 32 bits, and for every
// song-time distance.  A TickRate of 0 (which command 0x87 can store) maps
// every tick to OriginMs and every ms to OriginTick instead of dividing by
// zero.
#pragma once

#include <cstdint>

namespace timer {

// (t - OriginTick) * 1000 / TickRate + OriginMs, truncating toward zero.
// Tick: yes.
int32_t TickToMs(int32_t tick) noexcept;
// ((m - OriginMs) * TickRate + 500) / 1000 + OriginTick, truncating toward
// zero (rounds halves up at or after the origin).  Tick: yes.
int32_t MsToTick(int32_t ms) noexcept;
// In external sync ExternalClockMs, or in the locked mode the master's time
// followed between its clocks; else the platform clock.  Tick: yes.
int32_t EngineClock() noexcept;
// Engine clock - ClockOffsetMs.  Tick: yes.
int32_t SongTimeNow() noexcept;

}  // namespace timer
