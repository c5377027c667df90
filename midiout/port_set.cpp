// The output port set: which slots are open, and their levels.
//
// Opening and closing go through the slot protocol of port_slots.cpp: a slot
// receives its handle only after the open has succeeded, and a port is
// silenced and its volume restored through the slot before the handle is
// taken out, reset and closed.  Opening allocates a handle record and may
// call into the system, so these run on the host's thread, or on the timer
// or input thread only where a command or the first recorded event asks for
// a change of ports.
#include "midiout/port_set.h"

#include <cstdint>

#include "engine/export.h"
#include "engine/state.h"
#include "midiout/click.h"
#include "midiout/device_layer.h"
#include "midiout/note_tracking.h"
#include "midiout/port_levels.h"
#include "midiout/port_slots.h"

namespace timer {

namespace {

constexpr uint32_t kMapperDevice = 0xFFFFFFFFu;

// Opens slot i (mapper for slot 0, device i - 1 otherwise) unless it already
// holds a handle.  True when the slot holds one afterwards.
bool OpenPort(uint32_t i) noexcept {
    if (PortIsOpen(i)) return true;
    MidiOutHandle* h = nullptr;
    if (DeviceOpen(&h, i == 0 ? kMapperDevice : i - 1, 0, 0, 0) != 0 || !h) return false;
    // Another thread may have opened the same port meanwhile: keep its
    // handle and give ours back.
    if (!InstallPortHandle(i, h)) DeviceClose(h);
    return true;
}

}  // namespace

// Tick: through the port commands only.  Waits for the sends in flight on
// the port, and closing calls into the system, as those commands ask.
void CloseOutPort(uint32_t port) noexcept {
    if (!PortIsOpen(port)) return;  // also every port above 31
    if (port == g.ClickPort) EndSoundingClick(Click::Either);
    SilencePort(port);
    const uint32_t saved = g.PortVolumes[port].SavedVolume;
    if (saved != 0) SetPortVolume(port, saved);
    ClosePortHandle(port, true);
}

}  // namespace timer

using namespace timer;

// Tick: through the port commands and the first recorded event only: an
// open allocates a handle record and calls into the system, as those ask.
void timer::EnablePortSet(uint32_t mask) noexcept {
    g.OutPortMask = mask;
    int32_t first = -1;
    uint32_t i = 0;
    for (; i < static_cast<uint32_t>(kPortCount) && (mask >> i) != 0; ++i) {
        if (mask & (1u << i)) {
            if (!OpenPort(i)) continue;
            if (first < 0) first = static_cast<int32_t>(i);
            if (g.PortVolumes[i].VelocityPercent < 0) SaveVolumeAndApplyLevels(i);
        } else if (PortIsOpen(i)) {
            CloseOutPort(i);
        }
    }
    g.OutPortCount = static_cast<uint16_t>(i);
    if (first >= 0) {
        // A port number above 31 is tested before it could index anything.
        const uint32_t click = g.ClickPort;
        if (click > 31 || !PortIsOpen(click)) g.ClickPort = static_cast<uint32_t>(first);
        const uint32_t thru = g.ThruPort;
        if (thru != 255 && (thru > 31 || !PortIsOpen(thru))) g.ThruPort = static_cast<uint8_t>(first);
    }
    ResetClick();
    g.SoundEnabled = 1;
}

// Tick: through the port commands only (see CloseOutPort).
void timer::DisablePortSet() noexcept {
    if (g.SoundEnabled) {
        for (uint32_t p = 0; p < static_cast<uint32_t>(kPortCount); ++p) CloseOutPort(p);
    }
    g.OutPortMask = 0;
    g.SoundEnabled = 0;
}

// Tick: as EnablePortSet.
TIMER_EXPORT void TIMERAPI EnableSound(UINT mask) noexcept {
    EnablePortSet(mask);
}

// Tick: through the port commands only.
TIMER_EXPORT void TIMERAPI DisableSound() noexcept {
    DisablePortSet();
}
