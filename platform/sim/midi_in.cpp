// Simulated MIDI input devices.  Callbacks run on the thread that delivers
// (TimerSimInputDeliver) or that opens and closes (MIM_OPEN, MIM_CLOSE),
// never with the sim's lock held.
#include <algorithm>
#include <cstring>

#include "engine/export.h"
#include "platform/sim/internal.h"

namespace timer::sim {

namespace {

// The input callbacks this thread is inside, innermost last, so that a
// stop or close from within a callback does not wait for itself.
thread_local int tInside[8];
thread_local int tInsideDepth = 0;

int OwnCallbacks(int device) noexcept {
    int n = 0;
    for (int i = 0; i < tInsideDepth && i < 8; ++i) n += tInside[i] == device ? 1 : 0;
    return n;
}

// Device number behind a live handle, or -1.  Lock held.
int FromHandle(const State& s, uintptr_t handle) noexcept {
    for (size_t i = 0; i < s.inputs.size(); ++i) {
        if (s.inputs[i].open && s.inputs[i].handle == handle && handle != 0) return int(i);
    }
    return -1;
}

// Waits, when asked to behave as the system, until no callback of the
// device runs on another thread.  Lock held (released while waiting).
void WaitForOtherCallbacks(std::unique_lock<std::mutex>& lock, int device) noexcept {
    if (!S().closeWaitsForCallback) return;
    const uint32_t own = uint32_t(OwnCallbacks(device));
    CallbackDone().wait(lock, [&] { return S().inputs[size_t(device)].callbacksRunning <= own; });
}

void Call(MidiInCallback cb, uintptr_t handle, int device, uint32_t message, uintptr_t instance,
          uintptr_t param1, uintptr_t param2) noexcept {
    if (tInsideDepth < 8) tInside[tInsideDepth] = device;
    ++tInsideDepth;
    cb(reinterpret_cast<HMIDIIN>(handle), message, instance, param1, param2);
    --tInsideDepth;
}

}  // namespace

uint32_t MidiInGetNumDevs() noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    return uint32_t(S().inputs.size());
}

uint32_t MidiInGetDevCaps(uintptr_t id, MIDIINCAPSA* caps, uint32_t capsSize) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    const State& s = S();
    if (id >= s.inputs.size()) return MMSYSERR_BADDEVICEID;
    if (!caps) return MMSYSERR_INVALPARAM;
    MIDIINCAPSA c{};
    c.wMid = 0xFFFF;  // no manufacturer
    c.wPid = 0xFFFF;
    c.vDriverVersion = 0x0100;
    const std::string& name = s.inputs[id].name;
    name.copy(c.szPname, std::min<size_t>(name.size(), MAXPNAMELEN - 1));
    // As the system does: a smaller structure gets its leading part.
    std::memcpy(caps, &c, std::min<size_t>(capsSize, sizeof c));
    return 0;
}

uint32_t MidiInOpen(uintptr_t* handle, uint32_t id, MidiInCallback cb, uintptr_t instance,
                    uint32_t) noexcept {
    std::unique_lock<std::mutex> lock(Lock());
    State& s = S();
    if (!handle) return MMSYSERR_INVALPARAM;
    if (id >= s.inputs.size()) return MMSYSERR_BADDEVICEID;
    InDevice& d = s.inputs[id];
    if (d.openResult != 0) return d.openResult;
    if (d.open) return MMSYSERR_ALLOCATED;
    d.open = true;
    d.started = false;
    d.handle = s.nextInHandle++;
    d.cb = cb;
    d.instance = instance;
    *handle = d.handle;
    const uintptr_t h = d.handle;
    lock.unlock();
    if (cb) Call(cb, h, int(id), MIM_OPEN, instance, 0, 0);
    return 0;
}

uint32_t MidiInStart(uintptr_t handle) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    int i = FromHandle(S(), handle);
    if (i < 0) return MMSYSERR_INVALHANDLE;
    S().inputs[size_t(i)].started = true;
    return 0;
}

uint32_t MidiInStop(uintptr_t handle) noexcept {
    std::unique_lock<std::mutex> lock(Lock());
    int i = FromHandle(S(), handle);
    if (i < 0) return MMSYSERR_INVALHANDLE;
    S().inputs[size_t(i)].started = false;
    WaitForOtherCallbacks(lock, i);
    return 0;
}

uint32_t MidiInReset(uintptr_t handle) noexcept {
    return MidiInStop(handle);
}

uint32_t MidiInClose(uintptr_t handle) noexcept {
    std::unique_lock<std::mutex> lock(Lock());
    int i = FromHandle(S(), handle);
    if (i < 0) return MMSYSERR_INVALHANDLE;
    InDevice& d = S().inputs[size_t(i)];
    // Closed first, so that no new delivery starts while we wait.
    d.open = false;
    d.started = false;
    const MidiInCallback cb = d.cb;
    const uintptr_t instance = d.instance;
    WaitForOtherCallbacks(lock, i);
    lock.unlock();
    if (cb) Call(cb, handle, i, MIM_CLOSE, instance, 0, 0);
    return 0;
}

}  // namespace timer::sim

using namespace timer::sim;
using timer::MidiInCallback;

TIMER_EXPORT int TimerSimAddInputDevice(const char* name) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    InDevice d;
    d.name = name ? name : "";
    S().inputs.push_back(std::move(d));
    return int(S().inputs.size() - 1);
}

TIMER_EXPORT void TimerSimSetInputOpenResult(int device, uint32_t result) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    if (device >= 0 && size_t(device) < S().inputs.size()) S().inputs[size_t(device)].openResult = result;
}

TIMER_EXPORT int TimerSimInputIsOpen(int device) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    return device >= 0 && size_t(device) < S().inputs.size() && S().inputs[size_t(device)].open ? 1 : 0;
}

TIMER_EXPORT int TimerSimInputIsStarted(int device) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    return device >= 0 && size_t(device) < S().inputs.size() && S().inputs[size_t(device)].started ? 1 : 0;
}

TIMER_EXPORT int TimerSimInputDeliver(int device, uint32_t message, uint32_t param1,
                                      uint32_t timestamp) noexcept {
    std::unique_lock<std::mutex> lock(Lock());
    State& s = S();
    if (device < 0 || size_t(device) >= s.inputs.size()) return 0;
    InDevice& d = s.inputs[size_t(device)];
    if (!d.open || !d.cb) return 0;
    // As a real device: received data arrives only between start and stop.
    if ((message == MIM_DATA || message == MIM_LONGDATA) && !d.started) return 0;
    ++d.callbacksRunning;
    const MidiInCallback cb = d.cb;
    const uintptr_t handle = d.handle;
    const uintptr_t instance = d.instance;
    lock.unlock();
    Call(cb, handle, device, message, instance, param1, timestamp);
    lock.lock();
    --S().inputs[size_t(device)].callbacksRunning;
    CallbackDone().notify_all();
    return 1;
}
