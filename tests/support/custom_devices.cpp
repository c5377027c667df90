/*
 * Simulates MIDI output devices for the engine and records what it does with them. Settings,
 * handles and logs live in one shared State behind one mutex. Install resets that state and then
 * registers the procedures, after which the engine's calls arrive in the Proc functions. Those
 * that take a device handle check it through Live, log the call, and then act or return the result
 * a test has set. Tests steer and read the state through the remaining functions, which take the
 * same mutex and hand out copies. Live and Log take no lock themselves, so their callers must hold
 * it.
 */
#include "support/custom_devices.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "timer_sim.h"

namespace testsupport {

namespace {

// Size of the device table, separate from the reported count. Setters ignore a device number of 64
// or more, getters answer 0 or an empty list, and OpenProc returns MMSYSERR_BADDEVICEID.
constexpr uint32_t kDevices = 64;
// Handles start far above the device numbers, which lets GetDevCapsProc tell the two apart in its
// one argument.
constexpr uintptr_t kHandleBase = 0xC0DE0000;

// A result of 0 means success; another value is returned to the engine as it is. The defaults
// describe a working device at full volume with nothing open.
struct Device {
    uint32_t openResult = 0;
    uint32_t setVolumeResult = 0;
    uint32_t getVolumeResult = 0;
    uint32_t volume = 0xFFFFFFFF;
    uint32_t openCount = 0;
    uintptr_t lastHandle = 0;
    std::vector<uint32_t> messages;
};

// A closed handle keeps its entry with open false until Install clears the map. Live treats it
// like a handle that was never given out.
struct HandleInfo {
    uint32_t device;
    bool open;
};

struct State {
    std::mutex mu;
    uint32_t count = 0;
    Device devices[kDevices];
    std::map<uintptr_t, HandleInfo> handles;
    // Install leaves this running, so a handle kept from before a reset does not match one opened
    // after it.
    uintptr_t nextSerial = 1;
    std::vector<CustomCall> calls;
    uint32_t violations = 0;
    uint64_t totalMessages = 0;
    bool logging = true;
};

// A function-local static is built on first use, and C++ makes that safe when several threads
// arrive at once.
State& S() {
    static State s;
    return s;
}

// Looks a handle up; a closed or unknown one is a violation.  Holds mu.
HandleInfo* Live(State& s, uintptr_t handle) {
    auto it = s.handles.find(handle);
    if (it == s.handles.end() || !it->second.open) {
        ++s.violations;
        return nullptr;
    }
    // The pointer leads into a std::map node, which stays put when other handles are added. It may
    // be used while mu is held.
    return &it->second;
}

// The time is read under the caller's lock, so the order of the entries is the order in which the
// calls got the mutex.
void Log(State& s, CustomOp op, int device, uintptr_t handle, uint32_t value) {
    if (!s.logging) return;
    s.calls.push_back(CustomCall{op, device, handle, value, TimerSimNow()});
}

}  // namespace

void CustomDevices::Install(uint32_t count) {
    {
        // The inner scope releases mu before RegisterAll. The mutex is not recursive, so a
        // procedure called on this thread while it was still held could not lock it again.
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mu);
        s.count = count;
        for (auto& d : s.devices) d = Device{};
        s.handles.clear();
        s.calls.clear();
        s.violations = 0;
        s.totalMessages = 0;
        s.logging = true;
    }
    RegisterAll();
}

// Touches only the engine's slots: settings, open handles and logs survive registering again.
void CustomDevices::RegisterAll() {
    RegisterCustomMidiOutGetNumDevsProc(&GetNumDevsProc);
    RegisterCustomMidiOutGetDevCapsAProc(&GetDevCapsProc);
    RegisterCustomMidiOutOpenProc(&OpenProc);
    RegisterCustomMidiOutCloseProc(&CloseProc);
    RegisterCustomMidiOutResetProc(&ResetProc);
    RegisterCustomMidiOutShortMsgProc(&ShortMsgProc);
    RegisterCustomMidiOutGetVolumeProc(&GetVolumeProc);
    RegisterCustomMidiOutSetVolumeProc(&SetVolumeProc);
}

void CustomDevices::UnregisterAll() {
    RegisterCustomMidiOutGetNumDevsProc(nullptr);
    RegisterCustomMidiOutGetDevCapsAProc(nullptr);
    RegisterCustomMidiOutOpenProc(nullptr);
    RegisterCustomMidiOutCloseProc(nullptr);
    RegisterCustomMidiOutResetProc(nullptr);
    RegisterCustomMidiOutShortMsgProc(nullptr);
    RegisterCustomMidiOutGetVolumeProc(nullptr);
    RegisterCustomMidiOutSetVolumeProc(nullptr);
}

