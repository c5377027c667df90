// The locked external clock on the simulated platform: a master of ours
// whose clocks arrive jittered, the engine's periodic timer at 1 ms reading
// the master's time between clocks.  Each scenario checks what must hold
// exactly (every event once, in order, none before the clock that lets the
// song reach it) and prints the timing figures: |send time - ideal time|
// and |ideal time of the recorded stamp - time played|, the ideal time of
// song time s being the unjittered master's time of clock s / ClockStepMs,
// interpolated between clocks.  Only a gross miss of those figures fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "engine/platform.h"
#include "engine/state.h"
#include "support/sim_fixture.h"
#include "timer.h"
#include "timer_sim.h"

#if !defined(_WIN32)

using timer::g;

namespace {

constexpr uint32_t kStepMs = 21;
constexpr double kGrossMs = 5.0;  // a figure beyond this fails
constexpr uint32_t kKey = 0x7F3C90;
constexpr uint32_t kT0 = 10000;  // sim time of the master's first clock

// One message of the master, at its unjittered time and its arrival.
struct Sent {
    double ideal;
    uint32_t arrival;
    uint32_t message;
    int32_t position;  // clocks: the clock's position in clocks since the Start
};

// The master: clocks at a tempo that may step, pause, stop and go on.
class Master {
public:
    explicit Master(uint32_t seed, double jitterMs) : rng_(seed), jitter_(-jitterMs, jitterMs) {}

    void Start(double periodMs) {
        period_ = periodMs;
        Add(t_ - period_ / 2, 0xFA, -1);
        position_ = 0;
    }
    void Clocks(int n) {
        for (int i = 0; i < n; ++i) {
            Add(t_, 0xF8, position_++);
            t_ += period_;
        }
    }
    void SetPeriod(double periodMs) { period_ = periodMs; }
    void Wait(double ms) { t_ += ms; }
    void Stop() { Add(t_ - period_ + 2, 0xFC, -1); }  // just after the last clock
    void Continue() { Add(t_ - period_ / 2, 0xFB, -1); }
    void SongPosition(uint32_t sixteenths) {
        Add(t_ - period_ / 2 - 1, 0xF2 | ((sixteenths & 0x7F) << 8) | ((sixteenths >> 7) << 16), -1);
        position_ = int32_t(sixteenths * 6);
    }
    // A note played at the ideal time of song time `songMs`, once that is
    // known (after the clocks around it were added).
    void PlayAt(double songMs) { notes_.push_back(songMs); }

    // The unjittered time of song time s (from the Start's position 0),
    // interpolated between the two clocks around it; NaN when not clocked.
    double Ideal(double songMs) const {
        const double x = songMs / kStepMs;
        for (size_t i = 0; i + 1 < clocks_.size(); ++i) {
            const Sent& a = clocks_[i];
            const Sent& b = clocks_[i + 1];
            if (b.position != a.position + 1) continue;
            if (x >= a.position && x < b.position) return a.ideal + (x - a.position) * (b.ideal - a.ideal);
        }
        return NAN;
    }
    // The arrival of the clock at `position`, the last one if several.
    uint32_t ArrivalOf(int32_t position) const {
        uint32_t at = 0;
        for (const Sent& c : clocks_) {
            if (c.position == position) at = c.arrival;
        }
        return at;
    }

    // Everything in order of arrival, the notes at their played times.
    std::vector<Sent> Schedule() const {
        std::vector<Sent> out = sent_;
        for (double s : notes_) {
            const double t = Ideal(s);
            out.push_back({t, uint32_t(std::lround(t)), kKey, -1});
        }
        std::stable_sort(out.begin(), out.end(),
                         [](const Sent& a, const Sent& b) { return a.arrival < b.arrival; });
        return out;
    }
    double Now() const { return t_; }

private:
    void Add(double ideal, uint32_t message, int32_t position) {
        double t = ideal;
        if (message == 0xF8) t += jitter_(rng_);
        uint32_t arrival = uint32_t(std::lround(t));
        if (!sent_.empty()) arrival = std::max(arrival, sent_.back().arrival);  // one cable: in order
        sent_.push_back({ideal, arrival, message, position});
        if (message == 0xF8) clocks_.push_back(sent_.back());
    }

