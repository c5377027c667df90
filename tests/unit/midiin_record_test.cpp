// Recording on the simulated platform: takes started at the first message or
// at once, the window, thru, system messages, the external clock, the
// WM_INPUTEVENT flow control and the failure paths.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/clock.h"
#include "engine/state.h"
#include "support/host_session.h"
#include "support/sim_fixture.h"
#include "timer.h"
#include "timer_sim.h"

using timer::g;

namespace {

constexpr uint32_t kNoteOn = 0x7F3C90;   // note 60, velocity 127, channel 1
constexpr uint32_t kNoteOff = 0x003C80;  // note 60 off, channel 1
constexpr int32_t kNoEnd = 0x7fffffff;

struct Recorded {
    int32_t tick;
    uint32_t word;
    bool operator==(const Recorded&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Recorded& r) {
    return os << "{tick " << r.tick << ", word 0x" << std::hex << r.word << std::dec << "}";
}

class MidiInRecordTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        for (int i = 0; i < 3; ++i) TimerSimAddInputDevice("keys");
        for (int i = 0; i < 2; ++i) TimerSimAddOutputDevice("synth");
        InitializeDll(Window());
        play_ = AllocCircularBuffer(64);
        rec_ = AllocCircularBuffer(400);
        ASSERT_NE(nullptr, play_);
        ASSERT_NE(nullptr, rec_);
    }
    void TearDown() override {
        BeforeFreeDll();
        if (play_) FreeCircularBuffer(play_);
        if (rec_) FreeCircularBuffer(rec_);
        SimTest::TearDown();
    }

    // The playback settings that the first recorded message starts with,
    // stored as SetTimerData stores them but with sound left off.
    void PrepareSettings(uint32_t flags, uint32_t portMask, uint32_t clockStepMs = 0) {
        SetTimerData(10, 2000, 500, clockStepMs, 0, Window(), play_, flags, portMask);
        DisableSound();
        g.OutPortMask = portMask;
    }

    // Every recorded event, taken out of the record buffer forward.
    std::vector<Recorded> TakeRecorded() {
        std::vector<Recorded> out;
        EventRecord e{};
        while (GetEvent(rec_, &e)) {
            EXPECT_EQ(e.ForwardMessage, e.BackwardMessage);
            out.push_back({e.Tick, e.ForwardMessage});
        }
        return out;
    }

    CircularBuffer* play_ = nullptr;
    CircularBuffer* rec_ = nullptr;
};

TEST_F(MidiInRecordTest, FirstMessageStartsSoundAndClockAndMapsToWindowStart) {
    PrepareSettings(0, 0b1);
    TimerSimSetTime(10000);
    // Tick 192 is 2000 ms at 96 ticks per second.
    ASSERT_EQ(1u, StartRecord(10, Window(), play_, rec_, 192, -1, 1, 0b010));
    EXPECT_EQ(2000, g.RecordStartMs);
    EXPECT_EQ(kNoEnd, g.RecordEndMs);
    EXPECT_EQ(10000, g.InputBaseMs);  // the device reported open at 10000
    EXPECT_TRUE(TimerSimInputIsStarted(1));
    EXPECT_EQ(0u, g.SoundEnabled);
    EXPECT_EQ(0u, g.TimerRunning);

    TimerSimSetTime(10350);
    ASSERT_EQ(1, TimerSimInputDeliver(1, MIM_DATA, kNoteOn, 350));
    EXPECT_EQ(1u, g.SoundEnabled);
    EXPECT_EQ(1u, g.TimerRunning);
    EXPECT_EQ(0u, g.RecordWaitFirst);
    EXPECT_EQ(350 - 2000, g.RecordOffsetMs);
    EXPECT_EQ(350 - 2000 + 10000, g.ClockOffsetMs);
    EXPECT_EQ(2000, timer::SongTimeNow());

    ASSERT_EQ(1, TimerSimInputDeliver(1, MIM_DATA, kNoteOff, 850));
    EXPECT_EQ(1u, g.TimerRunning);  // the second message does not restart anything
    const std::vector<Recorded> want = {{192, 0x01000000u | kNoteOn}, {240, 0x01000000u | kNoteOff}};
    EXPECT_EQ(want, TakeRecorded());
    EXPECT_EQ(1u, TimerSimCountMessages(WM_INPUTEVENT));  // the host never cleared the flag
}