// Changes the number reported and the range GetDevCapsProc accepts as device numbers. Open handles
// stay open, and OpenProc checks against kDevices, not against this count.
void CustomDevices::SetCount(uint32_t count) {
    std::lock_guard<std::mutex> lock(S().mu);
    S().count = count;
}

// With a non-zero result OpenProc logs the attempt and returns before it makes a handle, so
// openCount and lastHandle keep their values.
void CustomDevices::SetOpenResult(uint32_t device, uint32_t result) {
    std::lock_guard<std::mutex> lock(S().mu);
    if (device < kDevices) S().devices[device].openResult = result;
}

void CustomDevices::SetSetVolumeResult(uint32_t device, uint32_t result) {
    std::lock_guard<std::mutex> lock(S().mu);
    if (device < kDevices) S().devices[device].setVolumeResult = result;
}

void CustomDevices::SetGetVolumeResult(uint32_t device, uint32_t result) {
    std::lock_guard<std::mutex> lock(S().mu);
    if (device < kDevices) S().devices[device].getVolumeResult = result;
}

// Writes the level directly, with no handle, no log entry and no regard to setVolumeResult.
void CustomDevices::SetVolume(uint32_t device, uint32_t volume) {
    std::lock_guard<std::mutex> lock(S().mu);
    if (device < kDevices) S().devices[device].volume = volume;
}

uint32_t CustomDevices::Volume(uint32_t device) {
    std::lock_guard<std::mutex> lock(S().mu);
    return device < kDevices ? S().devices[device].volume : 0;
}

std::vector<CustomCall> CustomDevices::Calls() {
    std::lock_guard<std::mutex> lock(S().mu);
    return S().calls;
}

std::vector<CustomCall> CustomDevices::CallsOf(CustomOp op) {
    std::lock_guard<std::mutex> lock(S().mu);
    std::vector<CustomCall> out;
    for (const auto& c : S().calls) {
        if (c.op == op) out.push_back(c);
    }
    return out;
}

std::vector<uint32_t> CustomDevices::Messages(uint32_t device) {
    std::lock_guard<std::mutex> lock(S().mu);
    return device < kDevices ? S().devices[device].messages : std::vector<uint32_t>{};
}

// Violations, the message total, open handles and settings are kept; Install is what resets those
// counters.
void CustomDevices::ClearLog() {
    std::lock_guard<std::mutex> lock(S().mu);
    S().calls.clear();
    for (auto& d : S().devices) d.messages.clear();
}

void CustomDevices::SetLogging(bool on) {
    std::lock_guard<std::mutex> lock(S().mu);
    S().logging = on;
}

uint32_t CustomDevices::OpenCount(uint32_t device) {
    std::lock_guard<std::mutex> lock(S().mu);
    return device < kDevices ? S().devices[device].openCount : 0;
}

uintptr_t CustomDevices::LastHandle(uint32_t device) {
    std::lock_guard<std::mutex> lock(S().mu);
    return device < kDevices ? S().devices[device].lastHandle : 0;
}

uint32_t CustomDevices::Violations() {
    std::lock_guard<std::mutex> lock(S().mu);
    return S().violations;
}

uint64_t CustomDevices::TotalMessages() {
    std::lock_guard<std::mutex> lock(S().mu);
    return S().totalMessages;
}

UINT TIMERAPI CustomDevices::GetNumDevsProc() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    Log(s, CustomOp::GetNumDevs, -1, 0, 0);
    return s.count;
}

MMRESULT TIMERAPI CustomDevices::GetDevCapsProc(UINT_PTR deviceOrHandle, MIDIOUTCAPSA* caps, UINT capsSize) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    int device = -1;
    // Device numbers are tried first, then open handles. A closed handle gives
    // MMSYSERR_BADDEVICEID here and is not counted as a violation, since Live is not used.
    if (deviceOrHandle < s.count) {
        device = static_cast<int>(deviceOrHandle);
    } else {
        auto it = s.handles.find(deviceOrHandle);
        if (it != s.handles.end() && it->second.open) device = static_cast<int>(it->second.device);
    }
    Log(s, CustomOp::GetDevCaps, device, deviceOrHandle, capsSize);
    if (device < 0) return MMSYSERR_BADDEVICEID;
    // A null or too small buffer is left unwritten, but the call still reports success.
    if (caps && capsSize >= sizeof(MIDIOUTCAPSA)) {
        std::memset(caps, 0, sizeof(MIDIOUTCAPSA));
        caps->wMid = 0x7E;
        caps->wPid = static_cast<WORD>(device);
        std::snprintf(caps->szPname, sizeof caps->szPname, "Custom %d", device);
        caps->wTechnology = MOD_MIDIPORT;
        caps->wChannelMask = 0xFFFF;
    }
    return MMSYSERR_NOERROR;
}

