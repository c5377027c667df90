// The channel-event output transform: filter, transpose, scale, track, send.
#pragma once

#include <cstdint>

namespace timer {

// One channel message word (bit 31 clear) taken from the play buffer.
// Tick: yes.
void TransformAndSend(uint32_t word) noexcept;

}  // namespace timer
