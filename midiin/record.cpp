// Recording: input devices stamped with song time into the record buffer,
// thru, the recording window, the start at the first message, and the
// external MIDI clock that drives the timer tick in external-sync mode.
//
// Wrapping 32-bit time arithmetic is done in uint32_t: the platform clock
// wraps, and the host chooses offsets freely, so signed overflow must never
// happen.
#include <cstdint>

#include "buffer/event_buffer.h"
#include "engine/clock.h"
#include "engine/export.h"
#include "engine/platform.h"
#include "engine/state.h"
#include "engine/wrap.h"
#include "midiin/input_slots.h"
#include "midiout/port_slots.h"
#include "playback/tick.h"
#include "playback/transport.h"
#include "timer.h"

namespace timer {

namespace {

constexpr int32_t kNoEnd = 0x7fffffff;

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
    EnableSound(g.OutPortMask);
    if (g.TimerPeriodMs != 0) {
        // Held across the read of PlayBuffer and StartTimer's store of it, so
        // that FreeCircularBuffer cannot free the buffer in between.
        BufferUse use;
        StartTimer(g.TimerPeriodMs, g.MeasureMs, g.BeatMs, g.ClockStepMs, g.StartTick, g.AppWindow,
                   g.PlayBuffer, g.PlayFlags, g.OutPortMask);
    }
    g.RecordOffsetMs = g.ExternalSync ? static_cast<int32_t>(g.ExternalClockMs)
                                      : WrapSub(static_cast<int32_t>(timestamp), g.RecordStartMs);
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
            PutEvent(buf, &ev);
            tell = ClaimPendingInputEvent(buf);
        }
    }
    if (tell) os::Post(g.AppWindow, WM_INPUTEVENT, 0, 0);
}

// The input handler.  `startNow`: StartRecord's start at once, which runs
// the first-message steps whatever RecordWaitFirst says.  Tick: yes, but
// for the first-message start (StartAtFirstMessage).
void HandleInput(HMIDIIN handle, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR param2,
                 bool startNow) noexcept {
    const int32_t clock = EngineClock();

    if (g.EchoOutMask != 0) midiInputEchoHandler(handle, message, instance, param1, param2);

    switch (message & 0xFFFFu) {
        case MIM_OPEN:
            g.InputBaseMs = clock;
            return;
        case MIM_DATA:
            break;
        default:
            return;
    }

    const uint32_t received = static_cast<uint32_t>(param1);
    const uint32_t timestamp = static_cast<uint32_t>(param2);
    const bool externalSync = g.ExternalSync != 0;
    if ((received & 0xF0u) == 0xF0u) {
        const uint32_t status = received & 0xFFu;
        if (externalSync) {
            switch (status) {
                case kMidiClock:
                    if (g.ExternalClockRunning) {
                        // One tick at the current external time, then the
                        // clock moves on by one MIDI clock.
                        ExternalClockTick();
                        g.ExternalClockMs =
                            WrapAdd(g.ExternalClockMs, static_cast<int32_t>(g.ClockStepMs.load()));
                    }
                    return;
                case kMidiStart:
                    g.ExternalClockRunning = 1;
                    g.ExternalClockMs = 0;
                    g.InputBaseMs = 0;
                    return;
                case kMidiContinue:
                    g.ExternalClockRunning = 1;
                    return;
                case kMidiStop:
                    g.ExternalClockRunning = 0;
                    break;  // recorded
                default:
                    return;
            }
        } else if (status != kMidiStop) {
            return;
        }
    }

    if (startNow || g.RecordWaitFirst) StartAtFirstMessage(timestamp, startNow);

    // Ties the playback clock to the input clock.
    g.ClockOffsetMs = WrapAdd(g.RecordOffsetMs, g.InputBaseMs);

    if (handle == nullptr) return;

    const int32_t inputTime =
        externalSync ? static_cast<int32_t>(g.ExternalClockMs) : static_cast<int32_t>(timestamp);
    int32_t songMs = WrapSub(inputTime, g.RecordOffsetMs);
    // The packed message keeps bits 0-23; the top byte names the device.
    uint32_t word = (static_cast<uint32_t>(instance) << 24) | (received & 0xFFFFFFu);
    const int32_t endMs = g.RecordEndMs;
    if (songMs > endMs) {
        songMs = endMs;
        word = kMidiStop;
    }

    if (g.SoundEnabled && g.ThruEnabled) SendThru(received);

    Record(songMs, word);
}

}  // namespace

}  // namespace timer

