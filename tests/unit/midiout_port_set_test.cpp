// The output port set: which slots EnableSound opens and closes, the click
// and thru ports, device levels and the velocity fallback, and the close.
#include <gtest/gtest.h>

#include <vector>

#include "engine/state.h"
#include "midiout/click.h"
#include "midiout/device_layer.h"
#include "midiout/note_tracking.h"
#include "midiout/port_set.h"
#include "midiout/port_slots.h"
#include "support/custom_devices.h"
#include "support/sim_fixture.h"
#include "timer.h"
#include "timer_sim.h"

using testsupport::CustomDevices;
using timer::g;

namespace {

// Four system devices and no custom ones: slot 0 is the mapper, slot i is
// system device i - 1.
class MidiOutPortSet : public SimTest {
protected:
    // Slots 1 to 4 have a device behind them. A higher slot has none, so trying to open it fails,
    // which the top-slot case below makes use of.
    void SetUp() override {
        SimTest::SetUp();
        for (const char* name : {"D0", "D1", "D2", "D3"}) TimerSimAddOutputDevice(name);
        timer::ResetOutputTables();  // as InitializeDll leaves the levels
    }
    // Some tests here install custom devices, which would shift the numbering of the system
    // devices in later tests.
    void TearDown() override {
        CustomDevices::UnregisterAll();
        SimTest::TearDown();
    }

