// The tempo and meter model: commands 0x87, 0x88, 0x89, 0x9D and 0x93.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "engine/clock.h"
#include "engine/state.h"
#include "support/host_session.h"
#include "support/sim_fixture.h"

namespace {

using timer::g;

// The model's fields.  The defaults are a consistent state: unlocked, 1920
// ticks per whole note, 4/4, 500000 us per quarter note.
struct Model {
    // Ticks per second: ticksPerWhole * 1000000 / effective whole note in us, so 1920 * 1000000 /
    // 2000000 = 960. While locked, this stays and ticksPerWhole is derived from it instead.
    uint32_t tickRate = 960;
    uint32_t ticksPerWhole = 1920;
    uint32_t locked = 0;
    // The tempo before scaling. The effective length is wholeNoteUs * multiplier * ratioNum /
    // ratioDen, so ratio 1/2 halves the periods and leaves this field alone.
    uint32_t wholeNoteUs = 2000000;
    uint32_t multiplier = 1;
    uint32_t ratioNum = 1;
    uint32_t ratioDen = 1;
    uint32_t beats = 4;
    uint32_t unit = 4;
    uint32_t ticksPerMeasure = 1920;
    uint32_t measureMs = 2000;
    uint32_t beatMs = 500;
    // Set by a tempo with a negative value. While it is set, tempos with a plain tick value are
    // ignored, but ratios still apply.
    uint32_t override = 0;
    // The origin pair anchors the conversion: ms = originMs + (tick - originTick) * 1000 /
    // tickRate.
    int32_t originTick = 0;
    int32_t originMs = 0;
    bool operator==(const Model&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Model& m) {
    return os << "{rate " << m.tickRate << ", tpw " << m.ticksPerWhole << ", locked " << m.locked
              << ", wholeUs " << m.wholeNoteUs << ", mult " << m.multiplier << ", ratio " << m.ratioNum << "/"
              << m.ratioDen << ", meter " << m.beats << "/" << m.unit << ", tpm " << m.ticksPerMeasure
              << ", measure " << m.measureMs << ", beat " << m.beatMs << ", override " << m.override
              << ", origin " << m.originTick << "@" << m.originMs << "}";
}

// Writes the fields directly and derives nothing, so a case can start from an inconsistent state
// such as a tick rate of 0. The click schedule and song time are not touched; tests that need them
// set them afterwards.
void Put(const Model& m) {
    g.TickRate = static_cast<uint16_t>(m.tickRate);
    g.TicksPerWhole = static_cast<uint16_t>(m.ticksPerWhole);
    g.TickRateLocked = m.locked;
    g.WholeNoteUs = m.wholeNoteUs;
    g.TempoMultiplier = m.multiplier;
    g.TempoRatioNum = m.ratioNum;
    g.TempoRatioDen = m.ratioDen;
    g.BeatsPerMeasure = static_cast<uint16_t>(m.beats);
    g.BeatUnit = static_cast<uint16_t>(m.unit);
    g.TicksPerMeasure = static_cast<uint16_t>(m.ticksPerMeasure);
    g.MeasureMs = m.measureMs;
    g.BeatMs = m.beatMs;
    g.TempoOverride = m.override;
    g.OriginTick = m.originTick;
    g.OriginMs = m.originMs;
}

Model Get() {
    // Positional, so the order must match Model's declaration. Two swapped fields of the same type
    // would still compile, and a field left off the end would silently read as its default.
    return Model{g.TickRate,      g.TicksPerWhole, g.TickRateLocked,  g.WholeNoteUs, g.TempoMultiplier,
                 g.TempoRatioNum, g.TempoRatioDen, g.BeatsPerMeasure, g.BeatUnit,    g.TicksPerMeasure,
                 g.MeasureMs,     g.BeatMs,        g.TempoOverride,   g.OriginTick,  g.OriginMs};
}

struct Post {
    uint32_t message, wParam, lParam;
    bool operator==(const Post&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Post& p) {
    // The hex base sticks to the stream, hence the return to dec at the end.
    return os << std::hex << "{0x" << p.message << ", 0x" << p.wParam << ", 0x" << p.lParam << "}"
              << std::dec;
}

class PlaybackTempo : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        g.AppWindow = Window();
    }

