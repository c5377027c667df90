// One device layer over the system's MIDI outputs and the host's custom ones.
//
// Unified numbering: custom devices 0..c-1 first, system devices after them,
// -1 the system mapper.  c and s are asked afresh at every operation that
// needs them, because the host may change its device list at any time.
//
// The exports take handles from the host and check them against the live
// set (live_handles.cpp) before reading them; the Device* functions are the
// library's own path for handles it holds itself and pay nothing for that.
// Every procedure slot is read once per operation, so a registration that
// runs meanwhile is seen either wholly before or wholly after.
//
// What tells a system device from a custom one is the operations table the
// record points to, chosen once at open; a record that holds no device
// (still opening, or closing) points to the null table, which refuses.
#include "midiout/device_layer.h"

#include "engine/export.h"
#include "engine/platform.h"
#include "engine/state.h"

namespace timer {

namespace {

constexpr uint32_t kMapper = 0xFFFFFFFFu;
// What opening a custom device number returns while no OpenProc is
// registered: there is no driver to open it with.
constexpr uint32_t kNoOpenProc = MMSYSERR_NODRIVER;

uint32_t CustomCount() noexcept {
    const CustomMidiOutGetNumDevsProc proc = g.CustomMidiOutProcs.GetNumDevs;
    if (!proc) return 0;
    CallbackScope inside;
    return proc();
}

bool IsMapperValue(UINT_PTR v) noexcept {
    return v == static_cast<UINT_PTR>(kMapper) || v == static_cast<UINT_PTR>(-1);
}

// ---- The system's devices, over the platform ---------------------------

// Tick: yes.
uint32_t SystemShortMsg(uintptr_t d, uint32_t message) noexcept {
    return os::MidiOutShortMsg(d, message);
}
uint32_t SystemReset(uintptr_t d) noexcept {
    return os::MidiOutReset(d);
}
// Tick: yes.
uint32_t SystemGetVolume(uintptr_t d, DWORD* volume) noexcept {
    // No variable to read into: refused here, alike on every platform
    // (some would write through it, some not look at it).
    if (!volume) return MMSYSERR_INVALPARAM;
    // DWORD and uint32_t are distinct types on Windows: read into one of
    // the platform's and hand the value on as the system call would.
    uint32_t v = 0;
    const uint32_t r = os::MidiOutGetVolume(d, &v);
    if (r == MMSYSERR_NOERROR) *volume = v;
    return r;
}
// Tick: yes.
uint32_t SystemSetVolume(uintptr_t d, uint32_t volume) noexcept {
    return os::MidiOutSetVolume(d, volume);
}
uint32_t SystemGetDevCaps(uintptr_t d, MIDIOUTCAPSA* caps, UINT capsSize) noexcept {
    return os::MidiOutGetDevCaps(d, caps, capsSize);
}
uint32_t SystemClose(uintptr_t d) noexcept {
    return os::MidiOutClose(d);
}
uint32_t SystemLongMsg(uintptr_t d, const uint8_t* bytes, uint32_t length) noexcept {
    return os::MidiOutLongMsg(d, bytes, length);
}

// ---- The host's custom devices, over the registered procedures ---------
// An empty slot refuses as a handle the host does not know.  Every call of
// a procedure is a callback scope: what it calls back must not wait.

// Tick: yes.
uint32_t CustomShortMsg(uintptr_t d, uint32_t message) noexcept {
    const CustomMidiOutShortMsgProc proc = g.CustomMidiOutProcs.ShortMsg;
    if (!proc) return MMSYSERR_INVALHANDLE;
    CallbackScope inside;
    return proc(d, message);
}
uint32_t CustomReset(uintptr_t d) noexcept {
    const CustomMidiOutResetProc proc = g.CustomMidiOutProcs.Reset;
    if (!proc) return MMSYSERR_INVALHANDLE;
    CallbackScope inside;
    return proc(d);
}
// Tick: yes.
uint32_t CustomGetVolume(uintptr_t d, DWORD* volume) noexcept {
    // The caller's variable goes to the device as it is, null or not.
    const CustomMidiOutGetVolumeProc proc = g.CustomMidiOutProcs.GetVolume;
    if (!proc) return MMSYSERR_INVALHANDLE;
    CallbackScope inside;
    return proc(d, volume);
}
// Tick: yes.
uint32_t CustomSetVolume(uintptr_t d, uint32_t volume) noexcept {
    const CustomMidiOutSetVolumeProc proc = g.CustomMidiOutProcs.SetVolume;
    if (!proc) return MMSYSERR_INVALHANDLE;
    CallbackScope inside;
    return proc(d, volume);
}
uint32_t CustomGetDevCaps(uintptr_t d, MIDIOUTCAPSA* caps, UINT capsSize) noexcept {
    const CustomMidiOutGetDevCapsAProc proc = g.CustomMidiOutProcs.GetDevCapsA;
    if (!proc) return MMSYSERR_BADDEVICEID;
    CallbackScope inside;
    return proc(d, caps, capsSize);
}
// The custom procedures have no long message to send it through.
uint32_t CustomLongMsg(uintptr_t, const uint8_t*, uint32_t) noexcept {
    return MMSYSERR_NOTSUPPORTED;
}
uint32_t CustomClose(uintptr_t d) noexcept {
    const CustomMidiOutCloseProc proc = g.CustomMidiOutProcs.Close;
    if (!proc) return MMSYSERR_INVALHANDLE;
    CallbackScope inside;
    return proc(d);
}

// ---- No open device: every operation refused ----------------------------

// Tick: yes.
uint32_t NullShortMsg(uintptr_t, uint32_t) noexcept {
    return MMSYSERR_INVALHANDLE;
}
uint32_t NullReset(uintptr_t) noexcept {
    return MMSYSERR_INVALHANDLE;
}
// Tick: yes.
uint32_t NullGetVolume(uintptr_t, DWORD*) noexcept {
    return MMSYSERR_INVALHANDLE;
}
// Tick: yes.
uint32_t NullSetVolume(uintptr_t, uint32_t) noexcept {
    return MMSYSERR_INVALHANDLE;
}
uint32_t NullGetDevCaps(uintptr_t, MIDIOUTCAPSA*, UINT) noexcept {
    return MMSYSERR_BADDEVICEID;
}
uint32_t NullClose(uintptr_t) noexcept {
    return MMSYSERR_INVALHANDLE;
}
uint32_t NullLongMsg(uintptr_t, const uint8_t*, uint32_t) noexcept {
    return MMSYSERR_INVALHANDLE;
}

// What a null record stands for: no device, the null table.
constinit const MidiOutHandle kNoDevice = {&kNullDeviceOps, 0, nullptr, false};

// Tick: yes.
const MidiOutHandle& RecordOf(const MidiOutHandle* h) noexcept {
    return h ? *h : kNoDevice;
}

// Allocates a record and opens the device into it, choosing its table.  On
// success *rec is the record; otherwise *rec is null and *noMemory tells
// whether the record itself could not be allocated.
uint32_t OpenRecord(MidiOutHandle** rec, uint32_t device, uintptr_t callback, uintptr_t instance,
                    uint32_t flags, bool* noMemory) noexcept {
    *rec = nullptr;
    *noMemory = false;
    auto* h = static_cast<MidiOutHandle*>(os::RecordAlloc(sizeof(MidiOutHandle)));
    if (!h) {
        *noMemory = true;
        return MMSYSERR_NOMEM;
    }
    NoteRecordAllocated(h);
    h->Ops = &kNullDeviceOps;
    h->DeviceHandle = 0;
    h->NextDeferred = nullptr;
    h->DeferredReset = false;
    uint32_t r;
    const uint32_t c = CustomCount();
    const DeviceOps* ops;
    if (device < c) {
        ops = &kCustomDeviceOps;
        const CustomMidiOutOpenProc open = g.CustomMidiOutProcs.Open;
        UINT_PTR written = 0;
        CallbackScope inside;
        r = open ? open(&written, device, callback, instance, flags) : kNoOpenProc;
        h->DeviceHandle = written;
    } else {
        ops = &kSystemDeviceOps;
        const uint32_t n = device == kMapper ? kMapper : device - c;
        r = os::MidiOutOpen(&h->DeviceHandle, n, callback, instance, flags);
    }
    if (r != 0) {
        NoteRecordFreed(h);
        os::RecordFree(h);
        return r;
    }
    h->Ops = ops;
    *rec = h;
    return 0;
}

}  // namespace

constinit const DeviceOps kSystemDeviceOps = {
    .shortMsg = SystemShortMsg,
    .reset = SystemReset,
    .getVolume = SystemGetVolume,
    .setVolume = SystemSetVolume,
    .getDevCaps = SystemGetDevCaps,
    .close = SystemClose,
    .longMsg = SystemLongMsg,
};

constinit const DeviceOps kCustomDeviceOps = {
    .shortMsg = CustomShortMsg,
    .reset = CustomReset,
    .getVolume = CustomGetVolume,
    .setVolume = CustomSetVolume,
    .getDevCaps = CustomGetDevCaps,
    .close = CustomClose,
    .longMsg = CustomLongMsg,
};

constinit const DeviceOps kNullDeviceOps = {
    .shortMsg = NullShortMsg,
    .reset = NullReset,
    .getVolume = NullGetVolume,
    .setVolume = NullSetVolume,
    .getDevCaps = NullGetDevCaps,
    .close = NullClose,
    .longMsg = NullLongMsg,
};

// ---- Trusted operations -------------------------------------------------

// Tick: yes.
uint32_t DeviceShortMsg(MidiOutHandle* h, uint32_t message) noexcept {
    const MidiOutHandle& r = RecordOf(h);
    return r.Ops->shortMsg(r.DeviceHandle, message);
}

uint32_t DeviceReset(MidiOutHandle* h) noexcept {
    const MidiOutHandle& r = RecordOf(h);
    return r.Ops->reset(r.DeviceHandle);
}

// Tick: yes.
uint32_t DeviceGetVolume(MidiOutHandle* h, DWORD* volume) noexcept {
    const MidiOutHandle& r = RecordOf(h);
    return r.Ops->getVolume(r.DeviceHandle, volume);
}

// Tick: yes.
uint32_t DeviceSetVolume(MidiOutHandle* h, uint32_t volume) noexcept {
    const MidiOutHandle& r = RecordOf(h);
    return r.Ops->setVolume(r.DeviceHandle, volume);
}

bool IsWholeSysex(const uint8_t* bytes, uint32_t length) noexcept {
    if (!bytes || length < 2 || bytes[0] != 0xF0 || bytes[length - 1] != 0xF7) return false;
    for (uint32_t i = 1; i + 1 < length; ++i)
        if (bytes[i] >= 0x80) return false;
    return true;
}

uint32_t DeviceLongMsg(MidiOutHandle* h, const uint8_t* bytes, uint32_t length) noexcept {
    if (!IsWholeSysex(bytes, length)) return MMSYSERR_INVALPARAM;
    const MidiOutHandle& r = RecordOf(h);
    return r.Ops->longMsg(r.DeviceHandle, bytes, length);
}

uint32_t DeviceClose(MidiOutHandle* h) noexcept {
    if (!h) return MMSYSERR_INVALHANDLE;
    // The record holds no device from here on: anything that still reaches
    // it while the device closes is refused rather than sent to it.
    const DeviceOps& ops = *h->Ops;
    h->Ops = &kNullDeviceOps;
    const uint32_t r = ops.close(h->DeviceHandle);
    NoteRecordFreed(h);
    os::RecordFree(h);
    return r;
}

uint32_t DeviceOpen(MidiOutHandle** out, uint32_t device, uintptr_t callback, uintptr_t instance,
                    uint32_t flags) noexcept {
    MidiOutHandle* h = nullptr;
    bool noMemory = false;
    const uint32_t r = OpenRecord(&h, device, callback, instance, flags, &noMemory);
    if (!noMemory) *out = h;
    return r;
}

}  // namespace timer

