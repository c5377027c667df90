// The timer tick on the simulated platform: what the host sees and what
// goes out, tick by tick.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <thread>
#include <utility>
#include <vector>

#include "engine/platform.h"
#include "engine/state.h"
#include "support/custom_devices.h"
#include "support/host_session.h"
#include "support/sim_fixture.h"
#include "timer.h"
#include "timer_sim.h"

using timer::g;
using timer::kTimerUserClock;

namespace {

// Click messages with the beat note moved off the accent note, so that the
// two note-offs differ.
constexpr uint32_t kAccentOn = 0x782A99;
constexpr uint32_t kAccentOff = 0x002A89;
constexpr uint32_t kBeatOn = 0x5A2599;
constexpr uint32_t kBeatOff = 0x002589;

constexpr uint32_t kNoteOn60 = 0x00643C90;
constexpr uint32_t kNoteOff60 = 0x00003C80;

struct Sent {
    uint32_t time;
    uint32_t message;
    bool operator==(const Sent&) const = default;
};

void PrintTo(const Sent& s, std::ostream* os) {
    *os << "{" << s.time << ", 0x" << std::hex << s.message << "}";
}

struct Taken {
    uint32_t tick;
    uint32_t value;
    uint32_t time;
    bool operator==(const Taken&) const = default;
};

void PrintTo(const Taken& t, std::ostream* os) {
    *os << "{tick " << t.tick << ", value " << t.value << ", at " << t.time << "}";
}

// A play buffer, sound on port 0 (the sim's mapper) and the song time held
// equal to the sim clock.
class PlaybackTick : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        Fresh();
    }
    void TearDown() override {
        FreeCircularBuffer(buf_);
        SimTest::TearDown();
    }

    // Back to a clean engine and simulation (for loops over cases).
    void Fresh(uint32_t capacity = 64) {
        if (buf_) FreeCircularBuffer(buf_);
        TimerSimInstall();
        InitializeDll(Window());  // levels at full scale: velocities unscaled
        buf_ = AllocCircularBuffer(capacity);
        ASSERT_NE(buf_, nullptr);
        g.PlayBuffer = buf_;
        g.AppWindow = Window();
        g.BeatNote = 37;
        EnableSound(1);
        TimerSimClearOutLog(TIMER_SIM_MAPPER);
        TimerSimClearMessages();
    }

    void Put(int32_t tick, uint32_t fwd, uint32_t fwdValue = 0, uint32_t bwd = 0, uint32_t bwdValue = 0) {
        const EventRecord e{tick, fwd, bwd, fwdValue, bwdValue};
        PutEvent(buf_, &e);
        ASSERT_EQ(buf_->PutFailed, 0) << "put of tick " << tick;
    }

    // A periodic tick with the clock at t (song time t while the offset is 0).
    static void TickAt(uint32_t t, UINT timerId = 1) {
        TimerSimSetTime(t);
        TimerProc(timerId, 0, kTimerUserClock, 0, 0);
    }

    static std::vector<Sent> SentToMapper() {
        std::vector<Sent> out;
        for (const TimerSimOutEvent& e : OutEvents(TIMER_SIM_MAPPER)) {
            if (e.kind == TIMER_SIM_OUT_SHORTMSG) out.push_back({e.time, e.value});
        }
        return out;
    }

    static std::vector<Taken> TakenEvents() {
        std::vector<Taken> out;
        for (const TimerSimMessage& m : Messages(WM_TAKENEVENT)) out.push_back({m.wParam, m.lParam, m.time});
        return out;
    }

    static std::vector<uint32_t> TakenTicks() {
        std::vector<uint32_t> out;
        for (const TimerSimMessage& m : Messages(WM_TAKENEVENT)) out.push_back(m.wParam);
        return out;
    }

    CircularBuffer* buf_ = nullptr;
};

// ---- A whole buffer played as a host would drive it ---------------------------

// Each send records how many WM_TAKENEVENTs were posted by then.
std::vector<std::pair<uint32_t, uint32_t>> gSends;
MMRESULT TIMERAPI RecordingShortMsg(UINT_PTR handle, DWORD message) {
    gSends.push_back({message, TimerSimCountMessages(WM_TAKENEVENT)});
    return testsupport::CustomDevices::ShortMsgProc(handle, message);
}

