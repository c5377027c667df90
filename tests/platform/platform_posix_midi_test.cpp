// The posix MIDI devices without a MIDI system: message framing, note
// tracking, the send queue, and what every entry answers when no JACK
// server runs and no ALSA sequencer exists.  Against a real JACK server
// they are tested by tests/jack (scripts/test-jack.sh).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/backend.h"
#include "platform/posix/handle_registry.h"
#include "platform/posix/internal.h"
#include "platform/posix/midi_system.h"
#include "platform/posix/note_set.h"
#include "platform/posix/short_message.h"

namespace {

namespace pm = timer::posix;
namespace mi = timer::posix::midi;

// Lengths count the status byte itself, so 0xC0 gives 2: the status and one data byte. 0 means
// that no short message starts with this byte.
TEST(PosixMidiFraming, LengthFollowsTheStatusByte) {
    struct Case {
        uint32_t status, length;
    } cases[] = {
        {0x00, 0}, {0x45, 0}, {0x7F, 0},             // data bytes start nothing
        {0x80, 3}, {0x9F, 3}, {0xA3, 3}, {0xBF, 3},  // notes, pressure, controllers
        {0xC0, 2}, {0xCF, 2}, {0xD0, 2}, {0xDF, 2},  // program, channel pressure
        {0xE0, 3}, {0xEF, 3},                        // pitch bend
        {0xF0, 0}, {0xF7, 0},                        // system-exclusive: never a short message
        {0xF1, 2}, {0xF2, 3}, {0xF3, 2},             // time code, song position, song select
        {0xF4, 1}, {0xF6, 1}, {0xF8, 1}, {0xFE, 1}, {0xFF, 1}, {0x12345690, 3},  // only the low byte counts
    };
    for (const Case& c : cases) EXPECT_EQ(mi::ShortMessageLength(c.status), c.length) << std::hex << c.status;
}

// The first byte received lands in the lowest byte of the word: 90 3C 64 becomes 0x643C90. The
// number of bytes must equal the length the status calls for, so both a missing and a surplus byte
// are refused.
TEST(PosixMidiFraming, ReceivedBytesArePackedOnlyWhenTheyAreOneShortMessage) {
    struct Case {
        std::vector<unsigned char> bytes;
        bool ok;
        uint32_t packed;
    } cases[] = {
        {{0x90, 0x3C, 0x64}, true, 0x643C90},
        {{0xC5, 0x07}, true, 0x07C5},
        {{0xF8}, true, 0xF8},
        {{0xE0, 0x00, 0x40}, true, 0x4000E0},
        {{0x90, 0x3C}, false, 0},              // too short
        {{0xC5, 0x07, 0x01}, false, 0},        // too long
        {{0x3C, 0x64}, false, 0},              // running status: no status byte
        {{0xF0, 0x7E, 0x7F, 0xF7}, false, 0},  // system-exclusive
        {{}, false, 0},
    };
    for (const Case& c : cases) {
        // Preset to a value no case expects, so a call that returns true without writing the word
        // is caught. After a refusal the word is not looked at.
        uint32_t packed = 0xDEADBEEF;
        EXPECT_EQ(mi::PackShortMessage(c.bytes.data(), c.bytes.size(), &packed), c.ok);
        if (c.ok) {
            EXPECT_EQ(packed, c.packed);
        }
    }
}

// Collects what EmitSilence sends. The set is taken by reference because emitting also clears the
// notes it releases, so a second call on the same set gives a different answer.
std::vector<uint32_t> Silence(mi::NoteSet& notes) {
    std::vector<uint32_t> out;
    mi::EmitSilence(notes, 0, [&](uint32_t m) { out.push_back(m); });
    return out;
}

TEST(PosixMidiSilence, ReleasesExactlyTheNotesLeftSoundingThenEveryChannel) {
    mi::NoteSet notes;
    for (uint32_t m : {0x403C90u, 0x403E90u, 0x003C80u,  // 60 on, 62 on, 60 off
                       0x003E90u,                        // 62 off by velocity 0
                       0x407F91u, 0x400091u,             // ch 1: notes 127 and 0 stay
                       0x40459Fu,                        // ch 15: note 69 stays
                       0x7F40B0u, 0x40C0u})              // controllers and programs are no notes
        mi::TrackNote(notes, m);

    // The order within a channel is part of the check: controller 64 (sustain) at 0 first, so that
    // the pedal cannot hold the notes released next, then the note-offs, then controllers 120 and
    // 123. Channel 1 starts with 0x40B1.
    std::vector<uint32_t> want;
    for (uint32_t ch = 0; ch < 16; ++ch) {
        want.push_back(0xB0 | ch | 64 << 8);
        if (ch == 1) {
            // Keys are released in ascending order, not in the order played: note 127 was sent
            // before note 0. The release velocity is 64, so note 127 on channel 1 ends as
            // 0x407F81.
            want.push_back(0x81 | 0 << 8 | 64 << 16);
            want.push_back(0x81 | 127 << 8 | 64 << 16);
        }
        if (ch == 15) want.push_back(0x8F | 69 << 8 | 64 << 16);
        want.push_back(0xB0 | ch | 120 << 8);
        want.push_back(0xB0 | ch | 123 << 8);
    }
    EXPECT_EQ(Silence(notes), want);
    // Released: a second silence carries only the controllers.
    EXPECT_EQ(Silence(notes).size(), 48u);
}

TEST(PosixMidiSilence, EveryNoteOfEveryChannelIsTracked) {
    mi::NoteSet notes;
    // Velocity 1 is the lowest that still counts as a note-on; with 0 nothing would be left
    // sounding.
    for (uint32_t ch = 0; ch < 16; ++ch)
        for (uint32_t key = 0; key < 128; ++key) mi::TrackNote(notes, 0x90 | ch | key << 8 | 1 << 16);
    // One note-off for each of the 2048 notes on top of the 48 controllers, 2096 in all.
    EXPECT_EQ(Silence(notes).size(), 48u + 16 * 128);
}

TEST(PosixMidiQueue, ManyProducersOneConsumerLoseNothingAndKeepEachOrder) {
    // The 80000 messages far exceed the queue's 1024 places, so producers can meet a full queue
    // and have to retry. An index below 20000 fits in the low 24 bits, which leaves the top byte
    // for the producer's number.
    constexpr uint32_t kProducers = 4, kEach = 20000;
    mi::OutQueue q(1024);
    std::vector<std::thread> producers;
    for (uint32_t p = 0; p < kProducers; ++p)
        producers.emplace_back([&q, p] {
            for (uint32_t i = 0; i < kEach; ++i)
                while (!q.Push(mi::OutEvent{p << 24 | i, 0})) std::this_thread::yield();
        });
    // The index due next from each producer. A lost, repeated or swapped message shows as a
    // mismatch here; the order between different producers is left open.
    std::vector<uint32_t> next(kProducers, 0);
    uint32_t taken = 0;
    while (taken < kProducers * kEach) {
        const mi::OutEvent* e = q.Front();
        if (!e) {
            std::this_thread::yield();
            continue;
        }
        // Read through the pointer before Pop, which gives the entry's place back to the
        // producers.
        const uint32_t p = e->message >> 24, i = e->message & 0xFFFFFF;
        ASSERT_LT(p, kProducers);
        ASSERT_EQ(i, next[p]) << "producer " << p;
        ++next[p];
        q.Pop();
        ++taken;
    }
    for (auto& t : producers) t.join();
    EXPECT_TRUE(q.Drained());
    EXPECT_EQ(q.Front(), nullptr);
}

TEST(PosixMidiQueue, RefusesWhenFullAndTakesAgainOnceEmptied) {
    mi::OutQueue q(8);
    for (uint32_t i = 0; i < 8; ++i) ASSERT_TRUE(q.Push({i, 0}));
    // The refused message must leave no trace: the loop below finds 0 to 7 and then an empty
    // queue, never 99.
    EXPECT_FALSE(q.Push({99, 0}));
    EXPECT_FALSE(q.Drained());
    for (uint32_t i = 0; i < 8; ++i) {
        ASSERT_NE(q.Front(), nullptr);
        EXPECT_EQ(q.Front()->message, i);
        q.Pop();
    }
    EXPECT_TRUE(q.Drained());
    EXPECT_TRUE(q.Push({100, 0}));
    EXPECT_EQ(q.Front()->message, 100u);
}

// A value names one opening of one slot of one kind: not a closed handle,
// not the next handle opened in its slot, not a handle of another kind.
TEST(PosixHandleRegistry, AValueNamesOneOpeningOfOneSlot) {
    using Registry = pm::HandleRegistry<int, 4>;
    Registry r(0xA0000000u);
    Registry::Ref ref, stale;
    // FreeSlot only reports a slot; it is Open that takes it.
    ASSERT_EQ(r.FreeSlot(), 0u);
    const uintptr_t first = r.Open(0);
    ASSERT_EQ(r.Find(first, &ref), &r[0]);
    EXPECT_EQ(ref.slot, 0u);
    EXPECT_EQ(r.FreeSlot(), 1u);
    for (uintptr_t foreign : {first ^ 0x10000000u,             // another kind's tag
                              (first & ~uintptr_t{0xFF}) | 4,  // a slot beyond the table
                              uintptr_t{0}, uintptr_t{1}})
        EXPECT_FALSE(r.Decode(foreign, &stale)) << std::hex << foreign;

    // Closing has two steps. From BeginClose on, the value is no longer found, yet the slot cannot
    // be reused until EndClose.
    EXPECT_TRUE(r.BeginClose(ref));
    EXPECT_FALSE(r.BeginClose(ref)) << "closed twice";
    EXPECT_EQ(r.Find(first, &stale), nullptr) << "found while closing";
    EXPECT_EQ(r.FreeSlot(), 1u) << "a closing slot is not free yet";
    r.EndClose(ref);
    EXPECT_EQ(r.FreeSlot(), 0u);
    EXPECT_EQ(r.Find(first, &stale), nullptr);

    const uintptr_t second = r.Open(0);
    EXPECT_NE(second, first);
    // Decode judges only the form of a value, so the old one still passes. IsOpen and BeginClose
    // are what tell it from the present opening of the same slot.
    ASSERT_TRUE(r.Decode(first, &stale));
    EXPECT_FALSE(r.IsOpen(stale));
    EXPECT_FALSE(r.BeginClose(stale)) << "a stale value closed the new handle";
    EXPECT_EQ(r.Find(second, &ref), &r[0]);
}

TEST(PosixMidiCaps, NamesAreCutTo31CharactersAndPadded) {
    char name[MAXPNAMELEN];
    // Filled with 'x' so that the terminator and the padding up to the last byte can only come
    // from CopyName.
    std::fill(std::begin(name), std::end(name), 'x');
    mi::CopyName(name, "fluidsynth:midi_00");
    EXPECT_STREQ(name, "fluidsynth:midi_00");
    EXPECT_EQ(name[MAXPNAMELEN - 1], '\0');
    const std::string longName = "a2j:Midi Through [14] (playback): Midi Through Port-0";
    mi::CopyName(name, longName);
    EXPECT_EQ(std::string(name), longName.substr(0, 31));
}

// No JACK server and no ALSA sequencer: every entry answers with a result
// code and nothing is thrown.
class PosixMidiNoSystem : public ::testing::Test {
protected:
    // Runs once before the suite's first test, so that the names are in place before any call
    // reaches libjack. The process id makes a running server of that name unlikely, and the second
    // variable keeps libjack from starting one.
    static void SetUpTestSuite() {
        setenv("JACK_DEFAULT_SERVER", ("timer-none-" + std::to_string(getpid())).c_str(), 1);
        setenv("JACK_NO_START_SERVER", "1", 1);
    }
    void SetUp() override {
        if (access("/dev/snd/seq", R_OK | W_OK) == 0) GTEST_SKIP() << "an ALSA sequencer is present";
    }
};

TEST_F(PosixMidiNoSystem, HasNoDevicesAndNoMapper) {
    EXPECT_EQ(pm::MidiOutGetNumDevs(), 0u);
    EXPECT_EQ(pm::MidiInGetNumDevs(), 0u);
    // Set to 1 before each open, so that the 0 found afterwards proves that a failed open clears
    // the handle.
    uintptr_t h = 1;
    EXPECT_EQ(pm::MidiOutOpen(&h, MIDI_MAPPER, 0, 0, 0), MMSYSERR_NODRIVER);
    EXPECT_EQ(h, 0u);
    h = 1;
    EXPECT_EQ(pm::MidiOutOpen(&h, 0, 0, 0, 0), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(h, 0u);
    h = 1;
    EXPECT_EQ(pm::MidiInOpen(&h, 0, nullptr, 0, CALLBACK_FUNCTION), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(h, 0u);
    MIDIOUTCAPSA caps;
    EXPECT_EQ(pm::MidiOutGetDevCaps(MIDI_MAPPER, &caps, sizeof caps), MMSYSERR_NODRIVER);
    // An id of all ones in pointer width gets the mapper's answer, not that of an unknown device
    // number.
    EXPECT_EQ(pm::MidiOutGetDevCaps(~uintptr_t{0}, &caps, sizeof caps), MMSYSERR_NODRIVER);
    EXPECT_EQ(pm::MidiOutGetDevCaps(0, &caps, sizeof caps), MMSYSERR_BADDEVICEID);
}

// Device 0 does not exist here, so a lookup made first would answer MMSYSERR_BADDEVICEID. The
// argument errors show which check comes first.
TEST_F(PosixMidiNoSystem, RefusesBadArgumentsBeforeLookingForDevices) {
    MIDIOUTCAPSA caps;
    EXPECT_EQ(pm::MidiOutGetDevCaps(0, nullptr, sizeof caps), MMSYSERR_INVALPARAM);
    EXPECT_EQ(pm::MidiOutOpen(nullptr, 0, 0, 0, 0), MMSYSERR_INVALPARAM);
    EXPECT_EQ(pm::MidiInOpen(nullptr, 0, nullptr, 0, CALLBACK_FUNCTION), MMSYSERR_INVALPARAM);
    uintptr_t h = 1;
    // The flags too are judged before the device: with valid flags the same mapper open gives
    // MMSYSERR_NODRIVER.
    EXPECT_EQ(pm::MidiOutOpen(&h, MIDI_MAPPER, 0, 0, 0x00010000 /* window */), mi::kInvalFlag);
    EXPECT_EQ(pm::MidiInOpen(&h, 0, nullptr, 0, 0x00050000 /* event */), mi::kInvalFlag);
    EXPECT_EQ(h, 0u);
}

TEST_F(PosixMidiNoSystem, NoValueIsTakenForAnOpenHandle) {
    int local = 0;
    uint32_t v = 0;
    // The values with 0xA and 0xB on top have the shape of registry values for slot 0, though
    // nothing was opened. The address of a local stands for a stray pointer.
    for (uintptr_t bad : {uintptr_t{0}, uintptr_t{1}, uintptr_t{0xFFFFFFFF}, uintptr_t{0xA0000100},
                          uintptr_t{0xB0000100}, reinterpret_cast<uintptr_t>(&local)}) {
        EXPECT_EQ(pm::MidiOutShortMsg(bad, 0x403C90), MMSYSERR_INVALHANDLE) << bad;
        EXPECT_EQ(pm::MidiOutReset(bad), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(pm::MidiOutGetVolume(bad, &v), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(pm::MidiOutSetVolume(bad, 0), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(pm::MidiOutClose(bad), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(pm::MidiInStart(bad), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(pm::MidiInStop(bad), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(pm::MidiInReset(bad), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(pm::MidiInClose(bad), MMSYSERR_INVALHANDLE);
    }
}

}  // namespace
