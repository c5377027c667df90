// Sounding-note tracking and the silencing built on it, byte for byte.
#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "engine/state.h"
#include "midiout/device_layer.h"
#include "midiout/note_tracking.h"
#include "midiout/port_slots.h"
#include "support/custom_devices.h"
#include "support/sim_fixture.h"
#include "timer.h"
#include "timer_sim.h"

using testsupport::CustomDevices;
using timer::g;

namespace {

// Messages as status, data 1, data 2.
constexpr uint32_t Msg(uint32_t status, uint32_t d1, uint32_t d2) {
    // The status goes in the low byte, as the short-message call expects: Msg(0x90, 60, 100) is
    // 0x643C90. Nothing is masked, so an argument above 0xFF would spill into the next field.
    return status | d1 << 8 | d2 << 16;
}

// The expected silencing of one channel: sustain off (0x40) first, so that the pedal doesn't hold
// the notes being released, then a note off for each tracked note, then all sound off (0x78) and
// all notes off (0x7B). That is three messages plus one per note. Pass the notes in ascending
// order, which is how the library sends them.
std::vector<uint32_t> ChannelSilence(uint32_t ch, std::vector<uint32_t> notes = {}) {
    std::vector<uint32_t> out{Msg(0xB0 + ch, 0x40, 0)};
    for (uint32_t n : notes) out.push_back(Msg(0x80 + ch, n, 0));
    out.push_back(Msg(0xB0 + ch, 0x78, 0));
    out.push_back(Msg(0xB0 + ch, 0x7B, 0));
    return out;
}

// Counts the 128 possible notes from the four 32-bit words themselves, as a check on NoteCount
// that doesn't depend on it.
uint32_t SetSize(uint32_t i) {
    uint32_t n = 0;
    for (uint32_t k = 0; k < 4; ++k) n += std::popcount(g.NoteBits[i][k].load());
    return n;
}

// Three system devices, so that ports 0 (mapper) to 3 can be opened.
class MidiOutNoteTracking : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        for (const char* name : {"D0", "D1", "D2"}) TimerSimAddOutputDevice(name);
        // The tables are global, so notes tracked by an earlier test are cleared before this one
        // counts its own.
        timer::ResetOutputTables();
    }
    static int DeviceOfPort(uint32_t port) { return port == 0 ? TIMER_SIM_MAPPER : int(port) - 1; }
    // Called after the ports are set up, so that the exact comparisons see just the messages of
    // the call being tested.
    static void ClearLogs() {
        for (int d : {TIMER_SIM_MAPPER, 0, 1, 2}) TimerSimClearOutLog(d);
    }
};

// Setting a note twice or clearing one that isn't set must not move the count. The steps give 1,
// 1, 1, 2, 3, 2, 2, 3, 4, 3, and the notes left are 0, 32 and 127.
TEST_F(MidiOutNoteTracking, CountFollowsTheSet) {
    struct Step {
        uint32_t note;
        bool on;
    };
    const Step steps[] = {{60, true},  {60, true},  {64, false}, {0, true},  {127, true},
                          {60, false}, {60, false}, {31, true},  {32, true}, {31, false}};
    // The index is port * 16 + channel, so 37 is port 2, channel 5.
    const uint32_t i = 37;
    for (const Step& s : steps) {
        timer::TrackNote(i, s.note, s.on);
        EXPECT_EQ(g.NoteCount[i], SetSize(i));
    }
    // A note's word is note / 32 and its bit note % 32: note 0 is bit 0 of word 0, note 32 is bit
    // 0 of word 1, and note 127 is bit 31 of word 3.
    EXPECT_EQ(g.NoteBits[i][0], 0x00000001u);
    EXPECT_EQ(g.NoteBits[i][1], 0x00000001u);
    EXPECT_EQ(g.NoteBits[i][3], 0x80000000u);
    EXPECT_EQ(g.NoteCount[i], 3);
}

