// The circular event buffer: layout, allocation and release, puts, takes,
// looks and turns, on the simulated platform.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "buffer/event_buffer.h"
#include "engine/platform.h"
#include "engine/state.h"
#include "support/sim_fixture.h"
#include "timer.h"
#include "timer_sim.h"

namespace {

using timer::g;

// Each word has its own base plus the tick, so a record with swapped or half-copied fields fails
// in Same: Ev(1) holds 1, 0x100001, 0x200001, 0x300001 and 0x400001. Steady backward play passes
// negative ticks; the cast to unsigned makes those sums wrap instead of overflowing.
EventRecord Ev(int32_t tick) {
    const uint32_t t = static_cast<uint32_t>(tick);
    return EventRecord{tick, 0x100000u + t, 0x200000u + t, 0x300000u + t, 0x400000u + t};
}

// Comparing bytes is enough because an event is five 32-bit words, 20 bytes, with no padding
// between them.
bool Same(const EventRecord& a, const EventRecord& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Counts in whole events, not bytes. The pointer must lie in this buffer's slots or one past them;
// DataEnd gives Capacity.
std::ptrdiff_t SlotOf(const CircularBuffer* b, const EventRecord* p) {
    return p - b->DataStart;
}

// Owns the buffers a test makes and checks for leaks: the pinned blocks are counted before the
// test and must be back at that number after teardown. A test that frees a buffer itself must get
// it from AllocCircularBuffer, because teardown frees whatever came from Make.
class EventBufferTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        baseBlocks_ = TimerSimPinnedBlocks();
    }
    void TearDown() override {
        // The buffers are released before the count is compared, and both happen while the sim
        // that supplied the memory is still installed.
        for (CircularBuffer* b : owned_) FreeCircularBuffer(b);
        EXPECT_EQ(TimerSimPinnedBlocks(), baseBlocks_) << "pinned blocks leaked";
        SimTest::TearDown();
    }
    CircularBuffer* Make(uint32_t count) {
        CircularBuffer* b = AllocCircularBuffer(count);
        if (b) owned_.push_back(b);
        return b;
    }
    // PutEvent returns the buffer even when it stored nothing, so success shows only in PutFailed.
    // A failed ASSERT here leaves this helper, not the calling test, which then runs on although
    // it is marked as failed.
    void Put(CircularBuffer* b, int32_t tick) {
        const EventRecord e = Ev(tick);
        ASSERT_EQ(PutEvent(b, &e), b);
        ASSERT_EQ(b->PutFailed, 0) << "put of tick " << tick;
    }
    // Takes every event of the current side, in order.
    std::vector<int32_t> TakeAll(CircularBuffer* b) {
        // Draining changes the buffer: each event taken leaves the count of the current side and
        // joins the other side's, which is the history a later turn plays back.
        std::vector<int32_t> ticks;
        EventRecord e;
        while (GetEvent(b, &e)) ticks.push_back(e.Tick);
        return ticks;
    }

    uint32_t baseBlocks_ = 0;
    std::vector<CircularBuffer*> owned_;
};

TEST(EventBufferLayout, HeaderFieldsSitWhereTheHostReadsThem) {
    struct Field {
        const char* name;
        size_t offset;
        size_t expected;
    };
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
    // With 8-byte pointers the compiler aligns DataStart to 16, leaving four bytes of padding
    // after StoredCount, and HeaderMemory to 96, leaving four more after TakenBacklog.
    const Field fields[] = {
        {"PutFailed", offsetof(CircularBuffer, PutFailed), 0},
        {"Reserved", offsetof(CircularBuffer, Reserved), 2},
        {"Capacity", offsetof(CircularBuffer, Capacity), 4},
        {"StoredCount", offsetof(CircularBuffer, StoredCount), 8},
        {"DataStart", offsetof(CircularBuffer, DataStart), 16},
        {"DataEnd", offsetof(CircularBuffer, DataEnd), 24},
        {"ForwardEnd", offsetof(CircularBuffer, ForwardEnd), 32},
        {"BackwardEnd", offsetof(CircularBuffer, BackwardEnd), 40},
        {"Cursor", offsetof(CircularBuffer, Cursor), 48},
        {"SideLimit", offsetof(CircularBuffer, SideLimit), 56},
        {"HistoryLimit", offsetof(CircularBuffer, HistoryLimit), 60},
        {"BackwardCount", offsetof(CircularBuffer, BackwardCount), 64},
        {"ForwardCount", offsetof(CircularBuffer, ForwardCount), 68},
        {"Direction", offsetof(CircularBuffer, Direction), 72},
        {"PendingPeriod", offsetof(CircularBuffer, PendingPeriod), 76},
        {"PendingTakenEvent", offsetof(CircularBuffer, PendingTakenEvent), 80},
        {"PendingInputEvent", offsetof(CircularBuffer, PendingInputEvent), 84},
        {"TakenBacklog", offsetof(CircularBuffer, TakenBacklog), 88},
        {"HeaderMemory", offsetof(CircularBuffer, HeaderMemory), 96},
        {"DataMemory", offsetof(CircularBuffer, DataMemory), 104},
        {"sizeof", sizeof(CircularBuffer), 112},
    };
#else
    // With 4-byte pointers nothing needs padding: five pointers fill 0x0C to 0x1F, four 32-bit
    // fields follow, and Direction lands on 0x30.
    const Field fields[] = {
        {"PutFailed", offsetof(CircularBuffer, PutFailed), 0x00},
        {"Reserved", offsetof(CircularBuffer, Reserved), 0x02},
        {"Capacity", offsetof(CircularBuffer, Capacity), 0x04},
        {"StoredCount", offsetof(CircularBuffer, StoredCount), 0x08},
        {"DataStart", offsetof(CircularBuffer, DataStart), 0x0C},
        {"Cursor", offsetof(CircularBuffer, Cursor), 0x1C},
        {"Direction", offsetof(CircularBuffer, Direction), 0x30},
        {"DataMemory", offsetof(CircularBuffer, DataMemory), 0x48},
        {"sizeof", sizeof(CircularBuffer), 76},
    };
#endif
    for (const Field& f : fields) EXPECT_EQ(f.offset, f.expected) << f.name;
    // The lock word follows the public header and is not part of it.
    EXPECT_GE(offsetof(timer::BufferHeaderBlock, lock), sizeof(CircularBuffer));
}

