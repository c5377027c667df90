// The command builders of timer.h against the engine: every word a builder
// packs, given to MidiMessage or taken by the tick from the play buffer, has
// the effect of the fields it names, and reaches no other field.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/state.h"
#include "midiout/port_slots.h"
#include "support/custom_devices.h"
#include "support/sim_fixture.h"

namespace {

using testsupport::CustomDevices;
using timer::g;
using Words = std::vector<uint32_t>;

// Words packed by hand from the layouts in timer.h, against the builders.
TEST(CommandBuilders, PackTheFieldsWhereTheLayoutPutsThem) {
    // One row of the table: the word a builder returned and the same word written out in hex by
    // hand. The expected value is never computed from shifts, so a mistake in a builder's shift or
    // mask can't repeat itself on both sides.
    struct Case {
        const char* name;
        uint32_t built;
        uint32_t expected;
    };
    // The command code is the top byte and the fields fill the 24 bits below. Moving port 3,
    // channel 2 to port 5, channel 7 packs the source as 3 * 16 + 2 = 0x032 from bit 12 and the
    // target as 5 * 16 + 7 = 0x057 from bit 0, giving 0x9C032057. In the wide rows, channel 0x12
    // is cut to 2 and flags 0x1FF to 0xFF, and tempo 0x1000000 loses its only set bit, which
    // leaves the bare code 0x89000000.
    const Case cases[] = {
        {"channel filter: port 16-22, channel 12-15, flags 0-7", TimerCmdChannelFilter(0x7F, 0xF, 0x85),
         0x817FF085},
        {"transpose one channel", TimerCmdTranspose(18, 5, 3), 0x82125003},
        {"transpose down: signed low byte", TimerCmdTranspose(1, 0, -1), 0x820100FF},
        {"transpose all: bits 12-23 all ones", TimerCmdTransposeGlobal(-2), 0x82FFF0FE},
        {"left level", TimerCmdLeftLevel(3, 0x8000), 0x83038000},
        {"right level", TimerCmdRightLevel(31, 0xFFFF), 0x841FFFFF},
        {"velocity percent", TimerCmdVelocityPercent(2, 120), 0x85020078},
        {"reset output", TimerCmdResetOutput(), 0x86000000},
        {"tick rate: word16 8-23, lock 0-7", TimerCmdTickRate(1000, 1), 0x8703E801},
        {"ticks per whole", TimerCmdTicksPerWhole(1920, 0), 0x88078000},
        {"tempo 500000 us per quarter", TimerCmdTempo(500000), 0x8907A120},
        {"tempo multiplier 2", TimerCmdTempo(2), 0x89000002},
        {"click port: byte 8-15", TimerCmdClickPort(5), 0x8A000500},
        {"click channel", TimerCmdClickChannel(3), 0x8B000300},
        {"accent velocity", TimerCmdAccentVelocity(127), 0x8C007F00},
        {"beat velocity", TimerCmdBeatVelocity(64), 0x8D004000},
        {"accent note", TimerCmdAccentNote(76), 0x8E004C00},
        {"beat note", TimerCmdBeatNote(77), 0x8F004D00},
        {"count-in", TimerCmdCountIn(2), 0x90000200},
        {"flags mask: word16 8-23", TimerCmdFlagsMask(0x0006), 0x91000600},
        {"flags", TimerCmdFlags(0x0002), 0x92000200},
        {"meter 3/8: beats 16-23, exponent 8-15", TimerCmdMeter(3, 3), 0x93030300},
        {"locate: tick 0-23", TimerCmdLocate(0x420), 0x96000420},
        {"thru route: port 16-22, channel 12-15", TimerCmdThruRoute(2, 4), 0x97024000},
        {"clear filters", TimerCmdClearFilters(), 0x98000000},
        {"reopen output", TimerCmdReopenOutput(), 0x99000000},
        {"enable output", TimerCmdEnableOutput(), 0x9A000000},
        {"disable output", TimerCmdDisableOutput(), 0x9B000000},
        {"move channel: source 12-22, target 0-10", TimerCmdMoveChannel(3, 2, 5, 7), 0x9C032057},
        {"tempo ratio: divisor 12-23, multiplier 0-11", TimerCmdTempoRatio(2, 1), 0x9D002001},
        {"inject input", TimerCmdInjectInput(0x403C90), 0x9E403C90},
        // Arguments wider than their field are cut to it, never spilling
        // into the neighbouring field or the code.
        {"wide channel and flags", TimerCmdChannelFilter(1, 0x12, 0x1FF), 0x810120FF},
        {"wide level", TimerCmdLeftLevel(0x81, 0x12345), 0x83012345},
        {"wide target of a move", TimerCmdMoveChannel(0, 0, 0xFF, 0x1F), 0x9C0007FF},
        {"wide ratio", TimerCmdTempoRatio(0x1001, 0x1002), 0x9D001002},
        {"wide tempo", TimerCmdTempo(0x1000000), 0x89000000},
        {"wide injected message", TimerCmdInjectInput(0x7F403C90), 0x9E403C90},
    };
    // A mismatch doesn't end the loop, so one run reports every wrong row, each under its name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.built, c.expected);
    }
}

