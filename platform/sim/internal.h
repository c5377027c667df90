// The simulated platform's shared state.  One lock guards all of it; the
// lock is never held while an engine callback runs, because the tests that
// use the sim exercise exactly the paths where a callback calls back into
// the platform (a timer killed from its own callback, an input device
// closed from another thread while its callback runs).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform.h"
#include "timer_sim.h"

namespace timer::sim {

constexpr uint32_t kTimerNoCanDo = 97;  // TIMERR_NOCANDO
constexpr int kMaxTimers = 64;
// Handle values: far above any device number, so that a capabilities query
// can tell a handle from a number.  Never reused within one installation.
constexpr uintptr_t kOutHandleBase = 0x5100000;
constexpr uintptr_t kInHandleBase = 0x5200000;

struct SimTimer {
    uint32_t id = 0;  // 0: slot free
    bool active = false;
    uint32_t period = 0;
    uint32_t due = 0;
    TimerCallback cb = nullptr;
    uintptr_t user = 0;
    // The thread running this timer's callback now, if any.
    bool inCallback = false;
    std::thread::id callbackThread{};
};

struct OutDevice {
    std::string name;
    uint32_t openResult = 0;
    uint32_t volumeResult = 0;
    uint32_t getVolumeResult = 0;
    uint32_t volume = 0xFFFFFFFFu;
    uint32_t openCount = 0;
    std::vector<TimerSimOutEvent> log;
    std::vector<uint8_t> sysex;  // the long messages' bytes, one after another
};

struct OutHandle {
    uintptr_t value;
    int device;  // TIMER_SIM_MAPPER or a system device number
    bool open;
};

struct InDevice {
    std::string name;
    uint32_t openResult = 0;
    bool open = false;
    bool started = false;
    uintptr_t handle = 0;
    MidiInCallback cb = nullptr;
    uintptr_t instance = 0;
    uint32_t callbacksRunning = 0;
};

struct WaitingMessage {
    HWND window;
    uint32_t message;
};

struct WindowOwner {
    HWND window;
    std::thread::id owner;
};

struct State {
    // Clock and timers.
    uint32_t periodMin = 1;
    uint32_t periodMax = 1000000;
    bool timerStartFails = false;
    SimTimer timers[kMaxTimers];
    uint32_t nextTimerId = 1;
    uint32_t lastTimerPeriod = 0;
    int32_t resolutionDepth = 0;
    uint32_t beginPeriodCalls = 0;
    uint32_t endPeriodCalls = 0;
    uint32_t lastBeginPeriod = 0;
    uint32_t lastEndPeriod = 0;
    bool closeWaitsForCallback = false;

    // Devices.
    OutDevice mapper;
    std::vector<OutDevice> outputs;
    std::vector<OutHandle> outHandles;
    std::vector<InDevice> inputs;
    uintptr_t nextInHandle = kInHandleBase;

    // Windows.
    std::vector<TimerSimMessage> messages;
    std::vector<WaitingMessage> waiting;
    std::vector<WindowOwner> owners;
    std::thread::id defaultOwner{};

    // Memory.
    int32_t pinnedAllocsLeft = -1;  // -1: no failures
    uint32_t pinnedBlocks = 0;
};

// The lock over S(), and the condition announced whenever a callback that
// someone may wait for has returned.
std::mutex& Lock() noexcept;
std::condition_variable& CallbackDone() noexcept;
// Only with Lock() held.
State& S() noexcept;

std::atomic<uint32_t>& Clock() noexcept;
inline uint32_t Now() noexcept {
    return Clock().load(std::memory_order_relaxed);
}

// The table entries, by service (one file each).
#include "platform/services.h"

// Back to the state of a fresh installation (clock 0, no devices, empty
// logs); called with Lock() held.
void ResetState() noexcept;
// How many events a device log holds before it allocates.
size_t ReservedDeviceEvents() noexcept;

}  // namespace timer::sim
