// The input slots InPorts: the input devices that recording or the echo holds
// open, one slot per device number.
//
// The slots are opened and closed on the host's thread only; the callbacks
// never touch them.  Nothing here takes a lock: a platform close of an input
// device may wait for that device's callback in progress, so the host's
// thread must never hold anything that a callback needs while it closes.
#pragma once

#include <cstdint>

#include "engine/platform.h"

namespace timer {

// Open input device `slot` with `callback` (its instance value is the device
// number) into its slot, not yet started.  Returns the handle, 0 when the
// device did not open (the slot is left as it was).  Host's thread.
uintptr_t OpenInputSlot(uint32_t slot, MidiInCallback callback) noexcept;

// Empty input slot `slot` and close the device it held, with midiInStop and
// midiInReset first when `stopFirst`.  Returns false when the slot was empty.
// Host's thread.
bool CloseInputSlot(uint32_t slot, bool stopFirst) noexcept;

}  // namespace timer
