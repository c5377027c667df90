/*
 * Connects the engine's MIDI output calls to a table of at most eight OutputDevice objects, and
 * supplies the clock that stamps messages. RegisterCustomDevices fills the table, publishes its
 * count and then registers the callbacks. Each callback that takes a device number or handle looks
 * the object up in the table and forwards to it, or returns an error code if there is none. The
 * table holds plain pointers and never deletes them, so the devices must outlive their use by the
 * engine.
 */
#include "custom_devices.h"

#include <time.h>

#include <algorithm>
#include <cstring>

namespace timerhost {

namespace {
// Null means the system's monotonic clock.
std::atomic<uint64_t (*)() noexcept> gDeviceClock{nullptr};
}  // namespace

// Passing null goes back to the system clock. Stamps from two clocks can't be compared, so switch
// only while nothing is being timed.
void SetDeviceClock(uint64_t (*clock)() noexcept) {
    gDeviceClock.store(clock, std::memory_order_release);
}

uint64_t MonotonicNs() noexcept {
    if (auto* clock = gDeviceClock.load(std::memory_order_acquire)) return clock();
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

namespace {

constexpr size_t kMaxDevices = 8;
// Device handles we hand out: far above any device number.
constexpr UINT_PTR kHandleBase = 0x7D000000;

std::atomic<OutputDevice*> gDevices[kMaxDevices];
std::atomic<uint32_t> gCount{0};
std::vector<OutputDevice*> gList;

// A handle is the base plus the table index: 0x7D000002 is device 2. The range check comes before
// the subtraction, which would otherwise wrap for small values, and the index must also be below
// the published count.
OutputDevice* ByHandle(UINT_PTR handle) {
    if (handle < kHandleBase || handle >= kHandleBase + kMaxDevices) return nullptr;
    const size_t i = handle - kHandleBase;
    return i < gCount.load(std::memory_order_acquire) ? gDevices[i].load(std::memory_order_acquire) : nullptr;
}

OutputDevice* ByNumber(UINT_PTR number) {
    return number < gCount.load(std::memory_order_acquire) ? gDevices[number].load(std::memory_order_acquire)
                                                           : nullptr;
}

UINT TIMERAPI GetNumDevs() {
    return gCount.load(std::memory_order_acquire);
}

MMRESULT TIMERAPI GetDevCaps(UINT_PTR deviceOrHandle, MIDIOUTCAPSA* caps, UINT capsSize) {
    // Accepts either form. The two can't be confused, since numbers stay below 8 and handles start
    // at kHandleBase.
    OutputDevice* d = ByNumber(deviceOrHandle);
    if (!d) d = ByHandle(deviceOrHandle);
    if (!d || !caps) return MMSYSERR_BADDEVICEID;
    MIDIOUTCAPSA c{};
    c.wMid = 0xFFFF;
    c.wPid = 1;
    c.vDriverVersion = 0x0100;
    const std::string name = d->Name();
    // The struct was zeroed and the last byte is never written, so a name that is too long is cut
    // but still terminated.
    std::strncpy(c.szPname, name.c_str(), MAXPNAMELEN - 1);
    c.wTechnology = d->Technology();
    c.wVoices = d->Technology() == MOD_SYNTH ? 256 : 0;
    c.wNotes = d->Technology() == MOD_SYNTH ? 256 : 0;
    c.wChannelMask = 0xFFFF;
    c.dwSupport = MIDICAPS_VOLUME | MIDICAPS_LRVOLUME;
    // A caller with a smaller struct gets only the leading part that fits.
    std::memcpy(caps, &c, std::min<size_t>(capsSize, sizeof c));
    return MMSYSERR_NOERROR;
}

MMRESULT TIMERAPI Open(UINT_PTR* deviceHandle, UINT device, DWORD_PTR, DWORD_PTR, DWORD) {
    OutputDevice* d = ByNumber(device);
    if (!d || !deviceHandle) return MMSYSERR_BADDEVICEID;
    // The device's own error code is passed on, and the caller's handle is left untouched.
    const uint32_t rc = d->Open();
    if (rc != MMSYSERR_NOERROR) return rc;
    *deviceHandle = kHandleBase + device;
    return MMSYSERR_NOERROR;
}

MMRESULT TIMERAPI Close(UINT_PTR handle) {
    OutputDevice* d = ByHandle(handle);
    if (!d) return MMSYSERR_INVALHANDLE;
    d->Close();
    return MMSYSERR_NOERROR;
}

// Tick: yes.
MMRESULT TIMERAPI Reset(UINT_PTR handle) {
    OutputDevice* d = ByHandle(handle);
    if (!d) return MMSYSERR_INVALHANDLE;
    d->Reset();
    return MMSYSERR_NOERROR;
}

// Tick: yes.
MMRESULT TIMERAPI ShortMsg(UINT_PTR handle, DWORD message) {
    OutputDevice* d = ByHandle(handle);
    if (!d) return MMSYSERR_INVALHANDLE;
    // The engine may leave its port number in the top byte.
    d->Send(message & 0xFFFFFF);
    return MMSYSERR_NOERROR;
}

// Tick: yes.
MMRESULT TIMERAPI GetVolume(UINT_PTR handle, DWORD* volume) {
    OutputDevice* d = ByHandle(handle);
    if (!d) return MMSYSERR_INVALHANDLE;
    if (!volume) return MMSYSERR_INVALPARAM;
    *volume = d->Volume();
    return MMSYSERR_NOERROR;
}

// Taking the levels ourselves keeps the engine from scaling velocities.
// Tick: yes.
MMRESULT TIMERAPI SetVolume(UINT_PTR handle, DWORD volume) {
    OutputDevice* d = ByHandle(handle);
    if (!d) return MMSYSERR_INVALHANDLE;
    d->SetVolume(volume);
    return MMSYSERR_NOERROR;
}

}  // namespace

void RegisterCustomDevices(const std::vector<OutputDevice*>& devices) {
    // Devices past the eighth are ignored.
    const size_t n = std::min(devices.size(), kMaxDevices);
    for (size_t i = 0; i < n; ++i) gDevices[i].store(devices[i], std::memory_order_release);
    // A plain vector without synchronisation: register before other threads read CustomDevices.
    gList.assign(devices.begin(), devices.begin() + static_cast<ptrdiff_t>(n));
    // Stored after the pointers, with release order, so that a lookup that sees the new count also
    // sees the entries below it.
    gCount.store(static_cast<uint32_t>(n), std::memory_order_release);
    RegisterCustomMidiOutGetDevCapsAProc(GetDevCaps);
    RegisterCustomMidiOutOpenProc(Open);
    RegisterCustomMidiOutCloseProc(Close);
    RegisterCustomMidiOutResetProc(Reset);
    RegisterCustomMidiOutShortMsgProc(ShortMsg);
    RegisterCustomMidiOutGetVolumeProc(GetVolume);
    RegisterCustomMidiOutSetVolumeProc(SetVolume);
    // Last: from now on the engine counts the devices.
    RegisterCustomMidiOutGetNumDevsProc(GetNumDevs);
}

// Holds the devices actually registered, in number order; the next registration changes the same
// vector.
const std::vector<OutputDevice*>& CustomDevices() {
    return gList;
}

}  // namespace timerhost