    // Bit i of the result stands for slot i, the same layout as the EnableSound mask, so the two
    // can be compared directly.
    static uint32_t OpenSlots() {
        uint32_t m = 0;
        for (uint32_t i = 0; i < 32; ++i) {
            if (timer::PortIsOpen(i)) m |= 1u << i;
        }
        return m;
    }
    static int DeviceOfSlot(uint32_t slot) { return slot == 0 ? TIMER_SIM_MAPPER : int(slot) - 1; }
    // Keeps the order of the log, so a test can look at one kind of call without counting the
    // messages around it.
    static std::vector<TimerSimOutEvent> EventsOf(int device, uint32_t kind) {
        std::vector<TimerSimOutEvent> out;
        for (const auto& e : OutEvents(device)) {
            if (e.kind == kind) out.push_back(e);
        }
        return out;
    }
};

TEST_F(MidiOutPortSet, SlotZeroIsTheMapperAndSlotIDeviceIMinusOne) {
    EnableSound(0b101);
    EXPECT_EQ(OpenSlots(), 0b101u);
    EXPECT_EQ(TimerSimOpenCount(TIMER_SIM_MAPPER), 1u);
    EXPECT_EQ(TimerSimOpenCount(0), 0u);
    EXPECT_EQ(TimerSimOpenCount(1), 1u);
    // The count is the highest bit of the mask plus one, not the number of open slots: 0b101 has
    // two open slots and a count of 3.
    EXPECT_EQ(g.OutPortCount, 3);
    EXPECT_EQ(g.OutPortMask, 0b101u);
    EXPECT_EQ(g.SoundEnabled, 1u);
}

// EnableSound visits the slots from 0 up to the highest bit of the mask, opens those wanted and
// closes the others; slots above are left alone. If the click port isn't open afterwards it moves
// to the lowest open slot, and so does the thru port unless it is 255.
TEST_F(MidiOutPortSet, EnableSoundMaskCases) {
    struct Case {
        const char* what;
        uint32_t before;    // mask of an EnableSound made first (0: none)
        uint32_t failSlot;  // slot whose device refuses to open (0: none)
        uint32_t click, thru;
        uint32_t mask;
        uint32_t open;  // slots open afterwards
        uint16_t count;
        uint32_t clickAfter, thruAfter;
    };
    // In the failed-open case slot 2 is refused, so 0b110 leaves 0b10 open while the count is
    // still 3, and ports 9 and 9 move to slot 1. In the top-slot case slot 31 has no device, so
    // just slot 0 opens, but the count still reaches 32.
    const Case cases[] = {
        {"opens the wanted slots", 0, 0, 0, 255, 0b101, 0b101, 3, 0, 255},
        {"keeps slots above the highest bit", 0b111, 0, 0, 255, 0b1, 0b111, 1, 0, 255},
        {"empty mask closes nothing", 0b10, 0, 1, 1, 0, 0b10, 0, 1, 1},
        {"empty mask moves no port", 0, 0, 5, 40, 0, 0, 0, 5, 40},
        {"slot above the mask is not visited", 0b1000, 0, 3, 255, 0b110, 0b1110, 3, 3, 255},
        {"closed click port moves to the first open", 0b1, 0, 0, 255, 0b110, 0b110, 3, 1, 255},
        {"click and thru above 31 move", 0, 0, 40, 40, 0b100, 0b100, 3, 2, 2},
        {"thru on a closed port moves", 0, 0, 1, 0, 0b110, 0b110, 3, 1, 1},
        {"thru 255 stays", 0, 0, 7, 255, 0b10, 0b10, 2, 1, 255},
        {"failed open stays closed but counts", 0, 2, 9, 9, 0b110, 0b10, 3, 1, 1},
        {"nothing opened moves nothing", 0, 2, 9, 9, 0b100, 0, 3, 9, 9},
        {"top slot is visited", 0, 0, 0, 255, 0x80000001u, 0b1, 32, 0, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts over with its own simulator, devices and tables. A slot left open by
        // the case before would otherwise appear in OpenSlots.
        TimerSimInstall();
        for (const char* name : {"D0", "D1", "D2", "D3"}) TimerSimAddOutputDevice(name);
        timer::ResetOutputTables();
        if (c.before) EnableSound(c.before);
        // Set after the first EnableSound, so that the refusal meets the call under test and not
        // the preparation.
        if (c.failSlot) TimerSimSetOpenResult(DeviceOfSlot(c.failSlot), MMSYSERR_ALLOCATED);
        g.ClickPort = c.click;
        g.ThruPort = static_cast<uint8_t>(c.thru);
        // Cleared so that the value 1 checked below must come from the call under test.
        g.SoundEnabled = 0;

        EnableSound(c.mask);
        EXPECT_EQ(OpenSlots(), c.open);
        EXPECT_EQ(g.OutPortCount, c.count);
        EXPECT_EQ(g.OutPortMask, c.mask);
        EXPECT_EQ(g.ClickPort, c.clickAfter);
        EXPECT_EQ(g.ThruPort, c.thruAfter);
        EXPECT_EQ(g.SoundEnabled, 1u);
        // This is a note off for note 0x2A on channel 9, taken from the click settings as they
        // stand, since this test doesn't change them.
        EXPECT_EQ(g.BeatOffMsg, 0x2A89u);  // composed whatever the mask
    }
}

// Slot 1 is in both masks, so it is neither closed nor reopened: same handle, one open, notes
// still tracked. Slot 0 is below the highest bit and not wanted, so it does get closed.
TEST_F(MidiOutPortSet, KeptPortKeepsItsHandleAndNotes) {
    EnableSound(0b11);
    MidiOutHandle* before = g.OutPorts[1].handle.load();
    timer::TrackNote(16 + 3, 60, true);
    EnableSound(0b10);
    EXPECT_EQ(g.OutPorts[1].handle.load(), before);
    EXPECT_EQ(g.NoteCount[16 + 3], 1);
    EXPECT_EQ(TimerSimOpenCount(0), 1u);
    EXPECT_FALSE(timer::PortIsOpen(0));
}

// If the device refuses its levels, the louder side becomes a percentage for scaling velocities,
// rounded down: 655 of 65535 is 0 percent, 656 is 1, 0x8000 is 50. A full side gives -1, no
// scaling. If the device accepts the levels the result is -2, whatever they are.
TEST_F(MidiOutPortSet, VelocityPercentWhenTheDeviceRefusesTheLevels) {
    struct Case {
        uint16_t left, right;
        uint32_t refuse;  // SetVolume result
        int32_t percent;
    };
    const Case cases[] = {
        {655, 0, 8, 0},     {656, 0, 8, 1},     {0, 656, 8, 1}, {0xFFFE, 0, 8, 99}, {0x8000, 0x4000, 8, 50},
        {0xFFFF, 0, 8, -1}, {0, 0xFFFF, 8, -1}, {0, 0, 8, 0},   {655, 0, 0, -2},    {0xFFFF, 0xFFFF, 0, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.left << "/" << c.right << " refuse " << c.refuse);
        TimerSimSetVolumeResult(0, c.refuse);
        // The close at the end of the previous case writes the saved volume back, and that write
        // must not be counted among this case's.
        TimerSimClearOutLog(0);
        g.PortVolumes[1].LeftLevel = c.left;
        g.PortVolumes[1].RightLevel = c.right;
        // A percentage of 0 or more left by the case before would make the visit skip the device
        // volume, and the one expected write would be missing.
        g.PortVolumes[1].VelocityPercent = -1;
        EnableSound(0b10);
        EXPECT_EQ(g.PortVolumes[1].VelocityPercent, c.percent);
        const auto sets = EventsOf(0, TIMER_SIM_OUT_SETVOLUME);
        ASSERT_EQ(sets.size(), 1u);
        // The left level is the low half and the right level the high half: 0x8000 and 0x4000 are
        // sent as 0x40008000.
        EXPECT_EQ(sets[0].value, uint32_t(c.left) | uint32_t(c.right) << 16);
        // Closes slot 1, so that the next case goes through a fresh open.
        DisableSound();
    }
}

// A visit reads the device volume before it writes the port's levels, so the first saved value is
// the one the device had on its own. The second visit, to a slot already open, reads back the
// 0x40008000 written by the first.
TEST_F(MidiOutPortSet, SavedVolumeIsReadAtEveryVisitWhileNotScaling) {
    TimerSimSetDeviceVolume(0, 0x11112222);
    g.PortVolumes[1].LeftLevel = 0x8000;
    g.PortVolumes[1].RightLevel = 0x4000;
    EnableSound(0b10);
    EXPECT_EQ(g.PortVolumes[1].SavedVolume, 0x11112222u);
    EXPECT_EQ(g.PortVolumes[1].VelocityPercent, -2);
    EXPECT_EQ(TimerSimDeviceVolume(0), 0x40008000u);

    // Still negative: the next visit reads (and saves) the volume again.
    EnableSound(0b10);
    EXPECT_EQ(EventsOf(0, TIMER_SIM_OUT_GETVOLUME).size(), 2u);
    EXPECT_EQ(g.PortVolumes[1].SavedVolume, 0x40008000u);

    // Scaling in software: the device is left alone.
    g.PortVolumes[1].VelocityPercent = 30;
    TimerSimClearOutLog(0);
    EnableSound(0b10);
    EXPECT_TRUE(EventsOf(0, TIMER_SIM_OUT_GETVOLUME).empty());
    EXPECT_TRUE(EventsOf(0, TIMER_SIM_OUT_SETVOLUME).empty());
}

// A failed read leaves SavedVolume as it was, which here is the all-ones value set by
// ResetOutputTables.
TEST_F(MidiOutPortSet, UnreadableVolumeKeepsThePreviousSavedValue) {
    TimerSimSetGetVolumeResult(0, MMSYSERR_NOTSUPPORTED);
    EnableSound(0b10);
    EXPECT_EQ(g.PortVolumes[1].SavedVolume, 0xFFFFFFFFu);
    TimerSimClearOutLog(0);
    DisableSound();
    // Written back at close: full level.
    const auto sets = EventsOf(0, TIMER_SIM_OUT_SETVOLUME);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].value, 0xFFFFFFFFu);
}

