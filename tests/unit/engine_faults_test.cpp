// Faults seen when the engine is driven as a host drives it on the simulated
// platform: the external clock, the metronome grid across tempo and meter
// changes, long songs, echo of notifications, recording around a running
// clock, and null arguments.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/clock.h"
#include "engine/state.h"
#include "support/custom_devices.h"
#include "support/sim_fixture.h"
#include "timer.h"
#include "timer_sim.h"

using testsupport::CustomDevices;
using timer::g;
using timer::kTimerUserClock;

namespace {

constexpr uint32_t kNoteA = 0x00643C90;  // note-ons on port 0, one per queued event
constexpr uint32_t kNoteB = 0x00643E90;
constexpr uint32_t kNoteC = 0x00644090;

// One input device, two output devices, a play and a record buffer.
class EngineFaults : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        TimerSimAddInputDevice("keys");
        TimerSimAddOutputDevice("synth");
        TimerSimAddOutputDevice("synth");
        InitializeDll(Window());
        g.BeatNote = 37;  // the beat click differs from the accent click
        play_ = AllocCircularBuffer(64);
        rec_ = AllocCircularBuffer(64);
        ASSERT_NE(nullptr, play_);
        ASSERT_NE(nullptr, rec_);
    }
    void TearDown() override {
        BeforeFreeDll();
        FreeCircularBuffer(play_);
        FreeCircularBuffer(rec_);
        SimTest::TearDown();
    }

    void Put(int32_t tick, uint32_t word, uint32_t value = 0) {
        const EventRecord e{tick, word, word, value, value};
        PutEvent(play_, &e);
        ASSERT_EQ(0, play_->PutFailed) << "put of tick " << tick;
    }

    // The sim times at which the mapper (port 0) received `message`.
    static std::vector<uint32_t> TimesSent(uint32_t message) {
        std::vector<uint32_t> out;
        for (const TimerSimOutEvent& e : OutEvents(TIMER_SIM_MAPPER)) {
            if (e.kind == TIMER_SIM_OUT_SHORTMSG && e.value == message) out.push_back(e.time);
        }
        return out;
    }

    // The sim times of every click (accent or beat note-on) on the mapper.
    static std::vector<uint32_t> ClickTimes() {
        std::vector<uint32_t> out;
        for (const TimerSimOutEvent& e : OutEvents(TIMER_SIM_MAPPER)) {
            if (e.kind == TIMER_SIM_OUT_SHORTMSG && (e.value == g.AccentOnMsg || e.value == g.BeatOnMsg)) {
                out.push_back(e.time);
            }
        }
        return out;
    }

    // Unlocked, 1920 ticks per whole note at 500000 us per quarter note: 960
    // ticks per second, 4/4, measures of 2000 ms and beats of 500 ms.
    static void HalfSecondBeats() {
        g.TickRate = 960;
        g.TicksPerWhole = 1920;
        g.TickRateLocked = 0;
        g.WholeNoteUs = 2000000;
        g.BeatsPerMeasure = 4;
        g.BeatUnit = 4;
        g.TicksPerMeasure = 1920;
        g.MeasureMs = 2000;
        g.BeatMs = 500;
        g.TempoOverride = 0;
        g.OriginTick = 0;
        g.OriginMs = 0;
    }

    CircularBuffer* play_ = nullptr;
    CircularBuffer* rec_ = nullptr;
};

// ---- A received MIDI clock ticks like the periodic timer ----------------------

