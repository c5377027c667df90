// The native posix services: the host window's queue and the periodic
// timer thread.  Timing is asserted only loosely; what is checked is the
// shape (order, no bursts, who waits for whom).
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/platform.h"

namespace {

const timer::PlatformOps& Native() {
    return *timer::NativePlatform();
}

bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

template <typename F>
bool Eventually(F done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class HostWindowTest : public ::testing::Test {
protected:
    void SetUp() override { w = CreateHostWindow(); }
    void TearDown() override { DestroyHostWindow(w); }
    void Post(uint32_t m, uint32_t wp = 0, uint32_t lp = 0) { Native().postMessage(w, m, wp, lp); }
    void* w = nullptr;
};

TEST_F(HostWindowTest, PostsComeOutInOrderWithTheClock) {
    ASSERT_NE(w, nullptr);
    const uint32_t before = Native().timeGetTime();
    Post(0x506, 1, 2);
    Post(0x507, 3, 4);
    const uint32_t after = Native().timeGetTime();
    HostMessage m;
    ASSERT_EQ(GetHostMessage(w, &m, 0), 1);
    EXPECT_EQ(m.message, 0x506u);
    EXPECT_EQ(m.wParam, 1u);
    EXPECT_EQ(m.lParam, 2u);
    EXPECT_GE(int32_t(m.time - before), 0);
    EXPECT_LE(int32_t(m.time - after), 0);
    ASSERT_EQ(GetHostMessage(w, &m, 0), 1);
    EXPECT_EQ(m.message, 0x507u);
    EXPECT_EQ(GetHostMessage(w, &m, 0), 0);
    EXPECT_EQ(GetHostMessage(w, &m, 5), 0);
}

TEST_F(HostWindowTest, PeekFollowsRangesAndRemoval) {
    Post(0x506, 1);
    Post(0x508, 2);
    Post(0x507, 3);
    struct Case {
        uint32_t first, last, remove;
        int found;
        uint32_t wParam;
    };
    // In order: each case sees the queue that the previous ones left.
    const Case cases[] = {
        {0, 0, 0, 1, 1},                           // any: the oldest, left in place
        {0x507, 0x508, 0, 1, 2},                   // the oldest in the range
        {0x507, 0x507, 1, 1, 3},                   // one number, removed out of order
        {0x507, 0x507, 0, 0, 0},                   // gone
        {0x509, 0x50B, 1, 0, 0},                   // nothing in the range
        {0, 0, 1, 1, 1},                           // any, removed
        {0x506, 0x50B, 1, 1, 2}, {0, 0, 0, 0, 0},  // empty
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.first << ".." << c.last << " remove " << c.remove);
        HostMessage m{};
        ASSERT_EQ(PeekHostMessage(w, &m, c.first, c.last, c.remove), c.found);
        if (c.found) {
            EXPECT_EQ(m.wParam, c.wParam);
        }
    }
}

TEST_F(HostWindowTest, OnlyTheOwnerThreadSeesTheQueue) {
    Post(0x506);
    int peeked = -1;
    bool waiting = true;
    std::thread([&] {
        HostMessage m;
        peeked = PeekHostMessage(w, &m, 0, 0, 0);
        waiting = Native().isMessageWaiting(w, 0x506);
    }).join();
    EXPECT_EQ(peeked, 0);
    EXPECT_FALSE(waiting);
    EXPECT_TRUE(Native().isMessageWaiting(w, 0x506));
    EXPECT_FALSE(Native().isMessageWaiting(w, 0x507));
    // A window made on another thread belongs to that thread.
    void* theirs = nullptr;
    std::thread([&] { theirs = CreateHostWindow(); }).join();
    Native().postMessage(theirs, 0x506, 0, 0);
    EXPECT_FALSE(Native().isMessageWaiting(theirs, 0x506));
    HostMessage m;
    EXPECT_EQ(GetHostMessage(theirs, &m, 0), 1);  // reading is not tied to the owner
    DestroyHostWindow(theirs);
}

TEST_F(HostWindowTest, DescriptorIsReadableWhileMessagesWait) {
    const int fd = HostWindowFd(w);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(Readable(fd));
    Post(0x506);
    Post(0x507);
    EXPECT_TRUE(Readable(fd));
    HostMessage m;
    ASSERT_EQ(PeekHostMessage(w, &m, 0x507, 0x507, 1), 1);
    EXPECT_TRUE(Readable(fd));
    ASSERT_EQ(GetHostMessage(w, &m, 0), 1);
    EXPECT_FALSE(Readable(fd));
    Post(0x508);
    EXPECT_TRUE(Readable(fd));
}

TEST_F(HostWindowTest, FullQueueDropsAndRecovers) {
    constexpr uint32_t kPosts = 40000;
    for (uint32_t i = 0; i < kPosts; ++i) Post(0x506, i);
    HostMessage m;
    uint32_t n = 0;
    while (GetHostMessage(w, &m, 0)) {
        EXPECT_EQ(m.wParam, n);  // the oldest are kept, the newest dropped
        ++n;
    }
    EXPECT_GE(n, 10000u);
    EXPECT_LT(n, kPosts);
    Post(0x507, 7);
    ASSERT_EQ(GetHostMessage(w, &m, 0), 1);
    EXPECT_EQ(m.wParam, 7u);
}

TEST_F(HostWindowTest, GetWaitsForAPostFromAnotherThread) {
    for (int32_t timeout : {-1, 5000}) {
        SCOPED_TRACE(timeout);
        std::thread poster([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            Native().postMessage(w, 0x509, 9, 0);
        });
        HostMessage m{};
        EXPECT_EQ(GetHostMessage(w, &m, timeout), 1);
        EXPECT_EQ(m.wParam, 9u);
        poster.join();
    }
}

TEST_F(HostWindowTest, DestroyEndsAWaitingReader) {
    std::atomic<int> result{-1};
    std::thread reader([&] {
        HostMessage m;
        result = GetHostMessage(w, &m, -1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    DestroyHostWindow(w);
    reader.join();
    EXPECT_EQ(result, 0);
    DestroyHostWindow(w);  // a second time: nothing
    w = nullptr;
}

// Values that are not live windows are ignored, never dereferenced.
TEST_F(HostWindowTest, ValuesThatAreNotLiveWindowsAreIgnored) {
    void* gone = CreateHostWindow();
    DestroyHostWindow(gone);
    int local = 0;
    void* bogus[] = {nullptr, &local, reinterpret_cast<void*>(uintptr_t(1)), gone};
    for (void* b : bogus) {
        if (b == w) continue;  // the allocator may hand the freed place out again
        HWND h = static_cast<HWND>(b);
        Native().postMessage(h, 0x506, 0, 0);
        EXPECT_FALSE(Native().isMessageWaiting(h, 0x506));
        HostMessage m;
        EXPECT_EQ(GetHostMessage(b, &m, 0), 0);
        EXPECT_EQ(PeekHostMessage(b, &m, 0, 0, 1), 0);
        EXPECT_EQ(HostWindowFd(b), -1);
        DestroyHostWindow(b);
    }
    EXPECT_EQ(local, 0);
}

// A tick's batch of posts: one look-up of the window, the given time stamp
// on every post, a reader that finds them while the batch is still open,
// and the descriptor readable once it ends with messages waiting.
TEST_F(HostWindowTest, BatchedPostsKeepOrderTimeAndReadiness) {
    ASSERT_NE(w, nullptr);
    const int fd = HostWindowFd(w);
    void* batch = Native().beginPosts(static_cast<HWND>(w));
    ASSERT_NE(batch, nullptr);
    Native().postBatched(batch, nullptr, 0x506, 1, 10, 777);
    HostMessage m;
    ASSERT_EQ(GetHostMessage(w, &m, 0), 1);  // the reader drains the first post
    EXPECT_EQ(m.message, 0x506u);
    EXPECT_EQ(m.time, 777u);
    Native().postBatched(batch, nullptr, 0x507, 2, 20, 777);
    Native().postBatched(batch, nullptr, 0x508, 3, 30, 777);
    Native().endPosts(batch);
    EXPECT_TRUE(Readable(fd));
    for (uint32_t i = 1; i < 3; ++i) {
        ASSERT_EQ(GetHostMessage(w, &m, 0), 1);
        EXPECT_EQ(m.message, 0x506u + i);
        EXPECT_EQ(m.wParam, 1u + i);
        EXPECT_EQ(m.time, 777u);
    }
    EXPECT_EQ(GetHostMessage(w, &m, 0), 0);
    EXPECT_FALSE(Readable(fd));
    // No window, no batch.
    int notAWindow = 0;
    EXPECT_EQ(Native().beginPosts(reinterpret_cast<HWND>(&notAWindow)), nullptr);
    EXPECT_EQ(Native().beginPosts(nullptr), nullptr);
}

// A callback of a tick destroys the tick's window on the tick's thread: the
// destroy does not wait for the batch, and the batch's later posts are
// dropped, never written into the freed window (the sanitizer builds watch).
TEST(PosixHostWindow, DestroyInsideABatchOnItsThread) {
    void* w = CreateHostWindow();
    ASSERT_NE(w, nullptr);
    void* batch = Native().beginPosts(static_cast<HWND>(w));
    ASSERT_NE(batch, nullptr);
    Native().postBatched(batch, nullptr, 0x506, 0, 0, 1);
    DestroyHostWindow(w);
    void* other = CreateHostWindow();  // may take the same registry place
    Native().postBatched(batch, nullptr, 0x507, 0, 0, 1);
    Native().endPosts(batch);
    HostMessage m;
    EXPECT_EQ(GetHostMessage(other, &m, 0), 0);
    DestroyHostWindow(other);
}

// Posts racing with destroys: a post lands in the live window or is
// ignored, never touches a freed one (the sanitizer builds watch this).
TEST(PosixHostWindow, PostsRacingWithDestroy) {
    std::atomic<void*> current{CreateHostWindow()};
    std::atomic<bool> stop{false};
    std::vector<std::thread> posters;
    for (int t = 0; t < 2; ++t) {
        posters.emplace_back([&] {
            while (!stop) Native().postMessage(static_cast<HWND>(current.load()), 0x506, 0, 0);
        });
    }
    for (int i = 0; i < 100; ++i) {
        void* old = current.load();
        current = CreateHostWindow();
        DestroyHostWindow(old);
    }
    stop = true;
    for (std::thread& p : posters) p.join();
    DestroyHostWindow(current.load());
}

// Posting from several threads while the owner reads: nothing is lost below
// the capacity and nothing is duplicated.
TEST_F(HostWindowTest, ConcurrentPostersAndReader) {
    constexpr uint32_t kThreads = 4, kEach = 2000;
    std::vector<std::thread> posters;
    for (uint32_t t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (uint32_t i = 0; i < kEach; ++i) Native().postMessage(w, 0x506 + t, i, 0);
        });
    }
    std::vector<uint32_t> next(kThreads, 0);
    uint32_t got = 0;
    HostMessage m;
    while (got < kThreads * kEach && GetHostMessage(w, &m, 5000)) {
        const uint32_t t = m.message - 0x506;
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(m.wParam, next[t]);  // each poster's order is kept
        next[t] = m.wParam + 1;
        ++got;
    }
    for (std::thread& p : posters) p.join();
    EXPECT_EQ(got, kThreads * kEach);
}

// ---- Clock, timer, memory ----

TEST(PosixPlatform, ClockAndTimerCapabilities) {
    timer::TimerCaps caps{};
    EXPECT_EQ(Native().timeGetDevCaps(&caps), 0u);
    EXPECT_EQ(caps.periodMin, 1u);
    EXPECT_EQ(caps.periodMax, 1000000u);
    EXPECT_EQ(Native().timeBeginPeriod(1), 0u);
    EXPECT_EQ(Native().timeEndPeriod(1), 0u);
    const uint32_t a = Native().timeGetTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(Native().timeGetTime() - a, 4u);
    EXPECT_EQ(Native().timeSetEvent(0, 0, nullptr, 0), 0u);
    EXPECT_NE(Native().timeKillEvent(0), 0u);
    EXPECT_NE(Native().timeKillEvent(0xFFFFFF), 0u);
}

struct TimerProbe {
    std::atomic<uint32_t> calls{0};
    std::atomic<uint32_t> done{0};  // calls returned; the callback's last touch of the probe
    std::atomic<uint32_t> id{0};
    uint32_t killAt = 0;  // kill itself at this call
    uint32_t holdAt = 0;  // block in this call until released
    uint32_t holdMs = 0;  // or sleep this long in it
    std::atomic<bool> holding{false}, release{false};
    std::atomic<int> sequence{0}, callbackReturnedAt{-1};
    std::chrono::steady_clock::time_point at[8];
};

void TIMERAPI ProbeTimer(UINT id, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    auto* p = reinterpret_cast<TimerProbe*>(user);
    const uint32_t n = ++p->calls;
    if (n <= 8) p->at[n - 1] = std::chrono::steady_clock::now();
    if (n == p->killAt) {
        EXPECT_EQ(Native().timeKillEvent(id), 0u);
    }
    if (n == p->holdAt) {
        if (p->holdMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(p->holdMs));
        } else {
            p->holding = true;
            while (!p->release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            p->callbackReturnedAt = p->sequence++;
        }
    }
    p->done.store(n, std::memory_order_release);
}

TEST(PosixPlatform, PeriodicTimerFiresAtRoughlyThePeriod) {
    TimerProbe p;
    const auto start = std::chrono::steady_clock::now();
    const uint32_t id = Native().timeSetEvent(2, 0, ProbeTimer, reinterpret_cast<uintptr_t>(&p));
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(Eventually([&] { return p.calls >= 20; }));
    EXPECT_EQ(Native().timeKillEvent(id), 0u);
    const double elapsedMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const uint32_t calls = p.calls;
    // Absolute deadlines never come faster than the period.
    EXPECT_LE(calls, elapsedMs / 2 + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(p.calls, calls);  // nothing after the kill returned
}

TEST(PosixPlatform, LateTimerSkipsInsteadOfBursting) {
    TimerProbe p;
    p.holdAt = 1;
    p.holdMs = 60;  // a dozen periods
    const uint32_t id = Native().timeSetEvent(5, 0, ProbeTimer, reinterpret_cast<uintptr_t>(&p));
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(Eventually([&] { return p.calls >= 4; }));
    EXPECT_EQ(Native().timeKillEvent(id), 0u);
    // Calls 2 to 4 fall on distinct deadlines a period apart; a burst would
    // put them microseconds apart.
    using Ms = std::chrono::duration<double, std::milli>;
    EXPECT_GE(Ms(p.at[3] - p.at[1]).count(), 2.5);
}

TEST(PosixPlatform, TimerKilledFromItsOwnCallbackStops) {
    TimerProbe p;
    p.killAt = 3;
    const uint32_t id = Native().timeSetEvent(1, 0, ProbeTimer, reinterpret_cast<uintptr_t>(&p));
    ASSERT_NE(id, 0u);
    // Nobody joins a timer that killed itself: its last touch of the probe
    // is the release store that this waits for.
    ASSERT_TRUE(Eventually([&] { return p.done.load(std::memory_order_acquire) >= 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(p.calls, 3u);
    EXPECT_NE(Native().timeKillEvent(id), 0u);  // already gone
}

TEST(PosixPlatform, KillFromAnotherThreadWaitsForTheRunningCallback) {
    TimerProbe p;
    p.holdAt = 1;
    const uint32_t id = Native().timeSetEvent(1, 0, ProbeTimer, reinterpret_cast<uintptr_t>(&p));
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(Eventually([&] { return p.holding.load(); }));
    std::atomic<int> killReturnedAt{-1};
    std::atomic<bool> killed{false};
    std::thread killer([&] {
        EXPECT_EQ(Native().timeKillEvent(id), 0u);
        killReturnedAt = p.sequence++;
        killed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(killed);
    p.release = true;
    killer.join();
    EXPECT_LT(p.callbackReturnedAt, killReturnedAt);
    EXPECT_EQ(p.calls, 1u);
}

TEST(PosixPlatform, ManyTimersStartAndStop) {
    TimerProbe probes[8];
    uint32_t ids[8];
    for (int i = 0; i < 8; ++i) {
        ids[i] = Native().timeSetEvent(1 + i, 0, ProbeTimer, reinterpret_cast<uintptr_t>(&probes[i]));
        ASSERT_NE(ids[i], 0u);
        for (int j = 0; j < i; ++j) EXPECT_NE(ids[i], ids[j]);
    }
    EXPECT_TRUE(Eventually([&] { return probes[7].calls >= 2; }));
    for (uint32_t id : ids) EXPECT_EQ(Native().timeKillEvent(id), 0u);
}

TEST(PosixPlatform, PinnedMemoryAndRecords) {
    const uintptr_t m = Native().memAlloc(4096);
    ASSERT_NE(m, 0u);
    void* p = Native().memLock(m);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
    Native().memPin(p, 4096);
    std::memset(p, 0x5A, 4096);
    Native().memUnpin(p, 4096);
    Native().memUnlock(m);
    EXPECT_EQ(Native().memFree(m), 0u);
    void* r = Native().heapAlloc(8);
    ASSERT_NE(r, nullptr);
    Native().heapFree(r);
}

}  // namespace