using namespace timer;

// ---- Exports: devices ---------------------------------------------------

uint32_t timer::DeviceCount() noexcept {
    const uint32_t s = os::MidiOutGetNumDevs();
    return s + CustomCount();
}

TIMER_EXPORT UINT TIMERAPI MidiOutGetNumDevs() noexcept {
    return DeviceCount();
}

TIMER_EXPORT MMRESULT TIMERAPI MidiOutGetDevCapsA(UINT_PTR value, MIDIOUTCAPSA* caps,
                                                  UINT capsSize) noexcept {
    const uint32_t c = CustomCount();
    if (value < c) return CustomGetDevCaps(value, caps, capsSize);
    if (IsMapperValue(value)) return SystemGetDevCaps(kMapper, caps, capsSize);
    if (value - c < os::MidiOutGetNumDevs()) return SystemGetDevCaps(value - c, caps, capsSize);
    const void* p = reinterpret_cast<const void*>(value);
    if (!IsLiveHandle(p)) return MMSYSERR_BADDEVICEID;
    const auto* h = static_cast<const MidiOutHandle*>(p);
    return h->Ops->getDevCaps(h->DeviceHandle, caps, capsSize);
}

TIMER_EXPORT MMRESULT TIMERAPI MidiOutOpen(MidiOutHandle** handleOut, UINT device, DWORD_PTR callback,
                                           DWORD_PTR instance, DWORD flags) noexcept {
    // No variable to write the handle to: refuse before opening anything.
    if (!handleOut) return MMSYSERR_INVALPARAM;
    MidiOutHandle* h = nullptr;
    bool noMemory = false;
    const uint32_t r = OpenRecord(&h, device, callback, instance, flags, &noMemory);
    if (noMemory) return MMSYSERR_NOMEM;
    if (r != 0) {
        *handleOut = nullptr;
        return r;
    }
    if (!AddLiveHandle(h)) {
        // No room to remember it: it could never be used or closed, so give
        // it back now, as if the record could not be had.
        DeviceClose(h);
        return MMSYSERR_NOMEM;
    }
    *handleOut = h;
    return 0;
}