TEST_F(MidiInRecordTest, StartAtOnceRunsClockNowAndRecordsInjectedInputAsDeviceZero) {
    PrepareSettings(0, 0b1);
    TimerSimSetTime(5000);
    ASSERT_EQ(1u, StartRecord(10, Window(), play_, rec_, 96, -1, 0, 0));
    EXPECT_EQ(1u, g.Recording);
    EXPECT_EQ(1u, g.SoundEnabled);
    EXPECT_EQ(1u, g.TimerRunning);
    EXPECT_EQ(0u, g.RecordWaitFirst);
    EXPECT_EQ(5000, g.InputBaseMs);
    EXPECT_EQ(-1000, g.RecordOffsetMs);
    EXPECT_EQ(1000, timer::SongTimeNow());  // the take starts at the window start
    EXPECT_TRUE(TakeRecorded().empty());    // the start-at-once call records nothing
    EXPECT_EQ(0u, TimerSimCountMessages(WM_INPUTEVENT));

    TimerSimAdvance(500);
    EXPECT_EQ(1500, g.SongMs);  // the periodic timer runs
    MidiMessage(TIMER_COMMAND(TIMER_CMD_INJECT_INPUT, 0x402C90), 0);
    const std::vector<Recorded> want = {{144, 0x00402C90u}};
    EXPECT_EQ(want, TakeRecorded());
    EXPECT_EQ(1u, TimerSimCountMessages(WM_INPUTEVENT));
}

TEST_F(MidiInRecordTest, StartAtOnceWithoutPeriodStartsSoundOnly) {
    PrepareSettings(0, 0b1);
    ASSERT_EQ(1u, StartRecord(0, Window(), play_, rec_, -1, -1, 0, 0b1));
    EXPECT_EQ(1u, g.SoundEnabled);
    EXPECT_EQ(0u, g.TimerRunning);
    EXPECT_EQ(0u, TimerSimActiveTimers());
}

