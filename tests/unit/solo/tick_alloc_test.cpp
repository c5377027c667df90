// Proof that the timer tick allocates nothing: thousands of ticks with notes,
// clicks, buffered commands and a host refilling the buffer, while every heap
// allocation of the process is counted.
//
// This binary replaces the allocation functions (counted_alloc.h).
// Output goes through
// custom devices and posts through a fixed-size log, so that the test's own
// instruments allocate nothing either.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "counted_alloc.h"
#include "engine/platform.h"
#include "engine/state.h"
#include "support/quiet_device.h"
#include "timer.h"
#include "timer_sim.h"

namespace {
std::atomic<bool> gCounting{false};
std::atomic<uint64_t> gAllocations{0};
}  // namespace

void CountAllocation() noexcept {
    if (gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// ---- Instruments that allocate nothing -----------------------------------------

struct Counters {
    std::atomic<uint64_t> sent{0}, clicks{0}, taken{0}, periods{0}, empties{0}, tempoMeter{0};
};
Counters gSeen;

void OnMessage(DWORD message) {
    gSeen.sent.fetch_add(1, std::memory_order_relaxed);
    if ((message & 0x0F) == 9) gSeen.clicks.fetch_add(1, std::memory_order_relaxed);
}

void Post(HWND, uint32_t message, uint32_t, uint32_t) {
    switch (message) {
        case WM_TAKENEVENT:
            gSeen.taken.fetch_add(1, std::memory_order_relaxed);
            break;
        case WM_PERIOD:
            gSeen.periods.fetch_add(1, std::memory_order_relaxed);
            break;
        case WM_BUFFEREMPTY:
            gSeen.empties.fetch_add(1, std::memory_order_relaxed);
            break;
        case WM_CHANGETIME:
        case WM_TEMPOMETER:
            gSeen.tempoMeter.fetch_add(1, std::memory_order_relaxed);
            break;
        default:
            break;
    }
}

timer::PlatformOps gOps;

// The song: notes on port 1 (the custom device), channels 0-3, with a
// command every few events.
constexpr uint32_t kPort1 = 0x01000000;
uint32_t WordFor(uint32_t i, int32_t tick) {
    const uint32_t channel = i % 4;
    const uint32_t note = 40 + (i * 7) % 40;
    switch (i % 23) {
        case 3:
            return TIMER_COMMAND(TIMER_CMD_TEMPO, (i % 2) ? 500000 : 400000);
        case 5:
            return TIMER_COMMAND(TIMER_CMD_METER, (i % 2) ? 0x030300 : 0x040200);
        case 7:
            return TIMER_COMMAND(TIMER_CMD_TRANSPOSE, 0x010000 | (i % 5));  // port 1, channel 0
        case 9:
            return TIMER_COMMAND(TIMER_CMD_TRANSPOSE, 0xFFF000 | (i % 3));  // global
        case 11:
            return TIMER_COMMAND(TIMER_CMD_CHANNEL_FILTER, 0x011000 | ((i % 2) ? 0x02 : 0x00));
        case 13:
            return TIMER_COMMAND(TIMER_CMD_LEFT_LEVEL, 0x010000 | (0x8000 + i % 100));
        case 14:
            return TIMER_COMMAND(TIMER_CMD_RIGHT_LEVEL, 0x010000 | 0xFFFF);
        case 15:
            return TIMER_COMMAND(TIMER_CMD_VELOCITY_PERCENT, 0x010000 | 90);
        case 17:
            return TIMER_COMMAND(TIMER_CMD_LOCATE, static_cast<uint32_t>(tick) & 0xFFFFFF);
        case 19:
            return TIMER_COMMAND(TIMER_CMD_TEMPO_RATIO, 0x001001);
        case 20:
            return TIMER_COMMAND(TIMER_CMD_BEAT_NOTE, 37 + i % 3);
        case 21:
            return TIMER_COMMAND(TIMER_CMD_CLEAR_FILTERS, 0);
        case 22:
            return TIMER_COMMAND(TIMER_CMD_MOVE_CHANNEL, 0x013000 | 0x013);  // onto itself
        default:
            break;
    }
    const uint32_t status = (i % 2) ? 0x80 : 0x90;
    return kPort1 | (100u << 16) | (note << 8) | status | channel;
}

TEST(TickAllocation, ThousandsOfTicksAllocateNothing) {
    TimerSimInstall();
    InitializeDll(reinterpret_cast<HWND>(0x5EED));
    testsupport::RegisterQuietDevice(&OnMessage);
    gOps = *timer::CurrentPlatform();
    gOps.postMessage = &Post;
    timer::InstallPlatform(&gOps);

    CircularBuffer* buf = AllocCircularBuffer(256);
    ASSERT_NE(buf, nullptr);
    int32_t nextTick = 0;
    uint32_t put = 0;
    auto refill = [&] {
        while (!IsBufFull(buf)) {
            const EventRecord e{nextTick, WordFor(put, nextTick), 0, put, 0};
            PutEvent(buf, &e);
            ++put;
            nextTick += static_cast<int32_t>(put % 2);  // two events a tick
        }
    };
    uint64_t handled = 0;
    auto actAsHost = [&] {
        SetPending_WM_PERIOD(buf, 0);
        for (const uint64_t taken = gSeen.taken.load(); handled < taken; ++handled) {
            SetPending_WM_TAKENEVENT(buf, 0);
        }
        refill();
    };

    // 960 ticks per whole note: the buffered tempos give 400 to 600 ticks/s.
    MidiMessage(TIMER_COMMAND(TIMER_CMD_TICKS_PER_WHOLE, 960u << 8), 0);
    refill();
    ASSERT_EQ(StartTimer(1, 200, 50, 0, 0, reinterpret_cast<HWND>(0x5EED), buf,
                         TIMER_FLAG_ACCENT | TIMER_FLAG_BEAT_CLICKS, 0x2),
              1u);
    // A first stretch outside the count: one-time set-up on first use.
    for (int ms = 0; ms < 200; ++ms) {
        TimerSimAdvance(1);
        actAsHost();
    }

    const uint64_t takenBefore = gSeen.taken, clicksBefore = gSeen.clicks, tempoBefore = gSeen.tempoMeter;
    gAllocations = 0;
    gCounting = true;
    for (int ms = 0; ms < 20000; ++ms) {
        TimerSimAdvance(1);
        actAsHost();
    }
    // A jump tick through the same path.
    GoToTime(nextTick - 50, reinterpret_cast<HWND>(0x5EED), buf, 0);
    gCounting = false;

    StopTimer();
    DisableSound();
    FreeCircularBuffer(buf);
    TimerSimUninstall();

    EXPECT_EQ(gAllocations.load(), 0u);
    // The run did what it claims.
    EXPECT_GT(gSeen.taken - takenBefore, 5000u);
    EXPECT_GT(gSeen.clicks - clicksBefore, 20u);
    EXPECT_GT(gSeen.tempoMeter - tempoBefore, 100u);
    EXPECT_GT(gSeen.periods.load(), 100u);
    if (COUNTED_ALLOC_SANITIZED) {
        std::printf(
            "note: sanitizer build: malloc belongs to the sanitizer; only operator new was counted\n");
    }
}

// The instrument itself sees allocations.
void* volatile gSink;
TEST(TickAllocation, CounterSeesAllocations) {
    gAllocations = 0;
    gCounting = true;
    int* p = new int(5);
    gSink = p;
    void* q = std::malloc(16);
    gSink = q;
    gCounting = false;
    delete p;
    std::free(q);
    EXPECT_GE(gAllocations.load(), COUNTED_ALLOC_SANITIZED ? 1u : 2u);
}

}  // namespace