// Events at 0, 500 and 1000 ms and a metronome of 2000/500 ms, played from
// a drum machine's clock.  The sim clock is kept equal to the external clock,
// so the log's times are external times.  Each event goes out at the first
// clock whose time reaches it; each click at the first clock past its grid
// point (the periodic tick's rule); WM_BUFFEREMPTY starts with the last
// event.
TEST_F(EngineFaults, ExternalClockPlaysEachEventWhenItsTimeComesAndClicksOnTheGrid) {
    struct Case {
        uint32_t stepMs;
        std::vector<uint32_t> events;   // clock times of the three notes
        std::vector<uint32_t> accents;  // downbeats at 0 and 2000
        std::vector<uint32_t> beats;    // beats at 500, 1000, 1500
    };
    const Case cases[] = {
        {20, {0, 500, 1000}, {20, 2020}, {520, 1020, 1520}},
        {30, {0, 510, 1020}, {30, 2010}, {510, 1020, 1530}},
        {7, {0, 504, 1001}, {7, 2002}, {504, 1001, 1505}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "clock step " << c.stepMs);
        ClearCircularBuffer(play_);
        StopRecord();
        TimerSimSetTime(0);
        Put(0, kNoteA, 1);
        Put(48, kNoteB, 2);
        Put(96, kNoteC, 3);
        const uint32_t flags = TIMER_FLAG_EXTERNAL_SYNC | TIMER_FLAG_ACCENT | TIMER_FLAG_BEAT_CLICKS;
        ASSERT_EQ(1u, StartTimer(10, 2000, 500, c.stepMs, 0, Window(), play_, flags, 0b1));
        ASSERT_EQ(1u, StartRecord(0, Window(), play_, rec_, -1, -1, 0, 0b1));
        TimerSimClearOutLog(TIMER_SIM_MAPPER);
        TimerSimClearMessages();

        ASSERT_EQ(1, TimerSimInputDeliver(0, MIM_DATA, 0xFA, 0));
        for (uint32_t ms = 0; ms <= 2100; ms += c.stepMs) {
            TimerSimSetTime(ms);
            ASSERT_EQ(1, TimerSimInputDeliver(0, MIM_DATA, 0xF8, 0));
        }

        std::vector<uint32_t> events;
        for (uint32_t note : {kNoteA, kNoteB, kNoteC}) {
            const std::vector<uint32_t> t = TimesSent(note);
            ASSERT_EQ(1u, t.size()) << std::hex << note;
            events.push_back(t[0]);
        }
        EXPECT_EQ(c.events, events);
        EXPECT_EQ(c.accents, TimesSent(g.AccentOnMsg));
        EXPECT_EQ(c.beats, TimesSent(g.BeatOnMsg));

        const std::vector<TimerSimMessage> taken = Messages(WM_TAKENEVENT);
        ASSERT_EQ(3u, taken.size());
        const std::vector<TimerSimMessage> empty = Messages(WM_BUFFEREMPTY);
        ASSERT_FALSE(empty.empty());
        EXPECT_EQ(c.events[2], empty.front().time);
        EXPECT_EQ(c.events[2], taken[2].time);
    }
}

// The jump stays for the other ticks with timer id 0: the host's own
// TimerProc(0, ...) and GoToTime take everything queued, and click nothing,
// also while the external clock runs.
TEST_F(EngineFaults, HostTickWithTimerIdZeroStillTakesEverything) {
    const uint32_t flags = TIMER_FLAG_EXTERNAL_SYNC | TIMER_FLAG_ACCENT | TIMER_FLAG_BEAT_CLICKS;
    for (bool goTo : {false, true}) {
        SCOPED_TRACE(goTo ? "GoToTime" : "TimerProc(0, ...)");
        ClearCircularBuffer(play_);
        Put(0, kNoteA);
        ASSERT_EQ(1u, StartTimer(10, 2000, 500, 20, 0, Window(), play_, flags, 0b1));
        Put(48, kNoteB);
        Put(960, kNoteC);
        ASSERT_EQ(1u, StartRecord(0, Window(), play_, rec_, -1, -1, 0, 0b1));
        ASSERT_EQ(1, TimerSimInputDeliver(0, MIM_DATA, 0xFA, 0));
        for (int i = 0; i < 3; ++i) ASSERT_EQ(1, TimerSimInputDeliver(0, MIM_DATA, 0xF8, 0));
        TimerSimClearOutLog(TIMER_SIM_MAPPER);
        TimerSimClearMessages();
        if (goTo) {
            GoToTime(0, Window(), play_, 0);
        } else {
            TimerProc(0, 0, kTimerUserClock, 0, 0);
        }
        EXPECT_EQ((std::vector<uint32_t>{kNoteB, kNoteC}), OutMessages(TIMER_SIM_MAPPER));
        EXPECT_EQ(2u, TimerSimCountMessages(WM_TAKENEVENT));
        EXPECT_EQ(1u, TimerSimCountMessages(WM_BUFFEREMPTY));
    }
}

