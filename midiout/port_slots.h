// Sending through the OutPorts slots while other threads open and close them.
//
// A sender never waits: it announces itself in the slot's `senders` count,
// loads the handle, sends if there is one, and leaves.  A closer empties the
// slot first (one atomic exchange, so only one closer gets the handle), then
// waits until the senders in flight have left, and only then resets and
// closes the handle.  A sender that arrives after the exchange finds the
// slot empty and skips it.  See the comment in port_slots.cpp.
#pragma once

#include <cstdint>

#include "timer.h"

namespace timer {

constexpr uint32_t kSlotEmpty = 0xFFFFFFFFu;  // result when the slot holds no device

// Send through slot `port` (0-31; anything else is skipped).  Returns the
// send's result, or kSlotEmpty when nothing was sent.  Tick: yes.
uint32_t SendToPort(uint32_t port, uint32_t message) noexcept;
// Volume calls through a slot, same rules.  Tick: yes.
uint32_t SetPortVolume(uint32_t port, uint32_t volume) noexcept;
uint32_t GetPortVolume(uint32_t port, DWORD* volume) noexcept;
bool PortIsOpen(uint32_t port) noexcept;

// Put a freshly opened handle into an empty slot.  Returns false (and leaves
// the handle to the caller) when the slot already holds one.
bool InstallPortHandle(uint32_t port, MidiOutHandle* h) noexcept;
// Empty the slot, then close the handle (reset first when asked) once the
// senders in flight on it have left.  A thread outside every callback waits
// for them, sleeping, and closes before it returns; from inside a callback
// (a custom procedure, a port command on the tick) the close never waits:
// the last of those senders carries it out as it leaves.  Nothing more is
// sent on the handle either way, and it is closed once.  Nothing happens
// when the slot is empty.  Tick: through the port commands only (closes a
// device).
void ClosePortHandle(uint32_t port, bool reset) noexcept;

}  // namespace timer
