// The mapper (midi_mapper.cpp): device -1, the library's own output port.
#pragma once

#include <cstdint>
#include <string>

#include "engine/platform.h"
#include "platform/posix/backend.h"

namespace timer::posix::midi {

// Device id -1 as a 32-bit or a pointer-wide value.
constexpr bool IsMapperValue(uintptr_t v) noexcept {
    return v == uintptr_t{0xFFFFFFFFu} || v == ~uintptr_t{0};
}
// The backend and port behind the mapper; MMSYSERR_NODRIVER when no MIDI
// system runs.  Call with SystemLock() held.
uint32_t FindMapper(Backend** backend, OutPort** port);
// Capabilities of an output: the mapper or a device port of that name.
void DescribeOutput(MIDIOUTCAPSA* caps, const std::string& name, bool mapper) noexcept;

}  // namespace timer::posix::midi
