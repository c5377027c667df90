// MidiMessage: a channel message sent at once, or one control command.
//
// Commands reach here from the host and, taken from the play buffer, from
// the timer tick, so everything below is real-time safe except the few
// commands that open or close devices (re-opening the output, and the
// widening of the port set before a channel send), which the host asks for.
// Operands that address a port or channel outside the 32-port tables are
// dropped: no table entry beyond them is ever touched.
#include "playback/commands.h"

#include "buffer/event_buffer.h"
#include "engine/clock.h"
#include "engine/export.h"
#include "engine/state.h"
#include "engine/wrap.h"
#include "midiout/click.h"
#include "midiout/note_tracking.h"
#include "midiout/port_levels.h"
#include "midiout/port_set.h"
#include "midiout/port_slots.h"
#include "playback/input_hooks.h"
#include "playback/song_origin.h"
#include "playback/tempo.h"

namespace timer {

namespace {

constexpr uint32_t kAllPortsFrom = 33;  // channel words to port 33+ go to every open port

uint32_t Operands(uint32_t word) noexcept {
    return word & 0xFFFFFF;
}
uint32_t ByteOperand(uint32_t word) noexcept {
    return (word >> 8) & 0xFF;
}
uint32_t Word16Operand(uint32_t word) noexcept {
    return (word >> 8) & 0xFFFF;
}
uint32_t PortOperand(uint32_t word) noexcept {
    return (word >> 16) & 0x7F;
}
uint32_t ChannelAddress(uint32_t word) noexcept {
    return (word >> 12) & 0x7FF;
}
bool ValidPort(uint32_t port) noexcept {
    return port < static_cast<uint32_t>(kPortCount);
}
bool ValidChannel(uint32_t address) noexcept {
    return address < static_cast<uint32_t>(kChannelCount);
}

// Sends bits 0-23 unchanged: direct sends bypass the output transform.
uint32_t SendChannelMessage(uint32_t word, int32_t value) noexcept {
    const uint32_t port = (word >> 24) & 0x7F;
    const uint32_t message = word & 0xFFFFFF;

    uint32_t wanted = g.OutPortMask | static_cast<uint32_t>(value);
    if (ValidPort(port)) wanted |= 1u << port;
    if (!g.SoundEnabled || wanted != g.OutPortMask) EnablePortSet(wanted);

    if (port >= kAllPortsFrom) {
        for (uint32_t p = 0; p < static_cast<uint32_t>(kPortCount); ++p) SendToPort(p, message);
        return MMSYSERR_NOERROR;
    }
    // Port 32 names no slot: nothing goes out.
    if (!ValidPort(port)) return MMSYSERR_NOERROR;
    const uint32_t result = SendToPort(port, message);
    // A custom device may itself answer 0xFFFFFFFF, the slot layer's "no
    // device" value: only a slot that is really empty turns it into 5.
    if (result == kSlotEmpty && !PortIsOpen(port)) return MMSYSERR_INVALHANDLE;
    return result;
}

// Tick: yes.
void UpdatePlayFlags(uint32_t word) noexcept {
    const uint16_t mask = g.PlayFlagsMask;
    const uint16_t flags = static_cast<uint16_t>(Word16Operand(word));
    g.PlayFlags = static_cast<uint16_t>((flags & mask) | (g.PlayFlags & ~mask));
    g.PlayFlagsMask = 0;
    DeriveFlagsFromPlayFlags(true);
}

// Song time jumps to the time of the tick.  Tick: yes.
void Locate(uint32_t word) noexcept {
    const int32_t t = TickToMs(static_cast<int32_t>(Operands(word)));
    g.ClockOffsetMs = WrapSub(EngineClock(), t);
    SetSongMs(0);
    SilenceAllPorts();
}

// The source's sounding notes end there; its queued events play on the
// target from now on.  Tick: yes.
void MoveChannel(uint32_t word) noexcept {
    const uint32_t source = ChannelAddress(word);
    const uint32_t target = word & 0x7FF;  // bit 11 is not part of the address
    if (!ValidChannel(source) || !ValidChannel(target)) return;
    SilenceChannel(source);
    BufferUse use;
    RerouteQueuedEvents(static_cast<uint16_t>(source), g.PlayBuffer, static_cast<uint16_t>(target));
}

// As if input port 0 had received the message just now.
void InjectInput(uint32_t word) noexcept {
    kInputHooks.inject(Operands(word));
}

// Tick: yes (but 0x99-0x9B open and close devices).
void RunCommand(uint32_t word, int32_t value) noexcept {
    switch (word >> 24) {
        case TIMER_CMD_CHANNEL_FILTER: {
            const uint32_t address = ChannelAddress(word);
            if (ValidChannel(address)) g.ChannelFilter[address] = static_cast<uint8_t>(word);
            break;
        }
        case TIMER_CMD_TRANSPOSE: {
            const int8_t semitones = static_cast<int8_t>(word & 0xFF);
            if (((word >> 12) & 0xFFF) == 0xFFF) {
                // Notes sounding now went out at the old pitch.
                SilenceAllPorts();
                g.GlobalTranspose = semitones;
            } else {
                const uint32_t address = ChannelAddress(word);
                if (ValidChannel(address)) g.ChannelTranspose[address] = semitones;
            }
            break;
        }
        case TIMER_CMD_LEFT_LEVEL:
        case TIMER_CMD_RIGHT_LEVEL: {
            const uint32_t port = PortOperand(word);
            if (!ValidPort(port)) break;
            const uint16_t level = static_cast<uint16_t>(word);
            if ((word >> 24) == TIMER_CMD_LEFT_LEVEL) {
                g.PortVolumes[port].LeftLevel = level;
            } else {
                g.PortVolumes[port].RightLevel = level;
            }
            ApplyChangedLevels(port);
            break;
        }
        case TIMER_CMD_VELOCITY_PERCENT: {
            const uint32_t port = PortOperand(word);
            if (ValidPort(port)) g.PortVolumes[port].VelocityPercent = static_cast<int32_t>(word & 0xFFFF);
            break;
        }
        case TIMER_CMD_RESET_OUTPUT:
            ResetOutputTables();
            SendSystemReset();
            break;
        case TIMER_CMD_TICK_RATE:
            SetTickRateCommand(word);
            break;
        case TIMER_CMD_TICKS_PER_WHOLE:
            SetTicksPerWholeCommand(word);
            break;
        case TIMER_CMD_TEMPO:
        case TIMER_CMD_TEMPO_RATIO:
            TempoChange(word, value);
            break;
        case TIMER_CMD_CLICK_PORT:
            EndSoundingClick(Click::Either);
            g.ClickPort = ByteOperand(word);
            break;
        case TIMER_CMD_CLICK_CHANNEL:
            EndSoundingClick(Click::Either);
            g.ClickChannel = static_cast<uint8_t>(ByteOperand(word));
            ComposeAccentClick();
            ComposeBeatClick();
            break;
        case TIMER_CMD_ACCENT_VELOCITY:
            EndSoundingClick(Click::Accent);
            g.AccentVelocity = static_cast<uint8_t>(ByteOperand(word));
            ComposeAccentClick();
            break;
        case TIMER_CMD_BEAT_VELOCITY:
            EndSoundingClick(Click::Beat);
            g.BeatVelocity = static_cast<uint8_t>(ByteOperand(word));
            ComposeBeatClick();
            break;
        case TIMER_CMD_ACCENT_NOTE:
            EndSoundingClick(Click::Accent);
            g.AccentNote = static_cast<uint8_t>(ByteOperand(word));
            ComposeAccentClick();
            break;
        case TIMER_CMD_BEAT_NOTE:
            EndSoundingClick(Click::Beat);
            g.BeatNote = static_cast<uint8_t>(ByteOperand(word));
            ComposeBeatClick();
            break;
        case TIMER_CMD_COUNT_IN:
            g.CountInMeasures = static_cast<uint8_t>(ByteOperand(word));
            break;
        case TIMER_CMD_FLAGS_MASK:
            g.PlayFlagsMask = static_cast<uint16_t>(Word16Operand(word));
            break;
        case TIMER_CMD_FLAGS:
            UpdatePlayFlags(word);
            break;
        case TIMER_CMD_METER:
            MeterChange(word, value);
            break;
        case TIMER_CMD_LOCATE:
            Locate(word);
            break;
        case TIMER_CMD_THRU_ROUTE: {
            // Ports 32-127 would leave the thru route pointing nowhere.
            const uint32_t port = PortOperand(word);
            if (!ValidPort(port)) break;
            g.ThruChannel = static_cast<uint8_t>((word >> 12) & 0x0F);
            g.ThruPort = static_cast<uint8_t>(port);
            break;
        }
        case TIMER_CMD_CLEAR_FILTERS:
            for (auto& filter : g.ChannelFilter) filter = 0;
            g.TempoOverride = 0;
            break;
        case TIMER_CMD_REOPEN_OUTPUT:
            // Every port closed first, even those that stay wanted.
            if (g.SoundEnabled) DisablePortSet();
            EnablePortSet(static_cast<uint32_t>(value));
            break;
        case TIMER_CMD_ENABLE_OUTPUT:
            EnablePortSet(static_cast<uint32_t>(value));
            break;
        case TIMER_CMD_DISABLE_OUTPUT:
            DisablePortSet();
            break;
        case TIMER_CMD_MOVE_CHANNEL:
            MoveChannel(word);
            break;
        case TIMER_CMD_INJECT_INPUT:
            InjectInput(word);
            break;
        default:  // 0x80, 0x94, 0x95, 0x9F-0xFF
            break;
    }
}

}  // namespace

}  // namespace timer

// Tick: yes for commands (see RunCommand); a channel message comes only from
// the host and may open ports.
uint32_t timer::RunMidiMessage(uint32_t word, int32_t value) noexcept {
    if ((word & 0x80000000u) == 0) return SendChannelMessage(word, value);
    RunCommand(word, value);
    return MMSYSERR_NOERROR;
}

// Tick: as RunMidiMessage.
TIMER_EXPORT UINT TIMERAPI MidiMessage(UINT word, int32_t value) noexcept {
    return timer::RunMidiMessage(word, value);
}