// There are 32 ports of 16 channels, so 512 is the first index past the end, and 128 the first
// note past the end. Calls with such values must leave the whole table at zero, not write into a
// neighbouring entry.
TEST_F(MidiOutNoteTracking, OutOfRangeIsIgnored) {
    timer::TrackNote(512, 60, true);
    timer::TrackNote(0xFFFFFFFF, 60, true);
    timer::TrackNote(5, 128, true);
    timer::TrackNote(5, 0xFFFFFFFF, true);
    for (int i = 0; i < timer::kChannelCount; ++i) {
        EXPECT_EQ(g.NoteCount[i], 0) << i;
        EXPECT_EQ(SetSize(i), 0u) << i;
    }
    // Port 0 is opened so that a message sent by mistake would have a device to show up on.
    EnableSound(0b1);
    ClearLogs();
    timer::SilenceChannel(512);
    timer::SilenceChannel(0xFFFF);
    timer::SilencePort(32);
    EXPECT_TRUE(OutMessages(TIMER_SIM_MAPPER).empty());
}

TEST_F(MidiOutNoteTracking, SilenceChannelIsByteExact) {
    EnableSound(0b100);  // port 2: system device 1
    // Tracked as 64 and then 60, but 60 (0x3C) is released first: the order comes from the set,
    // which is walked upwards, and not from the order of playing.
    timer::TrackNote(37, 64, true);
    timer::TrackNote(37, 60, true);
    ClearLogs();
    timer::SilenceChannel(37);
    EXPECT_EQ(OutMessages(1), (std::vector<uint32_t>{0x40B5, 0x3C85, 0x4085, 0x78B5, 0x7BB5}));
    EXPECT_EQ(g.NoteCount[37], 0);
    EXPECT_EQ(SetSize(37), 0u);
}

TEST_F(MidiOutNoteTracking, ExtremeNotesAndEmptyChannels) {
    EnableSound(0b10);  // port 1: system device 0
    timer::TrackNote(16 + 15, 127, true);
    timer::TrackNote(16 + 15, 0, true);
    ClearLogs();
    timer::SilenceChannel(16 + 15);
    // A channel with nothing tracked still gets its three controller messages, since notes that
    // were never tracked may be sounding there.
    timer::SilenceChannel(16 + 4);  // nothing tracked
    std::vector<uint32_t> want = ChannelSilence(15, {0x00, 0x7F});
    for (uint32_t m : ChannelSilence(4)) want.push_back(m);
    EXPECT_EQ(OutMessages(0), want);
}

// With a count of 0 the set is not looked at: stray bits stay.
TEST_F(MidiOutNoteTracking, ZeroCountLeavesTheSetAlone) {
    EnableSound(0b10);
    // Sets the bit for note 32 + 4 = 36 without raising the count. If the set were searched
    // anyway, a note off for 36 would appear between the controller messages and the bit would be
    // cleared.
    g.NoteBits[16][1] = 0x10;
    ClearLogs();
    timer::SilenceChannel(16);
    EXPECT_EQ(OutMessages(0), ChannelSilence(0));
    EXPECT_EQ(g.NoteBits[16][1], 0x10u);
}

// With no device to send the note off to, the note isn't forgotten: the entry keeps its count, and
// neither call falls back to another port.
TEST_F(MidiOutNoteTracking, EmptySlotKeepsItsTracking) {
    EnableSound(0b1);
    timer::TrackNote(2 * 16 + 1, 50, true);  // port 2, closed
    ClearLogs();
    timer::SilenceChannel(2 * 16 + 1);
    timer::SilencePort(2);
    EXPECT_EQ(g.NoteCount[2 * 16 + 1], 1);
    for (int d : {TIMER_SIM_MAPPER, 0, 1, 2}) EXPECT_TRUE(OutMessages(d).empty());
}

// Each channel is finished before the next begins, which gives 16 * 3 controller messages and 3
// note offs, 51 in all. Within channel 0 note 36 comes before 100, although 100 was tracked first.
TEST_F(MidiOutNoteTracking, SilencePortGoesChannelByChannel) {
    EnableSound(0b10);
    timer::TrackNote(16 + 9, 42, true);
    timer::TrackNote(16 + 0, 100, true);
    timer::TrackNote(16 + 0, 36, true);
    ClearLogs();
    timer::SilencePort(1);
    std::vector<uint32_t> want;
    for (uint32_t ch = 0; ch < 16; ++ch) {
        std::vector<uint32_t> notes;
        if (ch == 0) notes = {36, 100};
        if (ch == 9) notes = {42};
        for (uint32_t m : ChannelSilence(ch, notes)) want.push_back(m);
    }
    EXPECT_EQ(OutMessages(0), want);
    EXPECT_EQ(g.NoteCount[16], 0);
    EXPECT_EQ(g.NoteCount[16 + 9], 0);
}

