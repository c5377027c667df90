// The input message path: every message that recording receives, stamped
// with song time into the record buffer, thru, the start at the first
// message, the external MIDI clock that drives the timer tick in
// external-sync mode, and the hand-over to the echo.
//
// Wrapping 32-bit time arithmetic is done in uint32_t: the platform clock
// wraps, and the host chooses offsets freely, so signed overflow must never
// happen.
#include "midiin/input.h"

#include <cstdint>

#include "buffer/event_buffer.h"
#include "engine/clock.h"
#include "engine/clock_follower.h"
#include "engine/export.h"
#include "engine/platform.h"
#include "engine/state.h"
#include "engine/wrap.h"
#include "midiin/echo.h"
#include "midiout/port_set.h"
#include "midiout/port_slots.h"
#include "playback/input_hooks.h"
#include "playback/tick.h"
#include "playback/transport.h"
#include "timer.h"

namespace timer {

namespace {

constexpr uint32_t kMidiSongPosition = 0xF2;
constexpr uint32_t kMidiClock = 0xF8;
constexpr uint32_t kMidiStart = 0xFA;
constexpr uint32_t kMidiContinue = 0xFB;
constexpr uint32_t kMidiStop = 0xFC;

// Thru: the received message at once on the thru ports.  Tick: yes.
void SendThru(uint32_t received) noexcept {
    uint32_t message = received;
    const uint8_t channel = g.ThruChannel;
    if (channel != 255 && (message & 0x80u) && (message & 0xF0u) != 0xF0u) {
        message = (message & ~0x0Fu) | (channel & 0x0Fu);
    }
    const uint8_t port = g.ThruPort;
    if (port != 255) {
        // A port beyond the table (32 to 254) sends nothing.
        SendToPort(port, message);
        return;
    }
    uint32_t count = g.OutPortCount;
    if (count > static_cast<uint32_t>(kPortCount)) count = kPortCount;
    for (uint32_t i = 0; i < count; ++i) SendToPort(i, message);
}

// The first qualifying message of a take starts sound and, with a period,
// the playback clock.  Runs once per take: the flag is claimed in one
// exchange so that two threads (a device callback and the tick's window-end
// call) never both start the clock.  `now` is StartRecord's start at once,
// which owns the start without the flag ever being visible to another
// thread.  Opens ports and starts the timer, so it is the one part of the
// handler that is not real-time safe.
void StartAtFirstMessage(uint32_t timestamp, bool now) noexcept {
    if (g.RecordWaitFirst.exchange(0) == 0 && !now) return;
    EnablePortSet(g.OutPortMask);
    if (g.TimerPeriodMs != 0) StartStoredClock();
    // The message falls at the window's start, in external sync as without.
    const int32_t inputTime = g.ExternalSync ? EngineClock() : static_cast<int32_t>(timestamp);
    g.RecordOffsetMs = WrapSub(inputTime, g.RecordStartMs);
}

// The recorded event goes into the record buffer, and the host hears of it
// unless it has not yet handled the last WM_INPUTEVENT.  The BufferUse keeps
// FreeCircularBuffer from releasing the buffer while it is used here; it
// covers only the buffer operations, which never wait.  Tick: yes.
void Record(int32_t songMs, uint32_t word) noexcept {
    bool tell = false;
    {
        BufferUse use;
        if (CircularBuffer* buf = g.RecordBuffer) {
            EventRecord ev{};
            ev.Tick = MsToTick(songMs);
            ev.ForwardMessage = word;
            ev.BackwardMessage = word;
            PutEventGuarded(buf, ev);
            tell = ClaimPendingInputEvent(buf);
        }
    }
    if (tell) os::Post(g.AppWindow, WM_INPUTEVENT, 0, 0);
}

// One input message of kind `kind` (MIM_DATA, MIM_OPEN, ...) from device
// `instance`, at input time `timestamp`; recorded only when `record`.  Tick:
// yes, but for the first-message start (StartAtFirstMessage).
void HandleInput(uint32_t kind, uint32_t instance, uint32_t received, uint32_t timestamp,
                 bool record) noexcept {
    // When the message came (the device's own stamp where it has one): the
    // follower's clocks and the locked mode's recorded notes are timed by it.
    const uint64_t arrival = os::InputArrivalUs();
    const int32_t clock = EngineClock();

    if (g.EchoOutMask != 0) EchoMessage(kind, received);

    switch (kind & 0xFFFFu) {
        case MIM_OPEN:
            g.InputBaseMs = clock;
            return;
        case MIM_DATA:
            break;
        default:
            return;
    }

    const bool externalSync = g.ExternalSync != 0;
    if ((received & 0xF0u) == 0xF0u) {
        const uint32_t status = received & 0xFFu;
        if (externalSync) {
            switch (status) {
                case kMidiClock:
                    if (g.ExternalClockRunning) {
                        // Stepping: one tick at the current external time,
                        // while the timer is started.  Then the clock moves
                        // on by one MIDI clock whether it ticked or not.
                        if (g.TimerRunning && g.ExternalClockMode == kClockStepMode) ExternalClockTick();
                        FollowClock(arrival);
                    }
                    return;
                case kMidiStart:
                    FollowStart();
                    g.InputBaseMs = 0;
                    // The song begins at its start position at the first
                    // clock, whatever ran before.
                    g.ClockOffsetMs = WrapSub(0, g.TimerRunning ? g.ExternalStartMs : g.RecordStartMs);
                    return;
                case kMidiContinue:
                    FollowContinue();
                    return;
                case kMidiSongPosition:
                    FollowSongPosition(((received >> 8) & 0x7Fu) | (((received >> 16) & 0x7Fu) << 7));
                    return;
                case kMidiStop:
                    FollowStop(arrival);
                    break;  // recorded
                default:
                    return;
            }
        } else if (status != kMidiStop) {
            return;
        }
    }

    const bool first = g.RecordWaitFirst != 0;
    if (first) StartAtFirstMessage(timestamp, false);

    if (!externalSync) {
        // Ties the playback clock to the input clock.
        g.ClockOffsetMs = WrapAdd(g.RecordOffsetMs, g.InputBaseMs);
    } else if (first) {
        // The master's clock is the song's: only the first message of a
        // waiting take moves the song, to the take's start.
        g.ClockOffsetMs = g.RecordOffsetMs.load();
    }

    if (!record) return;

    // In external sync a message is stamped with the song time it is
    // heard at: locked, the master's time between clocks when it arrived
    // (the first message of a waiting take is the take's start).
    const bool fine = externalSync && !first && g.ExternalClockMode == kClockLockedMode;
    const int32_t heard = fine ? FollowedNearestMs(arrival) : clock;
    int32_t songMs = externalSync ? WrapSub(heard, g.ClockOffsetMs)
                                  : WrapSub(static_cast<int32_t>(timestamp), g.RecordOffsetMs);
    // The packed message keeps bits 0-23; the top byte names the device.
    uint32_t word = (instance << 24) | (received & 0xFFFFFFu);
    const int32_t endMs = g.RecordEndMs;
    if (songMs > endMs) {
        songMs = endMs;
        word = kMidiStop;
    }

    if (g.SoundEnabled && g.ThruEnabled) {
        // A thru device's procedure may stop the take: then this message is
        // not part of it.
        const bool takeRan = g.Recording != 0;
        SendThru(received);
        if (takeRan && !g.Recording) return;
    }

    Record(songMs, word);
}

}  // namespace

// Host's thread.
void StartTakeNow() noexcept {
    // What a message of input time 0 does to a take, whatever
    // RecordWaitFirst says; nothing is recorded or echoed.
    StartAtFirstMessage(0, true);
    g.ClockOffsetMs = WrapAdd(g.RecordOffsetMs, g.InputBaseMs);
}

// Tick: yes.
void StopAtWindowEnd() noexcept {
    const int32_t stamp = WrapAdd(g.RecordEndMs, g.RecordOffsetMs);
    HandleInput(MIM_DATA, 0, kMidiStop, static_cast<uint32_t>(stamp), false);
}

// Tick: yes.
void InjectInputMessage(uint32_t message) noexcept {
    const uint32_t stamp = static_cast<uint32_t>(EngineClock()) - static_cast<uint32_t>(g.InputBaseMs.load());
    HandleInput(MIM_DATA, 0, message, stamp, true);
}

// Playback's way up to the input path.
constinit const InputHooks kInputHooks{&StopAtWindowEnd, &InjectInputMessage};

}  // namespace timer

using namespace timer;

// The input devices' callback, on the input thread; a call with no handle
// (a host's own) is not recorded.  Tick: yes, but for the first-message
// start.
TIMER_EXPORT void TIMERAPI midiInputHandler(HMIDIIN handle, UINT message, DWORD_PTR instance,
                                            DWORD_PTR param1, DWORD_PTR param2) noexcept {
    HandleInput(message, static_cast<uint32_t>(instance), static_cast<uint32_t>(param1),
                static_cast<uint32_t>(param2), handle != nullptr);
}
