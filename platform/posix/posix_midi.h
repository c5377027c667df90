// The MIDI half of the posix platform: system output and input devices.
// The posix platform table calls these; the meaning, arguments and results
// are those of the PlatformOps entries of the same name (engine/platform.h).
// Any thread may call them.
#pragma once

#include <cstdint>

#include "engine/platform.h"

namespace timer::posix {

uint32_t MidiOutGetNumDevs() noexcept;
uint32_t MidiOutGetDevCaps(uintptr_t idOrHandle, MIDIOUTCAPSA* caps, uint32_t capsSize) noexcept;
uint32_t MidiOutOpen(uintptr_t* handle, uint32_t id, uintptr_t callback, uintptr_t instance,
                     uint32_t flags) noexcept;
uint32_t MidiOutClose(uintptr_t handle) noexcept;
uint32_t MidiOutReset(uintptr_t handle) noexcept;
uint32_t MidiOutShortMsg(uintptr_t handle, uint32_t message) noexcept;
uint32_t MidiOutGetVolume(uintptr_t handle, uint32_t* volume) noexcept;
uint32_t MidiOutSetVolume(uintptr_t handle, uint32_t volume) noexcept;

uint32_t MidiInGetNumDevs() noexcept;
uint32_t MidiInGetDevCaps(uintptr_t id, MIDIINCAPSA* caps, uint32_t capsSize) noexcept;
uint32_t MidiInOpen(uintptr_t* handle, uint32_t id, MidiInCallback cb, uintptr_t instance,
                    uint32_t flags) noexcept;
uint32_t MidiInStart(uintptr_t handle) noexcept;
uint32_t MidiInStop(uintptr_t handle) noexcept;
uint32_t MidiInReset(uintptr_t handle) noexcept;
uint32_t MidiInClose(uintptr_t handle) noexcept;

}  // namespace timer::posix