TEST_F(EventBufferTest, AllocSetsTheHeaderFromTheCount) {
    struct Case {
        uint32_t count, sideLimit, historyLimit;
    };
    // The limits are count / 4 and count / 3, rounded down: 11 gives 2 and 3, while 12 gives 3 and
    // 4. Counts below 4 still allocate, but with SideLimit 0 no put can succeed.
    const Case cases[] = {{0, 0, 0},  {1, 0, 0},  {3, 0, 1},  {4, 1, 1},       {5, 1, 1},
                          {11, 2, 3}, {12, 3, 4}, {13, 3, 4}, {1000, 250, 333}};
    for (const Case& c : cases) {
        SCOPED_TRACE("count " + std::to_string(c.count));
        CircularBuffer* b = Make(c.count);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->Capacity, c.count);
        EXPECT_EQ(b->SideLimit, c.sideLimit);
        EXPECT_EQ(b->HistoryLimit, c.historyLimit);
        EXPECT_EQ(SlotOf(b, b->DataEnd), static_cast<std::ptrdiff_t>(c.count));
        EXPECT_EQ(b->ForwardEnd, b->DataStart);
        EXPECT_EQ(b->BackwardEnd, b->DataStart);
        EXPECT_EQ(b->Cursor, nullptr);
        EXPECT_EQ(b->Direction, 1);
        EXPECT_EQ(b->PutFailed + b->StoredCount + b->ForwardCount + b->BackwardCount, 0u);
        EXPECT_EQ(b->PendingPeriod | b->PendingTakenEvent | b->PendingInputEvent | b->TakenBacklog, 0);
        EXPECT_NE(b->HeaderMemory, 0u);
        EXPECT_NE(b->DataMemory, 0u);
    }
    // Each buffer pins two blocks, header and slots, even for a count of 0, so the nine cases add
    // 18.
    EXPECT_EQ(TimerSimPinnedBlocks(), baseBlocks_ + 2 * std::size(cases));
}

// A platform that logs every memory operation of the sim, naming the block
// (H: first allocated, D: second), and fails the operation asked for.
struct MemoryTrace {
    // The table the hooks forward to. Install sets it, and each test hands it back to
    // InstallPlatform when done.
    static inline const timer::PlatformOps* sim = nullptr;
    static inline std::string log;
    static inline std::string failOp;  // e.g. "lockD"
    // Index 0 is the header block and index 1 the slot block. There is room for one buffer only,
    // so allocated must be 0 again before another buffer is allocated.
    static inline uintptr_t handles[2];
    static inline void* addresses[2];
    static inline uint32_t sizes[2];
    static inline int allocated = 0;
    static inline uint32_t lastAllocSize = 0;
    static inline uintptr_t headerFreeResult = 0;

    static char NameOf(uintptr_t h) { return h == handles[0] ? 'H' : h == handles[1] ? 'D' : '?'; }
    static char NameOfAddress(void* a) { return a == addresses[0] ? 'H' : a == addresses[1] ? 'D' : '?'; }
    // Each entry ends in a space and a refused operation carries an exclamation mark, so a whole
    // run compares as one string, such as "allocH lock!H freeH ".
    static void Log(const char* op, char block) { log += std::string(op) + block + " "; }