// ---- A tempo change stretches the distance to the next click, signed ---------

constexpr uint32_t kTwiceAsFast = TIMER_COMMAND(TIMER_CMD_TEMPO, 250000);
constexpr uint32_t kHalfAsFast = TIMER_COMMAND(TIMER_CMD_TEMPO, 1000000);
constexpr int32_t kNow = -1;

TEST_F(EngineFaults, TempoChangeStretchesClicksBeforeItsPointBackward) {
    struct Case {
        const char* name;
        uint32_t command;
        int32_t value;  // kNow or the tick of the change
        int32_t songMs, nextBeat, nextMeasure;
        int32_t wantBeat, wantMeasure;
    };
    const Case cases[] = {
        // 3 ms behind: -3 * 250 / 500 truncates to -1.
        {"beat held back by the gap, faster", kTwiceAsFast, kNow, 10000, 9997, 12000, 9999, 11000},
        {"beat held back by the gap, slower", kHalfAsFast, kNow, 10000, 9997, 12000, 9994, 14000},
        // Tick 10080 is 10500 ms, after the pending beat at 10250.
        {"change at a later tick", kTwiceAsFast, 10080, 10000, 10250, 12000, 10375, 11250},
        {"clicks ahead of the change", kTwiceAsFast, kNow, 10000, 10400, 12000, 10200, 11000},
        {"both clicks far behind", kHalfAsFast, kNow, 10000, 500, 2000, -9000, -6000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HalfSecondBeats();
        g.SongMs = c.songMs;
        g.NextBeatMs = c.nextBeat;
        g.NextMeasureMs = c.nextMeasure;
        MidiMessage(c.command, c.value);
        EXPECT_EQ(c.wantBeat, g.NextBeatMs);
        EXPECT_EQ(c.wantMeasure, g.NextMeasureMs);
    }
}

// After a jump forward the schedule catches up one click per tick, 5 ms
// apart; a tempo change in the middle keeps it catching up and then on the
// new grid.
TEST_F(EngineFaults, MetronomeGoesOnAfterATempoChangeWhileCatchingUp) {
    HalfSecondBeats();
    TimerSimSetTime(0);
    Put(0, kNoteA);
    ASSERT_EQ(1u,
              StartTimer(1, 2000, 500, 0, 0, Window(), play_, TIMER_FLAG_ACCENT | TIMER_FLAG_BEAT_CLICKS, 1));
    TimerSimAdvance(20);
    GoToTime(9600, Window(), play_, 0);  // 10000 ms, at sim time 20
    TimerSimAdvance(12);                 // clicks at sim 21, 26 and 31
    TimerSimClearOutLog(TIMER_SIM_MAPPER);
    MidiMessage(kTwiceAsFast, kNow);
    ASSERT_LT(g.NextBeatMs, g.SongMs);  // still behind
    // Stretched to 8256 and 9006: two more catch-up downbeats (song 10016 and
    // 10021), then the next beat of 250 ms at song 10257 (sim 277).
    TimerSimAdvance(260);
    EXPECT_EQ((std::vector<uint32_t>{36, 41, 277}), ClickTimes());
}

// ---- A period of 0 has no grid ---------------------------------------------------

// Played at a 10 ms period for 4.5 s with accents and beat clicks on.  A
// measure or beat of 0 ms (from the host, or kept from a meter of 0 beats)
// silences that kind of click instead of clicking at every tick.
TEST_F(EngineFaults, ZeroPeriodSilencesThatClick) {
    struct Case {
        const char* name;
        uint32_t measureMs, beatMs;
        bool zeroBeatMeterAt1000;  // command 0x93 with 0 beats at song 1000
        std::vector<uint32_t> accents, beats;
    };
    const Case cases[] = {
        {"measure and beat", 2000, 500, false, {10, 2010, 4010}, {510, 1010, 1510, 2510, 3010, 3510}},
        {"beat of 0: downbeats only", 2000, 0, false, {10, 2010, 4010}, {}},
        {"measure of 0: beats only", 0, 500, false, {}, {10, 510, 1010, 1510, 2010, 2510, 3010, 3510, 4010}},
        {"both 0: silence", 0, 0, false, {}, {}},
        // The meter starts a new measure at 1000 on the old periods.
        {"meter of 0 beats", 2000, 500, true, {10, 1010, 3010}, {510, 1510, 2010, 2510, 3510, 4010}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StopTimer();
        ClearCircularBuffer(play_);
        TimerSimSetTime(0);
        Put(0, kNoteA);
        const uint32_t flags = TIMER_FLAG_ACCENT | TIMER_FLAG_BEAT_CLICKS;
        ASSERT_EQ(1u, StartTimer(10, c.measureMs, c.beatMs, 0, 0, Window(), play_, flags, 1));
        TimerSimClearOutLog(TIMER_SIM_MAPPER);
        if (c.zeroBeatMeterAt1000) {
            TimerSimAdvance(1000);
            MidiMessage(TIMER_COMMAND(TIMER_CMD_METER, 0x000200), 0);
            EXPECT_EQ(2000u, g.MeasureMs);
            EXPECT_EQ(500u, g.BeatMs);
            TimerSimAdvance(3500);
        } else {
            TimerSimAdvance(4500);
        }
        EXPECT_EQ(c.accents, TimesSent(g.AccentOnMsg));
        EXPECT_EQ(c.beats, TimesSent(g.BeatOnMsg));
    }
}

// ---- A long song at a high tick rate ----------------------------------------------

constexpr int32_t kThreeHoursAt960 = 3 * 3600 * 960;

// Ticks of 10 ms from sim time 0; the song time equals the sim time.  Only
// the ticks around each event are run: a late timer fires once, then keeps
// its grid.
TEST_F(EngineFaults, ThreeHourSongPlaysWithExactTimes) {
    HalfSecondBeats();  // 960 ticks per second
    TimerSimSetTime(0);
    Put(0, kNoteA, 1);
    Put(2148000, kNoteB, 2);  // 2237.5 s: tick * 1000 is past 2^31
    Put(kThreeHoursAt960, kNoteC, 3);
    ASSERT_EQ(1u, StartTimer(10, 0, 0, 0, 0, Window(), play_, 0, 0b1));
    TimerSimAdvance(20);
    struct Span {
        uint32_t at, takenBefore;
    };
    for (const Span w : {Span{2237500, 1}, Span{10800000, 2}}) {
        TimerSimSetTime(w.at - 25);
        TimerSimAdvance(20);
        EXPECT_EQ(w.takenBefore, TimerSimCountMessages(WM_TAKENEVENT)) << "before " << w.at;
        play_->PendingPeriod = 0;  // the host took the last WM_PERIOD
        TimerSimAdvance(10);
    }
    std::vector<uint32_t> taken;
    for (const TimerSimMessage& m : Messages(WM_TAKENEVENT)) taken.push_back(m.time);
    EXPECT_EQ((std::vector<uint32_t>{10, 2237500, 10800000}), taken);
    EXPECT_EQ((std::vector<uint32_t>{2237500}), TimesSent(kNoteB));
    EXPECT_EQ((std::vector<uint32_t>{10800000}), TimesSent(kNoteC));
    const std::vector<TimerSimMessage> periods = Messages(WM_PERIOD);
    ASSERT_EQ(3u, periods.size());
    EXPECT_EQ(2148000u, periods[1].lParam);
    EXPECT_EQ(static_cast<uint32_t>(kThreeHoursAt960), periods[2].lParam);
}

// A take that starts 3 hours into the song at 960 ticks per second stores
// its notes at their ticks.
TEST_F(EngineFaults, ThreeHourTakeRecordsExactTicks) {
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

// ---- Echo passes on MIDI only -----------------------------------------------------

// Echo from input 0 to the mapper and to custom device 0 (slot 1).
TEST_F(EngineFaults, EchoPassesOnOnlyMidiDataWithAStatusByte) {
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
TEST_F(EngineFaults, TakeAroundEchoSendsOnlyWhatWasPlayed) {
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

// ---- A StartRecord that fails leaves echo as it was ----------------------------

TEST_F(EngineFaults, FailedStartRecordLeavesEchoAsItWas) {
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
TEST_F(EngineFaults, WaitingTakeHoldsTheSongTimeAtTheWindowStart) {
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

// ---- Null arguments --------------------------------------------------------------

DWORD* gVolumeSeenAt = reinterpret_cast<DWORD*>(uintptr_t{1});
MMRESULT TIMERAPI NoteVolumePointer(UINT_PTR, DWORD* volume) {
    gVolumeSeenAt = volume;
    return MMSYSERR_NOTSUPPORTED;
}

// A system device refuses a null variable before the platform sees it; a
// custom device gets the caller's pointer as it is and answers for itself.
TEST_F(EngineFaults, VolumeReadIntoNullIsRefusedForSystemDevices) {
    CustomDevices::Install(1);
    RegisterCustomMidiOutGetVolumeProc(&NoteVolumePointer);
    struct Case {
        const char* name;
        uint32_t device;  // unified numbering: custom 0, then system 0 and 1
        uint32_t want;
    };
    const Case cases[] = {
        {"mapper", 0xFFFFFFFFu, MMSYSERR_INVALPARAM},
        {"system device 0", 1, MMSYSERR_INVALPARAM},
        {"custom device 0", 0, MMSYSERR_NOTSUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MidiOutHandle* h = nullptr;
        ASSERT_EQ(0u, MidiOutOpen(&h, c.device, 0, 0, 0));
        TimerSimClearOutLog(TIMER_SIM_MAPPER);
        TimerSimClearOutLog(0);
        gVolumeSeenAt = reinterpret_cast<DWORD*>(uintptr_t{1});
        EXPECT_EQ(c.want, MidiOutGetVolume(h, nullptr));
        const bool custom = c.device == 0;
        EXPECT_EQ(custom ? nullptr : reinterpret_cast<DWORD*>(uintptr_t{1}), gVolumeSeenAt);
        EXPECT_TRUE(OutEvents(TIMER_SIM_MAPPER).empty());  // the platform was not asked
        EXPECT_TRUE(OutEvents(0).empty());
        DWORD v = 0;
        EXPECT_EQ(custom ? MMSYSERR_NOTSUPPORTED : MMSYSERR_NOERROR, MidiOutGetVolume(h, &v));
        EXPECT_EQ(0u, MidiOutClose(h));
    }
}

// A host that takes events until the buffer is empty ends at once when it
// has no buffer.
TEST_F(EngineFaults, NoBufferIsEmpty) {
    EXPECT_EQ(1u, IsBufEmpty(nullptr));
    EventRecord e{};
    int rounds = 0;
    CircularBuffer* none = nullptr;
    while (!IsBufEmpty(none) && rounds < 10) {
        GetEvent(none, &e);
        ++rounds;
    }
    EXPECT_EQ(0, rounds);
}

}  // namespace
