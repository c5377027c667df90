// The output transform that every played channel message passes: per-channel
// filters, transposition, velocity scaling for ports whose level is applied
// in software, note tracking at the pitch that goes out, then the send.
#include "playback/transform.h"

#include "engine/state.h"
#include "midiout/note_tracking.h"
#include "midiout/port_slots.h"

namespace timer {

namespace {

constexpr uint8_t kFilterProgram = 0x01;
constexpr uint8_t kFilterVolume = 0x02;
constexpr uint8_t kFilterPan = 0x04;
constexpr uint8_t kFilterMute = 0x80;

// True when the channel's filter flags keep this message from going out.
// Tick: yes.
bool Filtered(uint8_t filter, uint32_t status, uint32_t data1) noexcept {
    // The mute bit matches on a status byte's own top bit: a word whose low
    // byte is no status byte is not muted.
    if ((filter & kFilterMute) && (status & 0x80)) return true;
    const uint32_t kind = status & 0xF0;
    if ((filter & kFilterProgram) && kind == 0xC0) return true;
    if (kind == 0xB0) {
        if ((filter & kFilterVolume) && data1 == 7) return true;
        if ((filter & kFilterPan) && data1 == 10) return true;
    }
    return false;
}

}  // namespace

// Tick: yes.
void TransformAndSend(uint32_t word) noexcept {
    if (!g.SoundEnabled) return;

    // Ports beyond the table have no filter, transposition, level or
    // tracking entry: such a word cannot be played.
    const uint32_t port = (word >> 24) & 0xFF;
    if (port >= static_cast<uint32_t>(kPortCount)) return;

    const uint32_t status = word & 0xFF;
    const uint32_t index = port * 16 + (word & 0x0F);
    const uint8_t filter = g.ChannelFilter[index];
    uint32_t out = word;

    if ((status & 0xE0) == 0x80) {
        uint32_t note = (word >> 8) & 0xFF;
        // Note 0 doubles as "no note" in the host's data: drop it whole.
        if (note == 0) return;

        const int32_t shift =
            static_cast<int8_t>(g.ChannelTranspose[index]) + static_cast<int8_t>(g.GlobalTranspose);
        if (shift != 0) {
            const int32_t moved = static_cast<int32_t>(note) + shift;
            // A pitch that no longer fits a data byte would corrupt the
            // stream and could not be tracked: leave the note out.
            if (moved < 0 || moved > 127) return;
            note = static_cast<uint32_t>(moved);
        }

        uint32_t velocity = (word >> 16) & 0xFF;
        const int32_t percent = g.PortVolumes[port].VelocityPercent;
        if (percent >= 0) {
            const uint64_t scaled = uint64_t{velocity} * static_cast<uint32_t>(percent) / 100;
            velocity = scaled > 127 ? 127u : static_cast<uint32_t>(scaled);
        }

        out = (word & 0xFF0000FFu) | (note << 8) | (velocity << 16);

        // Tracked before the filter and closed-port tests, so that the
        // silencing routines also reach notes that did not go out.
        TrackNote(index, note, (status & 0x10) != 0);
    }

    if (Filtered(filter, status, (word >> 8) & 0xFF)) return;
    // The port number stays in the top byte: the system send ignores it,
    // and a custom device receives the word whole.
    SendToPort(port, out);
}

}  // namespace timer