// The window is converted with the time base in force when StartRecord is
// called, and the time base is then reset.
TEST_F(MidiInRecordTest, WindowConversion) {
    struct Case {
        const char* name;
        int32_t startTick, endTick;
        int32_t originTick, originMs;
        uint16_t tickRate;
        int32_t wantStart, wantEnd;
    };
    const Case cases[] = {
        {"no window", -1, -1, 0, 0, 96, 0, kNoEnd},
        {"end 0x7fffffff is none", 96, kNoEnd, 0, 0, 96, 1000, kNoEnd},
        {"both ends", 192, 288, 0, 0, 96, 2000, 3000},
        {"tick 0 is not none", 0, 0, 0, 0, 96, 0, 0},
        {"time base before the reset", 1056, 1152, 960, 10000, 96, 11000, 12000},
        {"other tick rate", 480, 960, 0, 0, 480, 1000, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g.OriginTick = c.originTick;
        g.OriginMs = c.originMs;
        g.TickRate = c.tickRate;
        g.SongMs = 777;
        ASSERT_EQ(1u, StartRecord(0, Window(), play_, rec_, c.startTick, c.endTick, 1, 0));
        EXPECT_EQ(c.wantStart, g.RecordStartMs);
        EXPECT_EQ(c.wantEnd, g.RecordEndMs);
        EXPECT_EQ(0, g.OriginTick);
        EXPECT_EQ(0, g.OriginMs);
        EXPECT_EQ(0, g.SongMs);
        EXPECT_EQ(-c.wantStart, g.ClockOffsetMs);
        EXPECT_EQ(-c.wantStart, g.RecordOffsetMs);
        StopRecord();
    }
}

TEST_F(MidiInRecordTest, MessageAfterWindowEndIsStoredAsStopAtEndButStillPlaysThru) {
    PrepareSettings(TIMER_FLAG_THRU, 0b1);
    // Window end at tick 288 = 3000 ms; clock and input time both start at 0.
    ASSERT_EQ(1u, StartRecord(10, Window(), play_, rec_, -1, 288, 0, 0b1));
    TimerSimClearOutLog(TIMER_SIM_MAPPER);
    ASSERT_EQ(1, TimerSimInputDeliver(0, MIM_DATA, kNoteOn, 2900));
    ASSERT_EQ(1, TimerSimInputDeliver(0, MIM_DATA, kNoteOff, 3100));
    EXPECT_EQ((std::vector<uint32_t>{kNoteOn, kNoteOff}), OutMessages(TIMER_SIM_MAPPER));

    // The ticks past the window's end call the handler with a Stop each time:
    // nothing more is recorded and recording goes on.
    TimerSimAdvance(3200);
    EXPECT_EQ(1u, g.Recording);
    ASSERT_EQ(1, TimerSimInputDeliver(0, MIM_DATA, kNoteOn, 5000));
    const std::vector<Recorded> want = {{278, kNoteOn}, {288, 0xFCu}, {288, 0xFCu}};
    EXPECT_EQ(want, TakeRecorded());
}

// Thru plays what was received on the thru ports; the recorded word keeps
// the message as received.  Slot 1 cannot be opened here.
TEST_F(MidiInRecordTest, ThruRouting) {
    struct Case {
        const char* name;
        uint8_t thruPort, thruChannel;
        uint32_t thruOn;
        uint32_t in;
        std::vector<uint32_t> mapper, device1;  // slots 0 and 2
    };
    const Case cases[] = {
        {"every port in use, channel forced", 255, 4, 1, kNoteOn, {0x7F3C94}, {0x7F3C94}},
        {"one port, channel kept", 2, 255, 1, kNoteOn, {}, {kNoteOn}},
        {"the closed port", 1, 255, 1, kNoteOn, {}, {}},
        {"port beyond the table", 32, 255, 1, kNoteOn, {}, {}},
        {"port 254", 254, 3, 1, kNoteOn, {}, {}},
        {"Stop keeps its low bits", 255, 4, 1, 0xFC, {0xFC}, {0xFC}},
        {"data bytes without status are not changed", 0, 4, 1, 0x3C40, {0x3C40}, {}},
        {"thru off", 255, 4, 0, kNoteOn, {}, {}},
    };
    TimerSimSetOpenResult(0, MMSYSERR_ALLOCATED);
    PrepareSettings(TIMER_FLAG_THRU, 0b111);
    ASSERT_EQ(1u, StartRecord(0, Window(), play_, rec_, -1, -1, 0, 0b100));
    ASSERT_EQ(3u, g.OutPortCount);
    ASSERT_EQ(0u, TimerSimOpenCount(0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g.ThruPort = c.thruPort;
        g.ThruChannel = c.thruChannel;
        g.ThruEnabled = c.thruOn;
        TimerSimClearOutLog(TIMER_SIM_MAPPER);
        TimerSimClearOutLog(1);
        ASSERT_EQ(1, TimerSimInputDeliver(2, MIM_DATA, c.in, 100));
        EXPECT_EQ(c.mapper, OutMessages(TIMER_SIM_MAPPER));
        EXPECT_EQ(c.device1, OutMessages(1));
        const std::vector<Recorded> got = TakeRecorded();
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(0x02000000u | c.in, got[0].word);
    }
}

TEST_F(MidiInRecordTest, ThruNeedsSound) {
    PrepareSettings(TIMER_FLAG_THRU, 0b1);
    ASSERT_EQ(1u, StartRecord(0, Window(), play_, rec_, -1, -1, 0, 0b1));
    ASSERT_TRUE(TimerSimOpenCount(TIMER_SIM_MAPPER));
    g.SoundEnabled = 0;  // the port stays open, but sound is off
    TimerSimClearOutLog(TIMER_SIM_MAPPER);
    ASSERT_EQ(1, TimerSimInputDeliver(0, MIM_DATA, kNoteOn, 100));
    EXPECT_TRUE(OutMessages(TIMER_SIM_MAPPER).empty());
    EXPECT_EQ(1u, TakeRecorded().size());
    g.SoundEnabled = 1;
}

// Without external sync only a Stop among the system messages gets through.
TEST_F(MidiInRecordTest, SystemMessagesWithoutExternalSync) {
    struct Case {
        const char* name;
        uint32_t in;
        bool passes;
    };
    const Case cases[] = {
        {"clock", 0xF8, false},
        {"start", 0xFA, false},
        {"continue", 0xFB, false},
        {"active sensing", 0xFE, false},
        {"song position", 0x0010F2, false},
        {"stop", 0xFC, true},
    };
    PrepareSettings(TIMER_FLAG_THRU, 0b1);
    ASSERT_EQ(1u, StartRecord(0, Window(), play_, rec_, -1, -1, 0, 0b1));
    g.ThruChannel = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TimerSimClearOutLog(TIMER_SIM_MAPPER);
        ASSERT_EQ(1, TimerSimInputDeliver(0, MIM_DATA, c.in, 1000));
        EXPECT_EQ(c.passes ? std::vector<uint32_t>{c.in} : std::vector<uint32_t>{},
                  OutMessages(TIMER_SIM_MAPPER));
        EXPECT_EQ(c.passes ? 1u : 0u, TakeRecorded().size());
        EXPECT_EQ(0u, g.ExternalClockRunning);
        EXPECT_EQ(0, g.ExternalClockMs);
    }
}

TEST_F(MidiInRecordTest, OtherNotificationsAreIgnored) {
    ASSERT_EQ(1u, StartRecord(0, Window(), play_, rec_, -1, -1, 1, 0b1));
    const int32_t base = g.InputBaseMs;
    TimerSimSetTime(4000);
    for (uint32_t kind : {uint32_t{MIM_CLOSE}, uint32_t{MIM_LONGDATA}, uint32_t{MIM_ERROR}}) {
        ASSERT_EQ(1, TimerSimInputDeliver(0, kind, kNoteOn, 100));
    }
    EXPECT_TRUE(TakeRecorded().empty());
    EXPECT_EQ(1u, g.RecordWaitFirst);
    EXPECT_EQ(0u, g.SoundEnabled);
    EXPECT_EQ(base, g.InputBaseMs);
    ASSERT_EQ(1, TimerSimInputDeliver(0, MIM_OPEN, 0, 0));
    EXPECT_EQ(4000, g.InputBaseMs);
}

// External sync: received clocks drive the tick while a Start or Continue is
// in force; each clock runs one tick at the current external time and then
// moves the external clock by ClockStepMs.  A play event queued at tick 0,
// due at every song time the take reaches, shows each tick.
TEST_F(MidiInRecordTest, ExternalClockDrivesTheTick) {
    struct Step {
        const char* name;
        uint32_t in;
        int32_t wantClockMs;   // ExternalClockMs afterwards
        uint32_t wantRunning;  // ExternalClockRunning afterwards
        bool ticks;            // a tick ran (it took the queued event)
        int32_t wantSongMs;    // SongMs afterwards
        size_t wantRecorded;   // events in the record buffer so far
    };
    const Step steps[] = {
        {"clock before any start", 0xF8, 0, 0, false, 0, 0},
        {"start", 0xFA, 0, 1, false, 0, 0},
        // Until the take's first message starts the timer, clocks only
        // count.
        {"first clock", 0xF8, 20, 1, false, 0, 0},
        {"second clock", 0xF8, 40, 1, false, 0, 0},
        {"third clock", 0xF8, 60, 1, false, 0, 0},
        // The note is the take's first message: the clock is re-tied so
        // that the note falls at the window start (0 ms).
        {"note", kNoteOn, 60, 1, false, 0, 1},
        {"clock after the note", 0xF8, 80, 1, true, 0, 1},
        {"clock", 0xF8, 100, 1, true, 20, 1},
        {"note at 40 ms of the take", kNoteOff, 100, 1, false, 20, 2},
        {"stop is recorded", 0xFC, 100, 0, false, 20, 3},
        {"clock after stop", 0xF8, 100, 0, false, 20, 3},
        {"active sensing", 0xFE, 100, 0, false, 20, 3},
        {"continue", 0xFB, 100, 1, false, 20, 3},
        {"clock after continue", 0xF8, 120, 1, true, 40, 3},
        {"start again zeroes the clock", 0xFA, 0, 1, false, 40, 3},
    };
    PrepareSettings(TIMER_FLAG_EXTERNAL_SYNC, 0b1, 20);
    ASSERT_EQ(1u, g.ExternalSync);
    ASSERT_EQ(1u, StartRecord(10, Window(), play_, rec_, -1, -1, 1, 0b1));
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        EventRecord ev{0, 0x00003C90, 0x00003C90, 7, 7};
        ClearCircularBuffer(play_);
        PutEvent(play_, &ev);
        TimerSimClearMessages();
        ASSERT_EQ(1, TimerSimInputDeliver(0, MIM_DATA, s.in, 0));
        EXPECT_EQ(s.wantClockMs, g.ExternalClockMs);
        EXPECT_EQ(s.wantRunning, g.ExternalClockRunning);
        EXPECT_EQ(s.ticks ? 1u : 0u, TimerSimCountMessages(WM_TAKENEVENT));
        EXPECT_EQ(s.wantSongMs, g.SongMs);
        EXPECT_EQ(s.wantRecorded, size_t(rec_->ForwardCount));  // nothing taken yet
    }
    EXPECT_EQ(1u, g.TimerRunning);          // started in external-sync mode at the note
    EXPECT_EQ(0u, TimerSimActiveTimers());  // without a system timer
    EXPECT_EQ(0, g.InputBaseMs);
    const std::vector<Recorded> want = {{0, kNoteOn}, {4, kNoteOff}, {4, 0xFCu}};
    EXPECT_EQ(want, TakeRecorded());
}

