// The metronome's grid on the simulated platform, as a host drives it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/state.h"
#include "support/host_session.h"
#include "timer.h"
#include "timer_sim.h"

using timer::g;

namespace {

using PlaybackMetronome = HostSessionTest;

// ---- A period of 0 has no grid ---------------------------------------------------

// Played at a 10 ms period for 4.5 s with accents and beat clicks on.  A
// measure or beat of 0 ms (from the host, or kept from a meter of 0 beats)
// silences that kind of click instead of clicking at every tick.
TEST_F(PlaybackMetronome, ZeroPeriodSilencesThatClick) {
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

}  // namespace
