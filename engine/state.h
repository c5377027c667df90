// EngineState: the single global record of the library.
//
// Every field keeps the type, the value at load and the meaning that the
// design gives it.  Fields are Relaxed<T> because the host's, the timer and
// the MIDI-input threads read and write them without a lock; see
// docs/design.md for how the shared state stays consistent.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/relaxed.h"
#include "engine/thread_marks.h"
#include "timer.h"

namespace timer {

constexpr int kPortCount = 32;
constexpr int kInPortCount = 32;
constexpr int kChannelCount = kPortCount * 16;  // ChannelIndex = port * 16 + channel

// PlayFlags bits.
constexpr uint16_t kFlagExternalSync = 0x0001;
constexpr uint16_t kFlagAccent = 0x0002;
constexpr uint16_t kFlagBeatClicks = 0x0004;
constexpr uint16_t kFlagThru = 0x0040;

constexpr uintptr_t kTimerUserClock = 0x7fffffff;  // TimerProc user value: read the clock

// One output port slot.  `handle` is null when the port is closed.  Senders
// announce themselves in `senders` (by the parity of `epoch`) before they
// load the handle, so that a closer can empty the slot and then wait for the
// senders in flight before it frees the handle (midiout/port_slots.cpp).
// A close from inside a callback leaves its handle in `deferred` of its
// parity instead, for the last of those senders to close.
struct PortSlot {
    std::atomic<MidiOutHandle*> handle{nullptr};
    std::atomic<uint32_t> epoch{0};
    std::atomic<uint32_t> senders[2] = {};
    std::atomic<MidiOutHandle*> deferred[2] = {};
};

struct PortVolume {
    Relaxed<uint32_t> SavedVolume{0};
    Relaxed<uint16_t> LeftLevel{0};
    Relaxed<uint16_t> RightLevel{0};
    Relaxed<int32_t> VelocityPercent{0};
};

struct CustomProcs {
    Relaxed<CustomMidiOutGetNumDevsProc> GetNumDevs{nullptr};
    Relaxed<CustomMidiOutGetDevCapsAProc> GetDevCapsA{nullptr};
    Relaxed<CustomMidiOutOpenProc> Open{nullptr};
    Relaxed<CustomMidiOutCloseProc> Close{nullptr};
    Relaxed<CustomMidiOutResetProc> Reset{nullptr};
    Relaxed<CustomMidiOutShortMsgProc> ShortMsg{nullptr};
    Relaxed<CustomMidiOutGetVolumeProc> GetVolume{nullptr};
    Relaxed<CustomMidiOutSetVolumeProc> SetVolume{nullptr};
};

// The external clock's follower (engine/clock_follower.cpp, its one
// writer): a sequence count, odd while the rest changes, over the loop's
// state.  Times in ms of the platform clock, positions in ms of the master.
struct ClockFollower {
    std::atomic<uint32_t> Sequence{0};
    Relaxed<uint32_t> Locked{0};         // a clock came since the last Start or Continue
    Relaxed<double> ThisMs{0};           // the loop's time of the last clock
    Relaxed<double> NextMs{0};           // its prediction of the next one
    Relaxed<double> PeriodMs{0};         // its estimate of the clock period (0: none yet)
    Relaxed<int32_t> BaseMs{0};          // the master's position at the last clock
    Relaxed<int32_t> HeldMs{0};          // where the song stands while not locked
    Relaxed<int32_t> FloorMs{0};         // the highest time read since the last relocation
    Relaxed<uint32_t> SettledClocks{0};  // clocks since the loop's bandwidth was widest (writer's own)
};

struct EngineState {
    // Clock, timer and time base.
    Relaxed<uint32_t> TimerRunning{0};
    Relaxed<uint32_t> TimerId{0};
    Relaxed<uint32_t> TimerPeriodMs{0};
    Relaxed<uint32_t> TimerBeganPeriod{0};  // the period given to timeBeginPeriod
    // The running periodic timer as one value, id << 32 | its period, so that
    // starting and stopping hand it over whole (TimerId and TimerBeganPeriod
    // mirror it).
    std::atomic<uint64_t> RunningTimer{0};
    Relaxed<int32_t> StartTick{0};
    Relaxed<uint32_t> ClockStepMs{0};
    Relaxed<uint32_t> ExternalSync{0};
    Relaxed<int32_t> ExternalClockMs{0};
    Relaxed<uint32_t> ExternalClockRunning{0};
    // The song time a received MIDI Start begins at: where the clock last
    // started (playback/transport.cpp).
    Relaxed<int32_t> ExternalStartMs{0};
    Relaxed<uint32_t> ExternalClockMode{0};  // 0 a step per clock, 1 locked (SetExternalClockMode)
    ClockFollower Follower;
    Relaxed<int32_t> ClockOffsetMs{0};
    Relaxed<int32_t> SongMs{0};
    Relaxed<uint16_t> TickRate{96};
    Relaxed<int32_t> OriginTick{0};
    Relaxed<int32_t> OriginMs{0};
    std::atomic<bool> TickInProgress{false};
    // A jump that met a running tick: bit 32 set, the song ms below; the
    // thread that leaves the tick runs it (playback/tick.cpp).
    std::atomic<uint64_t> PendingJump{0};
    // Periodic callbacks running now, and timers stopped from inside a
    // callback while one ran, for their own callback to kill
    // (playback/transport.cpp).
    std::atomic<uint32_t> PeriodicCallbacks{0};
    std::atomic<uint32_t> PendingKills[4] = {};
    Relaxed<int32_t> LastPeriodTick{0};

