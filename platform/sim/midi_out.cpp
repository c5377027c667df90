// Simulated MIDI output devices: the mapper (always there) and the system
// devices that the test adds, each logging what it receives.
#include <algorithm>
#include <cstring>

#include "engine/export.h"
#include "platform/sim/internal.h"

namespace timer::sim {

namespace {

// Answers the MIDI output calls from device records in the shared State, all under Lock().
// MidiOutOpen hands out a handle, later calls turn it back into a device through FromHandle, and
// what they do becomes events in that device's log, with the bytes of long messages in a separate
// buffer. The TimerSim functions are the test's side: they add devices, choose the results calls
// return and read the logs back, naming a device by index or TIMER_SIM_MAPPER without needing a
// handle.
constexpr uint32_t kMapperId = 0xFFFFFFFFu;

// Lock held.
OutDevice* Device(State& s, int device) noexcept {
    if (device == TIMER_SIM_MAPPER) return &s.mapper;
    if (device < 0 || size_t(device) >= s.outputs.size()) return nullptr;
    return &s.outputs[size_t(device)];
}

// The device behind a live handle, or null.  Lock held.
OutDevice* FromHandle(State& s, uintptr_t handle) noexcept {
    // A handle is kOutHandleBase plus an index into outHandles, so a smaller value is turned away
    // before the subtraction could wrap.
    if (handle < kOutHandleBase) return nullptr;
    size_t i = size_t(handle - kOutHandleBase);
    if (i >= s.outHandles.size() || !s.outHandles[i].open) return nullptr;
    return Device(s, s.outHandles[i].device);
}

void Log(OutDevice& d, uint32_t kind, uint32_t value) noexcept {
    d.log.push_back(TimerSimOutEvent{kind, value, Now()});
}

void FillCaps(const OutDevice& d, bool mapper, MIDIOUTCAPSA* caps, uint32_t capsSize) noexcept {
    MIDIOUTCAPSA c{};
    c.wMid = 0xFF;
    c.wPid = 1;
    c.vDriverVersion = 0x0100;
    // Copies at most MAXPNAMELEN - 1 characters; c starts zeroed, so a longer name is cut and
    // still terminated.
    std::strncpy(c.szPname, d.name.c_str(), MAXPNAMELEN - 1);
    c.wTechnology = mapper ? MOD_MAPPER : MOD_MIDIPORT;
    c.wChannelMask = 0xFFFF;
    // Follows volumeResult, so a device set to refuse MidiOutSetVolume also stops advertising
    // volume support.
    c.dwSupport = d.volumeResult == 0 ? (MIDICAPS_VOLUME | MIDICAPS_LRVOLUME) : 0;
    // As the system does: a smaller structure gets its leading part.
    std::memcpy(caps, &c, std::min<size_t>(capsSize, sizeof c));
}

}  // namespace

uint32_t MidiOutGetNumDevs() noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    return uint32_t(S().outputs.size());
}

uint32_t MidiOutGetDevCaps(uintptr_t idOrHandle, MIDIOUTCAPSA* caps, uint32_t capsSize) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    State& s = S();
    const OutDevice* d = nullptr;
    bool mapper = false;
    // On a 64-bit build the mapper id may arrive zero-extended as 0xFFFFFFFF or sign-extended as
    // UINTPTR_MAX; on 32 bits the two are equal.
    if (idOrHandle == kMapperId || idOrHandle == UINTPTR_MAX) {
        d = &s.mapper;
        mapper = true;
    } else if (idOrHandle < s.outputs.size()) {
        d = &s.outputs[idOrHandle];
    } else if (OutDevice* h = FromHandle(s, idOrHandle)) {
        d = h;
        mapper = h == &s.mapper;
    }
    if (!d) return MMSYSERR_BADDEVICEID;
    if (!caps) return MMSYSERR_INVALPARAM;
    FillCaps(*d, mapper, caps, capsSize);
    return 0;
}

