// Starting, preparing, stopping and moving playback on the simulated
// platform.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "engine/state.h"
#include "support/custom_devices.h"
#include "support/sim_fixture.h"
#include "timer.h"
#include "timer_sim.h"

using timer::g;

namespace {

// A MIDI short message packed low byte first: 0x90 is note-on for the first channel, 0x3C is note
// 60, 0x64 is velocity 100. The top byte is 0; the last test puts 0x01000000 there to reach its
// custom device.
constexpr uint32_t kNoteOn60 = 0x00643C90;

// Gives each test one play buffer on a simulated clock that moves only when the test sets or
// advances it. Table-driven tests call Fresh() again per row, so that state left by one row does
// not decide the next.
class PlaybackTransport : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        Fresh();
    }
    // The clock is stopped before the buffer goes, so no tick can be reading it, and both happen
    // before the base fixture tears the platform down.
    void TearDown() override {
        StopTimer();
        if (buf_) FreeCircularBuffer(buf_);
        SimTest::TearDown();
    }

    // Callable repeatedly: the buffer of the round before is freed first, so nothing leaks. Values
    // a test writes into g or the simulator belong after this call, since it installs the
    // simulator and initializes the library again.
    void Fresh() {
        if (buf_) FreeCircularBuffer(buf_);
        TimerSimInstall();
        InitializeDll(Window());  // levels at full scale: velocities unscaled
        buf_ = AllocCircularBuffer(64);
        ASSERT_NE(buf_, nullptr);
    }

    // Fails the test at once if the event did not fit, so a later count of taken events cannot be
    // wrong merely because the buffer was full.
    void Put(int32_t tick, uint32_t fwd = kNoteOn60, uint32_t value = 0) {
        const EventRecord e{tick, fwd, 0, value, 0};
        PutEvent(buf_, &e);
        ASSERT_EQ(buf_->PutFailed, 0);
    }

    // A null b means buf_, so this helper cannot pass a null play buffer; a test that needs one
    // calls StartTimer itself. The last argument, 1, enables only the lowest bit of the port mask.
    UINT Start(UINT periodMs, UINT flags = 0, CircularBuffer* b = nullptr, UINT measureMs = 2000,
               UINT beatMs = 500, int32_t startTick = 0) {
        return StartTimer(periodMs, measureMs, beatMs, 0, startTick, Window(), b ? b : buf_, flags, 1);
    }

    // Owned by the fixture. A test that frees it must set it back to null, or TearDown frees it a
    // second time.
    CircularBuffer* buf_ = nullptr;
};