TEST_F(PlaybackTick, PlaysABufferEndToEndAsTheHostSeesIt) {
    testsupport::CustomDevices::Install(1);
    RegisterCustomMidiOutShortMsgProc(&RecordingShortMsg);
    gSends.clear();
    // Four notes on port 1 (custom device 0) at 0, 500, 1000 and 1500 ms.
    const uint32_t port1 = 0x01000000;
    Put(0, port1 | kNoteOn60, 100);
    Put(48, port1 | kNoteOff60, 101);
    Put(96, port1 | 0x00503E90, 102);
    Put(144, port1 | 0x00003E80, 103);

    ASSERT_EQ(StartTimer(1, 2000, 500, 0, 0, Window(), buf_, 0, 0x2), 1u);
    for (int ms = 0; ms < 2000; ++ms) {
        const uint32_t seen = TimerSimMessageCount();
        TimerSimAdvance(1);
        for (uint32_t i = seen; i < TimerSimMessageCount(); ++i) {
            TimerSimMessage m;
            TimerSimMessageAt(i, &m);
            if (m.message == WM_PERIOD) SetPending_WM_PERIOD(buf_, 0);
            if (m.message == WM_TAKENEVENT) SetPending_WM_TAKENEVENT(buf_, 0);
        }
    }
    StopTimer();

    // The song starts at the first event, which goes at the first tick.
    const std::vector<Taken> expected = {{0, 100, 1}, {48, 101, 500}, {96, 102, 1000}, {144, 103, 1500}};
    EXPECT_EQ(TakenEvents(), expected);
    // Every message goes out after its WM_TAKENEVENT, unchanged.
    const std::vector<std::pair<uint32_t, uint32_t>> sends = {
        {port1 | kNoteOn60, 1}, {port1 | kNoteOff60, 2}, {port1 | 0x00503E90, 3}, {port1 | 0x00003E80, 4}};
    EXPECT_EQ(gSends, sends);
    // Once the side is empty, every tick says so, starting with the tick of
    // the last event.
    const auto empties = Messages(WM_BUFFEREMPTY);
    ASSERT_FALSE(empties.empty());
    EXPECT_EQ(empties.front().time, 1500u);
    EXPECT_EQ(empties.size(), 501u);  // clocks 1500 to 2000
    // The start found no WM_TAKENEVENT waiting (-1); the host handled all four.
    EXPECT_EQ(buf_->TakenBacklog, -1);
    EXPECT_EQ(buf_->PendingTakenEvent, 0);
    testsupport::CustomDevices::UnregisterAll();
}

