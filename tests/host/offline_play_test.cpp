// The host's own feeding loop on the simulated clock (what 'render' runs):
// every message at the engine time its sequence gives it, and loops whose
// passes repeat the first one to the millisecond, begin with a downbeat and
// leave no note sounding into the next pass.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "custom_devices.h"
#include "display.h"
#include "host_window.h"
#include "player.h"
#include "render.h"
#include "sequence.h"
#include "timer_sim.h"

using namespace timerhost;

namespace {

// Keeps what the engine sends, with the clock of the send.
class Recorder final : public OutputDevice {
public:
    struct Sent {
        uint32_t ms, message;
    };
    Recorder() { sent.reserve(1 << 16); }
    std::string Name() const override { return "recorder"; }
    // Tick: yes (reserved ahead).
    void Send(uint32_t message) noexcept override {
        if (sent.size() < sent.capacity()) sent.push_back({uint32_t(MonotonicNs() / 1000000), message});
    }
    std::vector<Sent> sent;
};

SmfEvent Channel(int64_t tick, uint8_t status, uint8_t d1, uint8_t d2) {
    SmfEvent e;
    e.tick = tick;
    e.size = 3;
    e.bytes[0] = status;
    e.bytes[1] = d1;
    e.bytes[2] = d2;
    return e;
}

// Eight bars of 4/4 at 480 ticks a quarter, 100 bpm and from bar 3 on 126
// bpm: a note every quarter on channel 1, and a long note on channel 2 from
// the middle of every bar to the middle of the next, so that a loop that
// ends on a bar line cuts one off.
SmfFile Piece() {
    SmfFile f;
    f.ticksPerQuarter = 480;
    SmfTrack conductor, music;
    SmfEvent t;
    t.kind = SmfEventKind::kTempo;
    t.SetTempo(600000);
    conductor.events.push_back(t);
    t.tick = 2 * 1920;
    t.SetTempo(476190);
    conductor.events.push_back(t);
    for (int64_t q = 0; q < 32; ++q) {
        music.events.push_back(Channel(q * 480, 0x90, uint8_t(60 + q % 12), 100));
        music.events.push_back(Channel(q * 480 + 240, 0x80, uint8_t(60 + q % 12), 64));
    }
    for (int64_t bar = 0; bar < 7; ++bar) {
        music.events.push_back(Channel(bar * 1920 + 960, 0x91, uint8_t(40 + bar), 90));
        music.events.push_back(Channel(bar * 1920 + 2880, 0x81, uint8_t(40 + bar), 64));
    }
    std::stable_sort(music.events.begin(), music.events.end(),
                     [](const SmfEvent& a, const SmfEvent& b) { return a.tick < b.tick; });
    conductor.endTick = music.endTick = 8 * 1920;
    f.tracks = {conductor, music};
    return f;
}

class Offline : public testing::Test {
protected:
    // Plays the first sequence and `passes` passes of the passage (or the
    // first alone) as 'render' does; returns what was sent to the port.
    std::vector<Recorder::Sent> Run(const Sequence& first, const Sequence* passage, uint32_t passes) {
        OfflineRender render;
        render.Begin();
        Recorder recorder;
        {
            HostSession session;
            std::string error;
            EXPECT_TRUE(session.Open(&error)) << error;
            RegisterCustomDevices({&recorder});
            render.Attach(session, nullptr);
            PlayConfig pc;
            pc.ports = {1};
            pc.clickPort = 1;
            pc.bufferSize = 64;  // far fewer than the events: the loop refills
            pc.repeat = passage;
            pc.passes = passes;
            Display quiet(stdout, false, true);
            PlayResult result;
            EXPECT_TRUE(Play(session, first, pc, quiet, &result, &error)) << error;
            EXPECT_TRUE(result.finished);
            EXPECT_EQ(result.passes, passes);
            session.Shutdown();
        }
        RegisterCustomDevices({});
        render.End();
        return recorder.sent;
    }

    static Sequence Build(const SmfFile& f, const SequenceOptions& o) {
        Sequence s;
        std::string error;
        EXPECT_TRUE(Sequence::Build(f, o, &s, &error)) << error;
        return s;
    }