// Ticks become milliseconds as tick * 1000 / TickRate: at 96, tick 192 is 2000 ms and tick 240 is
// 2500 ms. In the first row the clicks start at 2000, behind the event at 2500. Measures step to
// 4000; beats step to 2500, which equals the event and is passed over, giving 3000. In the second
// row event and schedule are both at 2000, so nothing moves.
TEST_F(PlaybackTransport, ClickScheduleIsAlignedToTheFirstEvent) {
    constexpr int32_t kNone = INT32_MIN;
    struct Case {
        const char* name;
        uint16_t tickRate;
        uint8_t countIn;
        uint32_t measureMs, beatMs;
        int32_t startTick;
        int32_t firstTick;  // kNone: an empty buffer
        int32_t songStart, nextMeasure, nextBeat;
    } const cases[] = {
        {"grid point at the first event is passed over", 96, 0, 2000, 500, 192, 240, 2500, 4000, 3000},
        {"first event on the schedule", 96, 0, 2000, 500, 192, 192, 2000, 2000, 2000},
        {"schedule far after the first event comes back", 1000, 0, 2000, 500, 4000, 700, 700, 2000, 1000},
        {"count-in keeps the schedule at the start tick", 96, 2, 2000, 500, 192, 240, 2500, 2000, 2000},
        {"measure period 0: the measure stays", 96, 0, 0, 500, 192, 240, 2500, 2000, 3000},
        {"beat period 0: the beat stays", 96, 0, 2000, 0, 192, 240, 2500, 4000, 2000},
        {"empty buffer: song time starts at -1", 96, 0, 2000, 500, 0, kNone, -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        g.TickRate = c.tickRate;
        g.CountInMeasures = c.countIn;
        if (c.firstTick != kNone) Put(c.firstTick);
        // A start time other than 0 shows that the offset is taken from the current time. For the
        // first row it is 12345 - 2500 = 9845; for the empty buffer it is 12345 + 1 = 12346.
        TimerSimSetTime(12345);
        ASSERT_EQ(Start(1, 0, nullptr, c.measureMs, c.beatMs, c.startTick), 1u);
        EXPECT_EQ(g.ClockOffsetMs, 12345 - c.songStart);
        // Until the first tick the start position is held in ClockOffsetMs alone; SongMs does not
        // show it yet.
        EXPECT_EQ(g.SongMs, 0);
        EXPECT_EQ(g.NextMeasureMs, c.nextMeasure);
        EXPECT_EQ(g.NextBeatMs, c.nextBeat);
        EXPECT_EQ(g.MeasureMs, c.measureMs);
        EXPECT_EQ(g.BeatMs, c.beatMs);
        StopTimer();
    }
}

// A period outside the platform's range is moved to the nearer limit, while 0 is refused before
// any setting is stored. A refused start still stops a clock that was running.
TEST_F(PlaybackTransport, PeriodIsClampedIntoThePlatformRange) {
    struct Case {
        const char* name;
        uint32_t capsMin, capsMax;
        bool runningBefore;
        uint32_t periodMs;
        UINT result;
        uint32_t runsAt;
    } const cases[] = {
        {"above the maximum", 1, 1000000, false, 2000000, 1, 1000000},
        {"below the minimum", 5, 100, false, 1, 1, 5},
        {"inside the range", 5, 100, false, 50, 1, 50},
        {"0 is refused before clamping", 5, 100, false, 0, 0, 0},
        {"0 while running stops the clock", 1, 1000, true, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        TimerSimSetTimerCaps(c.capsMin, c.capsMax);
        if (c.runningBefore) {
            ASSERT_EQ(Start(10), 1u);
        }
        // In the row that starts while running this is 10, and it must still be 10 after the
        // refused start.
        const uint32_t periodBefore = g.TimerPeriodMs;

        // 1234 is a marker: finding it in g.MeasureMs afterwards tells whether this call stored
        // its settings.
        EXPECT_EQ(Start(c.periodMs, 0, nullptr, 1234), c.result);

        // The result doubles as the expected count: 1 means one running clock, one timer and one
        // raised resolution, 0 means none of them.
        EXPECT_EQ(g.TimerRunning, c.result);
        EXPECT_EQ(TimerSimActiveTimers(), c.result);
        EXPECT_EQ(TimerSimResolutionDepth(), int32_t(c.result));
        if (c.result) {
            EXPECT_EQ(g.TimerPeriodMs, c.runsAt);
            EXPECT_EQ(TimerSimLastTimerPeriod(), c.runsAt);
            EXPECT_EQ(g.MeasureMs, 1234u);
        } else {
            EXPECT_EQ(g.TimerPeriodMs, periodBefore);  // nothing was stored
            EXPECT_NE(g.MeasureMs, 1234u);
        }
        StopTimer();
    }
}

// With external sync the clock counts as running, yet no timer exists and the resolution was never
// raised. The stop must therefore not lower it either, as every end has to match a begin.
TEST_F(PlaybackTransport, ExternalSyncArmsWithoutASystemTimer) {
    EXPECT_EQ(Start(1, TIMER_FLAG_EXTERNAL_SYNC), 1u);
    EXPECT_EQ(g.TimerRunning, 1u);
    EXPECT_EQ(g.TimerId, 0u);
    EXPECT_EQ(g.ExternalSync, 1u);
    EXPECT_EQ(TimerSimActiveTimers(), 0u);
    EXPECT_EQ(TimerSimBeginPeriodCalls(), 0u);
    StopTimer();
    EXPECT_EQ(g.TimerRunning, 0u);
    EXPECT_EQ(TimerSimEndPeriodCalls(), 0u);
}

TEST_F(PlaybackTransport, FailedTimerStartGivesTheResolutionBack) {
    Put(240);
    // With a count-in the schedule would stay at 2000 for both clicks. Without one it moves past
    // the event at 2500 ms, to 4000 and 3000, which shows below that it was computed before the
    // timer failed.
    g.CountInMeasures = 0;
    TimerSimSetTimerStartFails(1);
    EXPECT_EQ(Start(1, 0, nullptr, 2000, 500, 192), 0u);
    EXPECT_EQ(g.TimerRunning, 0u);
    EXPECT_EQ(g.TimerId, 0u);
    EXPECT_EQ(TimerSimBeginPeriodCalls(), 1u);
    EXPECT_EQ(TimerSimEndPeriodCalls(), 1u);
    EXPECT_EQ(TimerSimResolutionDepth(), 0);
    // The settings, the ports and the schedule stay as set.
    EXPECT_EQ(g.SoundEnabled, 1u);
    EXPECT_EQ(g.NextMeasureMs, 4000);
    EXPECT_EQ(g.NextBeatMs, 3000);
    // The failed start has already given the resolution back, so this stop must not do so again.
    StopTimer();
    EXPECT_EQ(TimerSimEndPeriodCalls(), 1u);
}

TEST_F(PlaybackTransport, ResolutionIsGivenBackOnceWithThePeriodThatRaisedIt) {
    TimerSimSetTimerCaps(5, 100);
    ASSERT_EQ(Start(10), 1u);
    g.TimerPeriodMs = 3;       // as StartRecord writes it; 3 is outside the range
    ASSERT_EQ(Start(10), 1u);  // a restart stops first
    EXPECT_EQ(TimerSimActiveTimers(), 1u);
    EXPECT_EQ(TimerSimResolutionDepth(), 1);
    // The restart stored 10 again, so the value is overwritten once more to make the stop, too,
    // rely on the period it raised the resolution with.
    g.TimerPeriodMs = 3;
    StopTimer();
    // The second stop finds nothing to undo; a further end would unbalance the counts compared
    // below.
    StopTimer();
    EXPECT_EQ(TimerSimActiveTimers(), 0u);
    EXPECT_EQ(TimerSimResolutionDepth(), 0);  // an end with 3 would have been refused
    EXPECT_EQ(TimerSimEndPeriodCalls(), TimerSimBeginPeriodCalls());
}

// The host and the input thread (a first recorded message) may start the
// clock at the same moment: one timer runs afterwards, none is left behind.
TEST_F(PlaybackTransport, TwoThreadsStartingAtOnceLeaveOneTimer) {
    // The outcome depends on thread timing, so the race is repeated. Either start may win, which
    // is why the period, 5 or 7, is not checked.
    for (int round = 0; round < 200; ++round) {
        std::thread other([&] { Start(5); });
        Start(7);
        other.join();
        EXPECT_EQ(TimerSimActiveTimers(), 1u) << round;
        EXPECT_EQ(TimerSimResolutionDepth(), 1) << round;
        StopTimer();
        // ASSERT ends the test here, since a timer left over would spoil the counts of the
        // following rounds.
        ASSERT_EQ(TimerSimActiveTimers(), 0u) << round;
        ASSERT_EQ(TimerSimResolutionDepth(), 0) << round;
    }
}

// Any direction other than 0 becomes 1, including -1 and 5; 0 means stopped and survives a start.
TEST_F(PlaybackTransport, DirectionIsSetForwardUnlessStopped) {
    struct Case {
        int32_t before, after;
    } const cases[] = {{-1, 1}, {0, 0}, {5, 1}, {1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        Fresh();
        CBufSetDir(buf_, c.before);
        ASSERT_EQ(Start(1), 1u);
        EXPECT_EQ(buf_->Direction, c.after);
        StopTimer();
    }
}

// Each start moves the backlog by one: up if a WM_TAKENEVENT is waiting, down if not. The flag has
// two thresholds: it is set on reaching 30 and cleared on falling to 20. The last row starts from
// a thread that does not own the window's queue, so it sees neither message although both are
// waiting.
TEST_F(PlaybackTransport, FlowControlIsRefreshedFromTheHostQueue) {
    struct Case {
        const char* name;
        bool periodWaiting, takenWaiting;
        bool fromOtherThread;
        int32_t backlogBefore, pendingTakenBefore;
        int32_t pendingPeriod, backlog, pendingTaken;
    } const cases[] = {
        {"fresh buffer, nothing waiting", false, false, false, 0, 0, 0, -1, 0},
        {"a WM_PERIOD waiting", true, false, false, 0, 0, 1, -1, 0},
        {"a WM_TAKENEVENT waiting", false, true, false, 0, 0, 0, 1, 0},
        {"backlog falls to 20: flag cleared", false, false, false, 21, 1, 0, 20, 0},
        {"backlog reaches 30: flag set", false, true, false, 29, 0, 0, 30, 1},
        {"another thread sees nothing waiting", true, true, true, 0, 0, 0, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        buf_->TakenBacklog = c.backlogBefore;
        buf_->PendingTakenEvent = c.pendingTakenBefore;
        // 7 is a value the start does not produce, so the 0 or 1 read afterwards must have been
        // written by it.
        SetPending_WM_PERIOD(buf_, 7);
        TimerSimSetMessageWaiting(Window(), WM_PERIOD, c.periodWaiting);
        TimerSimSetMessageWaiting(Window(), WM_TAKENEVENT, c.takenWaiting);
        if (c.fromOtherThread) {
            std::thread([&] { EXPECT_EQ(Start(1), 1u); }).join();
        } else {
            ASSERT_EQ(Start(1), 1u);
        }
        EXPECT_EQ(buf_->PendingPeriod, c.pendingPeriod);
        EXPECT_EQ(buf_->TakenBacklog, c.backlog);
        EXPECT_EQ(buf_->PendingTakenEvent, c.pendingTaken);
        StopTimer();
    }
}

TEST_F(PlaybackTransport, StartSetsFlagsButKeepsThruAndSetTimerDataStoresOnly) {
    const UINT flags = 0x10000 | TIMER_FLAG_THRU | TIMER_FLAG_BEAT_CLICKS;
    ASSERT_EQ(Start(1, flags), 1u);
    // PlayFlags keeps the low 16 bits, so 0x10000 is gone. The thru bit is stored here even though
    // ThruEnabled stays 0; only SetTimerData below switches that on.
    EXPECT_EQ(g.PlayFlags, 0x0044);
    EXPECT_EQ(g.MetronomeOn, 1u);
    EXPECT_EQ(g.ExternalSync, 0u);
    EXPECT_EQ(g.ThruEnabled, 0u);
    const int32_t offset = g.ClockOffsetMs;
    const int32_t nextBeat = g.NextBeatMs;

    // Running: SetTimerData changes settings, not the clock.
    CBufSetDir(buf_, -1);
    EXPECT_EQ(SetTimerData(0, 3000, 750, 20, 192, Window(), nullptr, flags, 1), 1u);
    EXPECT_EQ(g.TimerRunning, 1u);
    EXPECT_EQ(TimerSimActiveTimers(), 1u);
    EXPECT_EQ(g.TimerPeriodMs, 0u);  // not clamped
    EXPECT_EQ(g.SongMs, 192);        // the tick number itself
    EXPECT_EQ(g.StartTick, 192);
    EXPECT_EQ(g.ClockStepMs, 20u);
    EXPECT_EQ(g.MeasureMs, 3000u);
    EXPECT_EQ(g.ThruEnabled, 1u);
    EXPECT_EQ(g.PlayBuffer, nullptr);
    EXPECT_EQ(g.ClockOffsetMs, offset);
    EXPECT_EQ(g.NextBeatMs, nextBeat);
    EXPECT_EQ(buf_->Direction, -1);
    EXPECT_EQ(g.BeatOnMsg, 0x5A2A99u);

    // A null play buffer plays as empty: the ticks run, nothing is taken.
    TimerSimAdvance(20);
    EXPECT_EQ(TimerSimCountMessages(WM_TAKENEVENT), 0u);

    StopTimer();
    // Returns 1 for settings stored, which does not mean that a clock was started.
    EXPECT_EQ(SetTimerData(5, 0, 0, 0, 0, Window(), buf_, 0, 1), 1u);
    EXPECT_EQ(g.TimerRunning, 0u);
    EXPECT_EQ(TimerSimActiveTimers(), 0u);
}

TEST_F(PlaybackTransport, GoToTimeJumpsAndPlaysEverythingQueued) {
    // Ticks 960 to 4800 lie at 10 to 50 seconds, far beyond the jump to 1 second, so taking all
    // five shows that the jump empties the buffer without regard to due times.
    for (int i = 0; i < 5; ++i) Put(960 * (i + 1), kNoteOn60, 40 + i);
    g.PlayFlags = TIMER_FLAG_ACCENT | TIMER_FLAG_BEAT_CLICKS;
    // PlayFlags was written directly, so the switches that depend on it have to be derived by
    // hand. Clicks are on, which gives the check for no click its meaning.
    timer::DeriveFlagsFromPlayFlags(false);
    g.MeasureMs = 2000;
    g.BeatMs = 500;
    g.OriginTick = 50;
    g.OriginMs = 7000;
    EnableSound(1);
    // Whatever opening the ports sent is dropped, so the log holds only what the jump plays.
    TimerSimClearOutLog(TIMER_SIM_MAPPER);
    TimerSimSetTime(500);

    GoToTime(96, Window(), buf_, 1);

    EXPECT_EQ(g.OriginTick, 0);
    EXPECT_EQ(g.OriginMs, 0);
    EXPECT_EQ(g.SongMs, 1000);
    EXPECT_EQ(g.ClockOffsetMs, 500 - 1000);
    EXPECT_EQ(g.PlayBuffer, buf_);
    EXPECT_EQ(TimerSimCountMessages(WM_TAKENEVENT), 5u);
    EXPECT_EQ(TimerSimCountMessages(WM_BUFFEREMPTY), 1u);
    EXPECT_EQ(OutMessages(TIMER_SIM_MAPPER), std::vector<uint32_t>(5, kNoteOn60));  // no click

    // Without the reset the time base stays; a null buffer is an empty one.
    g.OriginTick = 96;
    g.OriginMs = 5000;
    GoToTime(192, Window(), nullptr, 0);
    // 5000 + (192 - 96) * 1000 / 96 = 6000: the distance is counted from the origin tick and added
    // to the origin time.
    EXPECT_EQ(g.SongMs, 6000);
    EXPECT_EQ(g.OriginTick, 96);

    // With the clock running, the next periodic tick goes on from there.
    GoToTime(96, Window(), buf_, 1);
    ASSERT_EQ(Start(1), 1u);
    // The jump before the start reset the origin to 0, so tick 192 is 2000 ms and one more
    // millisecond gives 2001.
    GoToTime(192, Window(), buf_, 0);
    TimerSimAdvance(1);
    EXPECT_EQ(g.SongMs, 2001);
}

TEST_F(PlaybackTransport, NullOrFreedPlayBufferIsEmpty) {
    TimerSimSetTime(100);
    EXPECT_EQ(StartTimer(1, 2000, 500, 0, 0, Window(), nullptr, 0, 1), 1u);
    EXPECT_EQ(g.ClockOffsetMs, 101);  // song time starts at -1
    TimerSimAdvance(10);
    StopTimer();

    Put(0);
    Put(960);
    ASSERT_EQ(Start(1), 1u);
    TimerSimAdvance(5);
    // Freed while the clock runs: the free itself must clear g.PlayBuffer, so that later ticks
    // find an empty buffer and not released memory.
    ASSERT_EQ(FreeCircularBuffer(buf_), 0u);
    buf_ = nullptr;
    EXPECT_EQ(g.PlayBuffer, nullptr);
    // Tick 960 is due at 10000 ms, well within this advance, yet only the event taken before the
    // free is counted.
    TimerSimAdvance(20000);  // past the second event
    EXPECT_EQ(TimerSimCountMessages(WM_TAKENEVENT), 1u);
}

// ---- The clock stopped and restarted from inside its own tick ------------------

int gSelfStopSends = 0;
CircularBuffer* gSelfStopBuffer = nullptr;
// Runs inside the tick that sends the note. The counter is raised before the restart, so the first
// send restarts once and the second stops. The message is passed on in both cases, after the clock
// was changed under it.
MMRESULT TIMERAPI StartsAndStopsTheClock(UINT_PTR handle, DWORD message) {
    ++gSelfStopSends;
    if (gSelfStopSends == 1) {
        // A restart on the timer thread: kills the timer that is running us.
        StartTimer(1, 2000, 500, 0, 0, reinterpret_cast<HWND>(0x5EED), gSelfStopBuffer, 0, 0x2);
    } else if (gSelfStopSends == 2) {
        StopTimer();
    }
    return testsupport::CustomDevices::ShortMsgProc(handle, message);
}

TEST_F(PlaybackTransport, ATickMayStopAndRestartItsOwnTimer) {
    testsupport::CustomDevices::Install(1);
    RegisterCustomMidiOutShortMsgProc(&StartsAndStopsTheClock);
    TimerSimSetCloseWaitsForCallback(1);  // kills from elsewhere wait, as on the system
    // The procedure chooses its action by this count, so it has to start from 0.
    gSelfStopSends = 0;
    gSelfStopBuffer = buf_;
    Put(0, 0x01000000 | kNoteOn60);
    Put(48, 0x01000000 | kNoteOn60);  // 500 ms

    ASSERT_EQ(StartTimer(1, 2000, 500, 0, 0, Window(), buf_, 0, 0x2), 1u);
    // The first event has left the buffer by the time of the restart, so the song starts at 500 ms
    // and the second event is due on the next tick, not half a second later.
    TimerSimAdvance(1);  // first event: restart, song time now at the second event
    EXPECT_EQ(g.TimerRunning, 1u);
    EXPECT_EQ(TimerSimActiveTimers(), 1u);
    EXPECT_EQ(TimerSimResolutionDepth(), 1);
    TimerSimAdvance(1);  // the new timer's first tick: second event, stop
    EXPECT_EQ(gSelfStopSends, 2);
    EXPECT_EQ(g.TimerRunning, 0u);
    EXPECT_EQ(TimerSimActiveTimers(), 0u);
    EXPECT_EQ(TimerSimResolutionDepth(), 0);
    // Must be cleared even though the tick's own timer was killed while it ran.
    EXPECT_FALSE(g.TickInProgress.load());
    // Time in which a timer left behind would show itself by further messages.
    TimerSimAdvance(100);
    EXPECT_EQ(TimerSimCountMessages(WM_TAKENEVENT), 2u);
    EXPECT_EQ(testsupport::CustomDevices::Messages(0).size(), 2u);
    testsupport::CustomDevices::UnregisterAll();
}

}  // namespace