TEST_F(PlaybackTick, PositionMessageFollowsTheHostsFlowControl) {
    struct Case {
        const char* name;
        uint32_t periodMs;
        uint32_t flags;
        bool hostClears;
        uint32_t expectedCount;
        int32_t step;  // expected lParam difference between messages, 0 = any
    } const cases[] = {
        {"host never clears: one message", 1, 0, false, 1, 0},
        {"1 ms ticks: every two ticks of position", 1, 0, true, 24, 2},
        {"2 ms ticks: song time moves > 1 ms each tick", 2, 0, true, 250, 0},
        {"external clock halted: nothing moves", 1, TIMER_FLAG_EXTERNAL_SYNC, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Put(0, TIMER_COMMAND(0x94, 0));  // a command that does nothing
        ASSERT_EQ(StartTimer(c.periodMs, 0, 0, 0, 0, Window(), buf_, c.flags, 1), 1u);
        for (int ms = 0; ms < 500; ++ms) {
            if (c.flags & TIMER_FLAG_EXTERNAL_SYNC) {
                TimerProc(0, 0, kTimerUserClock, 0, 0);  // as a received MIDI clock does
            } else {
                TimerSimAdvance(1);
            }
            if (c.hostClears) SetPending_WM_PERIOD(buf_, 0);
        }
        StopTimer();
        const auto periods = Messages(WM_PERIOD);
        EXPECT_EQ(periods.size(), c.expectedCount);
        for (size_t i = 1; c.step != 0 && i < periods.size(); ++i) {
            EXPECT_EQ(int32_t(periods[i].lParam - periods[i - 1].lParam), c.step) << "message " << i;
        }
        if (!periods.empty()) {
            EXPECT_EQ(int32_t(periods.back().lParam), g.LastPeriodTick.load());
        }
    }
}

// ---- Metronome ------------------------------------------------------------------

TEST_F(PlaybackTick, MetronomeClicks) {
    struct Case {
        const char* name;
        uint16_t flags;
        bool sound;
        uint32_t clickPort;
        int32_t direction;
        int32_t start;  // NextMeasureMs = NextBeatMs at the start
        std::vector<uint32_t> ticks;
        std::vector<Sent> sent;
        int32_t nextMeasure, nextBeat, lastClick;
    };
    const std::vector<uint32_t> bar = {1, 501, 1001, 1501, 2001};
    std::vector<uint32_t> behind;  // 1 ms ticks far after a schedule left at 0
    for (uint32_t t = 5000; t <= 5060; ++t) behind.push_back(t);
    // clang-format off
    const Case cases[] = {
        {"accent and beats", 6, true, 0, 1, 0, bar,
         {{1, kAccentOn}, {501, kAccentOff}, {501, kBeatOn}, {1001, kBeatOff}, {1001, kBeatOn},
          {1501, kBeatOff}, {1501, kBeatOn}, {2001, kBeatOff}, {2001, kAccentOn}},
         4000, 2500, 2001},
        {"accent only: the beats are silent", 2, true, 0, 1, 0, bar,
         {{1, kAccentOn}, {2001, kAccentOff}, {2001, kAccentOn}},
         4000, 2500, 2001},
        {"beats only: downbeats sound the beat click", 4, true, 0, 1, 0, bar,
         {{1, kBeatOn}, {501, kBeatOff}, {501, kBeatOn}, {1001, kBeatOff}, {1001, kBeatOn},
          {1501, kBeatOff}, {1501, kBeatOn}, {2001, kBeatOff}, {2001, kBeatOn}},
         4000, 2500, 2001},
        {"no click flags: the schedule still advances", 0, true, 0, 1, 0, bar, {}, 4000, 2500, -1000},
        {"click port 40", 6, true, 40, 1, 0, bar, {}, 4000, 2500, -1000},
        {"sound off", 6, false, 0, 1, 0, bar, {}, 4000, 2500, -1000},
        {"a click 3 and 4 ms after the last waits for 5 ms", 6, true, 0, 1, 0, {499, 502, 503, 504},
         {{499, kAccentOn}, {504, kAccentOff}, {504, kBeatOn}},
         2000, 1000, 504},
        // Far behind, every click is a downbeat until the measure catches up.
        {"catching up: one step per tick, 5 ms apart", 6, true, 0, 1, 0, behind,
         {{5000, kAccentOn}, {5005, kAccentOff}, {5005, kAccentOn}, {5010, kAccentOff}, {5010, kAccentOn},
          {5015, kAccentOff}, {5015, kBeatOn}, {5020, kBeatOff}, {5020, kBeatOn}},
         6000, 5500, 5020},
        {"backward: due when the song time is before the click", 6, true, 0, -1, 1000, {1001, 999},
         {{999, kAccentOn}},
         3000, 1500, 999},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        if (!c.sound) DisableSound();
        g.ClickPort = c.clickPort;
        g.PlayFlags = c.flags;
        timer::DeriveFlagsFromPlayFlags(false);
        g.MeasureMs = 2000;
        g.BeatMs = 500;
        g.NextMeasureMs = c.start;
        g.NextBeatMs = c.start;
        CBufSetDir(buf_, c.direction);
        TimerSimClearOutLog(TIMER_SIM_MAPPER);
        for (uint32_t t : c.ticks) TickAt(t);
        EXPECT_EQ(SentToMapper(), c.sent);
        EXPECT_EQ(g.NextMeasureMs, c.nextMeasure);
        EXPECT_EQ(g.NextBeatMs, c.nextBeat);
        EXPECT_EQ(g.LastClickMs, c.lastClick);
    }
}

TEST_F(PlaybackTick, JumpTickTakesEverythingQueuedAndNeverClicks) {
    for (int i = 0; i < 10; ++i) Put(9600 + 96 * i, kNoteOn60, 500 + i);  // 100 s and later
    g.PlayFlags = 6;
    timer::DeriveFlagsFromPlayFlags(false);
    g.MeasureMs = 2000;
    g.BeatMs = 500;  // a click due at once for a periodic tick

    TimerProc(0, 0, 1000, 0, 0);

    EXPECT_EQ(TakenEvents().size(), 10u);
    const auto all = Messages();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().message, uint32_t(WM_BUFFEREMPTY));
    EXPECT_EQ(Messages(WM_BUFFEREMPTY).size(), 1u);
    EXPECT_EQ(SentToMapper().size(), 10u);  // the notes, no click
    EXPECT_EQ(g.SongMs, 1000);
}