MMRESULT TIMERAPI CustomDevices::OpenProc(UINT_PTR* deviceHandle, UINT device, DWORD_PTR, DWORD_PTR,
                                          DWORD flags) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    // Tested before the table is indexed; the refused number still appears in the log.
    if (device >= kDevices) {
        Log(s, CustomOp::Open, static_cast<int>(device), 0, flags);
        return MMSYSERR_BADDEVICEID;
    }
    Device& d = s.devices[device];
    if (d.openResult != 0) {
        Log(s, CustomOp::Open, static_cast<int>(device), 0, flags);
        return d.openResult;
    }
    // The serial sits above the low 8 bits and the device number, below 64, within them, so
    // handles do not collide. If the first open is for device 2, it gets 0xC0DE0000 + 0x100 + 2 =
    // 0xC0DE0102.
    const uintptr_t h = kHandleBase + (s.nextSerial++ << 8) + device;
    s.handles[h] = HandleInfo{device, true};
    ++d.openCount;
    d.lastHandle = h;
    *deviceHandle = h;
    Log(s, CustomOp::Open, static_cast<int>(device), h, flags);
    return MMSYSERR_NOERROR;
}

MMRESULT TIMERAPI CustomDevices::CloseProc(UINT_PTR deviceHandle) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    HandleInfo* info = Live(s, deviceHandle);
    // Logged before the handle is rejected, so a bad close is visible with device -1.
    Log(s, CustomOp::Close, info ? static_cast<int>(info->device) : -1, deviceHandle, 0);
    if (!info) return MMSYSERR_INVALHANDLE;
    // A second close of the same handle fails in Live, so openCount is not lowered twice.
    info->open = false;
    --s.devices[info->device].openCount;
    return MMSYSERR_NOERROR;
}

MMRESULT TIMERAPI CustomDevices::ResetProc(UINT_PTR deviceHandle) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    HandleInfo* info = Live(s, deviceHandle);
    Log(s, CustomOp::Reset, info ? static_cast<int>(info->device) : -1, deviceHandle, 0);
    return info ? MMSYSERR_NOERROR : MMSYSERR_INVALHANDLE;
}

MMRESULT TIMERAPI CustomDevices::ShortMsgProc(UINT_PTR deviceHandle, DWORD message) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    HandleInfo* info = Live(s, deviceHandle);
    Log(s, CustomOp::ShortMsg, info ? static_cast<int>(info->device) : -1, deviceHandle, message);
    if (!info) return MMSYSERR_INVALHANDLE;
    // The total below counts with logging off too, but a message on a bad handle reaches neither.
    if (s.logging) s.devices[info->device].messages.push_back(message);
    ++s.totalMessages;
    return MMSYSERR_NOERROR;
}

MMRESULT TIMERAPI CustomDevices::GetVolumeProc(UINT_PTR deviceHandle, DWORD* volume) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    HandleInfo* info = Live(s, deviceHandle);
    Log(s, CustomOp::GetVolume, info ? static_cast<int>(info->device) : -1, deviceHandle, 0);
    if (!info) return MMSYSERR_INVALHANDLE;
    // The engine hands the host's variable on as it is; refuse a null one
    // as the system's devices do.
    if (!volume) return MMSYSERR_INVALPARAM;
    const Device& d = s.devices[info->device];
    // A set failure returns before the write, leaving the caller's variable as it was.
    if (d.getVolumeResult != 0) return d.getVolumeResult;
    *volume = d.volume;
    return MMSYSERR_NOERROR;
}

MMRESULT TIMERAPI CustomDevices::SetVolumeProc(UINT_PTR deviceHandle, DWORD volume) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    HandleInfo* info = Live(s, deviceHandle);
    Log(s, CustomOp::SetVolume, info ? static_cast<int>(info->device) : -1, deviceHandle, volume);
    if (!info) return MMSYSERR_INVALHANDLE;
    Device& d = s.devices[info->device];
    // Refused levels appear in the call log but do not change the stored volume.
    if (d.setVolumeResult != 0) return d.setVolumeResult;
    d.volume = volume;
    return MMSYSERR_NOERROR;
}

}  // namespace testsupport