TEST_F(MidiOutNoteTracking, AllNotesOffCoversThePortsInUse) {
    EnableSound(0b1000);
    // The count becomes the highest bit plus one, here 2. Port 3 lies above that, so EnableSound
    // doesn't visit it and its device stays open.
    EnableSound(0b0011);  // port 3 stays open, beyond OutPortCount
    timer::TrackNote(3 * 16, 60, true);
    ClearLogs();
    AllNotesOff();
    // 16 channels of three messages each, as no notes are tracked on ports 0 and 1.
    EXPECT_EQ(OutMessages(TIMER_SIM_MAPPER).size(), 48u);
    EXPECT_EQ(OutMessages(0).size(), 48u);
    EXPECT_TRUE(OutMessages(2).empty());
    EXPECT_EQ(g.NoteCount[3 * 16], 1);

    // The ports are still open at this point, so it is the flag alone that keeps AllNotesOff
    // quiet.
    g.SoundEnabled = 0;
    ClearLogs();
    AllNotesOff();
    EXPECT_TRUE(OutMessages(TIMER_SIM_MAPPER).empty());
}

TEST_F(MidiOutNoteTracking, SystemResetIgnoresTheSoundFlag) {
    EnableSound(0b1000);
    // The port count is now 3, so ports 0 to 2 are walked. Port 1 was never opened and is passed
    // over; port 3 is open but lies beyond the count.
    EnableSound(0b0101);  // ports 0 and 2 in use, 3 open beyond them
    g.SoundEnabled = 0;
    timer::TrackNote(0, 60, true);
    ClearLogs();
    timer::SendSystemReset();
    EXPECT_EQ(OutMessages(TIMER_SIM_MAPPER), std::vector<uint32_t>{0xFF});
    EXPECT_EQ(OutMessages(1), std::vector<uint32_t>{0xFF});
    EXPECT_TRUE(OutMessages(0).empty());
    EXPECT_TRUE(OutMessages(2).empty());
    // The reset byte is sent without any silencing, so the note stays tracked.
    EXPECT_EQ(g.NoteCount[0], 1);
}

TEST_F(MidiOutNoteTracking, ResetOutputTables) {
    EnableSound(0b1);
    timer::TrackNote(0, 60, true);
    // Index 511 is the last channel of the last port, so together with index 0 it shows that the
    // clearing covers both ends of the table.
    timer::TrackNote(511, 1, true);
    g.ChannelFilter[7] = 3;
    g.ChannelTranspose[9] = -4;
    g.GlobalTranspose = 5;
    g.TempoOverride = 1;
    g.PortVolumes[4].VelocityPercent = 20;
    g.PortVolumes[4].SavedVolume = 0;

    // Sound off: nothing is sent, the tables are cleared all the same.
    g.SoundEnabled = 0;
    ClearLogs();
    timer::ResetOutputTables();
    EXPECT_TRUE(OutMessages(TIMER_SIM_MAPPER).empty());
    EXPECT_EQ(g.NoteCount[0], 0);
    EXPECT_EQ(g.NoteCount[511], 0);
    EXPECT_EQ(SetSize(0) + SetSize(511), 0u);
    EXPECT_EQ(g.ChannelFilter[7], 0);
    EXPECT_EQ(g.ChannelTranspose[9], 0);
    EXPECT_EQ(g.GlobalTranspose, 0);
    EXPECT_EQ(g.TempoOverride, 0u);
    // The state of a port not yet touched: full level on both sides, a saved volume of all ones,
    // and -1 for no velocity scaling.
    for (const auto& v : g.PortVolumes) {
        EXPECT_EQ(v.SavedVolume, 0xFFFFFFFFu);
        EXPECT_EQ(v.LeftLevel, 0xFFFF);
        EXPECT_EQ(v.RightLevel, 0xFFFF);
        EXPECT_EQ(v.VelocityPercent, -1);
    }

    // Sound on: the ports in use are silenced first.
    g.SoundEnabled = 1;
    timer::TrackNote(0, 60, true);
    ClearLogs();
    timer::ResetOutputTables();
    const auto msgs = OutMessages(TIMER_SIM_MAPPER);
    // 48 controller messages for the 16 channels plus one note off. The note off is second, right
    // after the sustain off of channel 0.
    ASSERT_EQ(msgs.size(), 49u);
    EXPECT_EQ(msgs[1], 0x3C80u);
}