// ---- Events ---------------------------------------------------------------------

TEST_F(PlaybackTick, BackwardPlayUsesTheBackwardHalfAndItsOwnDueTest) {
    CBufSetDir(buf_, -1);
    // Backward puts go in descending tick order; forward words are decoys.
    Put(192, 0x00000000, 1, 0x00404090, 21);  // 2000 ms
    Put(96, 0x00000000, 2, 0x00404190, 22);   // 1000 ms
    Put(0, 0x00000000, 3, 0x00404290, 23);    // 0 ms

    struct Step {
        uint32_t now;
        std::vector<uint32_t> taken;  // the values reported at this tick
    } const steps[] = {{2500, {}}, {2001, {}}, {2000, {21}}, {1500, {}}, {1000, {22}}, {0, {23}}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.now);
        TimerSimClearMessages();
        TickAt(s.now);
        std::vector<uint32_t> values;
        for (const Taken& t : TakenEvents()) values.push_back(t.value);
        EXPECT_EQ(values, s.taken);
    }
    EXPECT_EQ(SentToMapper(), (std::vector<Sent>{{2000, 0x00404090}, {1000, 0x00404190}, {0, 0x00404290}}));
    EXPECT_EQ(Messages(WM_BUFFEREMPTY).size(), 1u);  // the last tick emptied the side
    EXPECT_EQ(buf_->Direction, -1);
}