TIMER_EXPORT MMRESULT TIMERAPI MidiOutClose(MidiOutHandle* handle) noexcept {
    // Out of the live set before anything else: a second close of the same
    // handle, even a concurrent one, finds it gone and never frees twice.
    if (!RemoveLiveHandle(handle)) return MMSYSERR_INVALHANDLE;
    return DeviceClose(handle);
}

TIMER_EXPORT MMRESULT TIMERAPI MidiOutReset(MidiOutHandle* handle) noexcept {
    if (!IsLiveHandle(handle)) return MMSYSERR_INVALHANDLE;
    return DeviceReset(handle);
}

TIMER_EXPORT MMRESULT TIMERAPI MidiOutShortMsg(MidiOutHandle* handle, DWORD message) noexcept {
    if (!IsLiveHandle(handle)) return MMSYSERR_INVALHANDLE;
    return DeviceShortMsg(handle, message);
}

#if !defined(_WIN32)
TIMER_EXPORT MMRESULT TIMERAPI MidiOutLongMsg(MidiOutHandle* handle, const void* bytes,
                                              UINT length) noexcept {
    if (!IsLiveHandle(handle)) return MMSYSERR_INVALHANDLE;
    return DeviceLongMsg(handle, static_cast<const uint8_t*>(bytes), length);
}
#endif

