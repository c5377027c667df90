// The posix platform table: clock, timer, window and memory from this
// folder's own services, MIDI from the backend behind backend.h.
#include "engine/platform.h"

#include "platform/posix/internal.h"

namespace timer {

namespace {

constexpr PlatformOps kPosixOps = {
    .name = "posix",
    .timeGetTime = posix::TimeGetTime,
    .timeGetDevCaps = posix::TimeGetDevCaps,
    .timeBeginPeriod = posix::TimeBeginPeriod,
    .timeEndPeriod = posix::TimeEndPeriod,
    .timeSetEvent = posix::TimeSetEvent,
    .timeKillEvent = posix::TimeKillEvent,
    .midiOutGetNumDevs = posix::MidiOutGetNumDevs,
    .midiOutGetDevCaps = posix::MidiOutGetDevCaps,
    .midiOutOpen = posix::MidiOutOpen,
    .midiOutClose = posix::MidiOutClose,
    .midiOutReset = posix::MidiOutReset,
    .midiOutShortMsg = posix::MidiOutShortMsg,
    .midiOutGetVolume = posix::MidiOutGetVolume,
    .midiOutSetVolume = posix::MidiOutSetVolume,
    .midiInGetNumDevs = posix::MidiInGetNumDevs,
    .midiInGetDevCaps = posix::MidiInGetDevCaps,
    .midiInOpen = posix::MidiInOpen,
    .midiInStart = posix::MidiInStart,
    .midiInStop = posix::MidiInStop,
    .midiInReset = posix::MidiInReset,
    .midiInClose = posix::MidiInClose,
    .postMessage = posix::PostMessage,
    .isMessageWaiting = posix::IsMessageWaiting,
    .memAlloc = posix::MemAlloc,
    .memLock = posix::MemLock,
    .memPin = posix::MemPin,
    .memUnpin = posix::MemUnpin,
    .memUnlock = posix::MemUnlock,
    .memFree = posix::MemFree,
    .heapAlloc = posix::HeapAlloc,
    .heapFree = posix::HeapFree,
    .waitPause = SleepingPause,
    .waitOnWord = posix::WaitOnWord,
    .wakeWord = posix::WakeWord,
    .beginPosts = posix::BeginPosts,
    .postBatched = posix::PostBatched,
    .endPosts = posix::EndPosts,
    .midiOutLongMsg = posix::MidiOutLongMsg,
    .timeGetTimeUs = posix::TimeGetTimeUs,
    .inputArrivalUs = posix::InputArrivalUs,
    .stampNextSends = posix::StampNextSends,
};

}  // namespace

// Every call gives the same address. The table has static storage, so the caller may keep the
// pointer for the life of the program and must not free it.
const PlatformOps* NativePlatform() noexcept {
    return &kPosixOps;
}

}  // namespace timer