    std::mt19937 rng_;
    std::uniform_real_distribution<double> jitter_;
    double t_ = kT0;
    double period_ = 0;
    int32_t position_ = 0;
    std::vector<Sent> sent_;
    std::vector<Sent> clocks_;
    std::vector<double> notes_;
};

double PeriodAt(double bpm) {
    return 60000.0 / (bpm * 24.0);
}

double P99(std::vector<double> v) {
    if (v.empty()) return NAN;
    for (double& x : v) x = std::fabs(x);
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(std::ceil(0.99 * double(v.size()))) - 1)];
}

struct Played {
    uint32_t time;
    int32_t songMs;
};

// A platform whose inputs carry their own fine stamp and whose sends take
// one: the master's unjittered time of each message as its arrival, and
// each stamp the tick gives its sends, with the sim's time then.
uint64_t gArrivalUs = 0;
struct Stamp {
    uint64_t us;
    uint32_t simMs;
};
std::vector<Stamp> gStamps;
uint64_t FineArrivalUs() {
    return gArrivalUs;
}
void KeepStamp(uint64_t us) {
    gStamps.push_back({us, TimerSimNow()});
}

class ClockFollower : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        TimerSimAddInputDevice("drum machine");
        TimerSimAddOutputDevice("synth");
        InitializeDll(Window());
        play_ = AllocCircularBuffer(16384);
        rec_ = AllocCircularBuffer(4096);
        ASSERT_NE(nullptr, play_);
        ASSERT_NE(nullptr, rec_);
        g.TickRate = 1000;  // a tick is a millisecond of song time
    }
    void TearDown() override {
        BeforeFreeDll();
        FreeCircularBuffer(play_);
        FreeCircularBuffer(rec_);
        SimTest::TearDown();
    }

    // Note events at song times from..to every `every` ms (a tick each).
    void Queue(int32_t from, int32_t to, int32_t every) {
        for (int32_t s = from; s <= to; s += every) {
            const uint32_t word = 0x00403C90u;
            const EventRecord e{s, word, word, uint32_t(s), uint32_t(s)};
            PutEvent(play_, &e);
            ASSERT_EQ(0, play_->PutFailed) << s;
        }
    }

    // Plays the master's schedule into the engine, the periodic timer at
    // 1 ms; returns what went out.
    std::vector<Played> Run(const Master& m, uint32_t mode, double untilMs) {
        EXPECT_EQ(1u, SetExternalClockMode(mode));
        TimerSimSetTime(kT0 - 100);
        EXPECT_EQ(1u, StartRecord(1, Window(), play_, rec_, -1, -1, 0, 0b1));
        EXPECT_EQ(1u, StartTimer(1, 2000, 500, kStepMs, 0, Window(), play_, TIMER_FLAG_EXTERNAL_SYNC, 0b1));
        TimerSimClearOutLog(TIMER_SIM_MAPPER);
        TimerSimClearMessages();
        const std::vector<Sent> schedule = m.Schedule();
        size_t next = 0;
        while (TimerSimNow() < uint32_t(untilMs)) {
            TimerSimAdvance(1);
            while (next < schedule.size() && schedule[next].arrival <= TimerSimNow()) {
                gArrivalUs = uint64_t(std::llround(schedule[next].ideal * 1000));
                EXPECT_EQ(1, TimerSimInputDeliver(0, MIM_DATA, schedule[next].message, 0));
                ++next;
            }
        }
        // Each taken event is told to the host as it is sent, with its tick.
        std::vector<Played> out;
        for (const TimerSimMessage& t : Messages(WM_TAKENEVENT)) out.push_back({t.time, int32_t(t.wParam)});
        EXPECT_EQ(out.size(), OutMessages(TIMER_SIM_MAPPER).size());
        return out;
    }

    std::vector<int32_t> Recorded() {
        std::vector<int32_t> out;
        EventRecord e{};
        while (GetEvent(rec_, &e)) {
            if ((e.ForwardMessage & 0xFF) == 0x90) out.push_back(e.Tick);
        }
        return out;
    }

    // Every event of song times `want` went out once, in order, and none
    // before the arrival of the clock that lets the song reach it.
    static void ExpectEachOnceAndNoneEarly(const Master& m, const std::vector<Played>& played,
                                           const std::vector<int32_t>& want) {
        std::vector<int32_t> got;
        for (const Played& p : played) got.push_back(p.songMs);
        EXPECT_EQ(want, got);
        for (const Played& p : played) {
            const int32_t before = (p.songMs + int32_t(kStepMs) - 1) / int32_t(kStepMs) - 1;
            const uint32_t arrival = m.ArrivalOf(std::max(before, 0));
            EXPECT_GE(p.time, arrival) << "song time " << p.songMs << " before its clock";
        }
    }

    // |send - ideal| of the events whose ideal time is within [from, to).
    static std::vector<double> SendErrors(const Master& m, const std::vector<Played>& played, double from,
                                          double to) {
        std::vector<double> out;
        for (const Played& p : played) {
            const double ideal = m.Ideal(p.songMs);
            if (ideal >= from && ideal < to) out.push_back(double(p.time) - ideal);
        }
        return out;
    }

    static std::vector<int32_t> Every(int32_t from, int32_t to, int32_t every) {
        std::vector<int32_t> out;
        for (int32_t s = from; s <= to; s += every) out.push_back(s);
        return out;
    }

    CircularBuffer* play_ = nullptr;
    CircularBuffer* rec_ = nullptr;
};