    static uintptr_t Alloc(uint32_t size) {
        // Noted before the failure check, so that the size of a refused request can be read as
        // well.
        lastAllocSize = size;
        // The name comes from the number of allocations that succeeded so far; a refused one does
        // not advance it.
        const char block = allocated == 0 ? 'H' : 'D';
        if (failOp == std::string("alloc") + block) {
            Log("alloc!", block);
            return 0;
        }
        const uintptr_t h = sim->memAlloc(size);
        handles[allocated] = h;
        sizes[allocated] = size;
        ++allocated;
        Log("alloc", block);
        return h;
    }
    static void* Lock(uintptr_t h) {
        const char block = NameOf(h);
        if (failOp == std::string("lock") + block) {
            Log("lock!", block);
            return nullptr;
        }
        void* a = sim->memLock(h);
        // Pin and Unpin receive an address instead of a handle, so the address has to be
        // remembered here for NameOfAddress to find the block.
        addresses[block == 'H' ? 0 : 1] = a;
        Log("lock", block);
        return a;
    }
    static void Pin(void* a, uint32_t size) {
        const char block = NameOfAddress(a);
        EXPECT_EQ(size, sizes[block == 'H' ? 0 : 1]) << "pin covers the whole block " << block;
        Log("pin", block);
        sim->memPin(a, size);
    }
    static void Unpin(void* a, uint32_t size) {
        const char block = NameOfAddress(a);
        EXPECT_EQ(size, sizes[block == 'H' ? 0 : 1]) << "unpin covers the whole block " << block;
        Log("unpin", block);
        sim->memUnpin(a, size);
    }
    static void Unlock(uintptr_t h) {
        Log("unlock", NameOf(h));
        sim->memUnlock(h);
    }
    static uintptr_t Free(uintptr_t h) {
        const char block = NameOf(h);
        Log("free", block);
        const uintptr_t r = sim->memFree(h);
        // The block has really been freed by now; only the reported value is replaced, and only
        // for the header, so the test can follow that value without leaking memory.
        return block == 'H' && headerFreeResult ? headerFreeResult : r;
    }

    static timer::PlatformOps Install(const std::string& fail) {
        // Must run while the sim's own table is installed. If the hooks were still in place, sim
        // would lead back to them and each call would recurse without end.
        sim = timer::CurrentPlatform();
        log.clear();
        failOp = fail;
        allocated = 0;
        headerFreeResult = 0;
        handles[0] = handles[1] = 0;
        addresses[0] = addresses[1] = nullptr;
        timer::PlatformOps ops = *sim;
        ops.memAlloc = Alloc;
        ops.memLock = Lock;
        ops.memPin = Pin;
        ops.memUnpin = Unpin;
        ops.memUnlock = Unlock;
        ops.memFree = Free;
        return ops;
    }
};

TEST_F(EventBufferTest, FailedAllocationReleasesWhatWasObtainedInReverse) {
    struct Case {
        const char* fail;
        const char* trace;
    };
    // A step that failed is not undone itself. With lockD the slot block is freed without unpin or
    // unlock, since it never got that far, while the header goes through all three release steps.
    const Case cases[] = {
        {"allocH", "alloc!H "},
        {"lockH", "allocH lock!H freeH "},
        {"allocD", "allocH lockH pinH alloc!D unpinH unlockH freeH "},
        {"lockD", "allocH lockH pinH allocD lock!D freeD unpinH unlockH freeH "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail);
        const timer::PlatformOps ops = MemoryTrace::Install(c.fail);
        timer::InstallPlatform(&ops);
        EXPECT_EQ(AllocCircularBuffer(12), nullptr);
        // Restored on each pass, before the checks, so that the next Install picks up the sim's
        // table and not the hooks.
        timer::InstallPlatform(MemoryTrace::sim);
        EXPECT_EQ(MemoryTrace::log, c.trace);
        EXPECT_EQ(TimerSimPinnedBlocks(), baseBlocks_);
    }
    // The sim's own failure switch, at each of the two allocations.
    for (int32_t after : {0, 1}) {
        // With 0 the header's allocation fails at once; with 1 the header is obtained and the
        // slots fail, so the header has to be given back.
        TimerSimFailPinnedAllocAfter(after);
        EXPECT_EQ(AllocCircularBuffer(12), nullptr) << "after " << after;
        TimerSimFailPinnedAllocAfter(-1);
        EXPECT_EQ(TimerSimPinnedBlocks(), baseBlocks_) << "after " << after;
    }
}

