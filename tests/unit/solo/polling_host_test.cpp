// A host that polls its play buffer all the time makes no event late.
//
// On the native posix platform (its periodic timer at 1 ms, its host
// window), two runs of 10,000 ticks with four events a millisecond go to a
// custom device that stamps each event with the monotonic clock:
//   - a host that puts every event before the start and never touches the
//     buffer again (the playback alone);
//   - a host that refills on every spin of its loop: IsBufFull, PutEvent, a
//     GetNextTime peek and a filtered peek of its window, back to back,
//     while it answers the flow-control messages.
// An event's lateness is its stamp less its millisecond, against the
// run's median: the usual send time of a tick.  The figures are printed;
// the test fails on a wrong or missing event, and on a gross miss only: a
// polling host with clearly more events late than the playback alone.  The
// lateness is judged only when the timer thread runs at real-time priority:
// at normal priority a host that spins takes the processor from it, which
// no buffer can help.  Nor under ThreadSanitizer: its runtime guards every
// ordered atomic operation with a lock of its own per address, so a host
// preempted inside one holds the tick back there, which the engine's code
// cannot help either; the run still checks every event, under the race
// detector.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "engine/platform.h"
#include "engine/state.h"
#include "support/quiet_device.h"
#include "timer.h"

#if defined(__SANITIZE_THREAD__)
#define POLLING_HOST_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define POLLING_HOST_UNDER_TSAN 1
#endif
#endif
#ifndef POLLING_HOST_UNDER_TSAN
#define POLLING_HOST_UNDER_TSAN 0
#endif