void Print(const char* scenario, double sendP99, double recordP99) {
    std::printf(
        "[ figures ] locked external clock, %s: send |error| p99 %.2f ms, record |error| p99 %.2f ms\n",
        scenario, sendP99, recordP99);
}

// A steady master at 120 BPM, each clock within +-1 ms, for 10 s; notes
// played every 50 ms of song time.  Also in the stepping mode, for the
// figure it gives.
TEST_F(ClockFollower, SteadyJitteredMasterIsFollowedBetweenClocks) {
    for (uint32_t mode : {1u, 0u}) {
        SCOPED_TRACE(mode == 1 ? "locked" : "stepping");
        ClearCircularBuffer(play_);
        Master m(19, 1.0);
        m.Start(PeriodAt(120));
        m.Clocks(500);  // 10.4 s
        const int32_t lastMs = 10000;
        for (int32_t s = 25; s <= lastMs; s += 50) m.PlayAt(s);
        Queue(0, lastMs, 10);
        const std::vector<Played> played = Run(m, mode, m.Now());
        ExpectEachOnceAndNoneEarly(m, played, Every(0, lastMs, 10));
        const std::vector<double> send = SendErrors(m, played, kT0, kT0 + 10000);
        std::vector<double> record;
        std::vector<int32_t> stamps = Recorded();
        for (size_t i = 0; i < stamps.size(); ++i) {
            const double playedAt = double(std::lround(m.Ideal(25 + 50 * double(i))));
            record.push_back(m.Ideal(stamps[i]) - playedAt);
        }
        EXPECT_EQ(size_t(lastMs / 50), stamps.size());
        Print(mode == 1 ? "120 BPM +-1 ms" : "120 BPM +-1 ms, stepping mode", P99(send), P99(record));
        if (mode == 1) {
            EXPECT_LT(P99(send), kGrossMs);
            EXPECT_LT(P99(record), kGrossMs);
        }
        StopTimer();
        StopRecord();
    }
}