TEST_F(MidiInRecordTest, InputEventIsPostedOnlyWhileNoneIsPending) {
    ASSERT_EQ(1u, StartRecord(0, Window(), play_, rec_, -1, -1, 0, 0b1));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(1, TimerSimInputDeliver(0, MIM_DATA, kNoteOn, 10 * i));
    EXPECT_EQ(1u, TimerSimCountMessages(WM_INPUTEVENT));
    EXPECT_EQ(1, IsPending_WM_INPUTEVENT(rec_));
    SetPending_WM_INPUTEVENT(rec_, 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(1, TimerSimInputDeliver(0, MIM_DATA, kNoteOff, 100 + i));
    EXPECT_EQ(2u, TimerSimCountMessages(WM_INPUTEVENT));
    for (const TimerSimMessage& m : Messages(WM_INPUTEVENT)) {
        EXPECT_EQ(Window(), m.window);
        EXPECT_EQ(0u, m.wParam);
        EXPECT_EQ(0u, m.lParam);
    }
    EXPECT_EQ(6u, TakeRecorded().size());
}

TEST_F(MidiInRecordTest, FullRecordBufferLosesTheMessageButStillPosts) {
    CircularBuffer* small = AllocCircularBuffer(8);  // room for 2 on a side
    ASSERT_EQ(1u, StartRecord(0, Window(), play_, small, -1, -1, 0, 0b1));
    for (int i = 0; i < 2; ++i) ASSERT_EQ(1, TimerSimInputDeliver(0, MIM_DATA, kNoteOn, i));
    EXPECT_EQ(0, small->PutFailed);
    SetPending_WM_INPUTEVENT(small, 0);
    ASSERT_EQ(1, TimerSimInputDeliver(0, MIM_DATA, kNoteOff, 5));
    EXPECT_EQ(1, small->PutFailed);
    EXPECT_EQ(2u, TimerSimCountMessages(WM_INPUTEVENT));
    StopRecord();
    FreeCircularBuffer(small);
}

TEST_F(MidiInRecordTest, DeviceOpenFailures) {
    TimerSimSetInputOpenResult(0, MMSYSERR_ALLOCATED);
    ASSERT_EQ(1u, StartRecord(0, Window(), play_, rec_, -1, -1, 0, 0b101));
    EXPECT_EQ(0u, g.InPorts[0]);
    EXPECT_NE(0u, g.InPorts[2]);
    EXPECT_FALSE(TimerSimInputIsOpen(1));
    ASSERT_EQ(1, TimerSimInputDeliver(2, MIM_DATA, kNoteOn, 0));
    ASSERT_EQ(1u, TakeRecorded().size());
    StopRecord();
    DisableSound();

    // None opened: 0, recording stays off, the window is still set.
    TimerSimSetInputOpenResult(2, MMSYSERR_ALLOCATED);
    EXPECT_EQ(0u, StartRecord(0, Window(), play_, rec_, 96, -1, 0, 0b101));
    EXPECT_EQ(0u, g.Recording);
    EXPECT_EQ(1000, g.RecordStartMs);
    EXPECT_EQ(0u, g.SoundEnabled);  // nothing started at once
}

TEST_F(MidiInRecordTest, StopRecordClosesDevicesAndKeepsTheClock) {
    PrepareSettings(0, 0b1);
    ASSERT_EQ(1u, StartRecord(10, Window(), play_, rec_, -1, -1, 0, 0b011));
    g.ExternalClockRunning = 1;
    ASSERT_EQ(1u, g.TimerRunning);
    StopRecord();
    EXPECT_EQ(0u, g.Recording);
    EXPECT_EQ(1u, g.ExternalClockRunning);  // a running master goes on driving playback
    EXPECT_FALSE(TimerSimInputIsOpen(0));
    EXPECT_FALSE(TimerSimInputIsOpen(1));
    EXPECT_EQ(0u, g.InPorts[0]);
    EXPECT_EQ(0u, g.InPorts[1]);
    EXPECT_EQ(1u, g.TimerRunning);
    EXPECT_EQ(rec_, g.RecordBuffer);

    // Again while recording: the running take is stopped first and its
    // devices are opened afresh.
    ASSERT_EQ(1u, StartRecord(10, Window(), play_, rec_, -1, -1, 1, 0b001));
    ASSERT_EQ(1u, StartRecord(10, Window(), play_, rec_, -1, -1, 1, 0b010));
    EXPECT_FALSE(TimerSimInputIsOpen(0));
    EXPECT_TRUE(TimerSimInputIsOpen(1));
    StopRecord();
    StopRecord();  // harmless when idle
    EXPECT_FALSE(TimerSimInputIsOpen(1));
}

// Once the host frees the record buffer the engine forgets it: later input
// is not stored anywhere (the sanitizer builds catch a write into freed
// memory), and nothing is posted for it.
TEST_F(MidiInRecordTest, FreedRecordBufferStoresNothingMore) {
    ASSERT_EQ(1u, StartRecord(0, Window(), play_, rec_, -1, -1, 0, 0b1));
    ASSERT_EQ(1, TimerSimInputDeliver(0, MIM_DATA, kNoteOn, 0));
    SetPending_WM_INPUTEVENT(rec_, 0);
    FreeCircularBuffer(rec_);
    rec_ = nullptr;
    EXPECT_EQ(nullptr, g.RecordBuffer);
    TimerSimClearMessages();
    ASSERT_EQ(1, TimerSimInputDeliver(0, MIM_DATA, kNoteOff, 10));
    EXPECT_EQ(0u, TimerSimCountMessages(WM_INPUTEVENT));
    EXPECT_EQ(1u, g.Recording);
}

TEST_F(MidiInRecordTest, NullRecordBufferRecordsNothingButRuns) {
    PrepareSettings(TIMER_FLAG_THRU, 0b1);
    ASSERT_EQ(1u, StartRecord(10, Window(), play_, nullptr, -1, -1, 1, 0b1));
    TimerSimClearOutLog(TIMER_SIM_MAPPER);
    ASSERT_EQ(1, TimerSimInputDeliver(0, MIM_DATA, kNoteOn, 100));
    EXPECT_EQ(1u, g.TimerRunning);  // the first message still started the take
    EXPECT_EQ((std::vector<uint32_t>{kNoteOn}), OutMessages(TIMER_SIM_MAPPER));
    EXPECT_EQ(0u, TimerSimCountMessages(WM_INPUTEVENT));
}

// Clock readings and offsets near the ends of the 32-bit range wrap; under
// UBSan a signed overflow anywhere on the way fails this test.
TEST_F(MidiInRecordTest, TimesWrapAroundTheClock) {
    TimerSimSetTime(0xFFFFFF00u);
    ASSERT_EQ(1u, StartRecord(0, Window(), play_, rec_, 192, -1, 1, 0b1));
    EXPECT_EQ(-256, g.InputBaseMs);
    ASSERT_EQ(1, TimerSimInputDeliver(0, MIM_DATA, kNoteOn, 0x80000010u));
    ASSERT_EQ(1, TimerSimInputDeliver(0, MIM_DATA, kNoteOff, 0x80000010u + 500));
    EXPECT_EQ(static_cast<int32_t>(0x80000010u - 2000u - 256u), g.ClockOffsetMs);
    const std::vector<Recorded> want = {{192, kNoteOn}, {240, kNoteOff}};
    EXPECT_EQ(want, TakeRecorded());
    StopRecord();

    // The external clock wraps too.
    g.PlayFlags = TIMER_FLAG_EXTERNAL_SYNC;
    timer::DeriveFlagsFromPlayFlags(true);
    g.ClockStepMs = 0x40000000u;
    ASSERT_EQ(1u, StartRecord(0, Window(), play_, rec_, -1, -1, 0, 0b1));
    ASSERT_EQ(1, TimerSimInputDeliver(0, MIM_DATA, 0xFA, 0));
    for (int i = 0; i < 4; ++i) ASSERT_EQ(1, TimerSimInputDeliver(0, MIM_DATA, 0xF8, 0));
    EXPECT_EQ(0, g.ExternalClockMs);
}

using MidiInRecordHostSession = HostSessionTest;

// ---- A long take at a high tick rate ----------------------------------------------

constexpr int32_t kThreeHoursAt960 = 3 * 3600 * 960;

// A take that starts 3 hours into the song at 960 ticks per second stores
// its notes at their ticks.
TEST_F(MidiInRecordHostSession, ThreeHourTakeRecordsExactTicks) {
    HalfSecondBeats();
    ASSERT_EQ(1u, StartRecord(0, Window(), play_, rec_, kThreeHoursAt960, -1, 1, 0b1));
    EXPECT_EQ(10800000, g.RecordStartMs);
    ASSERT_EQ(1, TimerSimInputDeliver(0, MIM_DATA, kNoteA, 1000));
    ASSERT_EQ(1, TimerSimInputDeliver(0, MIM_DATA, kNoteB, 1500));
    EventRecord e{};
    std::vector<int32_t> ticks;
    while (GetEvent(rec_, &e)) ticks.push_back(e.Tick);
    EXPECT_EQ((std::vector<int32_t>{kThreeHoursAt960, kThreeHoursAt960 + 480}), ticks);
}

// ---- A StartRecord that fails leaves echo as it was ----------------------------

TEST_F(MidiInRecordHostSession, FailedStartRecordLeavesEchoAsItWas) {
    TimerSimAddInputDevice("keys");  // input 1, which fails to open
    TimerSimSetInputOpenResult(1, MMSYSERR_ALLOCATED);
    struct Echo {
        uint32_t outMask, savedIn, savedOut;
        std::vector<int> inputs;
        std::vector<int> slots;
    };
    const auto now = [] {
        Echo e{g.EchoOutMask, g.SavedEchoInMask, g.SavedEchoOutMask, {}, {}};
        for (int i = 0; i < 2; ++i) {
            if (TimerSimInputIsOpen(i)) e.inputs.push_back(i);
        }
        for (int i = 0; i < timer::kPortCount; ++i) {
            if (g.OutPorts[i].handle.load() != nullptr) e.slots.push_back(i);
        }
        return e;
    };
    struct Case {
        const char* name;
        uint32_t echoIn, echoOut;  // 0, 0: echo off
    };
    const Case cases[] = {
        {"echo of input 0 to the mapper", 0b10, 0b1},
        {"echo of input 0 to the mapper and device 1", 0b10, 0b101},
        {"echo off", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StopEcho();
        if (c.echoOut != 0) {
            ASSERT_EQ(1u, StartEcho(c.echoIn, c.echoOut));
        }
        const Echo before = now();
        ASSERT_EQ(0u, StartRecord(0, Window(), play_, rec_, -1, -1, 1, 0b10));
        EXPECT_EQ(before.outMask, now().outMask);
        EXPECT_EQ(before.savedIn, now().savedIn);
        EXPECT_EQ(before.savedOut, now().savedOut);
        EXPECT_EQ(before.inputs, now().inputs);
        EXPECT_EQ(before.slots, now().slots);
        if (c.echoOut != 0) {
            // Input 0 echoes again, with nothing recorded.
            TimerSimClearOutLog(TIMER_SIM_MAPPER);
            ASSERT_EQ(1, TimerSimInputDeliver(0, MIM_DATA, kNoteA, 0));
            EXPECT_EQ((std::vector<uint32_t>{kNoteA}), OutMessages(TIMER_SIM_MAPPER));
            EXPECT_EQ(0, rec_->ForwardCount);
        }
    }
}

// ---- A take that waits for its first message while the clock runs ------------

// The host plays (timer every 10 ms) after an hour of uptime and starts a
// take that waits for the first message.  For 5 s nothing arrives: the song
// time stands at the window's start and the window does not end.  Then the
// take begins with a note at time stamp 7000 and goes on from there.
TEST_F(MidiInRecordHostSession, WaitingTakeHoldsTheSongTimeAtTheWindowStart) {
    struct Case {
        const char* name;
        int32_t startTick, endTick;  // 96 ticks per second
        int32_t startMs;
        std::vector<int32_t> ticks;  // notes at 7000, 7500, 9000
    };
    const Case cases[] = {
        {"window 2000-3000 ms", 192, 288, 2000, {192, 240, 288}},
        {"window 0-1000 ms", -1, 96, 0, {0, 48, 96}},
        {"no end", 96, -1, 1000, {96, 144, 288}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StopRecord();
        StopTimer();
        ClearCircularBuffer(play_);
        ClearCircularBuffer(rec_);
        TimerSimSetTime(3600000);
        ASSERT_EQ(1u, StartTimer(10, 2000, 500, 0, 0, Window(), play_, 0, 0b1));
        ASSERT_EQ(1u, StartRecord(10, Window(), play_, rec_, c.startTick, c.endTick, 1, 0b1));
        TimerSimClearMessages();
        TimerSimClearOutLog(TIMER_SIM_MAPPER);

        TimerSimAdvance(5000);
        EXPECT_EQ(c.startMs, g.SongMs);
        const std::vector<TimerSimMessage> periods = Messages(WM_PERIOD);
        ASSERT_EQ(1u, periods.size());  // the position stands
        EXPECT_EQ(static_cast<uint32_t>(c.ticks[0]), periods[0].lParam);
        EXPECT_EQ(1u, g.RecordWaitFirst);  // the window's end did not start the take
        EXPECT_EQ(0, rec_->ForwardCount);

        for (uint32_t stamp : {7000u, 7500u, 9000u}) {
            TimerSimAdvance(10);
            ASSERT_EQ(1, TimerSimInputDeliver(0, MIM_DATA, kNoteA, stamp));
        }
        std::vector<int32_t> ticks;
        EventRecord e{};
        while (GetEvent(rec_, &e)) ticks.push_back(e.Tick);
        EXPECT_EQ(c.ticks, ticks);
    }
}

}  // namespace
