/*
 * Opens and closes platform MIDI inputs, keeping each handle in g.InPorts, where zero marks an
 * empty slot.
 */
#include "midiin/input_slots.h"

#include <cstdint>

#include "engine/platform.h"
#include "engine/state.h"

namespace timer {

uintptr_t OpenInputSlot(uint32_t slot, MidiInCallback callback) noexcept {
    if (slot >= static_cast<uint32_t>(kInPortCount)) return 0;
    uintptr_t h = 0;
    if (os::MidiInOpen(&h, slot, callback, slot, CALLBACK_FUNCTION) != 0 || h == 0) return 0;
    // This overwrites any handle already there, so an occupied slot must be closed first.
    g.InPorts[slot] = h;
    return h;
}

bool CloseInputSlot(uint32_t slot, bool stopFirst) noexcept {
    if (slot >= static_cast<uint32_t>(kInPortCount)) return false;
    // Taking the handle and zeroing the slot in one step means a repeated call finds 0 and cannot
    // close twice.
    const uintptr_t h = g.InPorts[slot].exchange(0);
    if (h == 0) return false;
    if (stopFirst) {
        os::MidiInStop(h);
        os::MidiInReset(h);
    }
    os::MidiInClose(h);
    return true;
}

}  // namespace timer