// Where inputs carry a fine stamp and sends take one: a master without
// jitter, at a tempo whose clocks fall between whole ms, is followed to a
// few us once the loop has settled.  Each send is stamped with the time the
// followed time reached its song time, within the ms of the tick that sent
// it; each note is recorded at the song time it was played at.  Without
// external sync no send is stamped.
TEST_F(ClockFollower, FineStampsPlaceEachSendAndNoteBetweenWholeMs) {
    static timer::PlatformOps ops;
    ops = *timer::CurrentPlatform();
    ops.inputArrivalUs = &FineArrivalUs;
    ops.stampNextSends = &KeepStamp;
    timer::InstallPlatform(&ops);
    constexpr int32_t kSettledMs = 120 * int32_t(kStepMs);
    struct Case {
        double bpm;
        bool sync;
    };
    for (const Case c : {Case{120, true}, Case{180, true}, Case{97, true}, Case{120, false}}) {
        SCOPED_TRACE(c.bpm);
        ClearCircularBuffer(play_);
        gStamps.clear();
        Master m(1, 0.0);
        m.Start(PeriodAt(c.bpm));
        m.Clocks(240);
        const int32_t lastMs = 239 * int32_t(kStepMs);
        for (int32_t s = kSettledMs + 25; s <= lastMs; s += 50) m.PlayAt(s);
        Queue(0, lastMs, 10);
        if (!c.sync) {
            EXPECT_EQ(1u, StartTimer(1, 2000, 500, kStepMs, 0, Window(), play_, 0, 0b1));
            TimerSimAdvance(200);
            EXPECT_FALSE(OutMessages(TIMER_SIM_MAPPER).empty());
            EXPECT_TRUE(gStamps.empty());
            StopTimer();
            continue;
        }
        const std::vector<Played> played = Run(m, 1, m.Now());
        ExpectEachOnceAndNoneEarly(m, played, Every(0, lastMs, 10));
        ASSERT_EQ(played.size(), gStamps.size());
        for (size_t i = 0; i < played.size(); ++i) {
            const Played& p = played[i];
            const double stampMs = double(gStamps[i].us) / 1000;
            EXPECT_EQ(p.time, gStamps[i].simMs);
            // Five beats to settle: it starts from the nominal step's tempo,
            // here up to half as fast again.
            if (p.songMs >= kSettledMs) {
                EXPECT_NEAR(m.Ideal(p.songMs), stampMs, 0.02) << p.songMs;
            }
            // Past when it went out (the platform holds it within the tick).
            EXPECT_LE(stampMs, double(p.time) + 1) << p.songMs;
        }
        std::vector<int32_t> want;
        for (int32_t s = kSettledMs + 25; s <= lastMs; s += 50) want.push_back(s);
        EXPECT_EQ(want, Recorded());
        StopTimer();
        StopRecord();
    }
}

// The master steps from 120 to 180 BPM: within one beat the figures are
// back, and no event goes out twice or is skipped.
TEST_F(ClockFollower, TempoStepIsFollowedWithinABeat) {
    Master m(23, 1.0);
    m.Start(PeriodAt(120));
    m.Clocks(240);
    const double step = m.Now();
    m.SetPeriod(PeriodAt(180));
    m.Clocks(480);
    const double settled = step + 24 * PeriodAt(180);
    const int32_t lastMs = 720 * int32_t(kStepMs) - 21;
    Queue(0, lastMs, 10);
    const std::vector<Played> played = Run(m, 1, m.Now());
    ExpectEachOnceAndNoneEarly(m, played, Every(0, lastMs, 10));
    const double after = P99(SendErrors(m, played, settled, m.Now()));
    const double within = P99(SendErrors(m, played, step, settled));
    std::printf(
        "[ figures ] locked external clock, tempo step 120 -> 180 BPM: send |error| p99 %.2f ms "
        "from one beat after the step (%.2f ms within that beat)\n",
        after, within);
    EXPECT_LT(after, kGrossMs);
}

// Ten minutes at a master 0.5 % off its nominal tempo, fast and slow: no
// drift, the figures over the last 10 s as at the start.
TEST_F(ClockFollower, OffTempoMasterDoesNotDrift) {
    for (double factor : {1.005, 0.995}) {
        SCOPED_TRACE(factor);
        ClearCircularBuffer(play_);
        Master m(29, 1.0);
        const double period = PeriodAt(120 * factor);
        m.Start(period);
        const int clocks = int(std::ceil(600000.0 / period));
        m.Clocks(clocks);
        const int32_t endMs = (clocks - 1) * int32_t(kStepMs);
        const int32_t fromMs = endMs - int32_t(10000.0 * kStepMs / period);
        for (int32_t s = fromMs + 25; s <= endMs - 50; s += 50) m.PlayAt(s);
        Queue(0, 0, 1);  // the song starts at 0
        Queue(fromMs, endMs, 10);
        const std::vector<Played> played = Run(m, 1, m.Now());
        std::vector<int32_t> want = Every(fromMs, endMs, 10);
        want.insert(want.begin(), 0);
        ExpectEachOnceAndNoneEarly(m, played, want);
        std::vector<double> record;
        std::vector<int32_t> stamps = Recorded();
        for (size_t i = 0; i < stamps.size(); ++i) {
            const double playedAt = double(std::lround(m.Ideal(fromMs + 25 + 50 * double(i))));
            record.push_back(m.Ideal(stamps[i]) - playedAt);
        }
        const double send = P99(SendErrors(m, played, m.Now() - 10000, m.Now()));
        char name[64];
        std::snprintf(name, sizeof name, "10 min at %+.1f %%, last 10 s", (factor - 1) * 100);
        Print(name, send, P99(record));
        EXPECT_LT(send, kGrossMs);
        EXPECT_LT(P99(record), kGrossMs);
        StopTimer();
        StopRecord();
    }
}

