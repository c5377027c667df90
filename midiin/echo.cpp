// MIDI echo: chosen input devices passed on unchanged to chosen output slots
// while nothing is recorded.  While recording runs, the recording handler
// owns the devices and hands every message to the echo itself; the hand-over
// around a take is here too, so that only this file writes the echo's masks.
#include "midiin/echo.h"

#include <cstdint>

#include "engine/export.h"
#include "engine/platform.h"
#include "engine/state.h"
#include "midiin/input_slots.h"
#include "midiout/device_layer.h"
#include "midiout/port_slots.h"
#include "timer.h"

namespace timer {

namespace {

constexpr uint32_t kMapperDevice = 0xFFFFFFFFu;

// Slots 0 to DeviceCount() inclusive (one more than there are devices:
// slot 0 is the mapper), never beyond the table.
uint32_t OutputSlotLimit() noexcept {
    const uint32_t n = DeviceCount();
    return n >= static_cast<uint32_t>(kPortCount) ? static_cast<uint32_t>(kPortCount) : n + 1;
}

}  // namespace

}  // namespace timer

using namespace timer;

uint32_t timer::StartEchoing(uint32_t inputMask, uint32_t outputMask) noexcept {
    if (!g.Recording) {
        // Bit i + 1 selects device i, so only devices 0 to 30 can be chosen.
        uint32_t count = os::MidiInGetNumDevs();
        if (count > static_cast<uint32_t>(kInPortCount) - 1) count = kInPortCount - 1;
        for (uint32_t i = 0; i < count; ++i) {
            if (!(inputMask & (1u << (i + 1))) || g.InPorts[i] != 0) continue;
            if (const uintptr_t h = OpenInputSlot(i, midiInputEchoHandler)) os::MidiInStart(h);
        }
    }
    const uint32_t limit = OutputSlotLimit();
    // Counted here, not per message: the count asks the platform, which may
    // lock or list devices, and the input path must not.
    g.EchoSlotLimit = limit;
    for (uint32_t i = 0; i < limit; ++i) {
        if (!(outputMask & (1u << i)) || PortIsOpen(i)) continue;
        MidiOutHandle* h = nullptr;
        if (DeviceOpen(&h, i == 0 ? kMapperDevice : i - 1, 0, 0, 0) != 0 || h == nullptr) return 0;
        // Another thread (a buffered port command) may have filled the slot
        // meanwhile: keep its handle and give ours back.
        if (!InstallPortHandle(i, h)) DeviceClose(h);
    }
    g.EchoOutMask = outputMask;
    g.SavedEchoOutMask = outputMask;
    g.SavedEchoInMask = inputMask;
    return 1;
}

uint32_t timer::StopEchoing() noexcept {
    if (g.Recording) {
        // The recording handler owns the devices; it just stops passing on.
        g.SavedEchoInMask = 0;
        g.SavedEchoOutMask = 0;
        g.EchoOutMask = 0;
        return 1;
    }
    uint32_t inputs = os::MidiInGetNumDevs();
    if (inputs > static_cast<uint32_t>(kInPortCount)) inputs = kInPortCount;
    for (uint32_t i = 0; i < inputs; ++i) CloseInputSlot(i, true);

    // Every open output slot goes, playback's too, without the note-offs and
    // volume restore of a port close; SoundEnabled and the port set stay, so
    // a later EnableSound opens the wanted ports again.
    const uint32_t limit = OutputSlotLimit();
    for (uint32_t i = 0; i < limit; ++i) {
        ClosePortHandle(i, false);
    }
    g.EchoOutMask = 0;
    return 1;
}

// Only MIDI goes out: a notification (MIM_OPEN, MIM_CLOSE, ...) or a word
// without a status byte is no message for a device.  Tick: yes (also called
// from the timer tick through the input path).
void timer::EchoMessage(uint32_t kind, uint32_t message) noexcept {
    const uint32_t mask = g.EchoOutMask;
    if (mask == 0) return;
    if ((kind & 0xFFFFu) != MIM_DATA || (message & 0x80u) == 0) return;
    const uint32_t limit = g.EchoSlotLimit;
    for (uint32_t i = 0; i < limit; ++i) {
        if (mask & (1u << i)) SendToPort(i, message);
    }
}

EchoChoice timer::HandEchoToRecording() noexcept {
    const EchoChoice before{g.SavedEchoInMask, g.SavedEchoOutMask};
    if (g.EchoOutMask != 0) {
        // Recording is off, so StopEchoing closes every device and slot; the
        // mask stays for the recording handler.
        StopEchoing();
        g.EchoOutMask = g.SavedEchoOutMask.load();
    } else {
        g.SavedEchoInMask = 0;
        g.SavedEchoOutMask = 0;
    }
    return before;
}

void timer::GiveEchoBack(EchoChoice before) noexcept {
    if (g.EchoOutMask != 0) {
        StartEchoing(before.inputMask, before.outputMask);
    } else {
        g.SavedEchoInMask = before.inputMask;
        g.SavedEchoOutMask = before.outputMask;
    }
}

void timer::GiveEchoBack() noexcept {
    if (g.EchoOutMask != 0) StartEchoing(g.SavedEchoInMask, g.SavedEchoOutMask);
}

TIMER_EXPORT UINT TIMERAPI StartEcho(UINT inputMask, UINT outputMask) noexcept {
    return StartEchoing(inputMask, outputMask);
}

TIMER_EXPORT UINT TIMERAPI StopEcho(void) noexcept {
    return StopEchoing();
}

// Tick: yes (see EchoMessage).
TIMER_EXPORT void TIMERAPI midiInputEchoHandler(HMIDIIN /*handle*/, UINT kind, DWORD_PTR /*instance*/,
                                                DWORD_PTR param1, DWORD_PTR /*param2*/) noexcept {
    EchoMessage(kind, static_cast<uint32_t>(param1));
}