TEST_F(EventBufferTest, AllocThenFreeFollowsTheReleaseOrder) {
    const timer::PlatformOps ops = MemoryTrace::Install("");
    timer::InstallPlatform(&ops);
    CircularBuffer* b = AllocCircularBuffer(12);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(MemoryTrace::log, "allocH lockH pinH allocD lockD pinD ");
    EXPECT_GE(MemoryTrace::sizes[0], sizeof(CircularBuffer) + sizeof(uint32_t))
        << "header block holds the lock";
    EXPECT_EQ(MemoryTrace::sizes[1], 12u * 20u);
    EXPECT_EQ(b->HeaderMemory, MemoryTrace::handles[0]);
    EXPECT_EQ(b->DataMemory, MemoryTrace::handles[1]);
    EXPECT_EQ(static_cast<void*>(b->DataStart), MemoryTrace::addresses[1]);

    MemoryTrace::log.clear();
    MemoryTrace::headerFreeResult = 0x1234;  // the platform's failure value passes through
    EXPECT_EQ(FreeCircularBuffer(b), 0x1234u);
    // The slots go first because their handle and address are stored in the header; releasing the
    // header earlier would mean reading them from freed memory.
    EXPECT_EQ(MemoryTrace::log, "unpinD unlockD freeD unpinH unlockH freeH ");
    timer::InstallPlatform(MemoryTrace::sim);
}

TEST_F(EventBufferTest, CountWhoseSlotBlockOverflows32BitsAllocatesNothing) {
    const timer::PlatformOps ops = MemoryTrace::Install("allocD");
    timer::InstallPlatform(&ops);
    // 214748365 slots of 20 bytes make 4294967300, which is 4 more than 2^32; cut to 32 bits, that
    // would ask for a block of 4 bytes. The empty log shows that the count is refused before even
    // the header is allocated.
    for (uint32_t count : {214748365u, 0x80000000u, 0xFFFFFFFFu}) {
        MemoryTrace::log.clear();
        EXPECT_EQ(AllocCircularBuffer(count), nullptr) << count;
        EXPECT_EQ(MemoryTrace::log, "") << count;
    }
    // The largest count that fits asks for exactly its 32-bit size (and is
    // refused here by the failing platform).
    MemoryTrace::allocated = 0;
    // 214748364 * 20 is 4294967280, or 0xFFFFFFF0. The header is allocated first, so the last size
    // noted is that of the slots.
    EXPECT_EQ(AllocCircularBuffer(214748364u), nullptr);
    EXPECT_EQ(MemoryTrace::lastAllocSize, 0xFFFFFFF0u);
    timer::InstallPlatform(MemoryTrace::sim);
    EXPECT_EQ(TimerSimPinnedBlocks(), baseBlocks_);
}

// Capacity 12: SideLimit 3, HistoryLimit 4.
TEST_F(EventBufferTest, ForwardFillTakeAndHistoryDrop) {
    CircularBuffer* b = Make(12);
    Put(b, 1);  // A
    Put(b, 2);  // B
    Put(b, 3);  // C
    // The first event put into an empty buffer counts on both sides, so three events give 3
    // forward + 1 backward = 4. The forward side is then full at SideLimit 3, although most slots
    // are unused.
    EXPECT_EQ(b->StoredCount, 4u);
    EXPECT_EQ(b->ForwardCount, 3u);
    EXPECT_EQ(b->BackwardCount, 1u);
    EXPECT_EQ(IsBufFull(b), 1u);

    const CircularBuffer before = *b;
    const EventRecord d = Ev(4);
    PutEvent(b, &d);
    EXPECT_EQ(b->PutFailed, 1);
    EXPECT_EQ(b->StoredCount, before.StoredCount);
    EXPECT_EQ(b->ForwardEnd, before.ForwardEnd);
    EXPECT_EQ(b->ForwardCount, before.ForwardCount);
    EXPECT_TRUE(Same(b->DataStart[0], Ev(1)));
    EXPECT_EQ(SlotOf(b, b->ForwardEnd), 3);
    // The ends point just outside the events: A, B and C occupy slots 0 to 2, so ForwardEnd is 3
    // and BackwardEnd wraps from 0 to 11.
    EXPECT_EQ(SlotOf(b, b->BackwardEnd), 11);

    EXPECT_EQ(TakeAll(b), (std::vector<int32_t>{1, 2, 3}));
    // Each take moves one count from forward to backward: 3 and 1 become 0 and 4, which is exactly
    // HistoryLimit.
    EXPECT_EQ(b->BackwardCount, 4u);
    EXPECT_EQ(b->StoredCount, 4u) << "nothing dropped at the limit";
    EXPECT_EQ(SlotOf(b, b->BackwardEnd), 11);

    Put(b, 5);  // E
    // Taking E would raise the history to 5, so the oldest event is dropped: BackwardEnd steps
    // from 11 to 0 and both counts return to 4. B, C and E remain between the ends.
    EXPECT_EQ(TakeAll(b), (std::vector<int32_t>{5}));
    EXPECT_EQ(b->BackwardCount, 4u);
    EXPECT_EQ(b->StoredCount, 4u);
    EXPECT_EQ(SlotOf(b, b->BackwardEnd), 0) << "oldest dropped: BackwardEnd on A's slot";
    EXPECT_EQ(b->StoredCount, b->ForwardCount + b->BackwardCount);
}

