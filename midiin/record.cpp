// Recording: the take's devices, its window and its start; the echo hands
// its input devices over and takes them back (midiin/echo.h).  The messages
// themselves go through the input path (midiin/input.h).
#include "midiin/record.h"

#include <cstdint>

#include "buffer/event_buffer.h"
#include "engine/clock.h"
#include "engine/export.h"
#include "engine/platform.h"
#include "engine/state.h"
#include "engine/wrap.h"
#include "midiin/echo.h"
#include "midiin/input.h"
#include "midiin/input_slots.h"
#include "playback/song_origin.h"
#include "playback/transport.h"
#include "timer.h"

namespace timer {

namespace {

constexpr int32_t kNoEnd = 0x7fffffff;

}  // namespace

}  // namespace timer

using namespace timer;

void timer::StopRecording() noexcept {
    if (g.Recording) {
        uint32_t count = g.InPortCount;
        if (count > static_cast<uint32_t>(kInPortCount)) count = kInPortCount;
        for (uint32_t i = 0; i < count; ++i) CloseInputSlot(i, true);
        g.Recording = 0;
    }
    // The echo gets its own devices back.
    GiveEchoBack();
}

TIMER_EXPORT void TIMERAPI StopRecord(void) noexcept {
    StopRecording();
}

TIMER_EXPORT UINT TIMERAPI StartRecord(UINT periodMs, HWND window, CircularBuffer* playBuffer,
                                       CircularBuffer* recordBuffer, int32_t startTick, int32_t endTick,
                                       UINT waitFirst, UINT deviceMask) noexcept {
    // The stops below call device procedures, which may free either buffer:
    // held until the end, and stored only when still live.
    BufferUse hold(playBuffer, recordBuffer);
    StopRecording();

    // Noted for a start that fails, which leaves echo as it was.
    const EchoChoice echoBefore = HandEchoToRecording();

    // The window, in song ms under the time base in force before the reset.
    const int32_t startMs = startTick == -1 ? 0 : TickToMs(startTick);
    const int32_t endMs = (endTick == -1 || endTick == kNoEnd) ? kNoEnd : TickToMs(endTick);

    g.TimerPeriodMs = periodMs;
    g.PlayBuffer = UnlessFreed(playBuffer);
    g.RecordEndMs = endMs;
    g.AppWindow = window;
    g.RecordBuffer = UnlessFreed(recordBuffer);
    g.RecordStartMs = startMs;
    g.RecordWaitFirst = waitFirst ? 1u : 0u;

    ResetSongOrigin();

    if (CircularBuffer* rec = g.RecordBuffer) RefreshFlowControl(rec);

    const int32_t offset = WrapSub(0, startMs);
    // Following a master, a started song keeps its position: a take armed
    // while the master plays or stands follows it at once.
    if (!(g.ExternalSync && g.TimerRunning)) g.ClockOffsetMs = offset;
    g.RecordOffsetMs = offset;
    g.InputBaseMs = 0;
    SetSongMs(0);

    if (deviceMask == 0) {
        // No device: input times count from now, as from a device's open.
        g.InputBaseMs = EngineClock();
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
            GiveEchoBack(echoBefore);
            return 0;
        }
    }

    // Start at once: the first-message steps now, with input time 0.  Taken
    // directly rather than through RecordWaitFirst, so that a device message
    // arriving meanwhile cannot take the start over with its own time stamp.
    if (waitFirst == 0 && !g.ExternalSync) StartTakeNow();
    return g.Recording;
}
