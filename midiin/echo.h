// Internal interface of the MIDI echo (StartEcho, StopEcho and
// midiInputEchoHandler are its exports, timer.h).
#pragma once

#include <cstdint>

namespace timer {

// Echo the devices of `inputMask` (bit i + 1: device i) to the output slots of
// `outputMask`; while recording runs, only the output slots are opened.
// Returns 0 when an output slot did not open.  Host's thread.
uint32_t StartEchoing(uint32_t inputMask, uint32_t outputMask) noexcept;
// Every echo device and output slot closed, unless recording holds the
// devices (then the echo just stops passing on).  Host's thread.
uint32_t StopEchoing() noexcept;
// One input message passed on to the echo's output slots.  Tick: yes.
void EchoMessage(uint32_t kind, uint32_t message) noexcept;

}  // namespace timer
