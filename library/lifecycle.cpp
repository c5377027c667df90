// Library start-up and shut-down.  Loading the library runs no code of ours
// (the state is constant-initialised); the host calls InitializeDll once
// after loading and BeforeFreeDll before unloading.
#include "library/lifecycle.h"

#include <cstdint>

#include "engine/export.h"
#include "engine/platform.h"
#include "engine/state.h"
#include "midiin/input_slots.h"
#include "midiin/record.h"
#include "midiout/device_layer.h"
#include "midiout/note_tracking.h"
#include "midiout/port_set.h"
#include "midiout/port_slots.h"
#include "playback/transport.h"
#include "timer.h"

namespace timer {

int LibraryEntryPoint(void* /*module*/, uint32_t /*reason*/, void* /*reserved*/) noexcept {
    return 1;
}

namespace {

void ClosePlaybackPorts() noexcept {
    if (g.SoundEnabled) {
        for (uint32_t port = 0; port < static_cast<uint32_t>(kPortCount); ++port) CloseOutPort(port);
    }
    g.SoundEnabled = 0;
    g.OutPortMask = 0;
}

}  // namespace

}  // namespace timer

using namespace timer;

TIMER_EXPORT UINT TIMERAPI InitializeDll(HWND window) noexcept {
    ClosePlaybackPorts();
    // Sound is off now, so this sends nothing: it clears the per-channel
    // tables and sets every level record to all ones.
    ResetOutputTables();
    uint16_t inputs = static_cast<uint16_t>(os::MidiInGetNumDevs());
    if (inputs > kInPortCount) inputs = kInPortCount;
    g.InPortCount = inputs;
    g.AppWindow = window;
    return 1;
}

TIMER_EXPORT UINT TIMERAPI BeforeFreeDll(void) noexcept {
    // Ports first (each gets its owed click note-off, silence, its volume
    // back, reset and close), then the clock, then recording.
    ClosePlaybackPorts();
    if (g.TimerRunning) {
        StopClock();
        g.TimerRunning = 0;
    }
    StopRecording();

    // What is still open: echo slots and devices, and slots that sound left.
    // Every slot of both tables is visited, not only those below the counts:
    // an echo may have opened slots beyond OutPortCount (0 while sound was
    // never on) and devices beyond InPortCount, and nothing may stay open
    // once the library is gone.  Plain closes: no silencing, no reset.
    for (uint32_t port = 0; port < static_cast<uint32_t>(kPortCount); ++port) {
        ClosePortHandle(port, false);
    }
    for (uint32_t slot = 0; slot < static_cast<uint32_t>(kInPortCount); ++slot) CloseInputSlot(slot, false);
    return 1;
}
