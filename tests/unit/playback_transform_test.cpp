// The output transform between the play buffer and a port: filters,
// transposition, velocity scaling, note tracking.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "engine/state.h"
#include "midiout/note_tracking.h"
#include "playback/transform.h"
#include "support/custom_devices.h"
#include "support/sim_fixture.h"

namespace {

using testsupport::CustomDevices;
using timer::g;

// A byte copy of the whole engine state. Comparing two copies shows a change in any field,
// including ones the test does not know by name.
std::vector<unsigned char> EngineBytes() {
    std::vector<unsigned char> bytes(sizeof(g));
    std::memcpy(bytes.data(), static_cast<const void*>(&g), sizeof(g));
    return bytes;
}

// Ports 1 and 2 are custom devices 0 and 1; port 1 is open, port 2 closed.
class PlaybackTransform : public SimTest {
protected:
    // The two bits open port 0, the mapper, and port 1, leaving port 2 closed. The log is cleared
    // last so that a test sees only its own messages.
    void SetUp() override {
        SimTest::SetUp();
        CustomDevices::Install(2);
        timer::ResetOutputTables();
        EnableSound(0b11);
        CustomDevices::ClearLog();
    }

    // Gathers the output of both custom devices and the mapper, so a message that strays to
    // another port is noticed too. The result is grouped by device, not in overall send order.
    static std::vector<uint32_t> Sent() {
        std::vector<uint32_t> all = CustomDevices::Messages(0);
        for (uint32_t m : CustomDevices::Messages(1)) all.push_back(m);
        for (uint32_t m : OutMessages(TIMER_SIM_MAPPER)) all.push_back(m);
        return all;
    }

