// The posix platform table: clock, timer, window and memory from this
// folder's own services, MIDI from the backend behind backend.h.
#include "engine/platform.h"

#include "platform/posix/internal.h"

namespace timer {

namespace {

constexpr PlatformOps kPosixOps = {
    "posix",
    posix::TimeGetTime,
    posix::TimeGetDevCaps,
    posix::TimeBeginPeriod,
    posix::TimeEndPeriod,
    posix::TimeSetEvent,
    posix::TimeKillEvent,
    posix::MidiOutGetNumDevs,
    posix::MidiOutGetDevCaps,
    posix::MidiOutOpen,
    posix::MidiOutClose,
    posix::MidiOutReset,
    posix::MidiOutShortMsg,
    posix::MidiOutGetVolume,
    posix::MidiOutSetVolume,
    posix::MidiInGetNumDevs,
    posix::MidiInGetDevCaps,
    posix::MidiInOpen,
    posix::MidiInStart,
    posix::MidiInStop,
    posix::MidiInReset,
    posix::MidiInClose,
    posix::PostMessage,
    posix::IsMessageWaiting,
    posix::MemAlloc,
    posix::MemLock,
    posix::MemPin,
    posix::MemUnpin,
    posix::MemUnlock,
    posix::MemFree,
    posix::HeapAlloc,
    posix::HeapFree,
};

}  // namespace

const PlatformOps* NativePlatform() noexcept {
    return &kPosixOps;
}

}  // namespace timer
