// The simulated platform's table and reset, and the settings that span
// services.
#include "engine/export.h"
#include "platform/sim/install.h"
#include "platform/sim/internal.h"

namespace timer::sim {

namespace {

// Holds the State that the sim's services share, the mutex that guards it and the condition
// variable signalled when an input callback finishes. The services reach them through S(), Lock()
// and CallbackDone(); the clock is a separate atomic, so it can be read without the lock.
// SimPlatform returns the table that routes each platform operation to its simulated service, and
// ResetSimulation starts state and clock afresh.
std::mutex gLock;
std::condition_variable gCallbackDone;
State gState;
std::atomic<uint32_t> gClock{0};

// Reserved at installation so that a test's usual traffic is logged
// without allocating on the timer tick.
constexpr size_t kReservedMessages = 1 << 16;
constexpr size_t kReservedDeviceEvents = 1 << 12;

// Designated initializers must follow the order in which PlatformOps declares its members, so a
// new entry goes at its matching place.
constexpr PlatformOps kSimOps = {
    .name = "sim",
    .timeGetTime = TimeGetTime,
    .timeGetDevCaps = TimeGetDevCaps,
    .timeBeginPeriod = TimeBeginPeriod,
    .timeEndPeriod = TimeEndPeriod,
    .timeSetEvent = TimeSetEvent,
    .timeKillEvent = TimeKillEvent,
    .midiOutGetNumDevs = MidiOutGetNumDevs,
    .midiOutGetDevCaps = MidiOutGetDevCaps,
    .midiOutOpen = MidiOutOpen,
    .midiOutClose = MidiOutClose,
    .midiOutReset = MidiOutReset,
    .midiOutShortMsg = MidiOutShortMsg,
    .midiOutGetVolume = MidiOutGetVolume,
    .midiOutSetVolume = MidiOutSetVolume,
    .midiInGetNumDevs = MidiInGetNumDevs,
    .midiInGetDevCaps = MidiInGetDevCaps,
    .midiInOpen = MidiInOpen,
    .midiInStart = MidiInStart,
    .midiInStop = MidiInStop,
    .midiInReset = MidiInReset,
    .midiInClose = MidiInClose,
    .postMessage = PostMessage,
    .isMessageWaiting = IsMessageWaiting,
    .memAlloc = MemAlloc,
    .memLock = MemLock,
    .memPin = MemPin,
    .memUnpin = MemUnpin,
    .memUnlock = MemUnlock,
    .memFree = MemFree,
    .heapAlloc = HeapAlloc,
    .heapFree = HeapFree,
    .waitPause = SleepingPause,
    .waitOnWord = NapOnWord,
    .wakeWord = NoWordToWake,
    // Posts go one at a time.
    .beginPosts = nullptr,
    .postBatched = nullptr,
    .endPosts = nullptr,
    .midiOutLongMsg = MidiOutLongMsg,
    .timeGetTimeUs = TimeGetTimeUs,
    .inputArrivalUs = InputArrivalUs,
    .stampNextSends = nullptr,  // sends go out when made
};

}  // namespace

std::mutex& Lock() noexcept {
    return gLock;
}
std::condition_variable& CallbackDone() noexcept {
    return gCallbackDone;
}
State& S() noexcept {
    return gState;
}
std::atomic<uint32_t>& Clock() noexcept {
    return gClock;
}

// Takes no lock itself; ResetSimulation holds it around the call. The reservations must follow the
// assignment, which replaces the whole State, buffers included. The calling thread becomes the
// default owner.
void ResetState() noexcept {
    gState = State{};
    gState.defaultOwner = std::this_thread::get_id();
    gState.messages.reserve(kReservedMessages);
    gState.mapper.name = "MIDI Mapper";
    gState.mapper.log.reserve(kReservedDeviceEvents);
    gClock.store(0, std::memory_order_relaxed);
}

size_t ReservedDeviceEvents() noexcept {
    return kReservedDeviceEvents;
}

const PlatformOps* SimPlatform() noexcept {
    return &kSimOps;
}

void ResetSimulation() noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    ResetState();
}

}  // namespace timer::sim

using namespace timer::sim;

// Read by WaitForOtherCallbacks in midi_in.cpp: when off, input stop, reset and close return
// without waiting for a callback on another thread. A reset puts back State's default.
TIMER_EXPORT void TimerSimSetCloseWaitsForCallback(int on) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    S().closeWaitsForCallback = on != 0;
}
