// Internal interface of MIDI input (StartRecord, StopRecord, StartEcho,
// StopEcho and the two input callbacks are exports, timer.h).
//
// The input slots InPorts are opened and closed on the host's thread only;
// the callbacks never touch them.  Nothing here takes a lock: a platform
// close of an input device may wait for that device's callback in progress,
// so the host's thread must never hold anything that a callback needs while
// it closes.
#pragma once

#include <cstdint>

namespace timer {

// Empty input slot `slot` and close the device it held, with midiInStop and
// midiInReset first when `stopFirst`.  Returns false when the slot was empty.
// Host's thread.
bool CloseInputSlot(uint32_t slot, bool stopFirst) noexcept;

}  // namespace timer