uint32_t MidiOutOpen(uintptr_t* handle, uint32_t id, uintptr_t, uintptr_t, uint32_t) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    State& s = S();
    if (!handle) return MMSYSERR_INVALPARAM;
    int device = id == kMapperId ? TIMER_SIM_MAPPER : int(id);
    OutDevice* d = id == kMapperId ? &s.mapper : (id < s.outputs.size() ? &s.outputs[id] : nullptr);
    if (!d) return MMSYSERR_BADDEVICEID;
    // A result set by the test refuses the open before any state changes: no handle, no count, no
    // event.
    if (d->openResult != 0) return d->openResult;
    // With three entries already there, open or closed, the new handle is kOutHandleBase + 3.
    // Entries stay after a close, so a value is not given out twice before a reset.
    const uintptr_t value = kOutHandleBase + s.outHandles.size();
    s.outHandles.push_back(OutHandle{value, device, true});
    ++d->openCount;
    Log(*d, TIMER_SIM_OUT_OPEN, 0);
    *handle = value;
    return 0;
}

uint32_t MidiOutClose(uintptr_t handle) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    State& s = S();
    OutDevice* d = FromHandle(s, handle);
    if (!d) return MMSYSERR_INVALHANDLE;
    // Marked closed, not erased: erasing would shift the indexes behind other live handles. A
    // second close gets MMSYSERR_INVALHANDLE.
    s.outHandles[handle - kOutHandleBase].open = false;
    --d->openCount;
    Log(*d, TIMER_SIM_OUT_CLOSE, 0);
    return 0;
}

uint32_t MidiOutReset(uintptr_t handle) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    OutDevice* d = FromHandle(S(), handle);
    if (!d) return MMSYSERR_INVALHANDLE;
    Log(*d, TIMER_SIM_OUT_RESET, 0);
    return 0;
}

// Tick: yes (the log is reserved ahead, see ResetState).
uint32_t MidiOutShortMsg(uintptr_t handle, uint32_t message) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    OutDevice* d = FromHandle(S(), handle);
    if (!d) return MMSYSERR_INVALHANDLE;
    Log(*d, TIMER_SIM_OUT_SHORTMSG, message);
    return 0;
}

uint32_t MidiOutLongMsg(uintptr_t handle, const uint8_t* bytes, uint32_t length) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    OutDevice* d = FromHandle(S(), handle);
    if (!d) return MMSYSERR_INVALHANDLE;
    try {
        // Successive messages run together here, and each event's value keeps its length: messages
        // of 6 and 4 bytes leave 10 bytes and events of 6 and 4. The bytes go in first, so a
        // failed allocation leaves no event.
        d->sysex.insert(d->sysex.end(), bytes, bytes + length);
    } catch (...) {
        return MMSYSERR_NOMEM;
    }
    Log(*d, TIMER_SIM_OUT_LONGMSG, length);
    return 0;
}

uint32_t MidiOutGetVolume(uintptr_t handle, uint32_t* volume) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    OutDevice* d = FromHandle(S(), handle);
    if (!d) return MMSYSERR_INVALHANDLE;
    if (!volume) return MMSYSERR_INVALPARAM;
    // A failing read is still logged, with value 0, and leaves the caller's volume untouched.
    if (d->getVolumeResult != 0) {
        Log(*d, TIMER_SIM_OUT_GETVOLUME, 0);
        return d->getVolumeResult;
    }
    *volume = d->volume;
    Log(*d, TIMER_SIM_OUT_GETVOLUME, d->volume);
    return 0;
}

uint32_t MidiOutSetVolume(uintptr_t handle, uint32_t volume) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    OutDevice* d = FromHandle(S(), handle);
    if (!d) return MMSYSERR_INVALHANDLE;
    // Logged before the result is checked, so the test sees refused attempts too; only an accepted
    // one changes the volume.
    Log(*d, TIMER_SIM_OUT_SETVOLUME, volume);
    if (d->volumeResult != 0) return d->volumeResult;
    d->volume = volume;
    return 0;
}

}  // namespace timer::sim