TEST_F(MidiOutPortSet, CustomDeviceWithoutVolumeProcedures) {
    CustomDevices::Install(1);  // slot 1 is now custom device 0
    // The read fails for want of a procedure while the write still works, which shows that the two
    // are handled independently of each other.
    RegisterCustomMidiOutGetVolumeProc(nullptr);
    g.PortVolumes[1].SavedVolume = 0x1234;
    g.PortVolumes[1].LeftLevel = 0x8000;
    EnableSound(0b10);
    EXPECT_EQ(g.PortVolumes[1].SavedVolume, 0x1234u);  // not read
    EXPECT_EQ(g.PortVolumes[1].VelocityPercent, -2);   // but set
    // The right level was not changed from full, so the high half is 0xFFFF beside the left level
    // of 0x8000.
    EXPECT_EQ(CustomDevices::Volume(0), 0xFFFF8000u);
    DisableSound();

    RegisterCustomMidiOutSetVolumeProc(nullptr);
    g.PortVolumes[1].VelocityPercent = -1;
    EnableSound(0b10);
    EXPECT_EQ(g.PortVolumes[1].VelocityPercent, -1);  // refused, and the right level is full
    g.PortVolumes[1].RightLevel = 0x8000;
    g.PortVolumes[1].VelocityPercent = -1;
    // The slot is already open, yet the visit tries the levels again. Now both sides are 0x8000,
    // neither is full, and the refusal gives 50 percent.
    EnableSound(0b10);
    EXPECT_EQ(g.PortVolumes[1].VelocityPercent, 50);
}