// The arguments of StartNote are channel, note, velocity and port mask: 3, 61, 90 gives status
// 0x93, note 0x3D and velocity 0x5A.
TEST_F(MidiOutNoteTracking, StartNoteAndStopNote) {
    StartNote(0, 60, 100, 0b1);
    EXPECT_TRUE(timer::PortIsOpen(0));
    EXPECT_EQ(g.OutPortCount, 1);
    EXPECT_EQ(OutMessages(TIMER_SIM_MAPPER), std::vector<uint32_t>{0x643C90});
    EXPECT_EQ(g.NoteCount[0], 0);  // not tracked

    StartNote(3, 61, 90, 0b110);  // ports 1 and 2
    EXPECT_EQ(OutMessages(0), std::vector<uint32_t>{0x5A3D93});
    EXPECT_EQ(OutMessages(1), std::vector<uint32_t>{0x5A3D93});

    ClearLogs();
    // An empty mask leaves no port in use, so the note goes nowhere, but sound stays enabled and
    // no port is closed.
    StartNote(0, 60, 100, 0);
    EXPECT_EQ(g.OutPortCount, 0);
    EXPECT_EQ(g.SoundEnabled, 1u);
    for (int d : {TIMER_SIM_MAPPER, 0, 1}) EXPECT_TRUE(OutMessages(d).empty());

    // Ports 1 and 2 are still open above OutPortCount; make them in use.
    EnableSound(0b110);
    ClearLogs();
    StopNote(0, 60, 0);
    EXPECT_EQ(OutMessages(0), std::vector<uint32_t>{0x3C80});
    EXPECT_EQ(OutMessages(1), std::vector<uint32_t>{0x3C80});
    EXPECT_EQ(g.SoundEnabled, 1u);

    ClearLogs();
    // The last argument asks for sound to be disabled after the note off; with 0, as above, the
    // ports stay open and ready.
    StopNote(0, 60, 1);
    EXPECT_EQ(OutMessages(0).front(), 0x3C80u);  // then the close's silencing
    EXPECT_EQ(g.SoundEnabled, 0u);
    EXPECT_FALSE(timer::PortIsOpen(1));
    EXPECT_FALSE(timer::PortIsOpen(2));
    EXPECT_EQ(g.OutPortMask, 0u);

    // Sound off: nothing at all, disable or not.
    MidiOutHandle* h = nullptr;
    // With sound disabled, the port is filled by hand and OutPortCount set to include it. The
    // disabled flag is then the one thing left that can hold back the message and the close.
    ASSERT_EQ(timer::DeviceOpen(&h, 0, 0, 0, 0), 0u);
    ASSERT_TRUE(timer::InstallPortHandle(1, h));
    g.OutPortCount = 2;
    ClearLogs();
    StopNote(0, 60, 1);
    EXPECT_TRUE(OutMessages(0).empty());
    EXPECT_TRUE(timer::PortIsOpen(1));
}

// Custom devices side by side with system ones: the same silencing.
TEST_F(MidiOutNoteTracking, CustomDevicesAreSilencedAlike) {
    CustomDevices::Install(1);  // port 1 is custom device 0, port 2 system device 0
    EnableSound(0b110);
    timer::TrackNote(16 + 2, 70, true);
    timer::TrackNote(32 + 2, 71, true);
    CustomDevices::ClearLog();
    ClearLogs();
    AllNotesOff();
    const auto custom = CustomDevices::Messages(0);
    const auto system = OutMessages(0);
    ASSERT_EQ(custom.size(), 49u);
    ASSERT_EQ(system.size(), 49u);
    // Channels 0 and 1 take three messages each, at 0 to 5, and the sustain off of channel 2 is at
    // 6, so its note off is at 7.
    EXPECT_EQ(custom[7], Msg(0x82, 70, 0));
    EXPECT_EQ(system[7], Msg(0x82, 71, 0));
    // This fixture has no TearDown of its own, so the test removes the procedures it installed.
    CustomDevices::UnregisterAll();
}

}  // namespace
