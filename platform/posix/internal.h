// The services of the posix platform, gathered into one table by
// platform.cpp.  Meanings are those of the PlatformOps entries of the same
// name (engine/platform.h).  Clock, timer, window and memory are declared
// in posix_internal.h, which clock_timer.cpp and host_window.cpp include.
#pragma once

#include <cstdint>

#include "engine/platform.h"
#include "platform/posix/posix_internal.h"

namespace timer::posix {

// System MIDI outputs (midi_out.cpp) and inputs (midi_in.cpp), on the
// backend behind backend.h.  Any thread may call them.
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