TEST_F(MidiOutPortSet, CloseSilencesRestoresResetsAndCloses) {
    TimerSimSetDeviceVolume(0, 0x11112222);
    EnableSound(0b11);
    timer::TrackNote(16 + 0, 64, true);
    TimerSimClearOutLog(0);

    // The highest bit is slot 2, so slot 1 lies within the visited range and is closed as
    // unwanted.
    EnableSound(0b101);  // visits and closes slot 1

    const auto events = OutEvents(0);
    // 48 controller messages and one note off, then three calls. The order matters: the silencing
    // and the volume write need a handle that is still open, so the close comes last.
    ASSERT_EQ(events.size(), 49u + 3u);
    for (size_t i = 0; i < 49; ++i) EXPECT_EQ(events[i].kind, uint32_t(TIMER_SIM_OUT_SHORTMSG)) << i;
    EXPECT_EQ(events[1].value, 0x4080u);  // the tracked note, after sustain off on channel 0
    EXPECT_EQ(events[49].kind, uint32_t(TIMER_SIM_OUT_SETVOLUME));
    EXPECT_EQ(events[49].value, 0x11112222u);
    EXPECT_EQ(events[50].kind, uint32_t(TIMER_SIM_OUT_RESET));
    EXPECT_EQ(events[51].kind, uint32_t(TIMER_SIM_OUT_CLOSE));
    EXPECT_FALSE(timer::PortIsOpen(1));
    EXPECT_EQ(TimerSimOpenCount(0), 0u);
    EXPECT_EQ(g.NoteCount[16], 0);
}

// A saved volume of 0 is taken as nothing to restore: writing it back would leave the device mute.
// The slot is closed as usual.
TEST_F(MidiOutPortSet, SavedVolumeZeroIsNotWrittenBack) {
    EnableSound(0b10);
    g.PortVolumes[1].SavedVolume = 0;
    TimerSimClearOutLog(0);
    DisableSound();
    EXPECT_TRUE(EventsOf(0, TIMER_SIM_OUT_SETVOLUME).empty());
    EXPECT_EQ(EventsOf(0, TIMER_SIM_OUT_CLOSE).size(), 1u);
}

// Closing the click port first sends the note off of a click still sounding. With both flags set
// just the beat's note off goes out, but both flags are cleared. On another port no click message
// is sent and the flags stay set, because the click is owed elsewhere.
TEST_F(MidiOutPortSet, ClosingTheClickPortEndsAnOwedClick) {
    struct Case {
        uint32_t beat, accent;
        bool isClickPort;
        uint32_t first;  // first message on the port, 0: it starts with silencing
        uint32_t beatAfter, accentAfter;
    };
    // Set before EnableSound, which builds the messages from them: note 42 on channel 9 gives
    // 0x2A89, note 37 gives 0x2589.
    g.ClickChannel = 9;
    g.AccentNote = 37;
    g.BeatNote = 42;
    const Case cases[] = {
        {1, 0, true, 0x2A89, 0, 0}, {0, 1, true, 0x2589, 0, 0}, {1, 1, true, 0x2A89, 0, 0},
        {0, 0, true, 0, 0, 0},      {1, 1, false, 0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.beat << c.accent << c.isClickPort);
        EnableSound(0b10);  // composes the click messages
        TimerSimClearOutLog(0);
        // These come after EnableSound because that call clears both sounding flags and may move
        // the click port.
        g.ClickPort = c.isClickPort ? 1 : 0;
        g.BeatSounding = c.beat;
        g.AccentSounding = c.accent;
        timer::CloseOutPort(1);
        const auto msgs = OutMessages(0);
        // Nothing is tracked, so the silencing is 48 messages, and an owed click adds one in
        // front.
        ASSERT_EQ(msgs.size(), c.first ? 49u : 48u);
        EXPECT_EQ(msgs[0], c.first ? c.first : 0x40B0u);
        if (c.first) {
            EXPECT_EQ(msgs[1], 0x40B0u);
        }
        EXPECT_EQ(g.BeatSounding, c.beatAfter);
        EXPECT_EQ(g.AccentSounding, c.accentAfter);
    }
}

TEST_F(MidiOutPortSet, CloseOfANonPortDoesNothing) {
    EnableSound(0b1);
    TimerSimClearOutLog(TIMER_SIM_MAPPER);
    // Port 1 is a valid slot that is empty; the others lie past the last slot, 31. None may touch
    // port 0, the one that is open.
    for (uint32_t port : {1u, 32u, 255u, 0xFFFFFFFFu}) timer::CloseOutPort(port);
    EXPECT_TRUE(OutEvents(TIMER_SIM_MAPPER).empty());
    EXPECT_TRUE(timer::PortIsOpen(0));
}

