// The clock and the periodic timer: the multimedia timer's, the periodic
// timer behind a small trampoline.
//
// The system calls Trampoline, which calls the engine's callback.  The
// trampoline lets timeKillEvent give the same promise everywhere: once it
// returns, the callback of that timer neither runs nor starts again, and a
// kill from inside the timer's own callback returns at once instead of
// waiting for itself.  The system's own TIME_KILL_SYNCHRONOUS is not used:
// Wine's timeKillEvent does not wait without it, and whether a synchronous
// kill from the callback's own thread would wait for itself differs between
// implementations.
// mmsystem.h needs windows.h before it.
// clang-format off
#include <windows.h>
#include <mmsystem.h>
// clang-format on

#include <atomic>
#include <mutex>

#include "platform/win32/internal.h"

namespace timer::win32 {

namespace {

constexpr uint32_t kSlotBits = 6;
constexpr uint32_t kSlotCount = 1u << kSlotBits;
constexpr uint32_t kGenerationMask = UINT_MAX >> kSlotBits;
constexpr uint32_t kNoCanDo = TIMERR_NOCANDO;

struct TimerSlot {
    // Written under gLock before `live` is set; the trampoline reads them
    // only after it has seen `live` set and its own generation.
    TimerCallback cb = nullptr;
    uintptr_t user = 0;
    uint32_t systemId = 0;  // 0 = slot free
    // Bumped at every reuse; the trampoline ignores calls of an older timer
    // that was in this slot.
    std::atomic<uint32_t> generation{0};
    std::atomic<bool> live{false};
    // Trampolines of this slot inside the engine's callback (or about to
    // decide whether to call it), and the thread of the one running.
    std::atomic<uint32_t> inCallback{0};
    std::atomic<DWORD> callbackThread{0};
};

// Only timeSetEvent and timeKillEvent take the lock, never while waiting for
// a callback; the trampoline never takes it.
std::mutex gLock;
TimerSlot gSlots[kSlotCount];
uint32_t gNextSlot = 0;

uintptr_t PackUser(uint32_t slot, uint32_t generation) noexcept {
    return (uintptr_t(generation) << kSlotBits) | slot;
}

// Tick: yes.
void CALLBACK Trampoline(UINT id, UINT msg, DWORD_PTR packed, DWORD_PTR dw1, DWORD_PTR dw2) {
    TimerSlot& s = gSlots[packed & (kSlotCount - 1)];
    const uint32_t generation = uint32_t(packed >> kSlotBits);
    const DWORD self = GetCurrentThreadId();
    // Announce first, then look at `live`: a kill on another thread clears
    // `live` first, then waits for the announcement to go away, so one of
    // the two always sees the other.
    s.inCallback.fetch_add(1, std::memory_order_seq_cst);
    if (s.live.load(std::memory_order_seq_cst) &&
        s.generation.load(std::memory_order_relaxed) == generation) {
        s.callbackThread.store(self, std::memory_order_relaxed);
        s.cb(id, msg, s.user, dw1, dw2);
        DWORD expected = self;
        s.callbackThread.compare_exchange_strong(expected, 0, std::memory_order_relaxed);
    }
    s.inCallback.fetch_sub(1, std::memory_order_release);
}

}  // namespace

// Tick: yes.
uint32_t TimeGetTime() noexcept {
    return ::timeGetTime();
}

// The multimedia clock counts whole ms; an input's stamp is in ms too.
// Tick: yes.
uint64_t TimeGetTimeUs() noexcept {
    return uint64_t{::timeGetTime()} * 1000u;
}

// Tick: yes.
uint64_t InputArrivalUs() noexcept {
    return TimeGetTimeUs();
}

uint32_t TimeGetDevCaps(TimerCaps* caps) noexcept {
    if (!caps) return TIMERR_NOCANDO;
    TIMECAPS tc{};
    MMRESULT r = ::timeGetDevCaps(&tc, sizeof tc);
    if (r == MMSYSERR_NOERROR) {
        caps->periodMin = tc.wPeriodMin;
        caps->periodMax = tc.wPeriodMax;
    }
    return r;
}

uint32_t TimeBeginPeriod(uint32_t periodMs) noexcept {
    return ::timeBeginPeriod(periodMs);
}
uint32_t TimeEndPeriod(uint32_t periodMs) noexcept {
    return ::timeEndPeriod(periodMs);
}

uint32_t TimeSetEvent(uint32_t periodMs, uint32_t resolution, TimerCallback cb, uintptr_t user) noexcept {
    if (!cb) return 0;
    std::lock_guard<std::mutex> lock(gLock);
    // Round robin, so that a slot just freed is the last to be used again;
    // a slot whose last callback has not yet left the trampoline is not
    // free, since that callback may still read its fields.
    uint32_t slot = kSlotCount;
    for (uint32_t k = 0; k < kSlotCount; ++k) {
        uint32_t i = (gNextSlot + k) % kSlotCount;
        if (gSlots[i].systemId == 0 && !gSlots[i].live.load(std::memory_order_relaxed) &&
            gSlots[i].inCallback.load(std::memory_order_acquire) == 0) {
            slot = i;
            break;
        }
    }
    if (slot == kSlotCount) return 0;
    gNextSlot = (slot + 1) % kSlotCount;

    TimerSlot& s = gSlots[slot];
    const uint32_t generation = (s.generation.load(std::memory_order_relaxed) + 1) & kGenerationMask;
    s.generation.store(generation, std::memory_order_relaxed);
    s.cb = cb;
    s.user = user;
    s.live.store(true, std::memory_order_seq_cst);
    MMRESULT id = ::timeSetEvent(periodMs, resolution, Trampoline, PackUser(slot, generation),
                                 TIME_PERIODIC | TIME_CALLBACK_FUNCTION);
    if (id == 0) {
        s.live.store(false, std::memory_order_seq_cst);
        return 0;
    }
    s.systemId = id;
    return id;
}

uint32_t TimeKillEvent(uint32_t id) noexcept {
    if (id == 0) return kNoCanDo;
    TimerSlot* s = nullptr;
    {
        std::lock_guard<std::mutex> lock(gLock);
        for (TimerSlot& candidate : gSlots) {
            if (candidate.systemId == id) {
                s = &candidate;
                break;
            }
        }
        if (!s) return kNoCanDo;
        s->live.store(false, std::memory_order_seq_cst);
        s->systemId = 0;
    }
    MMRESULT r = ::timeKillEvent(id);
    if (s->callbackThread.load(std::memory_order_relaxed) == GetCurrentThreadId()) {
        // Inside this timer's own callback: it ends when we return to it.
        return r;
    }
    // Another thread: a callback in progress runs to its end first.
    while (s->inCallback.load(std::memory_order_seq_cst) != 0) SwitchToThread();
    return r;
}

}  // namespace timer::win32