using namespace timer::sim;

namespace {

// Runs f with the lock held, so f must not call anything that takes Lock() again: std::mutex is
// not recursive. For an unknown device f does not run, and the getters return their initial 0.
template <typename F>
void WithDevice(int device, F f) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    State& s = S();
    OutDevice* d =
        device == TIMER_SIM_MAPPER
            ? &s.mapper
            : (device >= 0 && size_t(device) < s.outputs.size() ? &s.outputs[size_t(device)] : nullptr);
    if (d) f(*d);
}

}  // namespace

TIMER_EXPORT int TimerSimAddOutputDevice(const char* name) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    State& s = S();
    OutDevice d;
    d.name = name ? name : "";
    // ResetState reserves only the mapper's log, so an added device gets its room here.
    d.log.reserve(ReservedDeviceEvents());
    s.outputs.push_back(std::move(d));
    return int(s.outputs.size() - 1);
}

TIMER_EXPORT void TimerSimSetOpenResult(int device, uint32_t result) noexcept {
    WithDevice(device, [&](OutDevice& d) { d.openResult = result; });
}

TIMER_EXPORT void TimerSimSetVolumeResult(int device, uint32_t result) noexcept {
    WithDevice(device, [&](OutDevice& d) { d.volumeResult = result; });
}

TIMER_EXPORT void TimerSimSetGetVolumeResult(int device, uint32_t result) noexcept {
    WithDevice(device, [&](OutDevice& d) { d.getVolumeResult = result; });
}

TIMER_EXPORT void TimerSimSetDeviceVolume(int device, uint32_t volume) noexcept {
    WithDevice(device, [&](OutDevice& d) { d.volume = volume; });
}

TIMER_EXPORT uint32_t TimerSimDeviceVolume(int device) noexcept {
    uint32_t v = 0;
    WithDevice(device, [&](OutDevice& d) { v = d.volume; });
    return v;
}

TIMER_EXPORT uint32_t TimerSimOpenCount(int device) noexcept {
    uint32_t n = 0;
    WithDevice(device, [&](OutDevice& d) { n = d.openCount; });
    return n;
}

TIMER_EXPORT uint32_t TimerSimOutEventCount(int device) noexcept {
    uint32_t n = 0;
    WithDevice(device, [&](OutDevice& d) { n = uint32_t(d.log.size()); });
    return n;
}

TIMER_EXPORT int TimerSimOutEventAt(int device, uint32_t index, TimerSimOutEvent* out) noexcept {
    int found = 0;
    WithDevice(device, [&](OutDevice& d) {
        if (index < d.log.size()) {
            if (out) *out = d.log[index];
            found = 1;
        }
    });
    return found;
}

// Returns how many short messages are logged, not how many were written: with 5 logged and max 3,
// out gets the first 3 and the result is 5. A null out only counts.
TIMER_EXPORT uint32_t TimerSimOutMessages(int device, uint32_t* out, uint32_t max) noexcept {
    uint32_t n = 0;
    WithDevice(device, [&](OutDevice& d) {
        for (const TimerSimOutEvent& e : d.log) {
            if (e.kind != TIMER_SIM_OUT_SHORTMSG) continue;
            if (out && n < max) out[n] = e.value;
            ++n;
        }
    });
    return n;
}

TIMER_EXPORT uint32_t TimerSimOutSysex(int device, uint8_t* out, uint32_t max) noexcept {
    uint32_t n = 0;
    WithDevice(device, [&](OutDevice& d) {
        // The full size, even when max cuts the copy short.
        n = uint32_t(d.sysex.size());
        if (out) std::copy_n(d.sysex.begin(), std::min(n, max), out);
    });
    return n;
}

// Leaves volume, open count, set results and handles alone, so a test can clear between steps
// while the device stays open.
TIMER_EXPORT void TimerSimClearOutLog(int device) noexcept {
    WithDevice(device, [&](OutDevice& d) {
        d.log.clear();
        d.sysex.clear();
    });
}