TEST_F(PlaybackTick, RebaseMarker) {
    struct Case {
        const char* name;
        int32_t direction;
        int32_t markerTick;
        uint32_t now;
        bool nextTakenSameTick;  // the event after the marker (1 s later)
    } const cases[] = {
        // Ahead of the song: taken at once, the song jumps to it, the loop ends.
        {"forward, marker ahead", 1, 576, 5000, false},
        // Behind the song: the due value of before the marker still holds,
        // so the next event goes in the same tick.
        {"forward, marker behind", 1, 96, 5000, true},
        {"backward marker turns the play forward", -1, 576, 5000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        CBufSetDir(buf_, c.direction);
        const uint32_t marker = TIMER_CMD_REBASE_MARKER;
        if (c.direction > 0) {
            Put(c.markerTick, marker, 7);
            Put(c.markerTick + 96, kNoteOn60, 8);
        } else {
            Put(c.markerTick, 0, 0, marker, 7);  // the only event: the play turns at it
        }
        g.OriginTick = 96;
        g.OriginMs = 1000;  // the same conversions as a zero origin at 96 ticks/s
        const int32_t e = c.markerTick * 1000 / 96;

        TickAt(c.now);

        EXPECT_EQ(buf_->Direction, 1);
        EXPECT_EQ(g.OriginTick, 0);
        EXPECT_EQ(g.OriginMs, 0);
        EXPECT_EQ(g.SongMs, 0);
        // Song time reads the marker's time from this moment.
        EXPECT_EQ(int32_t(TimerSimNow()) - g.ClockOffsetMs, e);
        // Nothing is reported or sent for the marker itself.
        const std::vector<uint32_t> taken = TakenTicks();
        EXPECT_EQ(taken.size(), c.nextTakenSameTick ? 1u : 0u);
        EXPECT_EQ(SentToMapper().size(), c.nextTakenSameTick ? 1u : 0u);
    }
}

TEST_F(PlaybackTick, LocateInTheMiddleOfATickMovesTheDueTest) {
    Put(0, kNoteOn60, 1);
    Put(10, TIMER_COMMAND(TIMER_CMD_LOCATE, 970), 2);  // to 10104 ms
    Put(962, kNoteOff60, 3);                           // 10020 ms: due only after the locate
    Put(980, kNoteOn60, 4);                            // 10208 ms: not yet

    TickAt(300);

    EXPECT_EQ(TakenTicks(), (std::vector<uint32_t>{0, 10, 962}));
    EXPECT_EQ(g.SongMs, 10104);
    EXPECT_EQ(300 - g.ClockOffsetMs, 10104);
}

TEST_F(PlaybackTick, EmptyMessageDependsOnTheSideLimit) {
    struct Case {
        uint32_t capacity;
        uint32_t empties;
    } const cases[] = {{3, 0}, {4, 3}, {64, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        Fresh(c.capacity);
        for (uint32_t t = 1; t <= 3; ++t) TickAt(t);
        EXPECT_EQ(Messages(WM_BUFFEREMPTY).size(), c.empties);
    }
}

TEST_F(PlaybackTick, StoppedDirectionTakesNothingAndClicksNothing) {
    Put(0, kNoteOn60);
    CBufSetDir(buf_, 0);
    g.PlayFlags = 6;
    timer::DeriveFlagsFromPlayFlags(false);
    g.MeasureMs = 2000;
    g.BeatMs = 500;
    TickAt(10);
    EXPECT_TRUE(TakenTicks().empty());
    EXPECT_TRUE(Messages(WM_BUFFEREMPTY).empty());
    EXPECT_TRUE(SentToMapper().empty());
    EXPECT_EQ(g.SongMs, 10);
}

TEST_F(PlaybackTick, MissingPlayBufferPlaysAsEmpty) {
    g.PlayBuffer = nullptr;
    g.PlayFlags = 2;
    timer::DeriveFlagsFromPlayFlags(false);
    g.MeasureMs = 2000;
    g.BeatMs = 500;
    for (uint32_t t = 1; t <= 100; ++t) TickAt(t);
    TimerProc(0, 0, 50, 0, 0);
    EXPECT_EQ(TimerSimMessageCount(), 0u);  // nothing to hold a WM_PERIOD back with
    EXPECT_EQ(SentToMapper(), (std::vector<Sent>{{1, kAccentOn}}));
    EXPECT_EQ(g.SongMs, 50);
}

TEST_F(PlaybackTick, RecordingWindowEndCallsTheInputHandlerAtEveryTick) {
    g.Recording = 1;
    g.RecordWaitFirst = 0;
    g.RecordEndMs = 1000;
    g.RecordOffsetMs = 50;
    g.InputBaseMs = 7;
    g.ExternalSync = 1;  // the Stop halts the external clock: a trace of the call
    for (uint32_t now : {999u, 1000u}) {
        g.ExternalClockRunning = 1;
        TimerProc(1, 0, now, 0, 0);
        EXPECT_EQ(g.ExternalClockRunning, 1u) << now;
    }
    for (uint32_t now : {1001u, 1002u}) {
        g.ExternalClockRunning = 1;
        TimerProc(1, 0, now, 0, 0);
        EXPECT_EQ(g.ExternalClockRunning, 0u) << now;
        // The master's clock keeps the song where the tick put it.
        EXPECT_EQ(g.ClockOffsetMs, -static_cast<int32_t>(now)) << now;
    }
}

// A tick that meets a running tick does nothing, also from inside the tick.
int gNestedTicks = 0;
MMRESULT TIMERAPI NestingShortMsg(UINT_PTR, DWORD) {
    ++gNestedTicks;
    TimerProc(1, 0, 99999, 0, 0);
    return 0;
}

TEST_F(PlaybackTick, GuardDropsATickThatMeetsARunningOne) {
    Put(0, kNoteOn60);
    g.TickInProgress = true;
    TickAt(10);
    EXPECT_EQ(TimerSimMessageCount(), 0u);
    EXPECT_EQ(g.SongMs, 0);
    g.TickInProgress = false;

    testsupport::CustomDevices::Install(1);
    RegisterCustomMidiOutShortMsgProc(&NestingShortMsg);
    EnableSound(0x2);
    Put(1, 0x01000000 | kNoteOn60);
    gNestedTicks = 0;
    TickAt(20);
    EXPECT_EQ(gNestedTicks, 1);
    EXPECT_EQ(g.SongMs, 20);  // the nested tick's song time never took hold
    EXPECT_FALSE(g.TickInProgress.load());
    testsupport::CustomDevices::UnregisterAll();
}

// Two threads ticking at once: the guard lets exactly one in at a time.  Each
// tick of an empty buffer posts once; the post stays a while and notices
// company.  Each thread makes a fixed number of calls, so the test ends after
// that work however the threads are scheduled; on a machine that never runs
// them together it proves less, never hangs.
std::atomic<int> gInsidePost{0};
std::atomic<bool> gOverlap{false};
std::atomic<uint32_t> gPosts{0};
std::atomic<uint32_t> gSpinSink{0};
void OverlapCheckingPost(HWND, uint32_t message, uint32_t, uint32_t) {
    if (message != WM_BUFFEREMPTY) return;
    if (gInsidePost.fetch_add(1) != 0) gOverlap = true;
    // A short stay inside the tick, without yielding: a yield on a loaded
    // machine may last a whole time slice.
    for (int i = 0; i < 200; ++i) gSpinSink.fetch_add(1, std::memory_order_relaxed);
    gInsidePost.fetch_sub(1);
    gPosts.fetch_add(1);
}

TEST_F(PlaybackTick, TwoThreadsNeverTickAtOnce) {
    static timer::PlatformOps ops;
    ops = *timer::CurrentPlatform();
    ops.postMessage = &OverlapCheckingPost;
    timer::InstallPlatform(&ops);
    gOverlap = false;
    gPosts = 0;
    constexpr uint32_t kCalls = 20000;  // per thread
    std::atomic<int> ready{0};
    auto ticker = [&](UINT timerId) {
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        for (uint32_t i = 0; i < kCalls; ++i) {
            TimerProc(timerId, 0, static_cast<DWORD_PTR>(i & 0xFFFFF), 0, 0);
        }
    };
    std::thread a(ticker, 1), b(ticker, 0);
    a.join();
    b.join();
    EXPECT_FALSE(gOverlap.load());
    // Every call either ran (and posted once) or met a running tick.
    EXPECT_GE(gPosts.load(), 1u);
    EXPECT_LE(gPosts.load(), 2 * kCalls);
    EXPECT_FALSE(g.TickInProgress.load());
    std::printf("two tickers: %u of %u calls ran, the rest met a running tick\n", gPosts.load(), 2 * kCalls);
}

using PlaybackTickHostSession = HostSessionTest;

// ---- A received MIDI clock ticks like the periodic timer ----------------------

// Events at 0, 500 and 1000 ms and a metronome of 2000/500 ms, played from
// a drum machine's clock.  The sim clock is kept equal to the external clock,
// so the log's times are external times.  Each event goes out at the first
// clock whose time reaches it; each click at the first clock past its grid
// point (the periodic tick's rule); WM_BUFFEREMPTY starts with the last
// event.
TEST_F(PlaybackTickHostSession, ExternalClockPlaysEachEventWhenItsTimeComesAndClicksOnTheGrid) {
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
TEST_F(PlaybackTickHostSession, HostTickWithTimerIdZeroStillTakesEverything) {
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

// ---- A long song at a high tick rate ----------------------------------------------

constexpr int32_t kThreeHoursAt960 = 3 * 3600 * 960;

// Ticks of 10 ms from sim time 0; the song time equals the sim time.  Only
// the ticks around each event are run: a late timer fires once, then keeps
// its grid.
TEST_F(PlaybackTickHostSession, ThreeHourSongPlaysWithExactTimes) {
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

}  // namespace