TIMER_EXPORT MMRESULT TIMERAPI MidiOutGetVolume(MidiOutHandle* handle, DWORD* volumeOut) noexcept {
    if (!IsLiveHandle(handle)) return MMSYSERR_INVALHANDLE;
    // The caller's variable goes to the device as it is: what the device
    // writes there, and its result, are the caller's to see.
    return DeviceGetVolume(handle, volumeOut);
}

TIMER_EXPORT MMRESULT TIMERAPI MidiOutSetVolume(MidiOutHandle* handle, DWORD volume) noexcept {
    if (!IsLiveHandle(handle)) return MMSYSERR_INVALHANDLE;
    return DeviceSetVolume(handle, volume);
}

// ---- Exports: registration of the custom procedures ---------------------

TIMER_EXPORT CustomMidiOutGetNumDevsProc TIMERAPI
RegisterCustomMidiOutGetNumDevsProc(CustomMidiOutGetNumDevsProc proc) noexcept {
    g.CustomMidiOutProcs.GetNumDevs = proc;
    return proc;
}

TIMER_EXPORT CustomMidiOutGetDevCapsAProc TIMERAPI
RegisterCustomMidiOutGetDevCapsAProc(CustomMidiOutGetDevCapsAProc proc) noexcept {
    g.CustomMidiOutProcs.GetDevCapsA = proc;
    return proc;
}

TIMER_EXPORT CustomMidiOutOpenProc TIMERAPI
RegisterCustomMidiOutOpenProc(CustomMidiOutOpenProc proc) noexcept {
    g.CustomMidiOutProcs.Open = proc;
    return proc;
}

TIMER_EXPORT CustomMidiOutCloseProc TIMERAPI
RegisterCustomMidiOutCloseProc(CustomMidiOutCloseProc proc) noexcept {
    g.CustomMidiOutProcs.Close = proc;
    return proc;
}

TIMER_EXPORT CustomMidiOutResetProc TIMERAPI
RegisterCustomMidiOutResetProc(CustomMidiOutResetProc proc) noexcept {
    g.CustomMidiOutProcs.Reset = proc;
    return proc;
}

TIMER_EXPORT CustomMidiOutShortMsgProc TIMERAPI
RegisterCustomMidiOutShortMsgProc(CustomMidiOutShortMsgProc proc) noexcept {
    g.CustomMidiOutProcs.ShortMsg = proc;
    return proc;
}

TIMER_EXPORT CustomMidiOutGetVolumeProc TIMERAPI
RegisterCustomMidiOutGetVolumeProc(CustomMidiOutGetVolumeProc proc) noexcept {
    g.CustomMidiOutProcs.GetVolume = proc;
    return proc;
}

TIMER_EXPORT CustomMidiOutSetVolumeProc TIMERAPI
RegisterCustomMidiOutSetVolumeProc(CustomMidiOutSetVolumeProc proc) noexcept {
    g.CustomMidiOutProcs.SetVolume = proc;
    return proc;
}
