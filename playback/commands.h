// Internal interface of the channel messages and control commands (MidiMessage
// is their export, timer.h).
#pragma once

#include <cstdint>

namespace timer {

// A channel message sent at once (bit 31 clear), or one control command.
// Tick: yes for commands, but those that open or close devices; a channel
// message may open ports.
uint32_t RunMidiMessage(uint32_t word, int32_t value) noexcept;

}  // namespace timer
