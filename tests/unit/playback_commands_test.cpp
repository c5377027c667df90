// MidiMessage: direct channel sends and the control commands (the tempo and
// meter commands have their own suite).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/clock.h"
#include "engine/state.h"
#include "midiout/click.h"
#include "midiout/note_tracking.h"
#include "midiout/port_slots.h"
#include "support/custom_devices.h"
#include "support/sim_fixture.h"

namespace {

using testsupport::CustomDevices;
using testsupport::CustomOp;
using timer::g;
using Words = std::vector<uint32_t>;

// Copies the whole engine state as raw bytes, so comparing two copies shows a change in any field.
// Pointers are compared by value only: the contents of a buffer that g points to are not covered
// and need their own check.
std::vector<unsigned char> EngineBytes() {
    std::vector<unsigned char> bytes(sizeof(g));
    std::memcpy(bytes.data(), static_cast<const void*>(&g), sizeof(g));
    return bytes;
}

// Port 0 is the sim's mapper; ports 1-5 are custom devices 0-4; port 6 and
// above have no device.  Sound starts off.
class PlaybackCommands : public SimTest {
protected:
    static constexpr uint32_t kDevices = 5;

    // The stored port mask is cleared as well, because a channel message widens the stored mask
    // even while sound is off, and a leftover bit would open extra ports.
    void SetUp() override {
        SimTest::SetUp();
        CustomDevices::Install(kDevices);
        timer::ResetOutputTables();
        g.OutPortMask = 0;
    }
    // Frees whatever buffer a test left in buf_. A test that frees it early must also null buf_,
    // or it would be freed twice here.
    void TearDown() override {
        if (buf_) FreeCircularBuffer(buf_);
        SimTest::TearDown();
    }

    // Clears the logs after opening, so that a test sees just the calls made by the command it
    // sends, not those of its own setup.
    static void Open(uint32_t mask) {
        EnableSound(mask);
        ClearLogs();
    }
    static void ClearLogs() {
        CustomDevices::ClearLog();
        TimerSimClearOutLog(TIMER_SIM_MAPPER);
        TimerSimClearMessages();
    }
    // Short messages that reached a port (0 = mapper).
    static Words At(uint32_t port) {
        // Custom device d sits behind port d + 1, so port 1 reads device 0 and port 5 reads device
        // 4.
        return port > 0 ? CustomDevices::Messages(port - 1) : OutMessages(TIMER_SIM_MAPPER);
    }
    // Builds a mask in the same form as OutPortMask: with ports 1 and 2 open the result is 0x6.
    static uint32_t OpenPorts() {
        uint32_t mask = 0;
        for (uint32_t p = 0; p < 32; ++p) mask |= timer::PortIsOpen(p) ? 1u << p : 0u;
        return mask;
    }
    static size_t CallCount(CustomOp op) { return CustomDevices::CallsOf(op).size(); }
    // Opens, closes and volume calls on the custom devices count as traffic too, not just short
    // messages. Call it after ClearLogs, or setup calls make it false.
    static bool NoDeviceTraffic() {
        return CustomDevices::Calls().empty() && TimerSimOutEventCount(TIMER_SIM_MAPPER) == 0;
    }

    // A play buffer with the given (forward, backward) words at ticks 1, 2, ...
    CircularBuffer* PlayBuffer(const std::vector<std::pair<uint32_t, uint32_t>>& words) {
        // The previous buf_ is overwritten without being freed, so a test that calls this
        // repeatedly must free the old buffer first.
        buf_ = AllocCircularBuffer(16);
        int32_t tick = 1;
        for (auto [fwd, bwd] : words) {
            const EventRecord ev{tick++, fwd, bwd, 0, 0};
            PutEvent(buf_, &ev);
        }
        g.PlayBuffer = buf_;
        return buf_;
    }
    // Reading removes the events, so a second call on the same buffer returns an empty list. Ticks
    // are dropped; only the message pairs are compared.
    std::vector<std::pair<uint32_t, uint32_t>> Drain() {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        EventRecord ev;
        while (GetEvent(buf_, &ev)) out.emplace_back(ev.ForwardMessage, ev.BackwardMessage);
        return out;
    }

