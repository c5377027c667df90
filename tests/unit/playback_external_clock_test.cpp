// Playing and recording in time with a master's MIDI clock on the simulated
// platform, as a host slaved to a drum machine uses it: the timer's start and
// stop, the master's Start, Stop and Continue, takes armed before and during
// the song.  The sim clock follows the master: a clock every 20 ms, of 20 ms
// of song time each (ClockStepMs 20).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/state.h"
#include "support/sim_fixture.h"
#include "timer.h"
#include "timer_sim.h"

using timer::g;

namespace {

constexpr uint32_t kStep = 20;
constexpr uint32_t kClock = 0xF8;
constexpr uint32_t kStart = 0xFA;
constexpr uint32_t kContinue = 0xFB;
constexpr uint32_t kStop = 0xFC;
constexpr uint32_t kKey = 0x7F2490;  // a note played on the input

// The note-on of queued event i, on port 0.
constexpr uint32_t Note(int i) {
    return 0x00640090u | (uint32_t(0x30 + i) << 8);
}

struct Sent {
    uint32_t time;
    uint32_t message;
    bool operator==(const Sent&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Sent& s) {
    return os << "{" << s.time << " ms, 0x" << std::hex << s.message << std::dec << "}";
}

class ExternalClock : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        TimerSimAddInputDevice("drum machine");
        TimerSimAddOutputDevice("synth");
        InitializeDll(Window());
        play_ = AllocCircularBuffer(256);
        rec_ = AllocCircularBuffer(256);
        ASSERT_NE(nullptr, play_);
        ASSERT_NE(nullptr, rec_);
    }
    void TearDown() override {
        BeforeFreeDll();
        FreeCircularBuffer(play_);
        FreeCircularBuffer(rec_);
        SimTest::TearDown();
    }

    // Events 0..n-1 every `everyTicks` from `firstTick` (96 ticks per second).
    void Queue(int n, int32_t firstTick, int32_t everyTicks) {
        for (int i = 0; i < n; ++i) {
            const EventRecord e{firstTick + i * everyTicks, Note(i), Note(i), uint32_t(i), uint32_t(i)};
            PutEvent(play_, &e);
            ASSERT_EQ(0, play_->PutFailed);
        }
    }
    UINT StartSync(int32_t startTick = 0) {
        return StartTimer(10, 2000, 500, kStep, startTick, Window(), play_, TIMER_FLAG_EXTERNAL_SYNC, 0b1);
    }
    UINT Arm(int32_t startTick = -1, UINT waitFirst = 0) {
        return StartRecord(10, Window(), play_, rec_, startTick, -1, waitFirst, 0b1);
    }
    void In(uint32_t message) { ASSERT_EQ(1, TimerSimInputDeliver(0, MIM_DATA, message, 0)); }
    // `n` clocks of the master, the sim clock moving with it.
    void Clocks(int n) {
        for (int i = 0; i < n; ++i) {
            TimerSimSetTime(now_);
            In(kClock);
            now_ += kStep;
        }
    }
    // The master's Start: its first clock comes at the next Clocks().
    void MasterStart() {
        TimerSimSetTime(now_);
        In(kStart);
    }
    uint32_t ClockTime() const { return now_; }  // the time of the next clock

    static std::vector<Sent> SentSince(uint32_t from) {
        std::vector<Sent> out;
        for (const TimerSimOutEvent& e : OutEvents(TIMER_SIM_MAPPER)) {
            if (e.kind == TIMER_SIM_OUT_SHORTMSG && e.time >= from) out.push_back({e.time, e.value});
        }
        return out;
    }
    std::vector<int32_t> RecordedTicks() {
        std::vector<int32_t> out;
        EventRecord e{};
        while (GetEvent(rec_, &e)) out.push_back(e.Tick);
        return out;
    }

    CircularBuffer* play_ = nullptr;
    CircularBuffer* rec_ = nullptr;
    uint32_t now_ = 1000;
};