// Ports 0-3: the sim's mapper, then custom devices 0-2.
class CommandRoundTrip : public SimTest {
public:
    void SetUp() override {
        SimTest::SetUp();
        Fresh();
    }
    void TearDown() override {
        FreeBuffers();
        SimTest::TearDown();
    }

    // Builds the whole starting state again: simulator, devices, engine and two empty buffers.
    // SetUp calls it once and the round trip test calls it before each run, so no run sees what an
    // earlier command left behind. The old buffers are freed before the simulator is installed
    // again. The time of 50000 ms matters to the locate case: tick 960 at 96 ticks a second is
    // 10000 ms into the song, so the clock offset must come out as 40000.
    void Fresh() {
        FreeBuffers();
        TimerSimInstall();
        CustomDevices::Install(3);
        InitializeDll(Window());
        TimerSimSetTime(50000);
        play_ = AllocCircularBuffer(64);
        record_ = AllocCircularBuffer(64);
    }
    // Clears the engine's pointers before the buffers they may name are freed. The null tests
    // allow the first call, when nothing is allocated yet, and resetting both members keeps a
    // later call, from Fresh or TearDown, from freeing the same buffer twice.
    void FreeBuffers() {
        g.PlayBuffer = nullptr;
        g.RecordBuffer = nullptr;
        if (play_) FreeCircularBuffer(play_);
        if (record_) FreeCircularBuffer(record_);
        play_ = record_ = nullptr;
    }
    // Returns the open ports as a mask with bit p for port p, the same form the enable and reopen
    // cases pass as their value. Scanning all 32 ports means a port opened by mistake shows up
    // too. In the reopen case ports 2 and 3 are open beforehand, so a result of 0b0011 also proves
    // that they were closed.
    static uint32_t OpenPorts() {
        uint32_t mask = 0;
        for (uint32_t p = 0; p < 32; ++p) mask |= timer::PortIsOpen(p) ? 1u << p : 0u;
        return mask;
    }
    // The short messages that reached port p (p >= 1: custom device p - 1).
    static Words At(uint32_t port) { return CustomDevices::Messages(port - 1); }
    // Gives the lParam of the newest posted message of this kind. With none posted it returns
    // 0xDEAD, which no case expects, so a missing message fails the comparison instead of calling
    // back() on an empty vector.
    static uint32_t LastPosted(uint32_t message) {
        const auto posted = Messages(message);
        return posted.empty() ? 0xDEADu : posted.back().lParam;
    }
    // Counts the entries that are not zero over the whole table. A count of 1 together with the
    // right value at the addressed entry shows that the command touched no other channel.
    static uint32_t FiltersSet() {
        uint32_t n = 0;
        for (auto& f : g.ChannelFilter) n += f != 0;
        return n;
    }
    static uint32_t TranspositionsSet() {
        uint32_t n = 0;
        for (auto& t : g.ChannelTranspose) n += t != 0;
        return n;
    }
    // Queues a word in the play buffer at the given tick. The word goes into both fields that
    // follow the tick. A failed put ends only this helper, since a fatal assertion returns from
    // the function it stands in; the test body carries on with the failure recorded.
    void Put(int32_t tick, uint32_t word) {
        const EventRecord ev{tick, word, word, 0, 0};
        PutEvent(play_, &ev);
        ASSERT_EQ(play_->PutFailed, 0);
    }

