// The click on the click port: its four messages, composed from the click
// settings, which of them sounds, and its note-off.
//
// Everything here runs on the tick or on a thread the tick runs beside:
// relaxed fields, no allocation, nothing that waits.
#include "midiout/click.h"

#include <cstdint>

#include "engine/state.h"
#include "midiout/port_slots.h"

namespace timer {
namespace {

// The note-off half of EndSoundingClick, on a port known to be open.
// Tick: yes.
void SendClickOff(uint32_t port, Click which) noexcept {
    switch (which) {
        case Click::Either:
            if (g.BeatSounding) {
                SendToPort(port, g.BeatOffMsg);
            } else if (g.AccentSounding) {
                SendToPort(port, g.AccentOffMsg);
            }
            g.BeatSounding = 0;
            g.AccentSounding = 0;
            break;
        case Click::Accent:
            if (g.AccentSounding) SendToPort(port, g.AccentOffMsg);
            g.AccentSounding = 0;
            break;
        case Click::Beat:
            if (g.BeatSounding) SendToPort(port, g.BeatOffMsg);
            g.BeatSounding = 0;
            break;
    }
}

// A channel setting above 15 is ORed into the status byte as given.
// Tick: yes.
uint32_t ClickOn(uint32_t note, uint32_t velocity) noexcept {
    return ((0x90u | g.ClickChannel) & 0xFF) | (note << 8) | (velocity << 16);
}
// Tick: yes.
uint32_t ClickOff(uint32_t note) noexcept {
    return ((0x80u | g.ClickChannel) & 0xFF) | (note << 8);
}

}  // namespace

// Tick: yes.
void SoundClick(uint32_t port, bool accent) noexcept {
    SendClickOff(port, Click::Either);
    if (accent) {
        SendToPort(port, g.AccentOnMsg);
        g.AccentSounding = 1;
    } else {
        SendToPort(port, g.BeatOnMsg);
        g.BeatSounding = 1;
    }
}

// Tick: yes.
void ComposeAccentClick() noexcept {
    g.AccentOnMsg = ClickOn(g.AccentNote, g.AccentVelocity);
    g.AccentOffMsg = ClickOff(g.AccentNote);
}

// Tick: yes.
void ComposeBeatClick() noexcept {
    g.BeatOnMsg = ClickOn(g.BeatNote, g.BeatVelocity);
    g.BeatOffMsg = ClickOff(g.BeatNote);
}

// Tick: yes.
void ComposeClickMessages() noexcept {
    ComposeAccentClick();
    ComposeBeatClick();
}

// Tick: yes.
void ResetClick() noexcept {
    ComposeClickMessages();
    g.AccentSounding = 0;
    g.BeatSounding = 0;
}

// Tick: yes.
void EndSoundingClick(Click which) noexcept {
    const uint32_t port = g.ClickPort;
    if (port >= static_cast<uint32_t>(kPortCount) || !PortIsOpen(port)) return;
    SendClickOff(port, which);
}

}  // namespace timer