using namespace timer;

TIMER_EXPORT void TIMERAPI StopRecord(void) noexcept {
    if (g.Recording) {
        uint32_t count = g.InPortCount;
        if (count > static_cast<uint32_t>(kInPortCount)) count = kInPortCount;
        for (uint32_t i = 0; i < count; ++i) CloseInputSlot(i, true);
        g.Recording = 0;
    }
    g.ExternalClockRunning = 0;
    // The echo gets its own devices back.
    if (g.EchoOutMask != 0) StartEcho(g.SavedEchoInMask, g.SavedEchoOutMask);
}

TIMER_EXPORT UINT TIMERAPI StartRecord(UINT periodMs, HWND window, CircularBuffer* playBuffer,
                                       CircularBuffer* recordBuffer, int32_t startTick, int32_t endTick,
                                       UINT waitFirst, UINT deviceMask) noexcept {
    StopRecord();

    // Echo hand-over: recording is off now, so StopEcho closes every device
    // and slot; the mask stays so that the recording handler goes on
    // echoing to whichever echo slots are open again.  The saved masks are
    // noted for a start that fails, which leaves echo as it was.
    const uint32_t savedEchoIn = g.SavedEchoInMask;
    const uint32_t savedEchoOut = g.SavedEchoOutMask;
    if (g.EchoOutMask != 0) {
        StopEcho();
        g.EchoOutMask = g.SavedEchoOutMask.load();
    } else {
        g.SavedEchoInMask = 0;
        g.SavedEchoOutMask = 0;
    }

    // The window, in song ms under the time base in force before the reset.
    const int32_t startMs = startTick == -1 ? 0 : TickToMs(startTick);
    const int32_t endMs = (endTick == -1 || endTick == kNoEnd) ? kNoEnd : TickToMs(endTick);

    g.TimerPeriodMs = periodMs;
    g.PlayBuffer = playBuffer;
    g.RecordEndMs = endMs;
    g.AppWindow = window;
    g.RecordBuffer = recordBuffer;
    g.RecordStartMs = startMs;
    g.RecordWaitFirst = waitFirst ? 1u : 0u;

    g.SongMs = 0;
    g.OriginTick = 0;
    g.OriginMs = 0;

    if (recordBuffer != nullptr) RefreshFlowControl(recordBuffer);

    const int32_t offset = WrapSub(0, startMs);
    g.ClockOffsetMs = offset;
    g.RecordOffsetMs = offset;
    g.InputBaseMs = 0;
    g.SongMs = 0;

    if (deviceMask == 0) {
        midiInputHandler(nullptr, MIM_OPEN, 0, 0, static_cast<uint32_t>(EngineClock()));
        g.Recording = 1;
    } else {
        uint32_t count = g.InPortCount;
        if (count > static_cast<uint32_t>(kInPortCount)) count = kInPortCount;
        for (uint32_t i = 0; i < count; ++i) {
            if (!(deviceMask & (1u << i))) continue;
            // A device left open by an echo without output slots would
            // otherwise be overwritten and never closed.
            CloseInputSlot(i, true);
            const uintptr_t h = OpenInputSlot(i, midiInputHandler);
            if (h == 0) continue;
            g.Recording = 1;
            os::MidiInStart(h);
        }
        if (!g.Recording) {
            // Nothing to record with: the echo gets its devices back, as
            // StopRecord would give them.
            if (g.EchoOutMask != 0) {
                StartEcho(savedEchoIn, savedEchoOut);
            } else {
                g.SavedEchoInMask = savedEchoIn;
                g.SavedEchoOutMask = savedEchoOut;
            }
            return 0;
        }
    }

    // Start at once: the handler runs the first-message steps now, with
    // input time 0.  It is told so directly rather than through
    // RecordWaitFirst, so that a device message arriving meanwhile cannot
    // take the start over with its own time stamp.
    if (waitFirst == 0 && !g.ExternalSync) HandleInput(nullptr, MIM_DATA, 0, 0, 0, true);
    return g.Recording;
}

// Runs on the input thread for device messages, on the timer thread for the
// window-end call and on the host's thread for StartRecord and injection.
// Tick: yes, but for the first-message start.
TIMER_EXPORT void TIMERAPI midiInputHandler(HMIDIIN handle, UINT message, DWORD_PTR instance,
                                            DWORD_PTR param1, DWORD_PTR param2) noexcept {
    HandleInput(handle, message, instance, param1, param2, false);
}