    // Both buffers belong to the fixture and are null whenever nothing is allocated, which
    // FreeBuffers relies on.
    CircularBuffer* play_ = nullptr;
    CircularBuffer* record_ = nullptr;
};

// One command with its preparation and the check of its effect. The same row serves both ways of
// delivery, so value is also the second argument of MidiMessage when the command is sent at once.
struct RoundTrip {
    const char* name;
    uint32_t word;
    int32_t value;  // through the buffer: the Tick of the command's event
    // Before the command; may queue events that play after it.
    std::function<void(CommandRoundTrip&)> setup;
    std::function<void()> check;
};

// Runs each row twice, first through MidiMessage and then as an event played from the buffer, and
// applies the same check to both. A command that works on only one of the two paths therefore
// fails under a trace that names the path.
TEST_F(CommandRoundTrip, EveryBuilderHasItsEffectAtOnceAndFromTheBuffer) {
    // The index into the filter and transposition tables is port * 16 + channel, here 277. A port
    // above 15 needs the fifth port bit, so a field cut to four bits would land on port 1 and fail
    // the check.
    static constexpr uint32_t kAddr = 17 * 16 + 5;  // port 17, channel 5
    auto nothing = [](CommandRoundTrip&) {};
    const RoundTrip cases[] = {
        {"channel filter", TimerCmdChannelFilter(17, 5, TIMER_FILTER_MUTE), 0, nothing,
         [&] {
             EXPECT_EQ(g.ChannelFilter[kAddr], TIMER_FILTER_MUTE);
             EXPECT_EQ(FiltersSet(), 1u);
         }},
        {"transpose one channel", TimerCmdTranspose(17, 5, -3), 0, nothing,
         [&] {
             // The word carries -3 as the low byte 0xFD, so reading back -3 rather than 253 shows
             // that the byte was sign-extended.
             EXPECT_EQ(g.ChannelTranspose[kAddr], -3);
             EXPECT_EQ(TranspositionsSet(), 1u);
             EXPECT_EQ(g.GlobalTranspose, 0);
         }},
        {"transpose all", TimerCmdTransposeGlobal(-2), 0, nothing,
         [&] {
             EXPECT_EQ(g.GlobalTranspose, -2);
             EXPECT_EQ(TranspositionsSet(), 0u);
         }},
        {"left level", TimerCmdLeftLevel(2, 0x1234), 0, nothing,
         [&] {
             EXPECT_EQ(g.PortVolumes[2].LeftLevel, 0x1234);
             EXPECT_EQ(g.PortVolumes[2].RightLevel, 0xFFFF);  // as reset
         }},
        {"right level", TimerCmdRightLevel(2, 0x4321), 0, nothing,
         [&] {
             EXPECT_EQ(g.PortVolumes[2].RightLevel, 0x4321);
             EXPECT_EQ(g.PortVolumes[2].LeftLevel, 0xFFFF);
         }},
        {"velocity percent", TimerCmdVelocityPercent(3, 120), 0, nothing,
         [&] { EXPECT_EQ(g.PortVolumes[3].VelocityPercent, 120); }},
        {"reset output", TimerCmdResetOutput(), 0,
         [](CommandRoundTrip&) {
             // Port 1 must be open to receive the reset, and the filter and transposition are made
             // non-zero so that their clearing can be seen. The log is emptied last, which drops
             // whatever opening the port sent.
             EnableSound(0b10);
             g.ChannelFilter[kAddr] = 1;
             g.GlobalTranspose = 4;
             CustomDevices::ClearLog();
         },
         [&] {
             EXPECT_EQ(FiltersSet(), 0u);
             EXPECT_EQ(g.GlobalTranspose, 0);
             const Words sent = At(1);
             // Has to be fatal, because back() on an empty vector is undefined.
             ASSERT_FALSE(sent.empty());
             EXPECT_EQ(sent.back(), 0xFFu);  // System Reset, last
         }},
        {"tick rate", TimerCmdTickRate(1000, 1), 0, nothing,
         [&] {
             EXPECT_EQ(g.TickRate, 1000);
             EXPECT_EQ(g.TickRateLocked, 1u);
         }},
        {"ticks per whole", TimerCmdTicksPerWhole(1920, 0), 0,
         [](CommandRoundTrip&) { g.TickRateLocked = 1; },
         [&] {
             EXPECT_EQ(g.TicksPerWhole, 1920);
             // The setup turned the lock on, so zero here comes from the lock byte of the word and
             // not from the reset state.
             EXPECT_EQ(g.TickRateLocked, 0u);
         }},
        {"tempo", TimerCmdTempo(500000), 0, nothing,
         [&] {
             // Four quarters of 500000 us make a whole note of 2000000 us. At 96 ticks per whole
             // note that is 96 / 2 s = 48 ticks a second.
             EXPECT_EQ(g.WholeNoteUs, 2000000u);
             EXPECT_EQ(g.TickRate, 48);  // 96 ticks per whole note, unlocked
             EXPECT_EQ(LastPosted(WM_TEMPOMETER), 500000u);
         }},
        {"tempo multiplier", TimerCmdTempo(3), 0, nothing, [&] { EXPECT_EQ(g.TempoMultiplier, 3u); }},
        {"click port", TimerCmdClickPort(7), 0, nothing, [&] { EXPECT_EQ(g.ClickPort, 7u); }},
        {"click channel", TimerCmdClickChannel(3), 0, nothing,
         [&] {
             EXPECT_EQ(g.ClickChannel, 3);
             // The low byte of the prepared message is the note-on status 0x90 with channel 3
             // added, so changing the channel must also rebuild the message.
             EXPECT_EQ(g.AccentOnMsg & 0xFF, 0x93u);
         }},
        {"accent velocity", TimerCmdAccentVelocity(100), 0, nothing,
         [&] { EXPECT_EQ(g.AccentVelocity, 100); }},
        {"beat velocity", TimerCmdBeatVelocity(80), 0, nothing, [&] { EXPECT_EQ(g.BeatVelocity, 80); }},
        {"accent note", TimerCmdAccentNote(76), 0, nothing, [&] { EXPECT_EQ(g.AccentNote, 76); }},
        {"beat note", TimerCmdBeatNote(77), 0, nothing, [&] { EXPECT_EQ(g.BeatNote, 77); }},
        {"count-in", TimerCmdCountIn(3), 0, nothing, [&] { EXPECT_EQ(g.CountInMeasures, 3); }},
        {"flags mask", TimerCmdFlagsMask(TIMER_FLAG_ACCENT | TIMER_FLAG_THRU), 0, nothing,
         [&] { EXPECT_EQ(g.PlayFlagsMask, TIMER_FLAG_ACCENT | TIMER_FLAG_THRU); }},
        {"flags", TimerCmdFlags(TIMER_FLAG_ACCENT | TIMER_FLAG_THRU | TIMER_FLAG_BEAT_CLICKS), 0,
         [](CommandRoundTrip&) { g.PlayFlagsMask = TIMER_FLAG_ACCENT | TIMER_FLAG_THRU; },
         [&] {
             // The word also asks for beat clicks, but the mask set beforehand admits just accent
             // and thru, so the third flag must be missing here.
             EXPECT_EQ(g.PlayFlags, TIMER_FLAG_ACCENT | TIMER_FLAG_THRU);
             EXPECT_EQ(g.MetronomeOn, 1u);
             EXPECT_EQ(g.ThruEnabled, 1u);
         }},
        {"meter", TimerCmdMeter(3, 3), 0, nothing,
         [&] {
             EXPECT_EQ(g.BeatsPerMeasure, 3);
             // The meter carries the beat unit as a power of two: exponent 3 gives 2^3 = 8. The
             // posted value keeps the packed form, with beats in bits 16-23 and the exponent in
             // bits 8-15.
             EXPECT_EQ(g.BeatUnit, 8);
             EXPECT_EQ(LastPosted(WM_TEMPOMETER), 0x030300u);
         }},
        {"locate", TimerCmdLocate(960), 0, nothing,
         [&] { EXPECT_EQ(g.ClockOffsetMs, 50000 - 10000); }},  // tick 960 at 96 a second
        {"thru route", TimerCmdThruRoute(9, 4), 0, nothing,
         [&] {
             EXPECT_EQ(g.ThruPort, 9);
             EXPECT_EQ(g.ThruChannel, 4);
         }},
        {"clear filters", TimerCmdClearFilters(), 0,
         [](CommandRoundTrip&) {
             g.ChannelFilter[kAddr] = 1;
             g.TempoOverride = 1;
         },
         [&] {
             EXPECT_EQ(FiltersSet(), 0u);
             EXPECT_EQ(g.TempoOverride, 0u);
         }},
        {"reopen output", TimerCmdReopenOutput(), 0b0011, [](CommandRoundTrip&) { EnableSound(0b1100); },
         [&] { EXPECT_EQ(OpenPorts(), 0b0011u); }},
        {"enable output", TimerCmdEnableOutput(), 0b0101, nothing,
         [&] {
             // The mask 0b0101 travels as the value, so through the buffer it is an event at tick
             // 5. It leaves a gap at port 1, which tells a mask apart from a count of ports.
             EXPECT_EQ(OpenPorts(), 0b0101u);
             EXPECT_EQ(g.SoundEnabled, 1u);
         }},
        {"disable output", TimerCmdDisableOutput(), 0, [](CommandRoundTrip&) { EnableSound(0b0011); },
         [&] {
             EXPECT_EQ(OpenPorts(), 0u);
             EXPECT_EQ(g.SoundEnabled, 0u);
         }},
        {"move channel: a queued note plays on the target", TimerCmdMoveChannel(1, 2, 3, 4), 0,
         [](CommandRoundTrip& t) {
             // Opens ports 1 and 3, the source and the target of the move, so that a note sent to
             // either would be logged.
             EnableSound(0b1010);
             CustomDevices::ClearLog();
             g.PlayBuffer = t.play_;
             // Tick 1 puts the note after the command, which sits at tick 0 in the buffered run.
             // In the other run the note is already waiting when the command is sent.
             t.Put(1, 0x01403C92);  // port 1, channel 2
         },
         [&] {
             // The port byte changes from 1 to 3 and the channel nibble from 2 to 4, while note
             // 0x3C and velocity 0x40 stay. Comparing the whole list also rules out a second copy
             // or any other message on the target.
             EXPECT_EQ(At(3), Words{0x03403C94});
             for (uint32_t m : At(1)) EXPECT_NE(m & 0xF0, 0x90u) << m;  // only its silencing
         }},
        {"tempo ratio", TimerCmdTempoRatio(3, 2), 0, nothing,
         [&] {
             EXPECT_EQ(g.TempoRatioDen, 3u);
             EXPECT_EQ(g.TempoRatioNum, 2u);
         }},
        {"inject input: recorded as from device 0", TimerCmdInjectInput(0x403C90), 0,
         [](CommandRoundTrip& t) {
             // Recording has to be running before the command arrives, because the check reads the
             // injected message back from record_.
             ASSERT_EQ(StartRecord(0, Window(), t.play_, t.record_, -1, -1, 0, 0), 1u);
         },
         [&] {
             // The top byte of the recorded message is 0 for device 0, above the three injected
             // bytes. The second take must fail, which shows that the message was recorded exactly
             // once.
             EventRecord ev{};
             ASSERT_EQ(GetEvent(record_, &ev), 1u);
             EXPECT_EQ(ev.ForwardMessage, 0x00403C90u);
             EXPECT_EQ(GetEvent(record_, &ev), 0u);
         }},
    };
    for (const RoundTrip& c : cases) {
        for (const bool buffered : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (buffered ? ", from the play buffer" : ", at once"));
            // The order of steps matters. Fresh empties the buffers, then the command is queued,
            // and only then does setup run, so events it queues stand behind the command. Setup
            // still comes before the command takes effect, since nothing plays until GoToTime
            // below.
            Fresh();
            if (buffered) Put(c.value, c.word);
            c.setup(*this);
            if (!buffered) MidiMessage(c.word, c.value);
            // Plays what is queued (through the buffer: the command first).
            if (!IsBufEmpty(play_)) GoToTime(0, Window(), play_, 1);
            c.check();
        }
    }
}

}  // namespace
