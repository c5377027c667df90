// The win32 platform table: the multimedia timer and MIDI devices (winmm),
// window messages (user32) and pinned memory (kernel32), passed through
// with the system's own result codes (internal.h).
#include "engine/platform.h"

#include "platform/win32/internal.h"

namespace timer {

namespace {

constexpr PlatformOps kWin32Ops = {
    .name = "win32",
    .timeGetTime = win32::TimeGetTime,
    .timeGetDevCaps = win32::TimeGetDevCaps,
    .timeBeginPeriod = win32::TimeBeginPeriod,
    .timeEndPeriod = win32::TimeEndPeriod,
    .timeSetEvent = win32::TimeSetEvent,
    .timeKillEvent = win32::TimeKillEvent,
    .midiOutGetNumDevs = win32::MidiOutGetNumDevs,
    .midiOutGetDevCaps = win32::MidiOutGetDevCaps,
    .midiOutOpen = win32::MidiOutOpen,
    .midiOutClose = win32::MidiOutClose,
    .midiOutReset = win32::MidiOutReset,
    .midiOutShortMsg = win32::MidiOutShortMsg,
    .midiOutGetVolume = win32::MidiOutGetVolume,
    .midiOutSetVolume = win32::MidiOutSetVolume,
    .midiInGetNumDevs = win32::MidiInGetNumDevs,
    .midiInGetDevCaps = win32::MidiInGetDevCaps,
    .midiInOpen = win32::MidiInOpen,
    .midiInStart = win32::MidiInStart,
    .midiInStop = win32::MidiInStop,
    .midiInReset = win32::MidiInReset,
    .midiInClose = win32::MidiInClose,
    .postMessage = win32::PostMessage,
    .isMessageWaiting = win32::IsMessageWaiting,
    .memAlloc = win32::MemAlloc,
    .memLock = win32::MemLock,
    .memPin = win32::MemPin,
    .memUnpin = win32::MemUnpin,
    .memUnlock = win32::MemUnlock,
    .memFree = win32::MemFree,
    .heapAlloc = win32::HeapAlloc,
    .heapFree = win32::HeapFree,
    .waitPause = SleepingPause,
    .waitOnWord = NapOnWord,
    .wakeWord = NoWordToWake,
    .beginPosts = win32::BeginPosts,
    .postBatched = win32::PostBatched,
    .endPosts = win32::EndPosts,
    // No system exclusive through this table.
    .midiOutLongMsg = nullptr,
    .timeGetTimeUs = win32::TimeGetTimeUs,
    .inputArrivalUs = win32::InputArrivalUs,
    .stampNextSends = nullptr,  // sends go out when made
};

}  // namespace

// The table has static storage: the pointer stays valid for the whole run and is not to be freed.
const PlatformOps* NativePlatform() noexcept {
    return &kWin32Ops;
}

}  // namespace timer
