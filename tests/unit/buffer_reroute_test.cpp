// Re-routing the queued events of one port and channel to another.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "buffer/event_buffer.h"
#include "support/sim_fixture.h"
#include "timer.h"
#include "timer_sim.h"

namespace {

using timer::RerouteQueuedEvents;

// Queues events, calls RerouteQueuedEvents and compares the message words, the other event fields
// and the buffer header with what they were. The tests cover the bit layout of a single event, the
// range of slots walked in a wrapped ring, and the empty and null cases. Buffers come from Make,
// which records them in owned_ so that TearDown can free them all before the base fixture goes
// down; a test may therefore make several and must not free them itself.
class RerouteTest : public SimTest {
protected:
    void TearDown() override {
        for (CircularBuffer* b : owned_) FreeCircularBuffer(b);
        SimTest::TearDown();
    }
    CircularBuffer* Make(uint32_t count) {
        CircularBuffer* b = AllocCircularBuffer(count);
        owned_.push_back(b);
        return b;
    }
    std::vector<CircularBuffer*> owned_;
};

TEST_F(RerouteTest, RewritesPortAndChannelOfMatchingWords) {
    struct Case {
        const char* name;
        uint16_t source, target;
        uint32_t forward, backward;
        uint32_t forwardAfter, backwardAfter;
    };
    // An address holds the channel in its low 4 bits and the port in the 7 bits above; a message
    // word has the channel in bits 0 to 3 and the port in bits 24 to 30. So 0x032 matches
    // 0x03403C92, and 0x057 turns it into 0x05403C97, keeping the 9 beside the channel. Higher
    // address bits drop out: 0xF832 acts as 0x032. In the last case the backward word 0xFFFFFFFF
    // loses just those 11 bits and becomes 0x80FFFFF0.
    const Case cases[] = {
        {"note-on port 3 ch 2 to port 5 ch 7", 0x032, 0x057, 0x03403C92, 0x03003C82, 0x05403C97, 0x05003C87},
        {"other channel untouched", 0x032, 0x057, 0x03403C93, 0x03003C83, 0x03403C93, 0x03003C83},
        {"other port untouched", 0x032, 0x057, 0x04403C92, 0x03003C82, 0x04403C92, 0x03003C82},
        {"backward word follows whatever it addressed", 0x032, 0x057, 0x03403C92, 0x11003C8A, 0x05403C97,
         0x05003C87},
        {"only the forward word decides", 0x032, 0x057, 0x11403C92, 0x03003C82, 0x11403C92, 0x03003C82},
        {"bit 31 is ignored and kept", 0x032, 0x057, 0x83123452, 0x03000000, 0x85123457, 0x05000007},
        {"bits above the address are ignored", 0xF832, 0x7857, 0x03403C92, 0x03003C82, 0x05403C97,
         0x05003C87},
        {"highest port and channel", 0x7FF, 0x000, 0x7F403C9F, 0xFFFFFFFF, 0x00403C90, 0x80FFFFF0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CircularBuffer* b = Make(12);
        const EventRecord e{42, c.forward, c.backward, 7, 8};
        PutEvent(b, &e);
        RerouteQueuedEvents(c.source, b, c.target);
        EventRecord out;
        ASSERT_EQ(GetEvent(b, &out), 1u);
        EXPECT_EQ(out.ForwardMessage, c.forwardAfter);
        EXPECT_EQ(out.BackwardMessage, c.backwardAfter);
        EXPECT_EQ(out.Tick, 42);
        EXPECT_EQ(out.ForwardValue, 7u);
        EXPECT_EQ(out.BackwardValue, 8u);
    }
}

// After the ring has wrapped, in both directions: every stored event (ahead
// of the cursor and behind it) is rewritten, and so is the free slot at the
// far end of the walk; the slot at the near end and the header are not.
TEST_F(RerouteTest, WalksEveryStoredEventAndTheFarFreeSlot) {
    constexpr uint32_t kFrom = 0x03403C92, kTo = 0x05403C97;
    for (int32_t dir : {1, -1}) {
        SCOPED_TRACE("direction " + std::to_string(dir));
        CircularBuffer* b = Make(12);
        CBufSetDir(b, dir);
        int32_t tick = 0;
        EventRecord out;
        for (int round = 0; round < 20; ++round) {  // wraps the 12 slots
            while (!IsBufFull(b)) {
                const EventRecord e{tick, kFrom, kFrom, 0, 0};
                // Ticks rise when running forward and fall when running backward, so each new
                // event lies further along in the direction of play.
                tick += dir;
                PutEvent(b, &e);
            }
            GetEvent(b, &out);
        }
        // Both sides must hold events, or the check below would not cover slots on each side of
        // the cursor.
        ASSERT_GT(b->ForwardCount, 0u);
        ASSERT_GT(b->BackwardCount, 0u);
        // Running forward, BackwardEnd is the free slot that gets rewritten and ForwardEnd the one
        // spared; running backward they swap. Both are given a matching word, so the only thing
        // that can spare one is the extent of the walk.
        EventRecord* farEnd = dir > 0 ? b->BackwardEnd : b->ForwardEnd;
        EventRecord* nearEnd = dir > 0 ? b->ForwardEnd : b->BackwardEnd;
        farEnd->ForwardMessage = kFrom;
        nearEnd->ForwardMessage = kFrom;
        // This copies the header alone; the slots are reached through its pointers, so rewriting
        // them does not upset the comparison.
        const CircularBuffer before = *b;

        RerouteQueuedEvents(0x032, b, 0x057);

        EXPECT_EQ(std::memcmp(&before, b, sizeof before), 0) << "no count or position moves";
        EXPECT_EQ(farEnd->ForwardMessage, kTo);
        EXPECT_EQ(nearEnd->ForwardMessage, kFrom);
        // Every event between the ends, whichever side it is on.
        for (EventRecord* p = b->BackwardEnd;;) {
            // Stepping before the test leaves out BackwardEnd itself, and ForwardEnd stops the
            // loop. DataEnd is one past the last slot, so slot 11 is followed by slot 0.
            p = p + 1 == b->DataEnd ? b->DataStart : p + 1;
            if (p == b->ForwardEnd) break;
            EXPECT_EQ(p->ForwardMessage, kTo) << "slot " << (p - b->DataStart);
            EXPECT_EQ(p->BackwardMessage, kTo) << "slot " << (p - b->DataStart);
        }
    }
}

TEST_F(RerouteTest, EmptyOrNullBufferIsLeftAlone) {
    CircularBuffer* b = Make(12);
    // Matching words in the first and last slots would reveal a walk that ran despite zero stored
    // events; unlike in the wrapped ring, no free slot may change here.
    b->DataStart[0].ForwardMessage = 0x03403C92;
    b->DataStart[11].ForwardMessage = 0x03403C92;
    const CircularBuffer before = *b;
    RerouteQueuedEvents(0x032, b, 0x057);
    EXPECT_EQ(std::memcmp(&before, b, sizeof before), 0);
    EXPECT_EQ(b->DataStart[0].ForwardMessage, 0x03403C92u);
    EXPECT_EQ(b->DataStart[11].ForwardMessage, 0x03403C92u);
    RerouteQueuedEvents(0x032, nullptr, 0x057);
}

}  // namespace
