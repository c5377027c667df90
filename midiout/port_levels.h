// The wanted levels of an output port (PortVolumes): they go to its device
// as its volume, or, when the device refuses them, the timer tick scales
// the velocities sent to the port instead (VelocityPercent).
#pragma once

#include <cstdint>

namespace timer {

// When the port set visits an open port whose levels are not yet taken
// (VelocityPercent negative): the device's own volume is saved, to be
// given back at close, then the levels are tried on it.
void SaveVolumeAndApplyLevels(uint32_t port) noexcept;
// After a level command changed the port's levels: tried on the device at
// once when the port is open, else left for the next visit of the port
// set.  Tick: yes.
void ApplyChangedLevels(uint32_t port) noexcept;

}  // namespace timer
