// Echo on the simulated platform: which devices and slots StartEcho opens,
// what is passed on, StopEcho, and the hand-over of the devices around a
// recording take.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/state.h"
#include "support/custom_devices.h"
#include "support/host_session.h"
#include "support/sim_fixture.h"
#include "timer.h"
#include "timer_sim.h"

using testsupport::CustomDevices;
using timer::g;

namespace {

constexpr uint32_t kNoteOn = 0x7F3C90;

class MidiInEchoTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        for (int i = 0; i < 3; ++i) TimerSimAddInputDevice("keys");
        for (int i = 0; i < 2; ++i) TimerSimAddOutputDevice("synth");
        InitializeDll(Window());
    }
    void TearDown() override {
        BeforeFreeDll();
        if (rec_) FreeCircularBuffer(rec_);
        SimTest::TearDown();
    }

    static std::vector<int> OpenInputs() {
        std::vector<int> out;
        for (int i = 0; i < 3; ++i) {
            if (TimerSimInputIsOpen(i)) out.push_back(i);
        }
        return out;
    }
    static std::vector<int> OpenSlots() {
        std::vector<int> out;
        for (int i = 0; i < timer::kPortCount; ++i) {
            if (g.OutPorts[i].handle.load() != nullptr) out.push_back(i);
        }
        return out;
    }
    static void ClearOutLogs() {
        TimerSimClearOutLog(TIMER_SIM_MAPPER);
        TimerSimClearOutLog(0);
        TimerSimClearOutLog(1);
    }

    CircularBuffer* rec_ = nullptr;
};