namespace {

constexpr uint32_t kPerMs = 4;
constexpr uint32_t kTicks = 10000;
constexpr uint32_t kEvents = kTicks * kPerMs;
constexpr int32_t kLead = 300;  // ms before the first event: set-up on first use

uint32_t gGot[kEvents];
int64_t gStamp[kEvents];  // ns, monotonic
std::atomic<uint32_t> gGotCount{0};
std::atomic<bool> gRecording{false};
std::atomic<bool> gRealTime{true};  // every send ran at SCHED_FIFO

int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void OnMessage(DWORD message) {
    if (!gRecording.load(std::memory_order_relaxed) || (message & 0x0F) == 9) return;  // clicks
    const uint32_t i = gGotCount.load(std::memory_order_relaxed);
    if (i < kEvents) {
        gGot[i] = message;
        gStamp[i] = NowNs();
    }
    if (i % 1000 == 0) {
        int policy = 0;
        sched_param sp{};
        if (pthread_getschedparam(pthread_self(), &policy, &sp) != 0 || policy != SCHED_FIFO)
            gRealTime = false;
    }
    gGotCount.store(i + 1, std::memory_order_release);
}

// Note-ons and note-offs on port 1, channels 0-3.
uint32_t WordFor(uint32_t i) {
    const uint32_t status = (i & 1) ? 0x80 : 0x90;
    return 0x01000000u | (100u << 16) | ((40 + (i >> 1) % 40) << 8) | status | ((i >> 3) & 3);
}

EventRecord EventFor(uint32_t i) {
    return EventRecord{kLead + static_cast<int32_t>(i / kPerMs), WordFor(i), 0, i, 0};
}

enum class Host { Untouched, Polling };

struct Lateness {
    uint32_t over200us = 0, over1ms = 0;
    int64_t p99 = 0, max = 0;  // ns past the median
};

// One run of kTicks ticks; fills `late` from the stamps.
void Play(Host host, Lateness& late) {
    void* window = CreateHostWindow();
    ASSERT_NE(window, nullptr);
    const HWND hwnd = static_cast<HWND>(window);
    timer::InstallPlatform(timer::NativePlatform());
    InitializeDll(hwnd);
    testsupport::RegisterQuietDevice(&OnMessage);
    timer::g.TickRate = 1000;  // one tick a millisecond

    // The untouched host's buffer holds every event on its side.
    const uint32_t capacity = host == Host::Untouched ? 4 * kEvents + 4 : 2048;
    CircularBuffer* buf = AllocCircularBuffer(capacity);
    ASSERT_NE(buf, nullptr);
    uint32_t put = 0;
    auto refill = [&] {
        while (put < kEvents && !IsBufFull(buf)) {
            const EventRecord e = EventFor(put);
            PutEvent(buf, &e);
            ++put;
        }
    };
    refill();
    if (host == Host::Untouched) {
        ASSERT_EQ(put, kEvents);
    }
    gGotCount = 0;
    gRecording = true;
    ASSERT_EQ(StartTimer(1, 1000, 250, 0, 0, hwnd, buf, 0, 0x2), 1u);

    uint64_t spins = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (gGotCount.load(std::memory_order_acquire) < kEvents && std::chrono::steady_clock::now() < until) {
        HostMessage m;
        if (host == Host::Untouched) {
            // Drains its window, waiting there, and nothing else.
            if (GetHostMessage(window, &m, 5) == 1 && m.message == WM_TAKENEVENT)
                SetPending_WM_TAKENEVENT(buf, 0);
            continue;
        }
        ++spins;
        refill();
        EventRecord next;
        (void)GetNextTime(buf, &next);
        (void)PeekHostMessage(window, &m, WM_PERIOD, WM_PERIOD, 0);
        if (GetHostMessage(window, &m, 0) == 1) {
            if (m.message == WM_TAKENEVENT) SetPending_WM_TAKENEVENT(buf, 0);
            if (m.message == WM_PERIOD) SetPending_WM_PERIOD(buf, 0);
        }
    }
    gRecording = false;
    StopTimer();
    DisableSound();
    FreeCircularBuffer(buf);
    DestroyHostWindow(window);

    // Every event, in order, with the right bytes.
    ASSERT_EQ(gGotCount.load(), kEvents);
    for (uint32_t i = 0; i < kEvents; ++i) {
        ASSERT_EQ(gGot[i] & 0x00FFFFFFu, WordFor(i) & 0x00FFFFFFu) << "event " << i;
    }

    // Stamp less the event's millisecond: a constant plus the lateness.
    std::vector<int64_t> offset(kEvents);
    for (uint32_t i = 0; i < kEvents; ++i) offset[i] = gStamp[i] - int64_t{i / kPerMs} * 1'000'000;
    std::vector<int64_t> sorted = offset;
    std::sort(sorted.begin(), sorted.end());
    const int64_t median = sorted[kEvents / 2];
    for (int64_t o : offset) {
        if (o - median > 200'000) ++late.over200us;
        if (o - median > 1'000'000) ++late.over1ms;
    }
    late.p99 = sorted[kEvents - kEvents / 100] - median;
    late.max = sorted.back() - median;
    std::printf("%-9s host: %5u of %u events late > 0.2 ms, %5u > 1 ms; p99 %+.3f ms, max %+.3f ms\n",
                host == Host::Untouched ? "untouched" : "polling", late.over200us, kEvents, late.over1ms,
                static_cast<double>(late.p99) / 1e6, static_cast<double>(late.max) / 1e6);
    if (host == Host::Polling)
        std::printf("polling host: %llu spins of refill and peeks\n", static_cast<unsigned long long>(spins));
}

TEST(PollingHost, MakesNoMoreEventsLateThanAnUntouchedBuffer) {
    Lateness alone, polled;
    Play(Host::Untouched, alone);
    if (HasFatalFailure()) return;
    Play(Host::Polling, polled);
    if (HasFatalFailure()) return;
    if (!gRealTime.load()) {
        std::printf("note: the timer thread ran without SCHED_FIFO: lateness not judged\n");
        return;
    }
    if (POLLING_HOST_UNDER_TSAN) {
        std::printf("note: under ThreadSanitizer the runtime's own locks decide the lateness: not judged\n");
        return;
    }
    // A gross miss only (4 % and 2 % more events): a loaded machine delays
    // either run's ticks by chance.  A tick that loses its look to the
    // host's lock makes four events a whole millisecond late at once, and a
    // host that polls all the time did that to 6 % of them.
    EXPECT_LE(polled.over200us, alone.over200us + kEvents / 25) << "the polling host held due events back";
    EXPECT_LE(polled.over1ms, alone.over1ms + kEvents / 50) << "the polling host held due events back";
}

}  // namespace
