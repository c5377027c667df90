// Cost of one timer tick with 0, 1, 10 and 100 events due, each passing the
// output transform to a custom output device; items per second = events.
//
// The tick runs on the simulated platform with the song time given to each
// tick (no clock reads of the sim's lock), the tick rate at 1000 ticks per
// second so that one tick is one millisecond, and posts going to a counter.
// The host's refills of the buffer are outside the timing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

#include "engine/platform.h"
#include "engine/state.h"
#include "support/quiet_device.h"
#include "timer.h"
#include "timer_sim.h"

namespace {

std::atomic<uint64_t> gSent{0};
std::atomic<uint64_t> gPosted{0};

void OnMessage(DWORD) {
    gSent.fetch_add(1, std::memory_order_relaxed);
}
void Post(HWND, uint32_t, uint32_t, uint32_t) {
    gPosted.fetch_add(1, std::memory_order_relaxed);
}

timer::PlatformOps gOps;

const HWND kWindow = reinterpret_cast<HWND>(0x5EED);
constexpr uint32_t kCapacity = 40000;  // 10000 events a side

// Engine on the sim with one custom device open on port 1.
CircularBuffer* SetUpEngine() {
    TimerSimInstall();
    InitializeDll(kWindow);
    testsupport::RegisterQuietDevice(&OnMessage);
    gOps = *timer::CurrentPlatform();
    gOps.postMessage = &Post;
    timer::InstallPlatform(&gOps);
    EnableSound(0x2);
    CircularBuffer* buf = AllocCircularBuffer(kCapacity);
    timer::g.PlayBuffer = buf;
    timer::g.AppWindow = kWindow;
    timer::g.TickRate = 1000;
    return buf;
}

void TearDownEngine(CircularBuffer* buf) {
    DisableSound();
    FreeCircularBuffer(buf);
    TimerSimUninstall();
}

// Note-ons and note-offs on port 1, channels 0-3.
uint32_t NoteWord(uint32_t i) {
    const uint32_t status = (i & 1) ? 0x80 : 0x90;
    return 0x01000000u | (100u << 16) | ((48 + (i >> 1) % 24) << 8) | status | ((i >> 3) & 3);
}

// Tick-to-time conversions hold up to about 2 million ticks from the origin;
// the song goes back to 0 well before that.
constexpr int32_t kSongWrap = 1000000;
constexpr int32_t kFarTick = 2000000;

void BM_Tick(benchmark::State& state) {
    const uint32_t perTick = static_cast<uint32_t>(state.range(0));
    CircularBuffer* buf = SetUpEngine();
    gSent = 0;  // the closes of an earlier run
    int32_t song = 0;
    int32_t nextTick = 1;  // the tick that the next events go to
    uint32_t serial = 0;
    auto refill = [&] {
        while (!IsBufFull(buf)) {
            // With nothing due, one event far ahead keeps the buffer non-empty.
            const EventRecord e{perTick ? nextTick : kFarTick, NoteWord(serial), 0, serial, 0};
            PutEvent(buf, &e);
            ++serial;
            if (!perTick) return;
            if (serial % perTick == 0) ++nextTick;
        }
    };
    refill();
    for (auto _ : state) {
        ++song;
        TimerProc(1, 0, static_cast<DWORD_PTR>(song), 0, 0);
        if (perTick && nextTick - song <= 1) {  // only the next tick's events are left
            state.PauseTiming();
            if (song > kSongWrap) {
                ClearCircularBuffer(buf);
                song = 0;
                nextTick = 1;
                serial = 0;
            }
            refill();
            state.ResumeTiming();
        } else if (!perTick && song > kSongWrap) {
            song = 0;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * perTick);
    state.counters["sent/tick"] =
        benchmark::Counter(static_cast<double>(gSent.exchange(0)) / static_cast<double>(state.iterations()));
    TearDownEngine(buf);
}
BENCHMARK(BM_Tick)->Arg(0)->Arg(1)->Arg(10)->Arg(100);

// Nothing due, the metronome clicking every 10 ms (accent every 40 ms).
void BM_TickWithClicks(benchmark::State& state) {
    CircularBuffer* buf = SetUpEngine();
    gSent = 0;  // the closes of an earlier run
    timer::g.PlayFlags = TIMER_FLAG_ACCENT | TIMER_FLAG_BEAT_CLICKS;
    timer::DeriveFlagsFromPlayFlags(false);
    timer::g.MeasureMs = 40;
    timer::g.BeatMs = 10;
    const EventRecord far{kFarTick, NoteWord(0), 0, 0, 0};
    PutEvent(buf, &far);
    int32_t song = 0;
    for (auto _ : state) {
        if (++song > kSongWrap) {
            song = 1;
            timer::g.NextMeasureMs = 0;
            timer::g.NextBeatMs = 0;
            timer::g.LastClickMs = -1000;
        }
        TimerProc(1, 0, static_cast<DWORD_PTR>(song), 0, 0);
    }
    state.counters["sent/tick"] =
        benchmark::Counter(static_cast<double>(gSent.exchange(0)) / static_cast<double>(state.iterations()));
    TearDownEngine(buf);
}
BENCHMARK(BM_TickWithClicks);

}  // namespace

BENCHMARK_MAIN();
