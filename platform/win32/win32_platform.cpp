// The win32 platform table: the multimedia timer and MIDI devices (winmm),
// window messages (user32) and pinned memory (kernel32), passed through
// with the system's own result codes.
// mmsystem.h needs windows.h before it.
// clang-format off
#include <windows.h>
#include <mmsystem.h>
// clang-format on

#include <cstdlib>

#include "engine/platform.h"
#include "platform/win32/win32_internal.h"

namespace timer {

namespace {

// Tick: yes.
uint32_t SysTimeGetTime() {
    // Milliseconds in 32 bits, wrapping to 0 after about 49.7 days (4294967296 / 86400000), so
    // readings are to be compared by wrapped difference, as SongTimeNow does.
    return ::timeGetTime();
}

// A null caps is refused before the system is asked. When the query fails, *caps keeps its old
// contents, so the result must be checked before the periods are used.
uint32_t SysTimeGetDevCaps(TimerCaps* caps) {
    if (!caps) return TIMERR_NOCANDO;
    TIMECAPS tc{};
    MMRESULT r = ::timeGetDevCaps(&tc, sizeof tc);
    if (r == MMSYSERR_NOERROR) {
        caps->periodMin = tc.wPeriodMin;
        caps->periodMax = tc.wPeriodMax;
    }
    return r;
}

// Each successful call needs a matching SysTimeEndPeriod with the same periodMs, or the request
// for that resolution stays in force.
uint32_t SysTimeBeginPeriod(uint32_t periodMs) {
    return ::timeBeginPeriod(periodMs);
}
uint32_t SysTimeEndPeriod(uint32_t periodMs) {
    return ::timeEndPeriod(periodMs);
}

uint32_t SysMidiOutGetNumDevs() {
    return ::midiOutGetNumDevs();
}

// The first argument is pointer-sized because winmm takes either a device number or an open handle
// there; 32 bits could cut a handle short.
uint32_t SysMidiOutGetDevCaps(uintptr_t idOrHandle, MIDIOUTCAPSA* caps, uint32_t capsSize) {
    return ::midiOutGetDevCapsA(static_cast<UINT_PTR>(idOrHandle), caps, capsSize);
}

uint32_t SysMidiOutOpen(uintptr_t* handle, uint32_t id, uintptr_t callback, uintptr_t instance,
                        uint32_t flags) {
    if (!handle) return MMSYSERR_INVALPARAM;
    HMIDIOUT h = nullptr;
    // The handle is stored whatever the result; h begins null, so a failed open does not leave the
    // caller's previous value in place.
    MMRESULT r = ::midiOutOpen(&h, id, callback, instance, flags);
    *handle = reinterpret_cast<uintptr_t>(h);
    return r;
}

HMIDIOUT Out(uintptr_t handle) {
    return reinterpret_cast<HMIDIOUT>(handle);
}
HMIDIIN In(uintptr_t handle) {
    return reinterpret_cast<HMIDIIN>(handle);
}

// winmm can refuse to close while long buffers are still queued; the handle then stays open, so
// the result matters.
uint32_t SysMidiOutClose(uintptr_t handle) {
    return ::midiOutClose(Out(handle));
}
uint32_t SysMidiOutReset(uintptr_t handle) {
    return ::midiOutReset(Out(handle));
}
// Tick: yes.
uint32_t SysMidiOutShortMsg(uintptr_t handle, uint32_t message) {
    return ::midiOutShortMsg(Out(handle), message);
}

uint32_t SysMidiOutGetVolume(uintptr_t handle, uint32_t* volume) {
    // winmm writes a DWORD, a type distinct from uint32_t, hence the local. It is copied out only
    // on success and only if the caller gave a place for it.
    DWORD v = 0;
    MMRESULT r = ::midiOutGetVolume(Out(handle), &v);
    if (r == MMSYSERR_NOERROR && volume) *volume = v;
    return r;
}

uint32_t SysMidiOutSetVolume(uintptr_t handle, uint32_t volume) {
    return ::midiOutSetVolume(Out(handle), volume);
}

uint32_t SysMidiInGetNumDevs() {
    return ::midiInGetNumDevs();
}

uint32_t SysMidiInGetDevCaps(uintptr_t id, MIDIINCAPSA* caps, uint32_t capsSize) {
    return ::midiInGetDevCapsA(static_cast<UINT_PTR>(id), caps, capsSize);
}

uint32_t SysMidiInOpen(uintptr_t* handle, uint32_t id, MidiInCallback cb, uintptr_t instance,
                       uint32_t flags) {
    if (!handle) return MMSYSERR_INVALPARAM;
    HMIDIIN h = nullptr;
    // flags go on unchanged and must mark cb as a function, since the cast leaves winmm only a
    // number.
    MMRESULT r = ::midiInOpen(&h, id, reinterpret_cast<DWORD_PTR>(cb), instance, flags);
    *handle = reinterpret_cast<uintptr_t>(h);
    return r;
}

uint32_t SysMidiInStart(uintptr_t handle) {
    return ::midiInStart(In(handle));
}
uint32_t SysMidiInStop(uintptr_t handle) {
    return ::midiInStop(In(handle));
}
uint32_t SysMidiInReset(uintptr_t handle) {
    return ::midiInReset(In(handle));
}
// Buffers still queued for input make winmm refuse the close; SysMidiInReset beforehand hands them
// back.
uint32_t SysMidiInClose(uintptr_t handle) {
    return ::midiInClose(In(handle));
}

// Tick: yes (PostMessageW never waits for the receiving thread).
void SysPostMessage(HWND window, uint32_t message, uint32_t wParam, uint32_t lParam) {
    ::PostMessageW(window, message, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam));
}

// Sees only the queue of the calling thread, as the system does.
bool SysIsMessageWaiting(HWND window, uint32_t message) {
    MSG m;
    // Equal bounds let just this message number through, except that 0 for both means no filter at
    // all. PM_NOREMOVE leaves the message queued for the host's own loop.
    return ::PeekMessageW(&m, window, message, message, PM_NOREMOVE) != FALSE;
}

// Without GMEM_MOVEABLE the block is fixed, and without GMEM_ZEROINIT its contents are undefined.
// A failed allocation gives 0.
uintptr_t SysMemAlloc(uint32_t size) {
    return reinterpret_cast<uintptr_t>(::GlobalAlloc(GMEM_DDESHARE, size));
}
void* SysMemLock(uintptr_t memory) {
    return ::GlobalLock(reinterpret_cast<HGLOBAL>(memory));
}
// The buffers stay usable when the system refuses to pin them (a working
// set too small): the result is not looked at.
void SysMemPin(void* address, uint32_t size) {
    ::VirtualLock(address, size);
}
// Works on whole pages and pins do not nest: unpinning one buffer also releases a neighbour that
// shares its page.
void SysMemUnpin(void* address, uint32_t size) {
    ::VirtualUnlock(address, size);
}
// GlobalUnlock may also return 0 when the last lock is released normally, so its bare result would
// not show a failure.
void SysMemUnlock(uintptr_t memory) {
    ::GlobalUnlock(reinterpret_cast<HGLOBAL>(memory));
}
// Success gives 0; a failure gives the same handle back, so a nonzero result means the block was
// not freed.
uintptr_t SysMemFree(uintptr_t memory) {
    return reinterpret_cast<uintptr_t>(::GlobalFree(reinterpret_cast<HGLOBAL>(memory)));
}

// The record is uninitialised, and null when the heap is exhausted. It must go back through
// SysHeapFree, not SysMemFree, as the two use different allocators.
void* SysHeapAlloc(size_t size) {
    return std::malloc(size);
}
void SysHeapFree(void* p) {
    std::free(p);
}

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
};

}  // namespace

const PlatformOps* NativePlatform() noexcept {
    return &kWin32Ops;
}

}  // namespace timer