// After A, B, C were taken forward, turn: the history comes back, then the
// two slots beyond it with whatever they last held, then nothing.
TEST_F(EventBufferTest, TurningBackReplaysHistoryThenTheFarSlots) {
    enum class Turn { SetDir, ChangeDir };
    for (Turn turn : {Turn::SetDir, Turn::ChangeDir}) {
        SCOPED_TRACE(turn == Turn::SetDir ? "CBufSetDir" : "ChangeDir");
        CircularBuffer* b = Make(12);
        // The three puts fill slots 0 to 2 and leave these two alone. Known contents make it
        // visible that the turn reads on into them.
        b->DataStart[11] = Ev(111);  // old contents of the far slots
        b->DataStart[10] = Ev(110);
        Put(b, 1);
        Put(b, 2);
        Put(b, 3);
        EXPECT_EQ(TakeAll(b), (std::vector<int32_t>{1, 2, 3}));
        if (turn == Turn::SetDir) {
            EXPECT_EQ(CBufSetDir(b, -1), -1);
        } else {
            EXPECT_EQ(ChangeDir(b), 0u) << "nothing was queued ahead";
            EXPECT_EQ(CBufGetDir(b), -1);
        }
        // Event 3 was taken last and is where the Cursor stands, so going back starts at 2.
        // BackwardCount is 4, which allows four takes: slots 1 and 0, then 11 and 10 across the
        // wrap.
        EXPECT_EQ(TakeAll(b), (std::vector<int32_t>{2, 1, 111, 110}));
        EXPECT_EQ(b->BackwardCount, 0u);
        EXPECT_EQ(b->StoredCount, b->ForwardCount);
    }
}

TEST_F(EventBufferTest, ChangeDirSkipsTheEventQueuedAheadSoTheLastPlayedComesBack) {
    CircularBuffer* b = Make(12);
    Put(b, 1);
    Put(b, 2);
    Put(b, 3);
    EventRecord e;
    ASSERT_EQ(GetEvent(b, &e), 1u);
    ASSERT_EQ(GetEvent(b, &e), 1u);
    ASSERT_EQ(e.Tick, 2);
    // Event 3 is still waiting ahead, so ChangeDir steps over it and returns 1; the step back then
    // lands on 2, the event heard last. In the drained case of the test above it returns 0.
    EXPECT_EQ(ChangeDir(b), 1u);
    EXPECT_EQ(CBufGetDir(b), -1);
    ASSERT_EQ(GetEvent(b, &e), 1u);
    EXPECT_EQ(e.Tick, 2);
}

TEST_F(EventBufferTest, ChangeDirNegatesWithoutOverflow) {
    // INT32_MIN has no positive counterpart in 32 bits, so it stays as it is, and a stopped buffer
    // with direction 0 stays stopped.
    const struct {
        int32_t from, to;
    } cases[] = {{1, -1}, {-1, 1}, {5, -5}, {0, 0}, {INT32_MIN, INT32_MIN}, {INT32_MAX, -INT32_MAX}};
    CircularBuffer* b = Make(12);
    for (const auto& c : cases) {
        CBufSetDir(b, c.from);
        ChangeDir(b);
        EXPECT_EQ(CBufGetDir(b), c.to) << "from " << c.from;
    }
}

TEST_F(EventBufferTest, BackwardFromEmptyPrependsAtTheEnd) {
    CircularBuffer* b = Make(12);
    EXPECT_EQ(CBufSetDir(b, -1), -1);
    Put(b, 30);  // E
    Put(b, 20);  // D
    Put(b, 10);  // C
    // The first put lands on slot 0 in either direction. Later backward puts go down from there,
    // wrapping to 11 and 10, so ticks fall in the order of the puts.
    EXPECT_EQ(b->DataStart[0].Tick, 30);
    EXPECT_EQ(b->DataStart[11].Tick, 20);
    EXPECT_EQ(b->DataStart[10].Tick, 10);
    EXPECT_EQ(GetLastPutTime(b), 10);
    EXPECT_EQ(TakeAll(b), (std::vector<int32_t>{30, 20, 10}));
}