// StopTimer ends playback while the master keeps clocking; a StartTimer
// while it runs plays on from the master's next clock, with no new Start.
TEST_F(ExternalClock, StopTimerStopsFollowingAndStartTimerFollowsAgainAtTheNextClock) {
    struct Case {
        const char* name;
        int clocksBeforeStop;
        int eventsBeforeStop;  // events every 250 ms from 0 that went out
    };
    const Case cases[] = {
        {"stopped before the first clock", 0, 0},
        {"stopped after 11 clocks (200 ms)", 11, 1},
        {"stopped after 31 clocks (600 ms)", 31, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StopTimer();
        StopRecord();
        ClearCircularBuffer(play_);
        TimerSimClearOutLog(TIMER_SIM_MAPPER);
        Queue(40, 0, 24);
        ASSERT_EQ(1u, StartSync());
        ASSERT_EQ(1u, Arm());
        MasterStart();
        Clocks(c.clocksBeforeStop);
        EXPECT_EQ(size_t(c.eventsBeforeStop), SentSince(0).size());
        StopTimer();
        TimerSimClearMessages();
        const uint32_t stopped = ClockTime();
        Clocks(60);
        EXPECT_TRUE(SentSince(stopped).empty());
        EXPECT_EQ(0u, TimerSimCountMessages(WM_TAKENEVENT));
        EXPECT_EQ(0u, TimerSimCountMessages(WM_PERIOD));
        EXPECT_EQ(0u, TimerSimCountMessages(WM_BUFFEREMPTY));

        // Again: the next queued event goes out at the master's next clock.
        ASSERT_EQ(1u, StartSync());
        const uint32_t restart = ClockTime();
        Clocks(1);
        const std::vector<Sent> want = {{restart, Note(c.eventsBeforeStop)}};
        EXPECT_EQ(want, SentSince(stopped));
        const int32_t songMs = c.eventsBeforeStop * 250;
        EXPECT_EQ(songMs, g.SongMs);
        Clocks(5);  // and on with the master, 20 ms of song per clock
        EXPECT_EQ(songMs + 5 * int32_t(kStep), g.SongMs);
    }
}

// A master's Start begins the song at its start position at the first
// clock, whatever ran before: a first run of any length, the take armed
// before or after the timer starts.
TEST_F(ExternalClock, EveryStartBeginsAtTheStartPositionAtTheFirstClock) {
    struct Case {
        const char* name;
        int firstRunClocks;  // 0: no first run
        bool armFirst;       // StartRecord before StartTimer (the usual order)
        int32_t firstTick;   // of the queued song
    };
    const Case cases[] = {
        {"first run, armed first", 0, true, 0},
        {"second run after 5000 ms, armed first", 250, true, 0},
        {"second run after 5000 ms, timer first", 250, false, 0},
        {"second run from 2000 ms, armed first", 250, true, 192},
        {"second run after a short first one", 7, true, 96},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.firstRunClocks > 0) {
            ClearCircularBuffer(play_);
            Queue(3, 0, 48);
            ASSERT_EQ(1u, Arm());
            ASSERT_EQ(1u, StartSync());
            MasterStart();
            Clocks(c.firstRunClocks);
            In(kStop);
            StopTimer();
            StopRecord();
        }
        ClearCircularBuffer(play_);
        Queue(3, c.firstTick, 48);
        if (c.armFirst) {
            ASSERT_EQ(1u, Arm());
        }
        ASSERT_EQ(1u, StartSync(c.firstTick));
        if (!c.armFirst) {
            ASSERT_EQ(1u, Arm());
        }
        Clocks(3);  // a master that clocks before its Start is not followed
        MasterStart();
        const uint32_t first = ClockTime();
        Clocks(51);  // 1000 ms
        const std::vector<Sent> want = {{first, Note(0)}, {first + 500, Note(1)}, {first + 1000, Note(2)}};
        EXPECT_EQ(want, SentSince(first - 3 * kStep));
        EXPECT_EQ(c.firstTick * 1000 / 96 + 1000, g.SongMs);
        StopTimer();
        StopRecord();
    }
}

