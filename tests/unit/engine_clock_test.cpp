// The playback clock: tick <-> ms conversions, engine clock, song time.

#include <gtest/gtest.h>

#include <climits>

#include "engine/clock.h"
#include "engine/state.h"
#include "support/sim_fixture.h"
#include "timer_sim.h"

namespace {

using timer::g;

class ClockTest : public SimTest {
protected:
    static void TimeBase(uint16_t rate, int32_t originTick, int32_t originMs) {
        g.TickRate = rate;
        g.OriginTick = originTick;
        g.OriginMs = originMs;
    }
};

struct Conversion {
    uint16_t rate;
    int32_t originTick, originMs;
    int32_t tick, ms;
};

TEST_F(ClockTest, TickToMsTruncatesTowardZero) {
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
    for (int32_t v : {0, 1, -1, 960, 123456, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(timer::TickToMs(v), 10000) << v;
        EXPECT_EQ(timer::MsToTick(v), 960) << v;
    }
}

// The products are 64-bit: long distances at high tick rates convert
// exactly.  The distance from the origin and the result wrap in 32 bits,
// defined (the sanitizer build would stop on signed overflow).
TEST_F(ClockTest, LongDistancesConvertExactlyAndOnlyTheDistanceWraps) {
    const Conversion toMs[] = {
        {96, 0, 0, 2147484, 22369625},                          // product just past 2^31
        {960, 0, 0, 2148000, 2237500},                          // 37 min 17.5 s
        {960, 0, 0, 10368000, 10800000},                        // 3 hours
        {960, 0, 0, -10368000, -10800000},                      // 3 hours before the origin
        {960, 5000, 1000, 10373000, 10801000},                  // 3 hours after a moved origin
        {1, 0, 0, 2147483647, -1000},                           // the time itself wraps
        {96, INT32_MIN, INT32_MAX, INT32_MAX, INT32_MAX - 10},  // distance wraps to -1
    };
    for (const Conversion& c : toMs) {
        TimeBase(c.rate, c.originTick, c.originMs);
        EXPECT_EQ(timer::TickToMs(c.tick), c.ms)
            << "tick " << c.tick << " at " << c.rate << " from " << c.originTick << "/" << c.originMs;
    }
    const Conversion toTick[] = {
        {960, 0, 0, 2237760, 2331000},      // song time past (2^31 - 500) / 960
        {960, 0, 0, 10368000, 10800000},    // 3 hours
        {960, 0, 0, -10367999, -10800000},  // before the origin: -10367999.5 truncates
        {65535, 0, 0, 2147450880, 32768000},
        {960, INT32_MAX, INT32_MIN, INT32_MAX,
         INT32_MAX},  // distance wraps to -1: 0.96 ticks back truncates to 0
    };
    for (const Conversion& c : toTick) {
        TimeBase(c.rate, c.originTick, c.originMs);
        EXPECT_EQ(timer::MsToTick(c.ms), c.tick)
            << "ms " << c.ms << " at " << c.rate << " from " << c.originTick << "/" << c.originMs;
    }
}

TEST_F(ClockTest, EngineClockAndSongTime) {
    struct Case {
        const char* name;
        uint32_t external, externalMs, simMs;
        int32_t offset;
        int32_t clock, song;
    };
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
    TimerSimAdvance(500);
    EXPECT_EQ(timer::SongTimeNow(), before);
    EXPECT_EQ(before, 200);
    g.ExternalClockMs = 270;  // one received clock later
    EXPECT_EQ(timer::SongTimeNow(), 220);
}

}  // namespace