TEST_F(MidiInEchoTest, StartEchoOpensTheMaskedDevicesAndSlots) {
    struct Case {
        const char* name;
        uint32_t in, out;
        std::vector<int> inputs, slots;
    };
    const Case cases[] = {
        {"device 0 to the mapper", 0b10, 0b1, {0}, {0}},
        {"bit 0 selects no device", 0b1, 0b1, {}, {0}},
        {"two devices, mapper and device 1", 0b110, 0b101, {0, 1}, {0, 2}},
        {"bits beyond the devices", 0xFFFFFFF8u, 0b11000, {2}, {}},
        {"all slots there are", 0b1000, 0xFFFFFFFFu, {2}, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(1u, StartEcho(c.in, c.out));
        EXPECT_EQ(c.inputs, OpenInputs());
        for (int i : c.inputs) EXPECT_TRUE(TimerSimInputIsStarted(i));
        EXPECT_EQ(c.slots, OpenSlots());
        EXPECT_EQ(c.out, g.EchoOutMask);
        EXPECT_EQ(c.out, g.SavedEchoOutMask);
        EXPECT_EQ(c.in, g.SavedEchoInMask);
        ASSERT_EQ(1u, StopEcho());
        EXPECT_TRUE(OpenInputs().empty());
        EXPECT_TRUE(OpenSlots().empty());
    }
}

TEST_F(MidiInEchoTest, MessagesArePassedOnUnchangedToEachEchoSlot) {
    ASSERT_EQ(1u, StartEcho(0b10, 0b101));
    const uint32_t messages[] = {0x003C90, 0x7F07B0, 0xF8, 0xFC, 0x0010F2};
    for (uint32_t m : messages) ASSERT_EQ(1, TimerSimInputDeliver(0, MIM_DATA, m, 0));
    const std::vector<uint32_t> want(std::begin(messages), std::end(messages));
    EXPECT_EQ(want, OutMessages(TIMER_SIM_MAPPER));
    EXPECT_EQ(want, OutMessages(1));
    EXPECT_TRUE(OutMessages(0).empty());
    EXPECT_EQ(0u, TimerSimMessageCount());  // echo tells the host nothing
}

TEST_F(MidiInEchoTest, DeviceNumberingIncludesCustomDevices) {
    // Two custom devices come first: slot 1 is custom 0, slot 3 system 0.
    CustomDevices::Install(2);
    ASSERT_EQ(1u, StartEcho(0b10, 0b1010));
    ASSERT_EQ(1, TimerSimInputDeliver(0, MIM_DATA, kNoteOn, 0));
    EXPECT_EQ((std::vector<uint32_t>{kNoteOn}), CustomDevices::Messages(0));
    EXPECT_EQ((std::vector<uint32_t>{kNoteOn}), OutMessages(0));
    EXPECT_TRUE(CustomDevices::Messages(1).empty());

    // The count is taken when the echo starts, never on the input path:
    // with the custom devices gone, slot 3 still echoes until the echo
    // starts again, and then lies beyond the last device and gets nothing.
    CustomDevices::SetCount(0);
    ClearOutLogs();
    ASSERT_EQ(1, TimerSimInputDeliver(0, MIM_DATA, kNoteOn, 0));
    EXPECT_EQ((std::vector<uint32_t>{kNoteOn}), OutMessages(0));
    ASSERT_EQ(1u, StartEcho(0b10, 0b1010));
    ClearOutLogs();
    ASSERT_EQ(1, TimerSimInputDeliver(0, MIM_DATA, kNoteOn, 0));
    EXPECT_TRUE(OutMessages(0).empty());
    EXPECT_EQ(3u, CustomDevices::Messages(0).size());
    CustomDevices::SetCount(2);
    StopEcho();
    CustomDevices::UnregisterAll();
}

TEST_F(MidiInEchoTest, FailedOutputOpenLeavesEchoAsItWas) {
    ASSERT_EQ(1u, StartEcho(0b10, 0b1));
    TimerSimSetOpenResult(1, MMSYSERR_ALLOCATED);
    EXPECT_EQ(0u, StartEcho(0b100, 0b111));
    EXPECT_EQ(0b1u, g.EchoOutMask);
    EXPECT_EQ(0b10u, g.SavedEchoInMask);
    EXPECT_EQ(0b1u, g.SavedEchoOutMask);
    // What was opened before the failure stays open.
    EXPECT_EQ((std::vector<int>{0, 1}), OpenInputs());
    EXPECT_EQ((std::vector<int>{0, 1}), OpenSlots());
}

TEST_F(MidiInEchoTest, StopEchoClosesPlaybackPortsButLeavesSoundOn) {
    EnableSound(0b11);
    ASSERT_EQ(1u, StartEcho(0b10, 0b100));
    EXPECT_EQ((std::vector<int>{0, 1, 2}), OpenSlots());
    ASSERT_EQ(1u, StopEcho());
    EXPECT_TRUE(OpenSlots().empty());
    EXPECT_TRUE(OpenInputs().empty());
    EXPECT_EQ(1u, g.SoundEnabled);
    EXPECT_EQ(0b11u, g.OutPortMask);
    EXPECT_EQ(0u, g.EchoOutMask);
    EXPECT_EQ(0b100u, g.SavedEchoOutMask);  // kept for nothing now, but kept
    // A plain close: no silencing, no reset on the way out.
    for (uint32_t kind : OutKinds(TIMER_SIM_MAPPER)) EXPECT_NE(uint32_t{TIMER_SIM_OUT_RESET}, kind);
    EnableSound(0b11);
    EXPECT_EQ((std::vector<int>{0, 1}), OpenSlots());
}

// Echo goes on during a take: the recording handler owns the devices and
// passes every message on, and StopRecord gives the devices back.
TEST_F(MidiInEchoTest, HandOverAroundATake) {
    rec_ = AllocCircularBuffer(100);
    g.OutPortMask = 0b1;
    ASSERT_EQ(1u, StartEcho(0b10, 0b1));
    ASSERT_EQ(1u, StartRecord(0, Window(), nullptr, rec_, -1, -1, 1, 0b1));
    EXPECT_EQ(0b1u, g.EchoOutMask);
    EXPECT_EQ((std::vector<int>{0}), OpenInputs());
    EXPECT_TRUE(OpenSlots().empty());  // StopEcho closed the echo's slot

    // The first message reopens the playback port, which is the echo slot.
    ClearOutLogs();
    ASSERT_EQ(1, TimerSimInputDeliver(0, MIM_DATA, kNoteOn, 10));
    ASSERT_EQ(1, TimerSimInputDeliver(0, MIM_DATA, 0x003C80, 20));
    EXPECT_EQ((std::vector<uint32_t>{0x003C80}), OutMessages(TIMER_SIM_MAPPER));
    EventRecord e{};
    int recorded = 0;
    while (GetEvent(rec_, &e)) ++recorded;
    EXPECT_EQ(2, recorded);

    StopRecord();
    EXPECT_EQ((std::vector<int>{0}), OpenInputs());
    EXPECT_EQ((std::vector<int>{0}), OpenSlots());
    ClearOutLogs();
    ASSERT_EQ(1, TimerSimInputDeliver(0, MIM_DATA, kNoteOn, 30));
    EXPECT_EQ((std::vector<uint32_t>{kNoteOn}), OutMessages(TIMER_SIM_MAPPER));
    EXPECT_EQ(0u, GetEvent(rec_, &e));  // echoed, not recorded
}

TEST_F(MidiInEchoTest, StartEchoWhileRecordingOpensOnlyOutputs) {
    rec_ = AllocCircularBuffer(100);
    ASSERT_EQ(1u, StartRecord(0, Window(), nullptr, rec_, -1, -1, 1, 0b1));
    EXPECT_EQ(0u, g.SavedEchoOutMask);
    ASSERT_EQ(1u, StartEcho(0b110, 0b10));
    EXPECT_EQ((std::vector<int>{0}), OpenInputs());  // device 1 not opened
    EXPECT_EQ((std::vector<int>{1}), OpenSlots());
    ASSERT_EQ(1, TimerSimInputDeliver(0, MIM_DATA, kNoteOn, 10));
    EXPECT_EQ((std::vector<uint32_t>{kNoteOn}), OutMessages(0));

    // StopEcho while recording: echo is off for good, nothing is closed.
    ASSERT_EQ(1u, StopEcho());
    EXPECT_EQ(0u, g.EchoOutMask);
    EXPECT_EQ(0u, g.SavedEchoInMask);
    EXPECT_EQ(0u, g.SavedEchoOutMask);
    EXPECT_EQ((std::vector<int>{1}), OpenSlots());
    ASSERT_EQ(1, TimerSimInputDeliver(0, MIM_DATA, kNoteOn, 20));
    EXPECT_EQ(1u, OutMessages(0).size());
    StopRecord();
    EXPECT_TRUE(OpenInputs().empty());  // echo not restarted
}

// The recording handler passes on everything it is called with, also the
// Stop of each tick past the window's end.
TEST_F(MidiInEchoTest, WindowEndStopIsEchoedAtEveryTick) {
    rec_ = AllocCircularBuffer(100);
    ASSERT_EQ(1u, StartEcho(0b10, 0b10));
    g.OutPortMask = 0b10;
    // Ticks every 10 ms; the window ends at tick 96, 1000 ms.
    ASSERT_EQ(1u, StartRecord(10, Window(), nullptr, rec_, -1, 96, 0, 0b1));
    ASSERT_EQ(1000, g.RecordEndMs);
    ClearOutLogs();
    TimerSimAdvance(1050);
    // The ticks at 1010 to 1050 ms are past the end.
    EXPECT_EQ(std::vector<uint32_t>(5, 0xFC), OutMessages(0));
    EventRecord e{};
    EXPECT_EQ(0u, GetEvent(rec_, &e));
}

using MidiInEchoHostSession = HostSessionTest;

// ---- Echo passes on MIDI only -----------------------------------------------------

// Echo from input 0 to the mapper and to custom device 0 (slot 1).
TEST_F(MidiInEchoHostSession, EchoPassesOnOnlyMidiDataWithAStatusByte) {
    struct Case {
        const char* name;
        uint32_t kind, param1;
        bool echoed;
    };
    const Case cases[] = {
        {"note-on", MIM_DATA, kNoteA, true},
        {"clock", MIM_DATA, 0xF8, true},
        {"stop", MIM_DATA, 0xFC, true},
        {"word 0", MIM_DATA, 0, false},
        {"data bytes without status", MIM_DATA, 0x3C40, false},
        {"open", MIM_OPEN, 0, false},
        {"close", MIM_CLOSE, 0, false},
        {"error with a word", MIM_ERROR, kNoteA, false},
        {"long data", MIM_LONGDATA, 0, false},
    };
    CustomDevices::Install(1);
    ASSERT_EQ(1u, StartEcho(0b10, 0b11));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TimerSimClearOutLog(TIMER_SIM_MAPPER);
        CustomDevices::ClearLog();
        midiInputEchoHandler(nullptr, c.kind, 0, c.param1, 0);
        const std::vector<uint32_t> want =
            c.echoed ? std::vector<uint32_t>{c.param1} : std::vector<uint32_t>{};
        EXPECT_EQ(want, OutMessages(TIMER_SIM_MAPPER));
        EXPECT_EQ(want, CustomDevices::Messages(0));
    }
}

// Around a take the recording handler sees the devices open and close and
// the start-at-once call: none of it reaches the echo slots as MIDI.
TEST_F(MidiInEchoHostSession, TakeAroundEchoSendsOnlyWhatWasPlayed) {
    CustomDevices::Install(1);
    ASSERT_EQ(1u, StartRecord(0, Window(), play_, rec_, -1, -1, 0, 0b1));  // start at once
    ASSERT_EQ(1u, StartEcho(0b10, 0b11));                                  // echo slots open now
    ASSERT_EQ(1, TimerSimInputDeliver(0, MIM_DATA, kNoteA, 10));
    StopRecord();  // closes input 0 (MIM_CLOSE), the echo reopens it (MIM_OPEN)
    ASSERT_EQ(1, TimerSimInputDeliver(0, MIM_DATA, kNoteB, 20));
    ASSERT_EQ(1u, StartRecord(0, Window(), play_, rec_, -1, -1, 0, 0b1));
    const std::vector<uint32_t> want = {kNoteA, kNoteB};
    EXPECT_EQ(want, OutMessages(TIMER_SIM_MAPPER));
    EXPECT_EQ(want, CustomDevices::Messages(0));
}

}  // namespace
