// MIDI outputs: the system's own (winmm), passed through.
// mmsystem.h needs windows.h before it.
// clang-format off
#include <windows.h>
#include <mmsystem.h>
// clang-format on

#include "platform/win32/internal.h"

namespace timer::win32 {

namespace {

HMIDIOUT Out(uintptr_t handle) {
    return reinterpret_cast<HMIDIOUT>(handle);
}

}  // namespace

uint32_t MidiOutGetNumDevs() noexcept {
    return ::midiOutGetNumDevs();
}

// winmm accepts either a device id or an open output's handle here, so the value goes through as
// an integer, without Out.
uint32_t MidiOutGetDevCaps(uintptr_t idOrHandle, MIDIOUTCAPSA* caps, uint32_t capsSize) noexcept {
    return ::midiOutGetDevCapsA(static_cast<UINT_PTR>(idOrHandle), caps, capsSize);
}

uint32_t MidiOutOpen(uintptr_t* handle, uint32_t id, uintptr_t callback, uintptr_t instance,
                     uint32_t flags) noexcept {
    if (!handle) return MMSYSERR_INVALPARAM;
    // A failed open that leaves h alone therefore stores 0 in *handle, which is written whatever
    // the result.
    HMIDIOUT h = nullptr;
    MMRESULT r = ::midiOutOpen(&h, id, callback, instance, flags);
    *handle = reinterpret_cast<uintptr_t>(h);
    return r;
}

uint32_t MidiOutClose(uintptr_t handle) noexcept {
    return ::midiOutClose(Out(handle));
}
uint32_t MidiOutReset(uintptr_t handle) noexcept {
    return ::midiOutReset(Out(handle));
}
// Tick: yes.
uint32_t MidiOutShortMsg(uintptr_t handle, uint32_t message) noexcept {
    // The status byte is lowest: 0x7F3C90 is a note-on for note 60 at velocity 127 on the first
    // channel.
    return ::midiOutShortMsg(Out(handle), message);
}

uint32_t MidiOutGetVolume(uintptr_t handle, uint32_t* volume) noexcept {
    DWORD v = 0;
    MMRESULT r = ::midiOutGetVolume(Out(handle), &v);
    // *volume keeps its old value on failure; a null volume still yields the result code.
    if (r == MMSYSERR_NOERROR && volume) *volume = v;
    return r;
}

uint32_t MidiOutSetVolume(uintptr_t handle, uint32_t volume) noexcept {
    return ::midiOutSetVolume(Out(handle), volume);
}

}  // namespace timer::win32