    // The fixture owns this buffer. g.PlayBuffer and g.RecordBuffer merely borrow the pointer.
    CircularBuffer* buf_ = nullptr;
};

struct SendCase {
    const char* name;
    bool soundOn;
    uint32_t mask;  // open with EnableSound when on, else only stored
    uint32_t word;
    int32_t value;
    uint32_t wantedAfter;
    uint32_t receivers;  // ports that get bits 0-23 of the word
    bool sentResult;     // the result is that of a send (0)
};

TEST_F(PlaybackCommands, ChannelMessageWidensThePortSetThenSends) {
    // The top byte of a word is the port and the low 24 bits are the message: 0x03403C90 sends
    // 0x403C90 to port 3. The wanted mask is the old mask, the port's bit and the value combined,
    // so 0x3, port 3 and value 0x10 give 0x3 | 0x8 | 0x10 = 0x1B. Port bytes from 33 up address
    // every open port and add no bit of their own, and 32 reaches nothing.
    const SendCase cases[] = {
        {"output off opens port 0", false, 0, 0x00403C90, 0, 0x1, 0x1, true},
        {"new port and value ports", true, 0x3, 0x03403C90, 0x10, 0x1B, 0x8, true},
        {"port 40 to every open port", true, 0x7, 0x28403C90, 0, 0x7, 0x7, false},
        {"port 33 to every open port", true, 0x3, 0x21403C90, 0, 0x3, 0x3, false},
        {"all ports while off opens the wanted set", false, 0x2, 0x7F403C90, 0, 0x2, 0x2, false},
        {"port 32 names no slot", true, 0x3, 0x20403C90, 0, 0x3, 0, false},
        {"port without a device", true, 0x1, 0x07403C90, 0, 0x81, 0, false},
    };
    for (const SendCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Ports opened by the previous case must be closed, since the wanted set only grows and an
        // already open port would hide a missing open.
        DisableSound();
        if (c.soundOn) {
            Open(c.mask);
        } else {
            // With sound off the mask is merely stored. The message itself has to turn sound on
            // and open these ports before it sends.
            g.OutPortMask = c.mask;
            ClearLogs();
        }

        const UINT result = MidiMessage(c.word, c.value);

        EXPECT_EQ(g.OutPortMask, c.wantedAfter);
        EXPECT_EQ(g.SoundEnabled, 1u);
        // The upper bound is inclusive because port 0 is the mapper and the five custom devices
        // follow it as ports 1 to 5.
        for (uint32_t p = 0; p <= kDevices; ++p) {
            EXPECT_EQ(At(p), (c.receivers >> p) & 1 ? Words{c.word & 0xFFFFFF} : Words{}) << "port " << p;
        }
        if (c.sentResult) {
            EXPECT_EQ(result, 0u);
        } else if (c.receivers == 0 && (c.word >> 24) < 32) {
            // Only the port 7 case gets here. Port 32 fails the range test, and the result of a
            // send to every port is left unchecked.
            EXPECT_NE(result, 0u) << "nothing was sent";
        }
    }
}

// Whatever the device answers comes back from a one-port send unchanged.
uint32_t gShortMsgResult = 0;
// Passes the message on to the normal procedure first, so it is still logged and At() keeps
// working, then replaces the answer with the one the test chose.
MMRESULT TIMERAPI AnsweringShortMsg(UINT_PTR handle, DWORD message) {
    CustomDevices::ShortMsgProc(handle, message);
    return gShortMsgResult;
}

TEST_F(PlaybackCommands, OnePortSendReturnsTheDevicesAnswer) {
    Open(0x3);
    RegisterCustomMidiOutShortMsgProc(&AnsweringShortMsg);
    // The value with every bit set would expose a result that is narrowed or reduced to a plain
    // success flag on its way back.
    for (uint32_t answer : {0u, uint32_t{MMSYSERR_NOTSUPPORTED}, 0xFFFFFFFFu}) {
        SCOPED_TRACE(answer);
        gShortMsgResult = answer;
        EXPECT_EQ(MidiMessage(0x01403C90, 0), answer);
    }
    EXPECT_EQ(At(1), (Words{0x403C90, 0x403C90, 0x403C90}));
    CustomDevices::RegisterAll();
}

TEST_F(PlaybackCommands, DirectSendBypassesTheTransformAndReopensNothing) {
    Open(0x3);
    // Index 16 is port 1, channel 0 (port * 16 + channel). If the transform were applied, note
    // 0x3C would become 0x41 and velocity 0x64 would be halved to 0x32, so the unchanged words
    // below prove it was skipped.
    g.GlobalTranspose = 5;
    g.ChannelFilter[16] = 0x80;
    g.PortVolumes[1].VelocityPercent = 50;

    EXPECT_EQ(MidiMessage(0x01643C90, 0), 0u);
    EXPECT_EQ(MidiMessage(0x01643C90, 0), 0u);

    EXPECT_EQ(At(1), (Words{0x643C90, 0x643C90}));
    // Direct sends are not tracked either, so a later silence has no record of this note.
    EXPECT_EQ(g.NoteCount[16], 0);
    EXPECT_EQ(CallCount(CustomOp::Open) + CallCount(CustomOp::Close), 0u);
}

TEST_F(PlaybackCommands, SettingCommandsStoreTheirOperand) {
    struct Case {
        const char* name;
        uint32_t word;
        // A plain function pointer is enough, because the lambdas capture nothing and read the
        // global engine state.
        bool (*holds)();
    };
    // Channel commands carry the channel address in bits 12-22 and the operand in the low byte:
    // 0x81125080 is address 0x125 with value 0x80. The low byte of a transposition is signed, so
    // 0xFD is -3. Port commands hold the port in bits 16-23, and the count-in, flags and thru
    // commands leave the low eight bits unused.
    const Case cases[] = {
        {"filter", 0x81125080, [] { return g.ChannelFilter[0x125] == 0x80; }},
        {"channel transposition", 0x82125003, [] { return g.ChannelTranspose[0x125] == 3; }},
        {"transposition with bit 23 set", 0x82925FFD, [] { return g.ChannelTranspose[0x125] == -3; }},
        {"velocity percent", 0x85010078, [] { return g.PortVolumes[1].VelocityPercent == 120; }},
        {"count-in", 0x90000500, [] { return g.CountInMeasures == 5; }},
        {"flags mask", 0x91FFFF00, [] { return g.PlayFlagsMask == 0xFFFF; }},
        {"thru route", 0x971F5000, [] { return g.ThruPort == 31 && g.ThruChannel == 5; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open(0x3);
        timer::TrackNote(16, 60, true);  // would be silenced by a command that silences
        MidiMessage(c.word, 0);
        EXPECT_TRUE(c.holds());
        EXPECT_TRUE(NoDeviceTraffic());
        // The count stays at 1 though each case tracks the same note again, because it is the size
        // of a set of notes.
        EXPECT_EQ(g.NoteCount[16], 1);
    }
}

TEST_F(PlaybackCommands, IgnoredWordsAndOutOfRangeOperandsChangeNothing) {
    Open(0x3);
    timer::TrackNote(16, 60, true);
    PlayBuffer({{0x01403C90, 0x01003C80}});
    // The channel tables end at address 511 and the port table at 31, so these operands sit just
    // past the end or at the largest value the field can hold. The two words with a bad move
    // target use source address 0x10, which is where the tracked note and the queued event are, so
    // a move that wrongly went ahead would show.
    const Words ignored = {
        0x80123456, 0x94FFFFFF, 0x95FFFFFF, 0x9F000000, 0xFFFFFFFF,
        0x81200080,                          // channel address 512
        0x817FF080,                          // channel address 2047
        0x82A00001,                          // bit 23 set, not the global form: address 512
        0x83208000, 0x847F8000, 0x85207FFF,  // ports 32 and 127
        0x97205000, 0x977F5000,              // thru to ports 32 and 127
        0x9C200010,                          // move from address 512
        0x9C010200, 0x9C0107FF,              // move to address 512 and 2047
    };
    for (uint32_t word : ignored) {
        SCOPED_TRACE(word);
        const std::vector<unsigned char> before = EngineBytes();
        // The value names ports 0 to 2 and port 2 is closed, so a word that wrongly reached a
        // port-opening path would cause visible traffic.
        MidiMessage(word, 0x7);
        EXPECT_TRUE(EngineBytes() == before) << "engine state changed";
        EXPECT_TRUE(NoDeviceTraffic());
    }
    // The queue lies outside the bytes compared above, so its contents are checked separately.
    EXPECT_EQ(Drain(), (std::vector<std::pair<uint32_t, uint32_t>>{{0x01403C90, 0x01003C80}}));
}

TEST_F(PlaybackCommands, GlobalTranspositionSilencesFirst) {
    Open(0x3);
    timer::TrackNote(16, 60, true);
    // Address bits all set select the global form, and the low byte 0xFE is -2.
    MidiMessage(0x82FFF0FE, 0);
    EXPECT_EQ(g.GlobalTranspose, -2);
    EXPECT_EQ(g.NoteCount[16], 0);
    const Words sent = At(1);
    // The note-off carries the tracked pitch 0x3C, not a shifted one. It is searched for because
    // silencing a channel sends other messages as well.
    EXPECT_NE(std::find(sent.begin(), sent.end(), 0x3C80u), sent.end()) << "note-off for the tracked note";
}

TEST_F(PlaybackCommands, LevelStep) {
    struct Case {
        const char* name;
        bool open;
        uint32_t setResult;  // what the device answers to the levels
        uint16_t left, right;
        int32_t percent;
    };
    // When the device refuses the level, the louder side becomes a velocity percentage: 0x4000 *
    // 100 / 0x10000 = 25, whatever the quieter side is. Full scale on either side leaves -1,
    // meaning no scaling, as does a level the device accepts or one stored for a closed port.
    const Case cases[] = {
        {"refused half level", true, MMSYSERR_NOTSUPPORTED, 0x8000, 0x8000, 50},
        {"refused quarter level", true, MMSYSERR_NOTSUPPORTED, 0x4000, 0x4000, 25},
        {"refused, right louder", true, MMSYSERR_NOTSUPPORTED, 0x0100, 0x4000, 25},
        {"refused, left at full scale", true, MMSYSERR_NOTSUPPORTED, 0xFFFF, 0, -1},
        {"refused, right at full scale", true, MMSYSERR_NOTSUPPORTED, 0, 0xFFFF, -1},
        {"refused with every bit set", true, 0xFFFFFFFF, 0x8000, 0x4000, 50},
        {"accepted", true, 0, 0x8000, 0x4000, -1},
        {"port closed: stored only", false, MMSYSERR_NOTSUPPORTED, 0x8000, 0x4000, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DisableSound();
        // Puts the percentage back to -1, so a value left by the previous case cannot pass for a
        // result of this one.
        timer::ResetOutputTables();
        CustomDevices::SetSetVolumeResult(0, c.setResult);
        // Mask 0x1 still turns sound on but opens just the mapper, which leaves port 1 closed.
        Open(c.open ? 0x3 : 0x1);

        MidiMessage(0x83010000 | c.left, 0);
        MidiMessage(0x84010000 | c.right, 0);

        EXPECT_EQ(g.PortVolumes[1].LeftLevel, c.left);
        EXPECT_EQ(g.PortVolumes[1].RightLevel, c.right);
        EXPECT_EQ(g.PortVolumes[1].VelocityPercent, c.percent);
        const auto sets = CustomDevices::CallsOf(CustomOp::SetVolume);
        if (c.open) {
            // Each of the two commands sends both sides at once, hence two calls. The last one
            // holds the final pair, with left in the low word: 0x8000 and 0x4000 give 0x40008000.
            ASSERT_EQ(sets.size(), 2u);
            EXPECT_EQ(sets.back().value, c.left + 0x10000u * c.right);
        } else {
            EXPECT_TRUE(sets.empty());
        }
    }
}

TEST_F(PlaybackCommands, ClickSettingsEndTheSoundingClickFirst) {
    constexpr uint32_t kAccentOff = 0x2A89, kBeatOff = 0x2B89;  // channel 9, notes 42 and 43
    struct Case {
        const char* name;
        uint32_t clickPort;
        bool accent, beat;  // sounding before
        uint32_t word;
        Words sent;  // to the old click port
        bool accentAfter, beatAfter;
        bool (*holds)();
    };
    // Port and channel changes end whichever click sounds, while note and velocity changes end
    // only the click they belong to. With the click port closed or past the table nothing can be
    // sent, so the sounding flag stays set, yet the new setting is stored all the same. The
    // operand is in bits 8-15: 0x8C006400 is velocity 0x64, or 100.
    const Case cases[] = {
        {"port while beat sounds",
         1,
         false,
         true,
         0x8A000200,
         {kBeatOff},
         false,
         false,
         [] { return g.ClickPort == 2; }},
        {"port while accent sounds",
         1,
         true,
         false,
         0x8A000200,
         {kAccentOff},
         false,
         false,
         [] { return g.ClickPort == 2; }},
        {"channel recomposes all four",
         1,
         true,
         false,
         0x8B000300,
         {kAccentOff},
         false,
         false,
         [] {
             // Only the channel digit differs from the starting messages: 0x782A99 becomes
             // 0x782A93. Velocities 120 and 90 appear as 0x78 and 0x5A.
             return g.AccentOnMsg == 0x782A93 && g.AccentOffMsg == 0x2A83 && g.BeatOnMsg == 0x5A2B93 &&
                    g.BeatOffMsg == 0x2B83;
         }},
        {"accent velocity",
         1,
         true,
         false,
         0x8C006400,
         {kAccentOff},
         false,
         false,
         [] { return g.AccentOnMsg == 0x642A99 && g.BeatOnMsg == 0x5A2B99; }},
        {"accent note while beat sounds",
         1,
         false,
         true,
         0x8E002400,
         {},
         false,
         true,
         [] { return g.AccentOnMsg == 0x782499 && g.AccentOffMsg == 0x2489 && g.BeatOffMsg == kBeatOff; }},
        {"beat velocity while accent sounds",
         1,
         true,
         false,
         0x8D006400,
         {},
         true,
         false,
         [] { return g.BeatOnMsg == 0x642B99 && g.AccentOnMsg == 0x782A99; }},
        {"beat note",
         1,
         false,
         true,
         0x8F002500,
         {kBeatOff},
         false,
         false,
         [] { return g.BeatOnMsg == 0x5A2599 && g.BeatOffMsg == 0x2589; }},
        {"click port closed", 3, false, true, 0x8A000100, {}, false, true, [] { return g.ClickPort == 1; }},
        {"click port beyond the table",
         40,
         false,
         true,
         0x8F002500,
         {},
         false,
         true,
         [] { return g.BeatOffMsg == 0x2589; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open(0x3);
        // Every setting is written again because the previous case changed one. The messages must
        // be composed after that, since the note-offs expected below are built from these values.
        g.ClickChannel = 9;
        g.AccentNote = 42;
        g.AccentVelocity = 120;
        g.BeatNote = 43;
        g.BeatVelocity = 90;
        timer::ComposeClickMessages();
        g.ClickPort = c.clickPort;
        g.AccentSounding = c.accent;
        g.BeatSounding = c.beat;

        MidiMessage(c.word, 0);

        // The note-off must go to the old port with the old channel and note, because only that
        // combination ends the click already sounding. That is why it has to precede the change.
        EXPECT_EQ(At(1), c.sent);
        EXPECT_EQ(g.AccentSounding, c.accentAfter ? 1u : 0u);
        EXPECT_EQ(g.BeatSounding, c.beatAfter ? 1u : 0u);
        EXPECT_TRUE(c.holds());
    }
}

TEST_F(PlaybackCommands, MaskedFlagUpdate) {
    g.PlayFlags = 0x0045;  // external sync, beat clicks, thru
    // The first command stores mask 0x0006 and the second applies 0x0002 through it: (0x45 &
    // ~0x06) | 0x02 = 0x43. Bits outside the mask, here 0x41, keep their values.
    MidiMessage(0x91000600, 0);
    MidiMessage(0x92000200, 0);
    EXPECT_EQ(g.PlayFlags, 0x0043);
    EXPECT_EQ(g.PlayFlagsMask, 0);
    EXPECT_EQ(g.MetronomeOn, 1u);
    EXPECT_EQ(g.ExternalSync, 1u);
    EXPECT_EQ(g.ThruEnabled, 1u);

    // The mask is used up: the next update only derives the three values.
    g.PlayFlags = 0;
    // With the mask at zero none of the bits in 0xFFFF get through, so the flags stay 0 and the
    // derived values follow them.
    MidiMessage(0x92FFFF00, 0);
    EXPECT_EQ(g.PlayFlags, 0);
    EXPECT_EQ(g.MetronomeOn, 0u);
    EXPECT_EQ(g.ExternalSync, 0u);
    EXPECT_EQ(g.ThruEnabled, 0u);
}

TEST_F(PlaybackCommands, LocateJumpsToTheTickAndSilences) {
    Open(0x3);
    timer::TrackNote(16, 60, true);
    // Tick 1056 is 96 ticks past the origin, which is one second at this tempo: 10000 + 1000 =
    // 11000 ms. The stale SongMs must be cleared by the command and must not add to the result.
    g.OriginTick = 960;
    g.OriginMs = 10000;
    g.SongMs = 12345;
    TimerSimSetTime(50000);

    MidiMessage(0x96000420, 0);  // tick 1056

    EXPECT_EQ(timer::SongTimeNow(), timer::TickToMs(1056));
    EXPECT_EQ(timer::SongTimeNow(), 11000);
    EXPECT_EQ(g.SongMs, 0);
    EXPECT_EQ(g.NoteCount[16], 0);
    // Moving the clock on by 250 ms shows that the new position was tied to the time of the
    // command and keeps running from there.
    TimerSimSetTime(50250);
    EXPECT_EQ(timer::SongTimeNow(), 11250);
}

TEST_F(PlaybackCommands, ResetClearsOutputTablesThenResetsPorts) {
    Open(0x3);
    timer::TrackNote(16, 60, true);
    g.ChannelFilter[5] = 0x80;
    g.ChannelTranspose[5] = 7;
    g.GlobalTranspose = 3;
    g.TempoOverride = 1;
    g.PortVolumes[1].VelocityPercent = 40;
    g.ThruPort = 1;
    g.PlayFlags = 0x46;
    g.ClickChannel = 3;

    MidiMessage(0x86000000, 0);

    // Mask 0x3 opened exactly these two ports. The reset byte has to follow the note-offs, so the
    // last message is the one checked.
    for (uint32_t p : {0u, 1u}) {
        const Words sent = At(p);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back(), 0xFFu) << "system reset last on port " << p;
    }
    const Words port1 = At(1);
    EXPECT_NE(std::find(port1.begin(), port1.end(), 0x3C80u), port1.end());
    EXPECT_EQ(g.NoteCount[16], 0);
    EXPECT_EQ(g.ChannelFilter[5], 0);
    EXPECT_EQ(g.ChannelTranspose[5], 0);
    EXPECT_EQ(g.GlobalTranspose, 0);
    EXPECT_EQ(g.TempoOverride, 0u);
    // -1 stands for no velocity scaling and 0xFFFF for full level, the state of a port nobody has
    // adjusted.
    EXPECT_EQ(g.PortVolumes[1].VelocityPercent, -1);
    EXPECT_EQ(g.PortVolumes[1].LeftLevel, 0xFFFF);
    // Metronome settings, option flags and the thru route stay.
    EXPECT_EQ(g.ThruPort, 1);
    EXPECT_EQ(g.PlayFlags, 0x46);
    EXPECT_EQ(g.ClickChannel, 3);
}

TEST_F(PlaybackCommands, ClearFiltersKeepsTranspositions) {
    // First, middle and last entry, so a clear that stops short of either end of the table is
    // noticed.
    for (int i : {0, 100, 511}) g.ChannelFilter[i] = 0xFF;
    g.ChannelTranspose[100] = -4;
    g.TempoOverride = 1;
    MidiMessage(0x98000000, 0);
    for (int i = 0; i < timer::kChannelCount; ++i) ASSERT_EQ(g.ChannelFilter[i], 0) << i;
    EXPECT_EQ(g.ChannelTranspose[100], -4);
    EXPECT_EQ(g.TempoOverride, 0u);
}

TEST_F(PlaybackCommands, OutputReopenFamily) {
    struct Case {
        const char* name;
        bool soundOn;
        uint32_t word;
        int32_t value;
        uint32_t openAfter;
        bool soundAfter;
        size_t port1Closes, port1Opens;
    };
    // The value is the new port mask. Port 1 is in every mask except 0x5, so its counts tell the
    // commands apart: 0x99 closes and opens it again, 0x9A leaves it alone while it is wanted, and
    // 0x9B closes it and ignores the value.
    const Case cases[] = {
        {"0x99 while off opens the mask", false, 0x99000000, 0x6, 0x6, true, 0, 1},
        {"0x99 while on closes every port first", true, 0x99000000, 0x3, 0x3, true, 1, 1},
        {"0x9A keeps ports still wanted", true, 0x9A000000, 0x7, 0x7, true, 0, 0},
        {"0x9A closes ports no longer wanted", true, 0x9A000000, 0x5, 0x5, true, 1, 0},
        {"0x9B closes everything", true, 0x9B000000, 0x3, 0x0, false, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DisableSound();
        if (c.soundOn) Open(0x7);
        // Needed even when sound stays off, because DisableSound above may have closed ports of
        // the previous case and those closes would be counted.
        ClearLogs();

        MidiMessage(c.word, c.value);

        EXPECT_EQ(OpenPorts(), c.openAfter);
        EXPECT_EQ(g.SoundEnabled, c.soundAfter ? 1u : 0u);
        EXPECT_EQ(g.OutPortMask, c.soundAfter ? static_cast<uint32_t>(c.value) : 0u);
        size_t closes = 0, opens = 0;
        for (const auto& call : CustomDevices::Calls()) {
            // Device 0 is port 1, the only port whose calls the cases count.
            if (call.device != 0) continue;
            closes += call.op == CustomOp::Close;
            opens += call.op == CustomOp::Open;
        }
        EXPECT_EQ(closes, c.port1Closes);
        EXPECT_EQ(opens, c.port1Opens);
    }
}

TEST_F(PlaybackCommands, MoveChannelSilencesSourceAndReroutesQueuedEvents) {
    struct Case {
        const char* name;
        bool sourceOpen;
        bool buffer;
    };
    const Case cases[] = {
        {"source open, events queued", true, true},
        {"source closed: re-routed all the same", false, true},
        {"no play buffer: silenced all the same", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DisableSound();
        // The target is open in every case, so the check that it receives nothing means something.
        Open(c.sourceOpen ? 0x28 : 0x20);  // port 3 (source), port 5 (target)
        timer::TrackNote(0x32, 60, true);
        timer::TrackNote(0x32, 64, true);
        if (c.buffer) {
            PlayBuffer({{0x03403C92, 0x03003C82}, {0x03403C93, 0x03003C83}});
        } else {
            g.PlayBuffer = nullptr;
        }

        // Source port 3 channel 2, target port 5 channel 7; bit 11 of the
        // target is not part of it.
        MidiMessage(0x9C032857, 0);

        // The sequence is sustain pedal off, a note-off for each tracked note in rising order,
        // then the controllers for all sound off (0x78) and all notes off (0x7B), all on channel
        // 2.
        EXPECT_EQ(At(3), c.sourceOpen ? (Words{0x40B2, 0x3C82, 0x4082, 0x78B2, 0x7BB2}) : Words{});
        // A closed source port cannot be silenced, so its two notes stay tracked.
        EXPECT_EQ(g.NoteCount[0x32], c.sourceOpen ? 0 : 2);
        EXPECT_TRUE(At(5).empty());
        if (c.buffer) {
            // Both the forward and the backward word get the new port byte and channel digit:
            // 0x03403C92 becomes 0x05403C97. The second event is on channel 3 of the same port and
            // must stay as it was.
            EXPECT_EQ(Drain(), (std::vector<std::pair<uint32_t, uint32_t>>{{0x05403C97, 0x05003C87},
                                                                           {0x03403C93, 0x03003C83}}));
            // Each case allocates its own buffer, so this one is released here and buf_ nulled to
            // keep TearDown from freeing it again.
            FreeCircularBuffer(buf_);
            buf_ = nullptr;
        }
        // The closed-source case leaves its notes behind. Bits and count are cleared together
        // because the count must equal the size of the set.
        for (auto& w : g.NoteBits[0x32]) w = 0;
        g.NoteCount[0x32] = 0;
    }
}

TEST_F(PlaybackCommands, InjectedInputIsRecordedAsFromPortZeroNow) {
    buf_ = AllocCircularBuffer(16);
    g.RecordBuffer = buf_;
    g.RecordWaitFirst = 0;
    g.RecordOffsetMs = 0;
    g.InputBaseMs = 1000;
    // Input time is the clock minus the input base: 3000 - 1000 = 2000 ms, and 2 s * 96 = 192
    // ticks.
    TimerSimSetTime(3000);  // input time 2000 ms: tick 192 at 96 ticks per second

    MidiMessage(0x9E403C90, 0);

    EventRecord ev{};
    // Detached before the first assertion that can leave the test, so g does not keep pointing at
    // a buffer that TearDown frees.
    g.RecordBuffer = nullptr;
    ASSERT_EQ(GetEvent(buf_, &ev), 1u);
    EXPECT_EQ(ev.Tick, 192);
    // The command byte 0x9E is gone and the port byte is 0, which marks the event as coming from
    // port 0.
    EXPECT_EQ(ev.ForwardMessage, 0x403C90u);
    EXPECT_EQ(g.ClockOffsetMs, 1000);
}

}  // namespace
