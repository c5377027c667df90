// Sounding-note tracking and silencing.
//
// NoteBits[i] is the set of notes left sounding on channel index i (port *
// 16 + channel), at the pitch at which they went out; NoteCount[i] is its
// size.  The timer tick adds and removes notes while silencing may run on
// another thread, so both sides change the set with atomic read-modify-write
// and change the count only by the bits they really flipped: whatever the
// interleaving, the count stays equal to the size of the set, and a note is
// either turned off by the silencer or left in the set, never lost.
#include "midiout/note_tracking.h"

#include <bit>
#include <cstdint>

#include "engine/export.h"
#include "engine/state.h"
#include "midiout/port_set.h"
#include "midiout/port_slots.h"

namespace timer {

namespace {

constexpr uint32_t kSystemReset = 0xFF;

constexpr uint32_t Controller(uint32_t ch, uint32_t controller) noexcept {
    return (0xB0 + ch) | (controller << 8);
}

uint32_t PortsInUse() noexcept {
    const uint32_t n = g.OutPortCount;
    return n < static_cast<uint32_t>(kPortCount) ? n : static_cast<uint32_t>(kPortCount);
}

// The four steps of silencing one channel of an open port.
void SilenceOne(uint32_t port, uint32_t ch) noexcept {
    const uint32_t i = port * 16 + ch;
    SendToPort(port, Controller(ch, 64));  // sustain off
    if (g.NoteCount[i] != 0) {
        for (uint32_t k = 0; k < 4; ++k) {
            if (g.NoteBits[i][k] == 0) continue;
            const uint32_t taken = g.NoteBits[i][k].exchange(0);
            for (uint32_t bits = taken; bits != 0; bits &= bits - 1) {
                const uint32_t note = 32 * k + static_cast<uint32_t>(std::countr_zero(bits));
                SendToPort(port, (0x80 + ch) | (note << 8));
            }
            g.NoteCount[i].fetchAdd(static_cast<uint8_t>(-std::popcount(taken)));
        }
    }
    SendToPort(port, Controller(ch, 120));  // All Sound Off
    SendToPort(port, Controller(ch, 123));  // All Notes Off
}

void SendToPortsInUse(uint32_t message) noexcept {
    const uint32_t n = PortsInUse();
    for (uint32_t p = 0; p < n; ++p) SendToPort(p, message);
}

}  // namespace

// Tick: yes.
void TrackNote(uint32_t channelIndex, uint32_t note, bool on) noexcept {
    if (channelIndex >= static_cast<uint32_t>(kChannelCount) || note > 127) return;
    const uint32_t bit = 1u << (note & 31);
    Relaxed<uint32_t>& word = g.NoteBits[channelIndex][note >> 5];
    if (on) {
        if ((word.fetchOr(bit) & bit) == 0) g.NoteCount[channelIndex].fetchAdd(1);
    } else {
        if ((word.fetchAnd(~bit) & bit) != 0) g.NoteCount[channelIndex].fetchAdd(static_cast<uint8_t>(0xFF));
    }
}

// Tick: yes (the channel re-routing command).
void SilenceChannel(uint32_t channelIndex) noexcept {
    if (channelIndex >= static_cast<uint32_t>(kChannelCount)) return;
    const uint32_t port = channelIndex / 16;
    if (!PortIsOpen(port)) return;
    SilenceOne(port, channelIndex % 16);
}

// Tick: yes (port close, AllNotesOff and the reset command).
void SilencePort(uint32_t port) noexcept {
    if (!PortIsOpen(port)) return;
    for (uint32_t ch = 0; ch < 16; ++ch) SilenceOne(port, ch);
}

// Tick: yes (the reset command).
void SendSystemReset() noexcept {
    SendToPortsInUse(kSystemReset);
}

// Tick: yes (the reset command).
void ResetOutputTables() noexcept {
    if (g.SoundEnabled) {
        const uint32_t n = PortsInUse();
        for (uint32_t p = 0; p < n; ++p) SilencePort(p);
    }
    for (int i = 0; i < kChannelCount; ++i) {
        for (auto& w : g.NoteBits[i]) w = 0;
        g.NoteCount[i] = 0;
        g.ChannelFilter[i] = 0;
        g.ChannelTranspose[i] = 0;
    }
    for (auto& v : g.PortVolumes) {
        v.SavedVolume = 0xFFFFFFFFu;
        v.LeftLevel = 0xFFFF;
        v.RightLevel = 0xFFFF;
        v.VelocityPercent = -1;
    }
    g.GlobalTranspose = 0;
    g.TempoOverride = 0;
}

}  // namespace timer

using namespace timer;

// Tick: yes (the transposition and locate commands).
void timer::SilenceAllPorts() noexcept {
    if (!g.SoundEnabled) return;
    const uint32_t n = PortsInUse();
    for (uint32_t p = 0; p < n; ++p) SilencePort(p);
}

// Tick: yes.
TIMER_EXPORT void TIMERAPI AllNotesOff() noexcept {
    SilenceAllPorts();
}

TIMER_EXPORT void TIMERAPI StartNote(UINT channel, UINT note, UINT velocity, UINT portMask) noexcept {
    EnablePortSet(portMask);
    SendToPortsInUse(((0x90 + channel) & 0xFF) | ((note & 0xFF) << 8) | ((velocity & 0xFF) << 16));
}

TIMER_EXPORT void TIMERAPI StopNote(UINT channel, UINT note, UINT disable) noexcept {
    if (!g.SoundEnabled) return;
    SendToPortsInUse(((0x80 + channel) & 0xFF) | ((note & 0xFF) << 8));
    if (disable) DisablePortSet();
}
