// Internal interface of the output port set (EnableSound and DisableSound are
// exports, timer.h).
#pragma once

#include <cstdint>

namespace timer {

// Closes one slot: owed click note-off, silence, saved volume back, reset,
// close.  Port above 31 or empty slot: nothing.
void CloseOutPort(uint32_t port) noexcept;

}  // namespace timer