    // The notes in the set of a channel index, checked against its count.
    static std::vector<uint32_t> Tracked(uint32_t index) {
        std::vector<uint32_t> notes;
        for (uint32_t n = 0; n < 128; ++n) {
            // Each channel has 128 bits in 32-bit words: note 61 is bit 29 of word 1.
            if (g.NoteBits[index][n / 32] & (1u << (n % 32))) notes.push_back(n);
        }
        EXPECT_EQ(g.NoteCount[index], notes.size()) << "count of index " << index;
        return notes;
    }
};

struct TransformCase {
    const char* name;
    // From the top byte down: port, velocity or controller value, note or controller number,
    // status. 0x01643C90 is port 1, velocity 100, note 60, note-on for channel 0.
    uint32_t word;
    int8_t channelTranspose = 0;
    int8_t globalTranspose = 0;
    // A negative percentage leaves the velocity alone, while 0 scales it to 0.
    int32_t velocityPercent = -1;
    // Bit 0 drops program changes, bit 1 CC 7, bit 2 CC 10, and bit 7 mutes the channel.
    uint8_t filter = 0;
    std::optional<uint32_t> sent;     // the word that goes out, if any
    std::optional<uint32_t> tracked;  // the note left in the set, if any
};

TEST_F(PlaybackTransform, OneWordPerCase) {
    // In the first case note 60 + 2 - 1 = 61 (0x3D) and velocity 100 x 50 / 100 = 50 (0x32).
    // Scaling truncates: 127 x 99 / 100 = 125 (0x7D). Note 0 is dropped by its number before
    // transposition, so +5 does not rescue it, whereas note 12 moved down to 0 does go out. 120 +
    // 4 + 4 = 128 is out of range and is neither sent nor tracked.
    const TransformCase cases[] = {
        {"transposed and scaled", 0x01643C90, 2, -1, 50, 0, 0x01323D90, 61},
        {"note 0 dropped whole", 0x01640090, 5, 0, 50, 0, std::nullopt, std::nullopt},
        {"transposed down to note 0", 0x01400C90, -12, 0, -1, 0, 0x01400090, 0},
        {"99 percent", 0x017F3C90, 0, 0, 99, 0, 0x017D3C90, 60},
        {"negative percent leaves velocity", 0x017F3C90, 0, 0, -2, 0, 0x017F3C90, 60},
        {"0 percent", 0x01643C90, 0, 0, 0, 0, 0x01003C90, 60},
        {"scaled velocity capped at 127", 0x01643C90, 0, 0, 200, 0, 0x017F3C90, 60},
        {"note-off velocity scaled, not in set", 0x01403C80, 0, 0, 50, 0, 0x01203C80, std::nullopt},
        {"transposed above 127 left out", 0x01407890, 4, 4, -1, 0, std::nullopt, std::nullopt},
        {"transposed below 0 left out", 0x01400590, -10, 0, -1, 0, std::nullopt, std::nullopt},
        {"velocity 0 note-on is sounding", 0x01003C90, 0, 0, -1, 0, 0x01003C90, 60},
        {"volume filter drops CC 7", 0x016407B1, 0, 0, -1, 0x02, std::nullopt, std::nullopt},
        {"volume filter passes CC 8", 0x016408B1, 0, 0, -1, 0x02, 0x016408B1, std::nullopt},
        {"pan filter drops CC 10", 0x01400AB1, 0, 0, -1, 0x04, std::nullopt, std::nullopt},
        {"pan filter passes CC 7", 0x016407B1, 0, 0, -1, 0x04, 0x016407B1, std::nullopt},
        {"program filter drops program change", 0x000005C0, 0, 0, -1, 0x01, std::nullopt, std::nullopt},
        {"controller filters pass program change", 0x000005C0, 0, 0, -1, 0x06, 0x000005C0, std::nullopt},
        {"muted channel still tracks", 0x01643C90, 0, 0, -1, 0x80, std::nullopt, 60},
        {"mute needs a status byte", 0x01403C10, 0, 0, -1, 0x80, 0x01403C10, std::nullopt},
        {"bits 3 to 6 have no effect", 0x01643C90, 0, 0, -1, 0x78, 0x01643C90, 60},
        {"key pressure untouched", 0x01403CA0, 2, 1, 50, 0, 0x01403CA0, std::nullopt},
        {"closed port tracks, sends nothing", 0x02643C90, 0, 0, -1, 0, std::nullopt, 60},
    };
    for (const TransformCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t port = c.word >> 24;
        // Sixteen channels per port: port 1, channel 0 is index 16.
        const uint32_t index = port * 16 + (c.word & 0x0F);
        // Clears the notes tracked by the previous case, since many cases share index 16.
        timer::ResetOutputTables();
        CustomDevices::ClearLog();
        TimerSimClearOutLog(TIMER_SIM_MAPPER);
        g.ChannelTranspose[index] = c.channelTranspose;
        g.GlobalTranspose = c.globalTranspose;
        g.PortVolumes[port].VelocityPercent = c.velocityPercent;
        g.ChannelFilter[index] = c.filter;

        timer::TransformAndSend(c.word);

        // A case without an expected word requires an empty log, not merely the absence of one
        // message.
        EXPECT_EQ(Sent(), c.sent ? std::vector<uint32_t>{*c.sent} : std::vector<uint32_t>{});
        EXPECT_EQ(Tracked(index), c.tracked ? std::vector<uint32_t>{*c.tracked} : std::vector<uint32_t>{});
    }
}

TEST_F(PlaybackTransform, TrackingFollowsTheNoteAsSent) {
    g.ChannelTranspose[16] = 2;
    g.GlobalTranspose = -1;
    g.PortVolumes[1].VelocityPercent = 50;

    timer::TransformAndSend(0x01643C90);
    // The same note again changes nothing in the set: it is still held once with a count of 1, so
    // the single note-off below empties it.
    timer::TransformAndSend(0x01643C90);
    EXPECT_EQ(Tracked(16), std::vector<uint32_t>{61});
    EXPECT_EQ(g.NoteBits[16][1], 1u << 29);

    // The note-off for note 60 goes out, and is tracked, at the same pitch.
    timer::TransformAndSend(0x01403C80);
    EXPECT_TRUE(Tracked(16).empty());
    EXPECT_EQ(CustomDevices::Messages(0), (std::vector<uint32_t>{0x01323D90, 0x01323D90, 0x01203D80}));
}

// Unlike a muted channel or a closed port, which still track the note, disabled sound stops the
// word before tracking.
TEST_F(PlaybackTransform, SoundOffDropsEverythingUntracked) {
    g.SoundEnabled = 0;
    timer::TransformAndSend(0x01643C90);
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(Tracked(16).empty());
}

TEST_F(PlaybackTransform, PortsBeyondTheTablesTouchNothing) {
    for (uint32_t word : {0x20643C90u, 0x28643C90u, 0x7F643C90u, 0x7F0005C0u}) {
        SCOPED_TRACE(word);
        // Set before the snapshot, so that this write is not taken for a change made by the call.
        g.GlobalTranspose = 3;
        const std::vector<unsigned char> before = EngineBytes();
        timer::TransformAndSend(word);
        EXPECT_TRUE(Sent().empty());
        // Compared inside EXPECT_TRUE so that a failure does not print both byte vectors.
        EXPECT_TRUE(EngineBytes() == before) << "engine state changed";
    }
}

}  // namespace