    // Host link, buffers and options.
    Relaxed<HWND> AppWindow{nullptr};
    BufferField PlayBuffer;
    BufferField RecordBuffer;
    Relaxed<uint16_t> PlayFlags{0};
    Relaxed<uint16_t> PlayFlagsMask{0};

    // Metronome.
    Relaxed<uint32_t> MeasureMs{0};
    Relaxed<uint32_t> BeatMs{0};
    Relaxed<int32_t> NextMeasureMs{0};
    Relaxed<int32_t> NextBeatMs{0};
    Relaxed<int32_t> LastClickMs{-1000};
    Relaxed<uint32_t> MetronomeOn{0};
    Relaxed<uint8_t> CountInMeasures{2};
    Relaxed<uint32_t> ClickPort{0};
    Relaxed<uint8_t> ClickChannel{9};
    Relaxed<uint8_t> AccentNote{42};
    Relaxed<uint8_t> AccentVelocity{120};
    Relaxed<uint8_t> BeatNote{42};
    Relaxed<uint8_t> BeatVelocity{90};
    Relaxed<uint32_t> AccentOnMsg{0};
    Relaxed<uint32_t> BeatOnMsg{0};
    Relaxed<uint32_t> AccentOffMsg{0};
    Relaxed<uint32_t> BeatOffMsg{0};
    Relaxed<uint32_t> AccentSounding{0};
    Relaxed<uint32_t> BeatSounding{0};

    // Tempo and meter.
    Relaxed<uint16_t> TicksPerWhole{96};
    Relaxed<uint32_t> WholeNoteUs{1000};
    Relaxed<uint32_t> TempoMultiplier{1};
    Relaxed<uint32_t> TempoRatioDen{1};
    Relaxed<uint32_t> TempoRatioNum{1};
    Relaxed<uint16_t> BeatsPerMeasure{4};
    Relaxed<uint16_t> BeatUnit{4};
    Relaxed<uint16_t> TicksPerMeasure{96};
    Relaxed<uint32_t> TickRateLocked{0};
    Relaxed<uint32_t> TempoOverride{0};

    // Output.
    Relaxed<uint32_t> SoundEnabled{0};
    Relaxed<uint32_t> OutPortMask{1};
    Relaxed<uint16_t> OutPortCount{0};
    PortSlot OutPorts[kPortCount];
    PortVolume PortVolumes[kPortCount];
    Relaxed<int8_t> GlobalTranspose{0};
    Relaxed<int8_t> ChannelTranspose[kChannelCount];
    Relaxed<uint8_t> ChannelFilter[kChannelCount];
    Relaxed<uint8_t> NoteCount[kChannelCount];
    Relaxed<uint32_t> NoteBits[kChannelCount][4];
    CustomProcs CustomMidiOutProcs;
    Relaxed<uint32_t> ThruEnabled{0};
    Relaxed<uint8_t> ThruPort{255};
    Relaxed<uint8_t> ThruChannel{255};

    // Input.
    Relaxed<uint16_t> InPortCount{0};
    Relaxed<uintptr_t> InPorts[kInPortCount];
    Relaxed<uint32_t> Recording{0};
    Relaxed<int32_t> RecordStartMs{0};
    Relaxed<int32_t> RecordEndMs{0x7fffffff};
    Relaxed<uint32_t> RecordWaitFirst{1};
    Relaxed<int32_t> RecordOffsetMs{0};
    Relaxed<int32_t> InputBaseMs{0};
    Relaxed<uint32_t> EchoOutMask{0};
    Relaxed<uint32_t> SavedEchoInMask{0};
    Relaxed<uint32_t> SavedEchoOutMask{0};
    Relaxed<uint32_t> EchoSlotLimit{0};  // slots 0 to this - 1 may echo, counted at the echo's start
};

// The one instance, constant-initialised: loading the library runs no code.
extern EngineState g;

// Back to the values at load.  Only while nothing else runs (tests, the sim).
void ResetEngineState() noexcept;

// PlayFlags written: derive ExternalSync, MetronomeOn and (when asked) ThruEnabled.
void DeriveFlagsFromPlayFlags(bool alsoThru) noexcept;

}  // namespace timer
