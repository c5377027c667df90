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

// The echo's masks as the host last chose them.
struct EchoChoice {
    uint32_t inputMask;
    uint32_t outputMask;
};
// A take begins (recording is off at this point): an echo that runs closes
// its devices and slots and, through the recording handler, goes on
// echoing to whichever of its slots are open again; one that does not run
// forgets its choice.  Returns the choice as it was, for a take that fails
// to start.  Host's thread.
EchoChoice HandEchoToRecording() noexcept;
// The take is over (recording is off again): the echo gets its devices
// back.  `before` is what HandEchoToRecording returned when the take did
// not start, else the choice in force.  Host's thread.
void GiveEchoBack(EchoChoice before) noexcept;
void GiveEchoBack() noexcept;

}  // namespace timer
