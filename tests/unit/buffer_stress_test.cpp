// Buffers under concurrent use: a putter and a taker on one buffer, flow
// control steps from two threads, and frees racing the engine's users.
// Each stops after a fixed amount of work or a short deadline, whichever
// comes first; what is checked is correctness, never speed.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "buffer/event_buffer.h"
#include "engine/state.h"
#include "support/sim_fixture.h"
#include "timer.h"
#include "timer_sim.h"

namespace {

using timer::g;
using Clock = std::chrono::steady_clock;

class BufferStressTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        baseBlocks_ = TimerSimPinnedBlocks();
    }
    void TearDown() override {
        EXPECT_EQ(TimerSimPinnedBlocks(), baseBlocks_);
        SimTest::TearDown();
    }
    uint32_t baseBlocks_ = 0;
};

EventRecord Ev(int32_t tick) {
    const uint32_t t = static_cast<uint32_t>(tick);
    return EventRecord{tick, t ^ 0x5A5A5A5Au, ~t, t * 3u, t * 7u};
}

// The host puts while the timer thread takes, as in playback (and the input
// thread puts while the host takes, as in recording): every event comes out
// exactly once, whole, in order.
TEST_F(BufferStressTest, OnePutterOneTakerLoseAndDuplicateNothing) {
    constexpr int32_t kEvents = 1000000;
    for (int32_t dir : {1, -1}) {
        SCOPED_TRACE("direction " + std::to_string(dir));
        CircularBuffer* b = AllocCircularBuffer(64);
        ASSERT_NE(b, nullptr);
        CBufSetDir(b, dir);
        const auto stopAt = Clock::now() + std::chrono::milliseconds(700);
        std::atomic<int32_t> put{0};
        std::atomic<bool> putterDone{false};

        std::thread putter([&] {
            int32_t n = 0;
            while (n < kEvents && Clock::now() < stopAt) {
                const EventRecord e = Ev(dir * n);
                PutEvent(b, &e);
                bool failed;
                {
                    timer::BufferGuard guard(b);
                    failed = b->PutFailed != 0;
                }
                if (failed) {
                    std::this_thread::yield();
                } else {
                    put.store(++n, std::memory_order_release);
                }
            }
            putterDone = true;
        });

        int32_t taken = 0;
        bool inOrder = true;
        for (;;) {
            // Read before the take: once the putter is done nothing more can
            // come, so a failed take after that is the end.
            const bool done = putterDone.load(std::memory_order_acquire);
            EventRecord e;
            if (GetEvent(b, &e)) {
                const EventRecord want = Ev(dir * taken);
                if (std::memcmp(&e, &want, sizeof e) != 0) inOrder = false;
                ++taken;
                // A host that reads the looks while it plays.
                (void)GetNextTime(b, nullptr);
                (void)IsBufFull(b);
                continue;
            }
            if (done) break;
            std::this_thread::yield();
        }
        putter.join();
        EXPECT_TRUE(inOrder);
        EXPECT_EQ(taken, put.load());
        EXPECT_GT(taken, 0);
        {
            timer::BufferGuard guard(b);
            EXPECT_EQ(b->StoredCount, b->ForwardCount + b->BackwardCount);
            EXPECT_EQ(dir > 0 ? b->ForwardCount : b->BackwardCount, 0u);
        }
        FreeCircularBuffer(b);
    }
}