// Long steady play in one direction wraps the ring many times: every event
// comes out once, in order, and the counts keep their invariants.
TEST_F(EventBufferTest, SteadyPlayKeepsInvariantsAcrossWraps) {
    for (uint32_t capacity : {4u, 5u, 6u, 12u, 13u, 64u}) {
        for (int32_t dir : {1, -1}) {
            SCOPED_TRACE("capacity " + std::to_string(capacity) + " direction " + std::to_string(dir));
            CircularBuffer* b = Make(capacity);
            CBufSetDir(b, dir);
            int32_t nextPut = 0, nextTake = 0;
            // Every round takes one event, so ten times the capacity moves the takes around the
            // ring about ten times.
            for (int round = 0; round < 10 * static_cast<int>(capacity); ++round) {
                // Refilling to the limit before each take keeps the playing side as full as it can
                // get, which is where a miscounted slot would overwrite an event not yet taken.
                while (!IsBufFull(b)) {
                    const EventRecord e = Ev(dir * nextPut);
                    PutEvent(b, &e);
                    ASSERT_EQ(b->PutFailed, 0);
                    ++nextPut;
                }
                EventRecord e;
                ASSERT_EQ(GetEvent(b, &e), 1u);
                ASSERT_TRUE(Same(e, Ev(dir * nextTake)));
                ++nextTake;
                ASSERT_EQ(b->StoredCount, b->ForwardCount + b->BackwardCount);
                // HistoryLimit bounds both counts because either side can be the history,
                // depending on the direction, and the playing side stops at the SideLimit, which
                // is never larger.
                ASSERT_LE(b->ForwardCount, b->HistoryLimit);
                ASSERT_LE(b->BackwardCount, b->HistoryLimit);
                // StoredCount - 1 events strictly between the ends.
                const std::ptrdiff_t span =
                    (SlotOf(b, b->ForwardEnd) - SlotOf(b, b->BackwardEnd) + capacity) % capacity;
                // Adding the capacity keeps the difference positive after a wrap: ends at 3 and 11
                // in 12 slots give (3 - 11 + 12) % 12 = 4. Each side holds at most a third of the
                // slots, so the modulo cannot hide a full turn.
                ASSERT_EQ(span, static_cast<std::ptrdiff_t>(b->StoredCount));
            }
        }
    }
}