    // Returns the whole message log in posting order without emptying it, so a loop over cases has
    // to clear the log itself. The window is checked here because Post does not carry it.
    static std::vector<Post> Posts() {
        std::vector<Post> out;
        for (const TimerSimMessage& m : Messages()) {
            EXPECT_EQ(m.window, Window());
            out.push_back({m.message, m.wParam, m.lParam});
        }
        return out;
    }
};

// A buffered tempo, ratio or meter change posts this first, with the command's value as lParam,
// and then its WM_TEMPOMETER.
Post TimeAt(uint32_t k) {
    return {WM_CHANGETIME, 0, k};
}
// The effective length of a quarter note, after multiplier and ratio: 500000 at ratio 1/2 is
// reported as 250000.
Post Tempo(uint32_t us) {
    return {WM_TEMPOMETER, TIMER_TEMPOMETER_TEMPO, us};
}
// The low 24 bits of the command word, passed on undecoded: an exponent of 0x21 stays 0x21 here
// although the model reduces it.
Post Meter(uint32_t bits) {
    return {WM_TEMPOMETER, TIMER_TEMPOMETER_METER, bits};
}

// With a tempo or ratio: apply at the current song time and post nothing. A meter gives -1 no such
// meaning and hands it on in WM_CHANGETIME.
constexpr int32_t kNow = -1;
// The sign bit marks a silent change, and the remaining bits name its tick: 960, which is 1000 ms
// at the default rate.
constexpr int32_t kAtTick960 = INT32_MIN | 960;

struct ModelCase {
    const char* name;
    Model start;
    // Command in the top byte, data in the low 24 bits. 0x89 has two uses: data 0 and 2 set the
    // multiplier, while 4 is already a tempo of 4 us per quarter note, giving wholeNoteUs 16.
    uint32_t word;
    int32_t value;
    // Built from Model's defaults, not from start: a field that start changes and the command
    // leaves alone must be repeated here.
    Model expected;
    std::vector<Post> posts;
};

TEST_F(PlaybackTempo, CommandsOnTheModel) {
    // Meter data holds the beats in its top byte and the unit's exponent in the middle one.
    // 0x030300 is 3 beats of 1/2^3: 1920 * 3 / 8 = 720 ticks, 750 ms at 960 ticks per second, 250
    // ms per beat. Exponent 0x21 is 33, modulo 32 is 1, so the unit is 2. In the last row
    // 5000000000 wraps to 705032704, and dividing by 2000000 gives 352.
    const ModelCase cases[] = {
        {"tempo, unlocked: tick rate follows",
         {.tickRate = 96, .wholeNoteUs = 1000, .ticksPerMeasure = 96, .measureMs = 0, .beatMs = 0},
         0x8907A120,
         0,
         {},
         {TimeAt(0), Tempo(500000)}},
        {"tempo, locked: ticks per whole note follow",
         {.tickRate = 1000, .ticksPerWhole = 96, .locked = 1, .wholeNoteUs = 1000},
         0x8907A120,
         0,
         {.tickRate = 1000, .ticksPerWhole = 2000, .locked = 1, .ticksPerMeasure = 2000},
         {TimeAt(0), Tempo(500000)}},
        {"ratio 1/2 at the current tempo",
         {},
         0x9D002001,
         0,
         {.tickRate = 1920, .ratioDen = 2, .measureMs = 1000, .beatMs = 250},
         {TimeAt(0), Tempo(250000)}},
        {"zero ratio operands are 1",
         {.ratioNum = 3, .ratioDen = 2},
         0x9D000000,
         0,
         {},
         {TimeAt(0), Tempo(500000)}},
        {"multiplier 2",
         {},
         0x89000002,
         0,
         {.tickRate = 480, .multiplier = 2, .measureMs = 4000, .beatMs = 1000},
         {TimeAt(0), Tempo(1000000)}},
        {"multiplier 0 is 1",
         {.tickRate = 480, .multiplier = 2, .measureMs = 4000, .beatMs = 1000},
         0x89000000,
         0,
         {},
         {TimeAt(0), Tempo(500000)}},
        {"tempo now: silent, sets the override",
         {},
         0x8903D090,
         kNow,
         {.tickRate = 1920,
          .wholeNoteUs = 1000000,
          .measureMs = 1000,
          .beatMs = 250,
          .override = 1,
          .originTick = 0,
          .originMs = 0},
         {}},
        {"tempo at a given tick: silent, sets the override",
         {},
         0x8903D090,
         kAtTick960,
         {.tickRate = 1920,
          .wholeNoteUs = 1000000,
          .measureMs = 1000,
          .beatMs = 250,
          .override = 1,
          .originTick = 960,
          .originMs = 1000},
         {}},
        {"override: a buffered tempo is ignored", {.override = 1}, 0x8903D090, 0, {.override = 1}, {}},
        {"override: a buffered ratio still applies",
         {.override = 1},
         0x9D002001,
         0,
         {.tickRate = 1920, .ratioDen = 2, .measureMs = 1000, .beatMs = 250, .override = 1},
         {TimeAt(0), Tempo(250000)}},
        {"override: a multiplier with a negative value keeps it clear",
         {},
         0x89000002,
         kNow,
         {.tickRate = 480, .multiplier = 2, .measureMs = 4000, .beatMs = 1000},
         {}},
        {"meter 3/8, value passed on as received",
         {},
         0x93030300,
         -1,
         {.beats = 3, .unit = 8, .ticksPerMeasure = 720, .measureMs = 750, .beatMs = 250},
         {TimeAt(0xFFFFFFFF), Meter(0x030300)}},
        {"meter exponent taken modulo 32",
         {},
         0x932221AB,
         5,
         {.beats = 0x22, .unit = 2, .ticksPerMeasure = 32640, .measureMs = 34000, .beatMs = 1000},
         {TimeAt(5), Meter(0x2221AB)}},
        {"tick rate and lock: stored alone",
         {.originTick = 960, .originMs = 1000},
         0x87006001,
         0,
         {.tickRate = 96, .locked = 1, .originTick = 960, .originMs = 1000},
         {}},
        {"ticks per whole note, lock cleared", {.locked = 1}, 0x8803C000, 0, {.ticksPerWhole = 960}, {}},

        // Divisions without a divisor leave their field as it was.
        {"period 0 unlocked keeps the tick rate",
         {.ratioDen = 4095},
         0x89000004,
         0,
         {.wholeNoteUs = 16, .ratioDen = 4095},
         {TimeAt(0), Tempo(0)}},
        {"tick rate 0, locked",
         {.tickRate = 0, .locked = 1},
         0x8907A120,
         0,
         {.tickRate = 0, .ticksPerWhole = 0, .locked = 1, .ticksPerMeasure = 0},
         {TimeAt(0), Tempo(500000)}},
        {"meter with 0 beats keeps both periods",
         {},
         0x93000200,
         0,
         {.beats = 0, .ticksPerMeasure = 0},
         {TimeAt(0), Meter(0x000200)}},
        {"meter exponent 16: beat unit 0", {}, 0x93041000, 0, {.unit = 0}, {TimeAt(0), Meter(0x041000)}},
        {"meter while the tick rate is 0",
         {.tickRate = 0},
         0x93030300,
         0,
         {.tickRate = 0, .beats = 3, .unit = 8, .ticksPerMeasure = 720, .beatMs = 666},
         {TimeAt(0), Meter(0x030300)}},
        // 5000 ticks per whole note x 1000000 wraps at 2^32.
        {"unlocked rate product wraps",
         {.ticksPerWhole = 5000, .ticksPerMeasure = 5000},
         0x8907A120,
         0,
         {.tickRate = 352,
          .ticksPerWhole = 5000,
          .ticksPerMeasure = 5000,
          .measureMs = 14204,
          .beatMs = 3551},
         {TimeAt(0), Tempo(500000)}},
    };
    for (const ModelCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Overwrites every field of the model, so nothing carries over from the case before.
        Put(c.start);
        TimerSimClearMessages();
        MidiMessage(c.word, c.value);
        EXPECT_EQ(Get(), c.expected);
        EXPECT_EQ(Posts(), c.posts);
    }
}

TEST_F(PlaybackTempo, TempoChangeRebasesAtItsTickAndStretchesPendingClicks) {
    Put({.originTick = 960, .originMs = 1000});
    const int32_t before = timer::TickToMs(4800);
    ASSERT_EQ(before, 5000);
    g.NextMeasureMs = 6000;  // 1000 ms of a 2000 ms measure to go
    g.NextBeatMs = 5300;

    // The origin must move along with the rate. Left at 960@1000, tick 4800 would read 1000 + 3840
    // * 1000 / 1920 = 3000 ms, and the song would jump back two seconds.
    MidiMessage(0x9D002001, 4800);  // twice as fast from tick 4800

    EXPECT_EQ(g.OriginTick, 4800);
    EXPECT_EQ(timer::TickToMs(4800), before);
    EXPECT_EQ(timer::TickToMs(4800 + 1920), before + 1000);
    // Distances count from the time of the change, 5000: the measure's 1000 ms become 500, and the
    // beat's 300 become 150.
    EXPECT_EQ(g.NextMeasureMs, 5500);
    EXPECT_EQ(g.NextBeatMs, 5150);
    EXPECT_EQ(Posts(), (std::vector<Post>{TimeAt(4800), Tempo(250000)}));
}

TEST_F(PlaybackTempo, TempoNowAppliesAtTheTickOfTheSongTime) {
    Put({});
    g.SongMs = 5004;
    g.NextMeasureMs = 6004;
    MidiMessage(0x9D002001, kNow);
    EXPECT_EQ(g.OriginTick, 4804);  // 5004 ms rounds to tick 4804
    // The song time itself, not the rounded tick's time, so the song does not jump.
    EXPECT_EQ(g.OriginMs, 5004);
    EXPECT_EQ(g.NextMeasureMs, 5504);
    EXPECT_TRUE(Posts().empty());
}

TEST_F(PlaybackTempo, OverrideStandsUntilFiltersAreCleared) {
    Put({});
    MidiMessage(0x8903D090, kNow);  // the host's tempo, 250000
    MidiMessage(0x8907A120, 0);     // a buffered one: ignored
    EXPECT_EQ(g.WholeNoteUs, 1000000u);

    // Lifts the override, so the same buffered tempo that was ignored above now takes effect.
    MidiMessage(0x98000000, 0);
    MidiMessage(0x8907A120, 0);
    EXPECT_EQ(g.WholeNoteUs, 2000000u);
    EXPECT_EQ(g.TempoOverride, 0u);
    // One pair for three tempos: the host's was silent and the ignored one posts nothing.
    EXPECT_EQ(Posts(), (std::vector<Post>{TimeAt(0), Tempo(500000)}));
}

TEST_F(PlaybackTempo, MeterChangeStartsANewMeasure) {
    struct Case {
        const char* name;
        int32_t songMs, lastClickMs;
        bool clickCounts;  // the last click is the new measure's first beat
    };
    // Clicks keep 5 ms apart, so one less than 5 ms old stands for the new first beat; otherwise a
    // click is due at once. In the last row the signed distance wraps to -32, which is also below
    // 5.
    const Case cases[] = {
        {"click 3 ms ago", 10000, 9997, true},
        {"click 4 ms ago", 10000, 9996, true},
        {"click 5 ms ago", 10000, 9995, false},
        {"distance wraps to negative", 0x7FFFFFF0, -0x7FFFFFF0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Put({});
        g.SongMs = c.songMs;
        g.LastClickMs = c.lastClickMs;
        // Arbitrary values that show both times are replaced rather than stretched.
        g.NextBeatMs = 123;
        g.NextMeasureMs = 456;

        MidiMessage(0x93030300, 0);  // 3/8: beats of 250 ms, measures of 750 ms

        // Unsigned, because song + 250 passes INT32_MAX in the last case and signed overflow is
        // undefined.
        const uint32_t song = static_cast<uint32_t>(c.songMs);
        EXPECT_EQ(g.NextBeatMs, static_cast<int32_t>(c.clickCounts ? song + 250 : song));
        EXPECT_EQ(g.NextMeasureMs, static_cast<int32_t>(c.clickCounts ? song + 750 : song));
    }
}

using PlaybackTempoHostSession = HostSessionTest;

// ---- A tempo change stretches the distance to the next click, signed ---------

constexpr uint32_t kTwiceAsFast = TIMER_COMMAND(TIMER_CMD_TEMPO, 250000);
constexpr uint32_t kHalfAsFast = TIMER_COMMAND(TIMER_CMD_TEMPO, 1000000);

TEST_F(PlaybackTempoHostSession, TempoChangeStretchesClicksBeforeItsPointBackward) {
    struct Case {
        const char* name;
        uint32_t command;
        int32_t value;  // kNow or the tick of the change
        int32_t songMs, nextBeat, nextMeasure;
        int32_t wantBeat, wantMeasure;
    };
    // Each click lands at change + (click - change) * new beat / old beat. For the last row at
    // half speed: 10000 - 9500 * 2 = -9000 and 10000 - 8000 * 2 = -6000. The distance must stay
    // signed, or a click 3 ms behind would turn into one far ahead.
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
        // Needed for each case: the previous one left another tempo and origin. The third row also
        // sends a buffered tempo after two silent ones, so it relies on the override being clear
        // again.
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
TEST_F(PlaybackTempoHostSession, MetronomeGoesOnAfterATempoChangeWhileCatchingUp) {
    HalfSecondBeats();
    TimerSimSetTime(0);
    Put(0, kNoteA);
    ASSERT_EQ(1u,
              StartTimer(1, 2000, 500, 0, 0, Window(), play_, TIMER_FLAG_ACCENT | TIMER_FLAG_BEAT_CLICKS, 1));
    TimerSimAdvance(20);
    // The jump leaves the click schedule near 2000 ms, so the metronome is now about 8 seconds
    // behind.
    GoToTime(9600, Window(), play_, 0);  // 10000 ms, at sim time 20
    TimerSimAdvance(12);                 // clicks at sim 21, 26 and 31
    TimerSimClearOutLog(TIMER_SIM_MAPPER);
    // At song 10012 the pending measure is 8000 and the beat 6500. Halving the distances gives
    // 10012 - 1006 = 9006 and 10012 - 1756 = 8256.
    MidiMessage(kTwiceAsFast, kNow);
    ASSERT_LT(g.NextBeatMs, g.SongMs);  // still behind
    // Stretched to 8256 and 9006: two more catch-up downbeats (song 10016 and
    // 10021), then the next beat of 250 ms at song 10257 (sim 277).
    TimerSimAdvance(260);
    // 36 is 5 ms after the catch-up click at 31, so the change does not disturb the spacing. The
    // downbeat at 41 leaves the next beat at 10256, and the first tick past that is song 10257.
    EXPECT_EQ((std::vector<uint32_t>{36, 41, 277}), ClickTimes());
}

}  // namespace
