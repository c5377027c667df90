// The win32 platform table: the multimedia timer and MIDI devices (winmm),
// window messages (user32) and pinned memory (kernel32), passed through
// with the system's own result codes (internal.h).
#include "engine/platform.h"

#include "platform/win32/internal.h"

namespace timer {

namespace {

using namespace win32;

constexpr PlatformOps kWin32Ops = {
    "win32",
    SysTimeGetTime,
    SysTimeGetDevCaps,
    SysTimeBeginPeriod,
    SysTimeEndPeriod,
    win32::TimeSetEvent,
    win32::TimeKillEvent,
    SysMidiOutGetNumDevs,
    SysMidiOutGetDevCaps,
    SysMidiOutOpen,
    SysMidiOutClose,
    SysMidiOutReset,
    SysMidiOutShortMsg,
    SysMidiOutGetVolume,
    SysMidiOutSetVolume,
    SysMidiInGetNumDevs,
    SysMidiInGetDevCaps,
    SysMidiInOpen,
    SysMidiInStart,
    SysMidiInStop,
    SysMidiInReset,
    SysMidiInClose,
    SysPostMessage,
    SysIsMessageWaiting,
    SysMemAlloc,
    SysMemLock,
    SysMemPin,
    SysMemUnpin,
    SysMemUnlock,
    SysMemFree,
    SysHeapAlloc,
    SysHeapFree,
};

}  // namespace

const PlatformOps* NativePlatform() noexcept {
    return &kWin32Ops;
}

}  // namespace timer