// The tick's own take (the take lock only, tried) against a host that puts
// and looks under the buffer lock all along, both directions: the two run
// at once, and still every event comes out exactly once, whole, in order;
// every look finds an event that was put and not yet past the take, and
// the counts add up.  Bound by the work: each side stops at kEvents (or at
// a deadline that only a lost event reaches).  The buffer holds a thirtieth
// of the events, so the slots wrap often, but the host meets a full buffer
// and yields to the taker a few hundred times, not thousands: on a busy
// core every such yield waits out another process's time slice.
TEST_F(BufferStressTest, TickTakesWhileTheHostPutsAndLooks) {
    constexpr int32_t kEvents = 30000;
    for (int32_t dir : {1, -1}) {
        SCOPED_TRACE("direction " + std::to_string(dir));
        CircularBuffer* b = AllocCircularBuffer(1024);
        ASSERT_NE(b, nullptr);
        CBufSetDir(b, dir);
        // Only a lost event reaches this: the work takes well under a
        // second, or some seconds on two busy cores.
        const auto giveUp = Clock::now() + std::chrono::seconds(120);
        std::atomic<int32_t> taken{0};
        std::atomic<bool> looksRight{true};

        std::thread host([&] {
            for (int32_t n = 0; n < kEvents && Clock::now() < giveUp;) {
                const EventRecord e = Ev(dir * n);
                PutEvent(b, &e);
                if (b->PutFailed == 0) {  // the host's own field: read directly
                    ++n;
                } else {
                    std::this_thread::yield();  // full: let the taker run on a busy core
                }
                EventRecord next;
                const int32_t before = taken.load(std::memory_order_acquire);
                if (GetNextTime(b, &next) != -1) {
                    // Not yet taken when the look began, and put already.
                    const int32_t i = dir * next.Tick;
                    const EventRecord want = Ev(next.Tick);
                    if (i < before || i >= n || std::memcmp(&next, &want, sizeof next) != 0)
                        looksRight = false;
                }
                (void)IsBufFull(b);
                (void)GetLastPutTime(b);
            }
        });

        bool inOrder = true;
        int32_t got = 0;
        while (got < kEvents && Clock::now() < giveUp) {
            EventRecord e;
            bool took = false;
            {
                timer::BufferTryGuard lock(b);
                if (lock.Held()) took = timer::GetEventLocked(b, &e) != 0;
            }
            if (!took) {
                std::this_thread::yield();
                continue;
            }
            const EventRecord want = Ev(dir * got);
            if (std::memcmp(&e, &want, sizeof e) != 0) inOrder = false;
            taken.store(++got, std::memory_order_release);
        }
        host.join();
        EXPECT_EQ(got, kEvents);
        EXPECT_TRUE(inOrder);
        EXPECT_TRUE(looksRight.load());
        {
            timer::BufferTakeGuard guard(b);
            EXPECT_EQ(b->StoredCount, b->ForwardCount + b->BackwardCount);
            EXPECT_EQ(dir > 0 ? b->ForwardCount : b->BackwardCount, 0u);
        }
        FreeCircularBuffer(b);
    }
}

// The backlog step is one unit: steps from the timer thread and reports from
// the host cancel exactly.
TEST_F(BufferStressTest, BacklogStepsFromTwoThreadsCancel) {
    constexpr int kSteps = 200000;
    CircularBuffer* b = AllocCircularBuffer(12);
    std::thread tick([&] {
        for (int i = 0; i < kSteps; ++i) timer::BacklogStep(b, true);
    });
    for (int i = 0; i < kSteps; ++i) SetPending_WM_TAKENEVENT(b, 0);
    tick.join();
    EXPECT_EQ(b->TakenBacklog, 0);
    EXPECT_EQ(IsPending_WM_TAKENEVENT(b), 0);
    FreeCircularBuffer(b);
}

// The engine's users (a tick, an input handler) keep working on whatever
// the play and record pointers name while the host allocates, hands over and
// frees buffers.  A missed wait shows as a use after free (sanitizer build)
// or a wrong count.
TEST_F(BufferStressTest, FreeNeverReleasesABufferInUse) {
    constexpr int kBuffers = 20000;
    const auto deadline = Clock::now() + std::chrono::milliseconds(1000);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> uses{0};
    auto user = [&](timer::BufferField& field) {
        while (!stop.load(std::memory_order_relaxed)) {
            timer::BufferUse use;
            CircularBuffer* b = field.load();
            if (!b) continue;
            EventRecord e;
            if (GetEvent(b, &e)) PutEvent(b, &e);
            timer::BacklogStep(b, true);
            uses.fetch_add(1, std::memory_order_relaxed);
        }
    };
    std::thread tick(user, std::ref(g.PlayBuffer));
    std::thread input(user, std::ref(g.RecordBuffer));
    for (int i = 0; i < kBuffers && Clock::now() < deadline; ++i) {
        CircularBuffer* b = AllocCircularBuffer(16);
        if (!b) {
            ADD_FAILURE() << "allocation failed";
            break;
        }
        for (int32_t t = 0; t < 4; ++t) {
            const EventRecord e = Ev(t);
            PutEvent(b, &e);
        }
        g.PlayBuffer.atomic().store(b, std::memory_order_release);
        if (i % 2) g.RecordBuffer.atomic().store(b, std::memory_order_release);
        std::this_thread::yield();
        const bool freed = FreeCircularBuffer(b) == 0;
        if (!freed || g.PlayBuffer.load() || g.RecordBuffer.load()) {
            ADD_FAILURE() << "free failed or left a pointer to the freed buffer";
            break;
        }
    }
    stop = true;
    tick.join();
    input.join();
    EXPECT_GT(uses.load(), 0u);
}

}  // namespace
