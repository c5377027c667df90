// The playback clock: tick <-> ms conversions, engine clock, song time.

#include <gtest/gtest.h>

#include <climits>

#include "engine/state.h"
#include "playback/clock.h"
#include "support/sim_fixture.h"
#include "timer_sim.h"

namespace {

using timer::g;

class ClockTest : public SimTest {
protected:
    // The origin pair says which tick falls on which millisecond, and both conversions measure
    // their distance from it. Setting all three values for each row keeps one row's time base from
    // leaking into the next.
    static void TimeBase(uint16_t rate, int32_t originTick, int32_t originMs) {
        g.TickRate = rate;
        g.OriginTick = originTick;
        g.OriginMs = originMs;
    }
};

// One table row serves both directions: TickToMs reads tick and expects ms, MsToTick reads ms and
// expects tick.
struct Conversion {
    uint16_t rate;
    int32_t originTick, originMs;
    int32_t tick, ms;
};

TEST_F(ClockTest, TickToMsTruncatesTowardZero) {
    // The distance from the origin is multiplied by 1000, then divided by the rate. Tick 959 from
    // 960/10000 at 96 gives -1000 / 96 = -10, so 9990 where flooring would give 9989. Distance
    // 2147483 is the last whose product, 2147483000, still fits in 32 bits.
    const Conversion cases[] = {
        {96, 0, 0, 96, 1000},
        {96, 0, 0, 1, 10},
        {96, 0, 0, -1, -10},  // not -11
        {96, 0, 0, 0, 0},
        {96, 960, 10000, 1056, 11000},
        {96, 960, 10000, 959, 9990},
        {960, 0, 0, 1, 1},
        {65535, 0, 0, 65535, 1000},
        {1, 0, 0, 2147483, 2147483000},  // the widest exact distance
        {96, 0, 0, 2147483, 22369614},
        {96, 0, -500, 0, -500},
    };
    for (const Conversion& c : cases) {
        TimeBase(c.rate, c.originTick, c.originMs);
        EXPECT_EQ(timer::TickToMs(c.tick), c.ms)
            << "tick " << c.tick << " at " << c.rate << " from " << c.originTick << "/" << c.originMs;
    }
}

TEST_F(ClockTest, MsToTickRoundsHalvesUpAfterTheOriginAndTruncatesBefore) {
    // The distance times the rate gets 500 added before the truncating division by 1000, on both
    // sides of the origin. At 96, 5 ms gives 980 / 1000 = 0 and 6 ms gives 1076 / 1000 = 1, while
    // -15 ms gives -940 / 1000 = 0 and -16 ms gives -1036 / 1000 = -1.
    const Conversion cases[] = {
        {96, 0, 0, 96, 1000},
        {96, 0, 0, 0, 5},  // 0.48 ticks
        {96, 0, 0, 1, 6},  // 0.576 ticks
        {96, 0, 0, 1, 10},
        {96, 0, 0, 0, -1},
        {96, 0, 0, 0, -15},  // the span before the origin that still gives OriginTick
        {96, 0, 0, -1, -16},
        {96, 960, 10000, 1056, 10999},
        {96, 960, 10000, 960, 9990},
        {1000, 0, 0, 3, 3},
        {960, 0, 0, 2147483, 2236961},  // the widest exact distance at 960
    };
    for (const Conversion& c : cases) {
        TimeBase(c.rate, c.originTick, c.originMs);
        EXPECT_EQ(timer::MsToTick(c.ms), c.tick)
            << "ms " << c.ms << " at " << c.rate << " from " << c.originTick << "/" << c.originMs;
    }
}

TEST_F(ClockTest, ZeroTickRateMapsEverythingToTheOrigin) {
    TimeBase(0, 960, 10000);
    // The rate is the divisor in TickToMs, so zero needs its own answer there. The extreme inputs
    // show that the result does not depend on the argument.
    for (int32_t v : {0, 1, -1, 960, 123456, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(timer::TickToMs(v), 10000) << v;
        EXPECT_EQ(timer::MsToTick(v), 960) << v;
    }
}

// Beyond the exact range the arithmetic wraps in 32 bits, defined (the
// sanitizer build would stop on signed overflow).
TEST_F(ClockTest, DistancesBeyondTheRangeWrap) {
    TimeBase(96, INT32_MIN, INT32_MAX);
    // Tick distance INT32_MAX - INT32_MIN wraps to -1.
    EXPECT_EQ(timer::TickToMs(INT32_MAX), static_cast<int32_t>(static_cast<uint32_t>(INT32_MAX) - 10u));
    TimeBase(96, 0, 0);
    // 2147484 * 1000 wraps past 2^31.
    const int32_t wrappedProduct = static_cast<int32_t>(2147484u * 1000u);
    // 2147484000 wraps to -2147483296, so a distance after the origin comes out negative:
    // -22369617.
    EXPECT_EQ(timer::TickToMs(2147484), wrappedProduct / 96);
    TimeBase(960, INT32_MAX, INT32_MIN);
    const uint32_t diff = static_cast<uint32_t>(INT32_MAX) - static_cast<uint32_t>(INT32_MIN);
    // The distance wraps to -1, the product becomes -960 + 500 = -460, and dividing by 1000 leaves
    // 0, so the expected tick is the origin itself.
    const int32_t product = static_cast<int32_t>(diff * 960u + 500u);
    EXPECT_EQ(timer::MsToTick(INT32_MAX),
              static_cast<int32_t>(static_cast<uint32_t>(product / 1000) + static_cast<uint32_t>(INT32_MAX)));
}

TEST_F(ClockTest, EngineClockAndSongTime) {
    struct Case {
        const char* name;
        uint32_t external, externalMs, simMs;
        int32_t offset;
        int32_t clock, song;
    };
    // Song time is the engine clock minus the offset, so the external row gives 777 - 1000 = -223.
    // Clocks are signed 32-bit values: 0xFFFFFFF6 reads as -10, and subtracting INT32_MIN from 10
    // wraps instead of overflowing.
    const Case cases[] = {
        {"system clock", 0, 777, 5000, 1000, 5000, 4000},
        {"external clock", 1, 777, 5000, 1000, 777, -223},
        {"system clock past 2^31", 0, 0, 0xFFFFFFF6u, 0, -10, -10},
        {"song time wraps", 0, 0, 10, INT32_MIN, 10, static_cast<int32_t>(10u + 0x80000000u)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g.ExternalSync = c.external;
        g.ExternalClockMs = static_cast<int32_t>(c.externalMs);
        g.ClockOffsetMs = c.offset;
        TimerSimSetTime(c.simMs);
        EXPECT_EQ(timer::EngineClock(), c.clock);
        EXPECT_EQ(timer::SongTimeNow(), c.song);
    }
}

TEST_F(ClockTest, ExternalClockStandsStillBetweenClocks) {
    g.ExternalSync = 1;
    g.ExternalClockMs = 250;
    g.ClockOffsetMs = 50;
    TimerSimSetTime(1000);
    const int32_t before = timer::SongTimeNow();
    // Simulated time moves on by 500 ms, yet song time stays at 250 - 50 = 200 because the
    // external clock value has not changed.
    TimerSimAdvance(500);
    EXPECT_EQ(timer::SongTimeNow(), before);
    EXPECT_EQ(before, 200);
    g.ExternalClockMs = 270;  // one received clock later
    EXPECT_EQ(timer::SongTimeNow(), 220);
}

}  // namespace