TEST_F(MidiOutPortSet, DisableSound) {
    EnableSound(0b1000);
    EnableSound(0b0001);  // slot 3 stays open above OutPortCount
    ASSERT_EQ(OpenSlots(), 0b1001u);
    // Unlike EnableSound, this also closes slots above OutPortCount. It clears the mask but leaves
    // the count at its last value.
    DisableSound();
    EXPECT_EQ(OpenSlots(), 0u);
    EXPECT_EQ(g.OutPortMask, 0u);
    EXPECT_EQ(g.SoundEnabled, 0u);
    EXPECT_EQ(g.OutPortCount, 1);

    // While sound is off, slots opened elsewhere stay open.
    MidiOutHandle* h = nullptr;
    // The handle goes into slot 2 directly, without enabling sound. DisableSound finds the flag
    // already 0 and returns with the slot still open.
    ASSERT_EQ(timer::DeviceOpen(&h, 1, 0, 0, 0), 0u);
    ASSERT_TRUE(timer::InstallPortHandle(2, h));
    DisableSound();
    EXPECT_EQ(OpenSlots(), 0b100u);
    EXPECT_EQ(g.OutPortCount, 1);
}

TEST_F(MidiOutPortSet, ClickMessagesAreComposedFromTheSettings) {
    struct Case {
        uint8_t channel;
        uint32_t accentOn, beatOn, accentOff, beatOff;
    };
    // A channel byte above 15 is ORed into the status byte, the same way
    // the click-channel command composes the messages.
    const Case cases[] = {
        {3, 0x7F2593u, 0x012693u, 0x2583u, 0x2683u},
        {0x10, 0x7F2590u, 0x012690u, 0x2590u, 0x2690u},
        {0x75, 0x7F25F5u, 0x0126F5u, 0x25F5u, 0x26F5u},
    };
    g.AccentNote = 37;
    g.AccentVelocity = 127;
    g.BeatNote = 38;
    g.BeatVelocity = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "channel " << int{c.channel});
        g.ClickChannel = c.channel;
        timer::ComposeClickMessages();
        EXPECT_EQ(g.AccentOnMsg, c.accentOn);
        EXPECT_EQ(g.BeatOnMsg, c.beatOn);
        EXPECT_EQ(g.AccentOffMsg, c.accentOff);
        EXPECT_EQ(g.BeatOffMsg, c.beatOff);
    }
}

TEST_F(MidiOutPortSet, EnableSoundClearsTheClickFlags) {
    g.AccentSounding = 1;
    g.BeatSounding = 1;
    // The mask is empty, so no slot is visited: the flags are cleared regardless of which ports
    // open or close.
    EnableSound(0);
    EXPECT_EQ(g.AccentSounding, 0u);
    EXPECT_EQ(g.BeatSounding, 0u);
}

// Once installed, a handle belongs to its slot and is closed through it. If the slot is taken or
// the number is out of range, the call returns false and the handle stays with the caller.
TEST_F(MidiOutPortSet, SlotTakesAHandleOnlyWhenEmpty) {
    MidiOutHandle* a = nullptr;
    MidiOutHandle* b = nullptr;
    ASSERT_EQ(timer::DeviceOpen(&a, 0, 0, 0, 0), 0u);
    ASSERT_EQ(timer::DeviceOpen(&b, 0, 0, 0, 0), 0u);
    EXPECT_TRUE(timer::InstallPortHandle(1, a));
    EXPECT_FALSE(timer::InstallPortHandle(1, b));
    EXPECT_FALSE(timer::InstallPortHandle(32, b));
    timer::ClosePortHandle(1, false);  // closes a
    EXPECT_FALSE(timer::PortIsOpen(1));
    timer::ClosePortHandle(1, false);  // an empty slot: nothing to close
    timer::ClosePortHandle(40, false);
    // An empty slot and a number past the last slot give the same answer, so a caller needs no
    // range check of its own.
    EXPECT_EQ(timer::SendToPort(1, 0x90), timer::kSlotEmpty);
    EXPECT_EQ(timer::SendToPort(40, 0x90), timer::kSlotEmpty);
    // Both attempts to install b were refused, so it still belongs to the test and has to be
    // closed here.
    timer::DeviceClose(b);
}

}  // namespace
