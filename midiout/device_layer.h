// Internal interface of the output device layer.
#pragma once

#include <cstdint>

#include "timer.h"

// The record behind every open output (opaque in timer.h).
struct MidiOutHandle {
    uint32_t Kind;           // 0 = system device, 1 = custom device
    uintptr_t DeviceHandle;  // what midiOutOpen or the custom OpenProc wrote
};

namespace timer {

constexpr uint32_t kKindSystem = 0;
constexpr uint32_t kKindCustom = 1;

// The library's own operations on handles it holds: trusted, no live-handle
// lookup.  Same dispatch and results as the exports.  Tick: DeviceShortMsg
// and the volume calls run on it (no allocation, no lock).
uint32_t DeviceShortMsg(MidiOutHandle* h, uint32_t message) noexcept;
uint32_t DeviceReset(MidiOutHandle* h) noexcept;
uint32_t DeviceGetVolume(MidiOutHandle* h, DWORD* volume) noexcept;
uint32_t DeviceSetVolume(MidiOutHandle* h, uint32_t volume) noexcept;
uint32_t DeviceClose(MidiOutHandle* h) noexcept;  // frees the record
// The custom devices and then the system ones: the numbers DeviceOpen takes.
uint32_t DeviceCount() noexcept;
// Opens by unified device number.  0: *out is the new record.  7 when the
// record cannot be allocated (*out untouched); any other refusal: *out null.
uint32_t DeviceOpen(MidiOutHandle** out, uint32_t device, uintptr_t callback, uintptr_t instance,
                    uint32_t flags) noexcept;

// True when p is a handle that MidiOutOpen returned and MidiOutClose has not
// freed.  Never dereferences p.
bool IsLiveHandle(const void* p) noexcept;
// Enter a freshly opened record into the live set; false when the set has
// no room for it (the open then fails as out of memory).
bool AddLiveHandle(const void* p) noexcept;
// Take a record out of the live set; false when it was not in it.  Only one
// of two concurrent removals of the same record succeeds.
bool RemoveLiveHandle(const void* p) noexcept;
// Every record allocated and not yet freed is noted, so that a reset can
// give it back.
void NoteRecordAllocated(const void* p) noexcept;
void NoteRecordFreed(const void* p) noexcept;
// Forget every live handle and free every record still allocated (engine
// reset by the sim and tests, while nothing else runs; the devices are not
// closed).
void ResetDeviceLayer() noexcept;

}  // namespace timer
