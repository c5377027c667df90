// Internal interface of the output device layer.
#pragma once

#include <cstdint>

#include "timer.h"

namespace timer {

// What can be done with an open device, one table per kind of device: the
// system's (over the platform), the host's custom ones (over the registered
// procedures), and the null table of a record that holds no open device,
// which refuses everything.  The table is chosen at open and is all that
// tells the kinds apart.  Tick: shortMsg, getVolume and setVolume run on it.
struct DeviceOps {
    uint32_t (*shortMsg)(uintptr_t device, uint32_t message) noexcept;
    uint32_t (*reset)(uintptr_t device) noexcept;
    uint32_t (*getVolume)(uintptr_t device, DWORD* volume) noexcept;
    uint32_t (*setVolume)(uintptr_t device, uint32_t volume) noexcept;
    uint32_t (*getDevCaps)(uintptr_t device, MIDIOUTCAPSA* caps, UINT capsSize) noexcept;
    uint32_t (*close)(uintptr_t device) noexcept;
    // A whole system-exclusive message, already checked.
    uint32_t (*longMsg)(uintptr_t device, const uint8_t* bytes, uint32_t length) noexcept;
};

extern const DeviceOps kSystemDeviceOps;
extern const DeviceOps kCustomDeviceOps;
extern const DeviceOps kNullDeviceOps;

}  // namespace timer

// The record behind every open output (opaque in timer.h).
struct MidiOutHandle {
    const timer::DeviceOps* Ops;  // never null
    uintptr_t DeviceHandle;       // what midiOutOpen or the custom OpenProc wrote
    // A port close left for the last sender: the next record in its slot's
    // list and whether to reset first (midiout/port_slots.cpp).
    MidiOutHandle* NextDeferred;
    bool DeferredReset;
};

namespace timer {

// The library's own operations on handles it holds: trusted, no live-handle
// lookup.  Same tables and results as the exports; a null record gets the
// null table's refusal.  Tick: DeviceShortMsg
// and the volume calls run on it (no allocation, no lock).
uint32_t DeviceShortMsg(MidiOutHandle* h, uint32_t message) noexcept;
uint32_t DeviceReset(MidiOutHandle* h) noexcept;
uint32_t DeviceGetVolume(MidiOutHandle* h, DWORD* volume) noexcept;
uint32_t DeviceSetVolume(MidiOutHandle* h, uint32_t volume) noexcept;
uint32_t DeviceClose(MidiOutHandle* h) noexcept;  // frees the record
// 0xF0, data bytes below 0x80, 0xF7: a message DeviceLongMsg may be given.
bool IsWholeSysex(const uint8_t* bytes, uint32_t length) noexcept;
uint32_t DeviceLongMsg(MidiOutHandle* h, const uint8_t* bytes, uint32_t length) noexcept;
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