// Start, Stop, Continue, a Song Position Pointer with Continue, and a
// master that pauses 2 s without a Stop: the right events, none early,
// none lost, nothing while the master stands.
TEST_F(ClockFollower, StopContinueSongPositionAndPause) {
    const double p = PeriodAt(120);
    struct Case {
        const char* name;
        int stopAfter;   // clocks before the interruption
        bool stop;       // a Stop, else a pause without one
        uint32_t spp;    // 0: none; else the position given while stopped
        double standMs;  // how long the master stands
    };
    const Case cases[] = {
        {"Stop, Continue", 100, true, 0, 1500},
        {"Stop, SPP, Continue", 100, true, 40, 1500},
        {"pause of 2 s without Stop", 100, false, 0, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearCircularBuffer(play_);
        Master m(31, 1.0);
        m.Start(p);
        m.Clocks(c.stopAfter);
        const double halt = m.Now() - p;  // the last clock before the stand
        if (c.stop) m.Stop();
        m.Wait(c.standMs);
        if (c.spp) m.SongPosition(c.spp);
        if (c.stop) m.Continue();
        const double resumed = m.Now();
        m.Clocks(200);
        // The song to the stand, then on from where the clocks go on.
        const int32_t stopMs = (c.stopAfter - 1) * int32_t(kStepMs);
        const int32_t onMs = c.spp ? int32_t(c.spp * 6 * kStepMs) : c.stopAfter * int32_t(kStepMs);
        const int32_t endMs = onMs + 199 * int32_t(kStepMs);
        Queue(0, stopMs, 10);
        Queue(c.spp ? onMs : stopMs + 10, endMs, 10);
        const std::vector<Played> played = Run(m, 1, m.Now());
        std::vector<int32_t> want = Every(0, stopMs, 10);
        for (int32_t s : Every(c.spp ? onMs : stopMs + 10, endMs, 10)) want.push_back(s);
        ExpectEachOnceAndNoneEarly(m, played, want);
        // Nothing while the master stands: after a Stop nothing at all,
        // in a pause nothing past the position of the next clock.
        for (const Played& x : played) {
            if (x.time <= halt + 3 || x.time >= m.ArrivalOf(c.spp ? int32_t(c.spp * 6) : c.stopAfter))
                continue;
            if (c.stop) {
                ADD_FAILURE() << "song time " << x.songMs << " sent at " << x.time << " while stopped";
            } else {
                EXPECT_LE(x.songMs, c.stopAfter * int32_t(kStepMs));
            }
        }
        const double beat = 24 * p;
        const double send = P99(SendErrors(m, played, resumed + beat, m.Now()));
        std::printf(
            "[ figures ] locked external clock, %s: send |error| p99 %.2f ms from one beat after "
            "the clocks go on\n",
            c.name, send);
        EXPECT_LT(send, kGrossMs);
        StopTimer();
        StopRecord();
    }
}

TEST_F(ClockFollower, ModeIsOneOfTwo) {
    EXPECT_EQ(1u, SetExternalClockMode(1));
    EXPECT_EQ(0u, SetExternalClockMode(2));
    EXPECT_EQ(1u, g.ExternalClockMode);  // unchanged
    EXPECT_EQ(0u, SetExternalClockMode(0xFFFFFFFFu));
    EXPECT_EQ(1u, SetExternalClockMode(0));
    EXPECT_EQ(0u, g.ExternalClockMode);
}

}  // namespace

#endif
