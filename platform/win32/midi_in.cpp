// MIDI inputs: the system's own (winmm), passed through.
// mmsystem.h needs windows.h before it.
// clang-format off
#include <windows.h>
#include <mmsystem.h>
// clang-format on

#include "platform/win32/internal.h"

namespace timer::win32 {

namespace {

HMIDIIN In(uintptr_t handle) {
    return reinterpret_cast<HMIDIIN>(handle);
}

}  // namespace

uint32_t MidiInGetNumDevs() noexcept {
    return ::midiInGetNumDevs();
}

uint32_t MidiInGetDevCaps(uintptr_t id, MIDIINCAPSA* caps, uint32_t capsSize) noexcept {
    // capsSize bounds how many bytes winmm copies into caps.
    return ::midiInGetDevCapsA(static_cast<UINT_PTR>(id), caps, capsSize);
}

uint32_t MidiInOpen(uintptr_t* handle, uint32_t id, MidiInCallback cb, uintptr_t instance,
                    uint32_t flags) noexcept {
    // Refused before winmm is called, because the handle is stored through this pointer whatever
    // the open returns.
    if (!handle) return MMSYSERR_INVALPARAM;
    // Null from the start, so a failed open that leaves h alone stores 0 in *handle.
    HMIDIIN h = nullptr;
    // winmm calls cb as a function only when flags holds CALLBACK_FUNCTION.
    MMRESULT r = ::midiInOpen(&h, id, reinterpret_cast<DWORD_PTR>(cb), instance, flags);
    *handle = reinterpret_cast<uintptr_t>(h);
    return r;
}

uint32_t MidiInStart(uintptr_t handle) noexcept {
    return ::midiInStart(In(handle));
}
uint32_t MidiInStop(uintptr_t handle) noexcept {
    return ::midiInStop(In(handle));
}
uint32_t MidiInReset(uintptr_t handle) noexcept {
    return ::midiInReset(In(handle));
}
// winmm refuses to close an input that still has queued buffers; MidiInReset hands them back
// first.
uint32_t MidiInClose(uintptr_t handle) noexcept {
    return ::midiInClose(In(handle));
}

}  // namespace timer::win32