TEST_F(EventBufferTest, PutFailures) {
    struct Case {
        const char* name;
        uint32_t capacity;
        int32_t direction;
        int prefill;  // events put before, forward, from empty
        uint16_t putFailed;
        uint32_t storedAfter;
    };
    // Capacity 4 has SideLimit 1, and its first event counts on both sides. One put therefore
    // fills the forward and the backward side, which is why the next one fails in either
    // direction.
    const Case cases[] = {
        {"no slots", 0, 1, 0, 1, 0},
        {"side limit 0", 3, 1, 0, 1, 0},
        {"first put counts on both sides", 4, 1, 0, 0, 2},
        {"forward side at limit", 4, 1, 1, 1, 2},
        {"backward side at limit", 4, -1, 1, 1, 2},
        {"stopped, empty: both sides", 12, 0, 0, 0, 2},
        {"stopped, not empty: stored nowhere", 12, 0, 1, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CircularBuffer* b = Make(c.capacity);
        // The prefill runs in the forward direction a new buffer starts with; the direction under
        // test is set only afterwards.
        for (int i = 0; i < c.prefill; ++i) Put(b, i);
        CBufSetDir(b, c.direction);
        const CircularBuffer before = *b;
        const EventRecord e = Ev(100);
        EXPECT_EQ(PutEvent(b, &e), b);
        EXPECT_EQ(b->PutFailed, c.putFailed);
        EXPECT_EQ(b->StoredCount, c.storedAfter);
        if (c.putFailed) {
            // A refused put must leave both ends in place, or the slots between them would no
            // longer match StoredCount.
            EXPECT_EQ(b->ForwardEnd, before.ForwardEnd);
            EXPECT_EQ(b->BackwardEnd, before.BackwardEnd);
        }
    }
}

TEST_F(EventBufferTest, PutFailedIsClearedByTheNextPutAndByClear) {
    CircularBuffer* b = Make(4);
    Put(b, 1);
    const EventRecord e = Ev(2);
    PutEvent(b, &e);
    ASSERT_EQ(b->PutFailed, 1);
    EventRecord out;
    // With SideLimit 1 a single event fills the side, so this take is what makes room for the next
    // put to succeed.
    ASSERT_EQ(GetEvent(b, &out), 1u);
    Put(b, 2);  // asserts PutFailed 0
    PutEvent(b, &e);
    ASSERT_EQ(b->PutFailed, 1);
    ClearCircularBuffer(b);
    EXPECT_EQ(b->PutFailed, 0);
}

// The current side is forward only for Direction > 0.
TEST_F(EventBufferTest, LooksChooseTheCurrentSide) {
    struct Case {
        int32_t direction;
        uint32_t full, empty;
        int32_t lastPutTick, nextTick;
    };
    // Forward side holds 96, 192, 288; the backward side only the first event.
    const Case cases[] = {
        {1, 1, 0, 288, 96}, {9, 1, 0, 288, 96}, {0, 0, 0, 96, 288}, {-1, 0, 0, 96, 288}, {-9, 0, 0, 96, 288}};
    CircularBuffer* b = Make(12);
    Put(b, 96);
    Put(b, 192);
    Put(b, 288);
    for (const Case& c : cases) {
        SCOPED_TRACE("direction " + std::to_string(c.direction));
        CBufSetDir(b, c.direction);
        // Fullness is judged per side: the forward count of 3 is at SideLimit, while the backward
        // count of 1 is below it.
        EXPECT_EQ(IsBufFull(b), c.full);
        EXPECT_EQ(IsBufEmpty(b), c.empty);
        // The two sides see the same slots from opposite ends, so last put and next event trade
        // places: 288 and 96 going forward, 96 and 288 otherwise.
        EXPECT_EQ(GetLastPutTime(b), c.lastPutTick);
        EventRecord out{};
        EXPECT_EQ(GetLastPutEvent(b, &out), &out);
        EXPECT_TRUE(Same(out, Ev(c.lastPutTick)));
        out = EventRecord{};
        // Tick 96 becomes 1000 ms and tick 288 becomes 3000 ms, with the time base starting at 0.
        EXPECT_EQ(GetNextTime(b, &out), c.nextTick * 1000 / 96) << "ticks at 96 per second";
        EXPECT_TRUE(Same(out, Ev(c.nextTick)));
        EXPECT_EQ(GetNextTime(b, nullptr), c.nextTick * 1000 / 96);
    }
    EXPECT_EQ(b->Cursor, nullptr) << "looks take nothing";
    EXPECT_EQ(b->StoredCount, 4u);
}

TEST_F(EventBufferTest, EmptySideLooksReportNothingAndCopyNothing) {
    struct Case {
        int32_t direction;
        int32_t lastPutTime;
    };
    // An empty forward side reports the last put at 0, and an empty backward side at the largest
    // 32-bit tick, since backward ticks fall. Direction 0 counts as backward here too.
    const Case cases[] = {{1, 0}, {-1, 0x7fffffff}, {0, 0x7fffffff}};
    for (const Case& c : cases) {
        SCOPED_TRACE("direction " + std::to_string(c.direction));
        CircularBuffer* b = Make(12);
        CBufSetDir(b, c.direction);
        const CircularBuffer before = *b;
        const EventRecord sentinel = Ev(777);
        EventRecord out = sentinel;
        EXPECT_EQ(IsBufEmpty(b), 1u);
        EXPECT_EQ(IsBufFull(b), 0u);
        EXPECT_EQ(GetEvent(b, &out), 0u);
        EXPECT_EQ(GetNextTime(b, &out), -1);
        EXPECT_EQ(GetLastPutTime(b), c.lastPutTime);
        EXPECT_EQ(GetLastPutEvent(b, &out), nullptr);
        // The output record was filled beforehand, so a look that copied something despite
        // reporting nothing would show.
        EXPECT_TRUE(Same(out, sentinel));
        EXPECT_EQ(std::memcmp(&before, b, sizeof before), 0) << "no field changed";
    }
}

TEST_F(EventBufferTest, GetNextTimeConvertsWithTheTimeBase) {
    CircularBuffer* b = Make(12);
    Put(b, 1056);
    g.OriginTick = 960;
    g.OriginMs = 10000;
    // The event lies 1056 - 960 = 96 ticks after the origin, which is 1000 ms at 96 ticks per
    // second, added to the origin's 10000 ms.
    EXPECT_EQ(GetNextTime(b, nullptr), 11000);
    g.TickRate = 0;
    // With a rate of 0 the ticks contribute nothing and the origin's time is returned alone.
    EXPECT_EQ(GetNextTime(b, nullptr), 10000) << "no division by a zero rate";
}

TEST_F(EventBufferTest, ClearEmptiesButKeepsDirectionLimitsAndFlowControl) {
    CircularBuffer* b = Make(12);
    Put(b, 1);
    Put(b, 2);
    EventRecord e;
    GetEvent(b, &e);
    CBufSetDir(b, -1);
    // Distinct non-zero values, so that a clear which reset or mixed up these fields would be
    // noticed.
    b->PendingPeriod = 7;
    b->PendingTakenEvent = 1;
    b->PendingInputEvent = 3;
    b->TakenBacklog = -4;
    EXPECT_EQ(ClearCircularBuffer(b), b);
    EXPECT_EQ(b->StoredCount + b->ForwardCount + b->BackwardCount, 0u);
    EXPECT_EQ(b->ForwardEnd, b->DataStart);
    EXPECT_EQ(b->BackwardEnd, b->DataStart);
    EXPECT_EQ(b->Cursor, nullptr);
    EXPECT_EQ(b->Direction, -1);
    EXPECT_EQ(b->SideLimit, 3u);
    EXPECT_EQ(b->HistoryLimit, 4u);
    EXPECT_EQ(b->PendingPeriod, 7);
    EXPECT_EQ(b->PendingTakenEvent, 1);
    EXPECT_EQ(b->PendingInputEvent, 3);
    EXPECT_EQ(b->TakenBacklog, -4);
    // Empty again: the next put lands on both sides.
    Put(b, 9);
    EXPECT_EQ(b->StoredCount, 2u);
    // The direction is still -1 after the clear, so this take runs backward and finds the event
    // because it was counted on that side as well.
    EXPECT_EQ(TakeAll(b), (std::vector<int32_t>{9}));
}

TEST_F(EventBufferTest, NullArgumentsGiveTheFailureValueAndChangeNothing) {
    EventRecord out = Ev(5);
    EXPECT_EQ(FreeCircularBuffer(nullptr), 0u);
    EXPECT_EQ(ClearCircularBuffer(nullptr), nullptr);
    EXPECT_EQ(IsBufFull(nullptr), 0u);
    EXPECT_EQ(IsBufEmpty(nullptr), 1u);  // no buffer holds no event
    EXPECT_EQ(PutEvent(nullptr, &out), nullptr);
    EXPECT_EQ(GetEvent(nullptr, &out), 0u);
    EXPECT_EQ(GetNextTime(nullptr, &out), -1);
    EXPECT_EQ(GetLastPutTime(nullptr), 0);
    EXPECT_EQ(GetLastPutEvent(nullptr, &out), nullptr);
    EXPECT_EQ(ChangeDir(nullptr), 0u);
    EXPECT_EQ(CBufGetDir(nullptr), 0);
    EXPECT_EQ(CBufSetDir(nullptr, 5), 0);
    EXPECT_TRUE(Same(out, Ev(5)));

    CircularBuffer* b = Make(12);
    Put(b, 1);
    const CircularBuffer before = *b;
    EXPECT_EQ(PutEvent(b, nullptr), nullptr);
    EXPECT_EQ(GetEvent(b, nullptr), 0u);
    EXPECT_EQ(GetLastPutEvent(b, nullptr), nullptr);
    // A null event must be turned down before any field is touched, PutFailed included, so the
    // whole header is compared.
    EXPECT_EQ(std::memcmp(&before, b, sizeof before), 0);
}

TEST_F(EventBufferTest, FreeForgetsTheEnginesPointersToThatBufferOnly) {
    struct Case {
        bool play, record;
    };
    for (const Case c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
        CircularBuffer* b = AllocCircularBuffer(12);
        CircularBuffer* other = Make(12);
        // The slot not under test points to another live buffer, which shows that the free
        // compares pointers instead of clearing both.
        g.PlayBuffer = c.play ? b : other;
        g.RecordBuffer = c.record ? b : other;
        EXPECT_EQ(FreeCircularBuffer(b), 0u);
        EXPECT_EQ(g.PlayBuffer.load(), c.play ? nullptr : other);
        EXPECT_EQ(g.RecordBuffer.load(), c.record ? nullptr : other);
    }
    g.PlayBuffer = nullptr;
    g.RecordBuffer = nullptr;
}

// A user that loaded the play buffer before the free keeps valid memory
// until it leaves.
TEST_F(EventBufferTest, FreeWaitsForTheEnginesUsersInFlight) {
    CircularBuffer* b = AllocCircularBuffer(12);
    Put(b, 96);
    g.PlayBuffer.atomic().store(b, std::memory_order_release);
    std::atomic<bool> inside{false};
    std::atomic<uint32_t> blocksSeenWhileDetached{0};
    std::thread user([&] {
        // Entered before the pointer is loaded. In the other order the free could finish between
        // the load and the mark, leaving this thread with released memory.
        timer::BufferUse use;
        CircularBuffer* mine = g.PlayBuffer.load();
        // Set only after the pointer is held, so the main thread cannot start the free too early.
        inside = true;
        while (g.PlayBuffer.load() != nullptr) std::this_thread::yield();
        // The free has begun; the memory must still be there.
        blocksSeenWhileDetached = TimerSimPinnedBlocks();
        EXPECT_EQ(GetNextTime(mine, nullptr), 1000);
    });
    while (!inside) std::this_thread::yield();
    // The free first sets the engine's pointer to null and then waits for the BufferUse to end.
    // The user thread leaves only after seeing null, so waiting before detaching would deadlock
    // the two.
    EXPECT_EQ(FreeCircularBuffer(b), 0u);
    user.join();
    // Both blocks, header and slots, were still pinned while the user was inside, although the
    // engine no longer pointed to them.
    EXPECT_EQ(blocksSeenWhileDetached.load(), baseBlocks_ + 2);
    EXPECT_EQ(TimerSimPinnedBlocks(), baseBlocks_);
}

// A host that takes events until the buffer is empty ends at once when it
// has no buffer.
TEST_F(EventBufferTest, NoBufferIsEmpty) {
    EXPECT_EQ(1u, IsBufEmpty(nullptr));
    EventRecord e{};
    int rounds = 0;
    CircularBuffer* none = nullptr;
    // The bound of 10 turns an endless loop into a failed expectation if a null buffer were ever
    // reported as not empty.
    while (!IsBufEmpty(none) && rounds < 10) {
        GetEvent(none, &e);
        ++rounds;
    }
    EXPECT_EQ(0, rounds);
}

}  // namespace
