// The win32 platform table: the multimedia timer and MIDI devices (winmm),
// window messages (user32) and pinned memory (kernel32), passed through
// with the system's own result codes (internal.h).
#include "engine/platform.h"

#include "platform/win32/internal.h"

namespace timer {

namespace {

using namespace win32;

constexpr PlatformOps kWin32Ops = {
    .name = "win32",
    .timeGetTime = SysTimeGetTime,
    .timeGetDevCaps = SysTimeGetDevCaps,
    .timeBeginPeriod = SysTimeBeginPeriod,
    .timeEndPeriod = SysTimeEndPeriod,
    .timeSetEvent = win32::TimeSetEvent,
    .timeKillEvent = win32::TimeKillEvent,
    .midiOutGetNumDevs = SysMidiOutGetNumDevs,
    .midiOutGetDevCaps = SysMidiOutGetDevCaps,
    .midiOutOpen = SysMidiOutOpen,
    .midiOutClose = SysMidiOutClose,
    .midiOutReset = SysMidiOutReset,
    .midiOutShortMsg = SysMidiOutShortMsg,
    .midiOutGetVolume = SysMidiOutGetVolume,
    .midiOutSetVolume = SysMidiOutSetVolume,
    .midiInGetNumDevs = SysMidiInGetNumDevs,
    .midiInGetDevCaps = SysMidiInGetDevCaps,
    .midiInOpen = SysMidiInOpen,
    .midiInStart = SysMidiInStart,
    .midiInStop = SysMidiInStop,
    .midiInReset = SysMidiInReset,
    .midiInClose = SysMidiInClose,
    .postMessage = SysPostMessage,
    .isMessageWaiting = SysIsMessageWaiting,
    .memAlloc = SysMemAlloc,
    .memLock = SysMemLock,
    .memPin = SysMemPin,
    .memUnpin = SysMemUnpin,
    .memUnlock = SysMemUnlock,
    .memFree = SysMemFree,
    .heapAlloc = SysHeapAlloc,
    .heapFree = SysHeapFree,
    .waitPause = SleepingPause,
    .waitOnWord = NapOnWord,
    .wakeWord = NoWordToWake,
    .beginPosts = SysBeginPosts,
    .postBatched = SysPostBatched,
    .endPosts = SysEndPosts,
};

}  // namespace

const PlatformOps* NativePlatform() noexcept {
    return &kWin32Ops;
}

}  // namespace timer
