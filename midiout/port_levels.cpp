// The levels of the output ports (see port_levels.h).
#include "midiout/port_levels.h"

#include <cstdint>

#include "engine/state.h"
#include "midiout/port_slots.h"

namespace timer {
namespace {

constexpr uint32_t kFullLevel = 0xFFFF;

// A port's two levels, read once for one step.
struct Levels {
    uint32_t left;
    uint32_t right;
};

// Tick: yes.
Levels LevelsOf(uint32_t port) noexcept {
    const PortVolume& pv = g.PortVolumes[port];
    return {pv.LeftLevel, pv.RightLevel};
}

// The levels as one volume value, left in the low half and right in the
// high, sent to the port's device.  Tick: yes.
uint32_t SendLevels(uint32_t port, Levels l) noexcept {
    return SetPortVolume(port, l.left | (l.right << 16));
}

// The velocity scaling that stands in for levels the device refused: the
// louder side as a percentage, none at full scale.  Tick: yes.
int32_t ScalingForRefused(Levels l) noexcept {
    const uint32_t loudest = l.left > l.right ? l.left : l.right;
    return loudest == kFullLevel ? -1 : static_cast<int32_t>(loudest * 100 / kFullLevel);
}

}  // namespace

void SaveVolumeAndApplyLevels(uint32_t port) noexcept {
    PortVolume& pv = g.PortVolumes[port];
    DWORD current = 0;
    if (GetPortVolume(port, &current) == 0) pv.SavedVolume = current;
    const Levels l = LevelsOf(port);
    // -2: the device took the levels.
    pv.VelocityPercent = SendLevels(port, l) == 0 ? -2 : ScalingForRefused(l);
}

// Tick: yes.
void ApplyChangedLevels(uint32_t port) noexcept {
    PortVolume& pv = g.PortVolumes[port];
    pv.VelocityPercent = -1;
    if (!PortIsOpen(port)) return;  // applied by the next EnableSound
    const Levels l = LevelsOf(port);
    const uint32_t r = SendLevels(port, l);
    if (r == MMSYSERR_NOERROR) return;
    // The slot emptied meanwhile; a device that answers 0xFFFFFFFF refused.
    if (r == kSlotEmpty && !PortIsOpen(port)) return;
    pv.VelocityPercent = ScalingForRefused(l);
}

}  // namespace timer
