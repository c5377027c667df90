// Cost of one timer tick with 0, 1, 10 and 100 events due, each passing the
// output transform to a custom output device; items per second = events.
//
// BM_TickWindow runs on the native posix platform: its clock, and its host
// window, which gets every WM_TAKENEVENT; the queue is emptied while the
// host refills the buffer.  The queue is never empty there, so no post
// pays the readiness signal: BM_TickWindowFirstPost times ticks whose one
// post turns an empty queue non-empty, beside BM_TickWindowLaterPost, the
// same tick into a non-empty queue (both timed one tick at a time, clock
// reads included).
//
// BM_TickCounter and BM_TickCounterWithClicks run on the simulated
// platform with posts going to a counter: the engine's own work alone.
//
// The song time is given to each tick and the tick rate is 1000 ticks per
// second, so that one tick is one millisecond.  The host's refills of the
// buffer are outside the timing.
#include <benchmark/benchmark.h>
#include <time.h>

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

enum class Host { Counter, Window };
void* gHostWindow = nullptr;

// Engine with one custom device open on port 1: on the sim posting to the
// counter, or on the native platform posting to a real host window.
CircularBuffer* SetUpEngine(Host host) {
    HWND window = kWindow;
    if (host == Host::Counter) {
        TimerSimInstall();
        InitializeDll(kWindow);
        gOps = *timer::CurrentPlatform();
        gOps.postMessage = &Post;
        timer::InstallPlatform(&gOps);
    } else {
        timer::InstallPlatform(timer::NativePlatform());
        gHostWindow = CreateHostWindow();
        window = static_cast<HWND>(gHostWindow);
        InitializeDll(window);
    }
    testsupport::RegisterQuietDevice(&OnMessage);
    EnableSound(0x2);
    CircularBuffer* buf = AllocCircularBuffer(kCapacity);
    timer::g.PlayBuffer = buf;
    timer::g.AppWindow = window;
    timer::g.TickRate = 1000;
    return buf;
}

// The host's side of the window: takes every waiting message.
void DrainWindow() {
    HostMessage m;
    while (gHostWindow && GetHostMessage(gHostWindow, &m, 0) == 1) {
    }
}

void TearDownEngine(Host host, CircularBuffer* buf) {
    DisableSound();
    FreeCircularBuffer(buf);
    if (host == Host::Counter) {
        TimerSimUninstall();
    } else {
        DestroyHostWindow(gHostWindow);
        gHostWindow = nullptr;
    }
}

int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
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

void RunTicks(benchmark::State& state, Host host) {
    const uint32_t perTick = static_cast<uint32_t>(state.range(0));
    CircularBuffer* buf = SetUpEngine(host);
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
            DrainWindow();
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
    TearDownEngine(host, buf);
}

void BM_TickCounter(benchmark::State& state) {
    RunTicks(state, Host::Counter);
}
BENCHMARK(BM_TickCounter)->Arg(0)->Arg(1)->Arg(10)->Arg(100);

void BM_TickWindow(benchmark::State& state) {
    RunTicks(state, Host::Window);
}
BENCHMARK(BM_TickWindow)->Arg(0)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

// One event due a tick, its WM_TAKENEVENT the only post; with `empty` the
// host takes every message between ticks, so each post turns the queue
// non-empty and writes the readiness signal.  Only the tick is timed.
void TimeOnePostTicks(benchmark::State& state, bool empty) {
    CircularBuffer* buf = SetUpEngine(Host::Window);
    SetPending_WM_PERIOD(buf, 1);  // no position messages: one post a tick
    int32_t song = 0, lastTick = 0;
    auto refill = [&] {
        ClearCircularBuffer(buf);
        song = 0;
        for (lastTick = 1; !IsBufFull(buf); ++lastTick) {
            const EventRecord e{lastTick, NoteWord(static_cast<uint32_t>(lastTick)), 0, 0, 0};
            PutEvent(buf, &e);
        }
    };
    refill();
    DrainWindow();
    if (!empty) timer::os::Post(timer::g.AppWindow, 0x400, 0, 0);  // a message of its own
    uint32_t sinceDrain = 0;
    for (auto _ : state) {
        if (empty) {
            DrainWindow();
        } else if (++sinceDrain == 8000) {  // keep the queue below its capacity, never empty
            HostMessage m;
            while (PeekHostMessage(gHostWindow, &m, WM_TAKENEVENT, WM_TAKENEVENT, 1) == 1) {
            }
            sinceDrain = 0;
        }
        if (song + 2 >= lastTick) refill();
        ++song;
        const int64_t t0 = NowNs();
        TimerProc(1, 0, static_cast<DWORD_PTR>(song), 0, 0);
        state.SetIterationTime(static_cast<double>(NowNs() - t0) * 1e-9);
    }
    TearDownEngine(Host::Window, buf);
}

void BM_TickWindowFirstPost(benchmark::State& state) {
    TimeOnePostTicks(state, true);
}
BENCHMARK(BM_TickWindowFirstPost)->UseManualTime();

void BM_TickWindowLaterPost(benchmark::State& state) {
    TimeOnePostTicks(state, false);
}
BENCHMARK(BM_TickWindowLaterPost)->UseManualTime();

// Nothing due, the metronome clicking every 10 ms (accent every 40 ms).
void BM_TickCounterWithClicks(benchmark::State& state) {
    CircularBuffer* buf = SetUpEngine(Host::Counter);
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
    TearDownEngine(Host::Counter, buf);
}
BENCHMARK(BM_TickCounterWithClicks);

}  // namespace

BENCHMARK_MAIN();