    static bool IsNote(uint32_t m) { return (m & 0xE0) == 0x80 && (m & 0x0F) != 9; }
    static bool IsDownbeat(uint32_t m) { return (m & 0xFF) == 0x99 && ((m >> 8) & 0x7F) == kAccentClick; }
};

// Without a loop every channel message goes out at its engine time.
TEST_F(Offline, EveryMessageAtItsEngineTime) {
    SequenceOptions o;
    o.ports = {1};
    o.tempoPercent = 90;
    // The sequence reads the file as it makes its events: the file stays.
    const SmfFile f = Piece();
    const Sequence s = Build(f, o);
    const std::vector<EventRecord> events = s.Events();
    const std::vector<Sequence::Timing> timings = s.Timings();
    std::vector<Recorder::Sent> want;
    for (size_t i = 0; i < events.size(); ++i) {
        const uint32_t w = events[i].ForwardMessage;
        if (!(w & 0x80000000u)) want.push_back({uint32_t(timings[i].engineMs), w & 0xFFFFFF});
    }
    std::vector<Recorder::Sent> got = Run(s, nullptr, 1);
    got.erase(
        std::remove_if(got.begin(), got.end(), [](const Recorder::Sent& m) { return !IsNote(m.message); }),
        got.end());
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].message, want[i].message) << i;
        EXPECT_EQ(got[i].ms, want[i].ms) << i;
    }
}

// Bars 2 to 4 (across the tempo change) three times, with and without the
// metronome and a count-in.
TEST_F(Offline, LoopPassesRepeatTheFirstExactly) {
    const SmfFile f = Piece();
    const TempoMap tempo(f);
    struct Case {
        bool metronome;
        uint32_t countIn;
    };
    for (const Case c : {Case{false, 0}, Case{true, 0}, Case{true, 1}}) {
        SCOPED_TRACE(std::to_string(c.metronome) + " " + std::to_string(c.countIn));
        SequenceOptions o;
        o.ports = {1};
        o.startTick = 1920;
        o.lengthSeconds = tempo.SecondsAt(4 * 1920) - tempo.SecondsAt(1920);
        o.metronome = c.metronome;
        o.countInBars = c.countIn;
        const Sequence first = Build(f, o);
        o.countInBars = 0;
        const Sequence passage = Build(f, o);
        const std::vector<Recorder::Sent> sent = Run(first, &passage, 3);

        // A pass of the passage on its own: the notes, and where it ends.
        std::vector<Recorder::Sent> alone = Run(passage, nullptr, 1);
        alone.erase(std::remove_if(alone.begin(), alone.end(),
                                   [](const Recorder::Sent& m) { return !IsNote(m.message); }),
                    alone.end());
        // The engine's song time of the end; the passage's music starts 2
        // ms in, after the lead.
        const uint32_t period = uint32_t(passage.Timings().back().engineMs) - 2;
        const uint32_t firstPassStart = uint32_t(first.Timings().back().engineMs) - period;

        std::vector<Recorder::Sent> notes;
        std::vector<uint32_t> downbeats;
        std::map<uint32_t, uint32_t> sounding;  // note -> since
        const uint32_t passStart[] = {firstPassStart, firstPassStart + period, firstPassStart + 2 * period};
        for (const Recorder::Sent& m : sent) {
            if (IsDownbeat(m.message)) downbeats.push_back(m.ms);
            if (!IsNote(m.message)) continue;
            const uint32_t key = m.message & 0xFF0F;
            if ((m.message & 0xF0) == 0x90) {
                notes.push_back(m);
                sounding[key] = m.ms;
            } else if (sounding.count(key)) {
                // Released before the next pass begins.
                const uint32_t since = sounding[key];
                for (uint32_t start : passStart) {
                    if (since < start) {
                        EXPECT_LE(m.ms, start) << std::hex << m.message;
                    }
                }
                sounding.erase(key);
            }
        }
        EXPECT_TRUE(sounding.empty());
        std::vector<Recorder::Sent> ons;
        for (const Recorder::Sent& m : alone)
            if ((m.message & 0xF0) == 0x90) ons.push_back(m);
        ASSERT_EQ(notes.size(), 3 * ons.size());
        for (size_t p = 0; p < 3; ++p) {
            for (size_t i = 0; i < ons.size(); ++i) {
                const Recorder::Sent& got = notes[p * ons.size() + i];
                EXPECT_EQ(got.message, ons[i].message) << p << " " << i;
                EXPECT_EQ(got.ms, ons[i].ms - 2 + passStart[p]) << p << " " << i;
            }
        }
        if (c.metronome) {
            // Every pass begins with its downbeat: the first a tick after
            // the start, the others at the locate.
            for (size_t p = 0; p < 3; ++p) {
                const uint32_t at = p == 0 ? passStart[0] + 1 : passStart[p];
                EXPECT_EQ(std::count(downbeats.begin(), downbeats.end(), at), 1) << p;
            }
        }
    }
}

}  // namespace