// Continue resumes where the song stopped, re-armed or not; a note recorded
// after it is stamped there and never moves the song.
TEST_F(ExternalClock, ContinueResumesWhereTheSongStopped) {
    struct Case {
        const char* name;
        bool rearm;
        int32_t windowStartTick;  // of the take armed again
    };
    const Case cases[] = {
        {"continue without re-arming", false, -1},
        {"re-armed, then continue", true, -1},
        {"re-armed with a window start of 500 ms", true, 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StopTimer();
        StopRecord();
        ClearCircularBuffer(play_);
        RecordedTicks();
        Queue(30, 0, 24);  // every 250 ms
        ASSERT_EQ(1u, Arm());
        ASSERT_EQ(1u, StartSync());
        MasterStart();
        Clocks(61);  // the last tick at 1200 ms
        ASSERT_EQ(1200, g.SongMs);
        In(kStop);
        now_ += 500;  // the master stands a while
        if (c.rearm) {
            ASSERT_EQ(1u, Arm(c.windowStartTick, 0));
        }
        RecordedTicks();
        TimerSimSetTime(now_);
        In(kContinue);
        In(kKey);
        const uint32_t resumed = ClockTime();
        Clocks(2);
        In(kKey);
        EXPECT_EQ(1240, g.SongMs);
        // 1220 ms is tick 117, 1260 ms tick 121 at 96 ticks per second.
        EXPECT_EQ((std::vector<int32_t>{117, 121}), RecordedTicks());
        Clocks(1);
        EXPECT_EQ(1260, g.SongMs);
        // The event at 1250 ms goes out at the clock that reaches it.
        EXPECT_EQ((std::vector<Sent>{{resumed + 2 * kStep, Note(5)}}), SentSince(resumed));
    }
}

// A take that waits for its first message under the master's clock stores
// that message at the window's start and starts the song there.
TEST_F(ExternalClock, WaitingTakeStartsAtTheWindowStart) {
    struct Case {
        const char* name;
        int32_t windowStartTick;
        bool timerFirst;  // StartTimer before the take, else the take starts it
        int32_t wantTick;
    };
    const Case cases[] = {
        {"window from tick 192, the take starts the timer", 192, false, 192},
        {"window from tick 192, timer started", 192, true, 192},
        {"window from tick 96", 96, false, 96},
        {"no window start", -1, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StopTimer();
        StopRecord();
        RecordedTicks();
        ClearCircularBuffer(play_);
        SetTimerData(10, 2000, 500, kStep, 0, Window(), play_, TIMER_FLAG_EXTERNAL_SYNC, 0b1);
        if (c.timerFirst) {
            ASSERT_EQ(1u, StartSync());
        }
        ASSERT_EQ(1u, Arm(c.windowStartTick, 1));
        MasterStart();
        Clocks(10);
        In(kKey);
        const int32_t startMs = c.wantTick * 1000 / 96;
        Clocks(1);
        EXPECT_EQ(startMs, g.SongMs);
        Clocks(3);
        In(kKey);
        EXPECT_EQ(startMs + 3 * int32_t(kStep), g.SongMs);
        // The second note is heard at the time of the next clock.
        const int32_t second = ((startMs + 4 * int32_t(kStep)) * 96 + 500) / 1000;
        EXPECT_EQ((std::vector<int32_t>{c.wantTick, second}), RecordedTicks());
    }
}

// Nothing of the song plays before a waiting take has begun; the ticks go
// on, at the window's start, and tell the host of an empty buffer.
TEST_F(ExternalClock, WaitingTakePlaysNothingBeforeItBegins) {
    struct Case {
        const char* name;
        bool sync;
        bool empty;  // nothing queued
    };
    const Case cases[] = {
        {"periodic timer", false, false},
        {"periodic timer, empty buffer", false, true},
        {"master's clock", true, false},
        {"master's clock, empty buffer", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StopTimer();
        StopRecord();
        ClearCircularBuffer(play_);
        // Events at 1000, 1500 and 2000 ms; the window starts at 1000 ms.
        if (!c.empty) Queue(3, 96, 48);
        const uint32_t flags = c.sync ? TIMER_FLAG_EXTERNAL_SYNC : 0;
        ASSERT_EQ(1u, StartTimer(10, 2000, 500, kStep, 96, Window(), play_, flags, 0b1));
        ASSERT_EQ(1u, Arm(96, 1));
        TimerSimClearMessages();
        const uint32_t from = ClockTime();
        if (c.sync) {
            MasterStart();
            Clocks(15);
        } else {
            TimerSimSetTime(now_);
            TimerSimAdvance(300);
            now_ += 300;
        }
        EXPECT_TRUE(SentSince(from).empty());
        EXPECT_EQ(0u, TimerSimCountMessages(WM_TAKENEVENT));
        const std::vector<TimerSimMessage> period = Messages(WM_PERIOD);
        ASSERT_FALSE(period.empty());
        EXPECT_EQ(96u, period.back().lParam);
        EXPECT_EQ(c.empty, TimerSimCountMessages(WM_BUFFEREMPTY) > 0);

        // The take begins: the event at the window's start goes out at once.
        TimerSimSetTime(now_);
        ASSERT_EQ(1, TimerSimInputDeliver(0, MIM_DATA, kKey, now_ - g.InputBaseMs));
        const uint32_t begun = now_;
        if (c.sync) {
            Clocks(26);
        } else {
            TimerSimAdvance(520);
            now_ = TimerSimNow() + kStep;
        }
        if (c.empty) {
            EXPECT_TRUE(SentSince(from).empty());
        } else {
            // The periodic timer starts afresh at the note.
            const uint32_t firstTick = c.sync ? begun : begun + 10;
            EXPECT_EQ((std::vector<Sent>{{firstTick, Note(0)}, {begun + 500, Note(1)}}), SentSince(from));
        }
    }
}

// A take armed again while the master plays follows its clock at once.
TEST_F(ExternalClock, TakeArmedMidSongFollowsTheRunningMaster) {
    struct Case {
        const char* name;
        bool stopRecord;  // StopRecord first
    };
    const Case cases[] = {
        {"StopRecord, then StartRecord", true},
        {"StartRecord alone (it stops the take first)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StopTimer();
        StopRecord();
        ClearCircularBuffer(play_);
        RecordedTicks();
        Queue(40, 0, 24);  // every 250 ms
        ASSERT_EQ(1u, Arm());
        ASSERT_EQ(1u, StartSync());
        MasterStart();
        const uint32_t first = ClockTime();
        Clocks(30);
        if (c.stopRecord) StopRecord();
        ASSERT_EQ(1u, Arm());
        Clocks(46);  // on to 1500 ms
        EXPECT_EQ(1500, g.SongMs);
        std::vector<Sent> want;
        // Each at the first clock that reaches it.
        for (uint32_t i = 0; i <= 6; ++i)
            want.push_back({first + (250 * i + kStep - 1) / kStep * kStep, Note(int(i))});
        EXPECT_EQ(want, SentSince(first));
        In(kKey);
        EXPECT_EQ((std::vector<int32_t>{146}), RecordedTicks());  // 1520 ms
    }
}

}  // namespace
