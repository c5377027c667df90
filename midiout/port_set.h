// Internal interface of the output port set (EnableSound and DisableSound are
// its exports, timer.h).
#pragma once

#include <cstdint>

namespace timer {

// The wanted ports: those in `mask` opened (their levels applied), the others
// closed; the click and thru ports moved to the first open one when theirs is
// not open.  Sound is on afterwards.
void EnablePortSet(uint32_t mask) noexcept;
// Every port closed (see CloseOutPort), no port wanted, sound off.
void DisablePortSet() noexcept;

// Closes one slot: owed click note-off, silence, saved volume back, reset,
// close.  Port above 31 or empty slot: nothing.
void CloseOutPort(uint32_t port) noexcept;

}  // namespace timer
