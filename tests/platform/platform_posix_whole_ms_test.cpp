// The posix periodic timer's deadlines sit a fixed margin after a whole
// millisecond of the engine clock, so each tick reads the millisecond it
// was meant for.  Checked on the real timer over 10,000 ticks at 1 ms; what
// lateness spoils (a tick that woke a millisecond late) is counted and
// printed, never asserted.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/posix/internal.h"

namespace {

namespace px = timer::posix;
constexpr int64_t kMsNs = 1'000'000;

int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct Tick {
    uint32_t clockMs;  // the engine clock, read first
    int64_t wokeNs;    // then the time
    int64_t deadlineNs;
};

struct TickLog {
    std::vector<Tick> ticks;
    std::atomic<size_t> count{0};
};
TickLog* gRun = nullptr;

void TIMERAPI OnTick(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
    const uint32_t clockMs = px::TimeGetTime();
    const int64_t woke = NowNs();
    const size_t i = gRun->count.load(std::memory_order_relaxed);
    if (i >= gRun->ticks.size()) return;
    gRun->ticks[i] = Tick{clockMs, woke, px::CurrentDeadlineNs()};
    gRun->count.store(i + 1, std::memory_order_release);
}

TEST(PosixTimer, TicksReadTheWholeMillisecondTheyWereMeantFor) {
    constexpr size_t kTicks = 10000;
    TickLog run;
    run.ticks.resize(kTicks);
    gRun = &run;
    const uint32_t id = px::TimeSetEvent(1, 0, &OnTick, 0);
    ASSERT_NE(id, 0u);
    const int64_t giveUp = NowNs() + 120'000 * kMsNs;
    while (run.count.load(std::memory_order_acquire) < kTicks && NowNs() < giveUp) {
        timespec nap{0, 20 * kMsNs};
        nanosleep(&nap, nullptr);
    }
    px::TimeKillEvent(id);
    gRun = nullptr;
    ASSERT_EQ(run.count.load(), kTicks);
    EXPECT_EQ(px::CurrentDeadlineNs(), 0);  // not a timer thread

    const int64_t margin = px::TimerMarginNs();
    size_t notOne = 0, lateOverMargin = 0, lateIntoNextMs = 0, skipped = 0;
    for (size_t i = 0; i < kTicks; ++i) {
        const Tick& t = run.ticks[i];
        SCOPED_TRACE(testing::Message() << "tick " << i);
        // On the grid: a whole millisecond plus the margin, whole periods apart.
        ASSERT_EQ(t.deadlineNs % kMsNs, margin);
        const uint32_t meantMs = static_cast<uint32_t>(t.deadlineNs / kMsNs);
        ASSERT_GE(t.wokeNs, t.deadlineNs);           // never early
        ASSERT_GE(int32_t(t.clockMs - meantMs), 0);  // never an earlier millisecond
        const int64_t late = t.wokeNs - t.deadlineNs;
        if (late < kMsNs - margin) {
            ASSERT_EQ(t.clockMs, meantMs);  // woke within it: exactly it
        }
        if (late > margin) ++lateOverMargin;
        if (late >= kMsNs - margin) ++lateIntoNextMs;
        if (i > 0) {
            const Tick& p = run.ticks[i - 1];
            ASSERT_GT(t.deadlineNs, p.deadlineNs);
            ASSERT_EQ((t.deadlineNs - p.deadlineNs) % kMsNs, 0);
            skipped += size_t((t.deadlineNs - p.deadlineNs) / kMsNs - 1);
            if (t.clockMs - p.clockMs != 1) ++notOne;
        }
    }
    std::printf(
        "%zu ticks: %zu advanced the clock by other than 1 ms, %zu woke later than the margin "
        "(%lld us), %zu woke into the next millisecond, %zu deadlines skipped\n",
        kTicks, notOne, lateOverMargin, static_cast<long long>(margin / 1000), lateIntoNextMs, skipped);
}

}  // namespace
