// The posix clock and periodic timer.
//
// Each periodic timer has a thread of its own that sleeps to absolute
// deadlines start + n * period on CLOCK_MONOTONIC, so that lateness of one
// wake-up never accumulates into drift.  The deadlines sit a fixed margin
// after a whole millisecond of the clock that timeGetTime reads, so every
// tick that wakes less than a millisecond minus the margin late reads the
// millisecond it was meant for (deadlines just before a boundary would read
// k or k-1 by chance).  The thread asks for SCHED_FIFO and
// the smallest timer slack; when the system refuses real-time scheduling it
// runs at normal priority.  A timer that wakes so late that later deadlines
// have passed skips them instead of firing a burst of catch-up callbacks.
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>

#include "platform/posix/internal.h"

namespace timer::posix {

namespace {

constexpr uint32_t kTimerNoCanDo = 97;  // TIMERR_NOCANDO
constexpr int kMaxTimers = 64;
// Longest single sleep: bounds how long a kill from another thread waits
// for a timer whose period is long.
constexpr int64_t kMaxNapNs = 5'000'000;
constexpr int kFifoPriority = 80;
// How far after a whole millisecond each deadline sits: room for the clock
// read after the wake-up, far less than a typical wake-up's lateness.
constexpr int64_t kMarginNs = 200'000;

int64_t NowNs() noexcept {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct Timer {
    uint32_t id = 0;
    int64_t periodNs = 0;
    int64_t firstDeadlineNs = 0;
    TimerCallback cb = nullptr;
    uintptr_t user = 0;
    pthread_t thread{};
    std::atomic<bool> stop{false};
    // Set on the timer's own thread when its callback killed it: the thread
    // then frees the record itself, nobody joins it.
    bool killedFromOwnCallback = false;
};

// Live timers by id.  Only timeSetEvent and timeKillEvent take the lock.
std::mutex gRegistryLock;
Timer* gTimers[kMaxTimers] = {};
uint32_t gNextId = 1;

thread_local Timer* tCurrentTimer = nullptr;
thread_local int64_t tDeadlineNs = 0;
thread_local int64_t tDueNs = 0;
// The stamp of the tick's next sends (us, 0: none) and the deadline of the
// tick that set it.
thread_local uint64_t tSendStampUs = 0;
thread_local int64_t tSendStampDeadlineNs = 0;

// Sleeps until deadlineNs or until asked to stop; false when asked to stop.
// Tick: yes (between callbacks; waits only in the timer's own sleep).
bool SleepUntil(Timer* t, int64_t deadlineNs) noexcept {
    for (;;) {
        if (t->stop.load(std::memory_order_acquire)) return false;
        int64_t now = NowNs();
        if (now >= deadlineNs) return true;
        int64_t target = deadlineNs - now > kMaxNapNs ? now + kMaxNapNs : deadlineNs;
        timespec ts{time_t(target / 1'000'000'000), long(target % 1'000'000'000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
    }
}

// Tick: yes.
void* RunTimer(void* arg) {
    Timer* t = static_cast<Timer*>(arg);
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    tCurrentTimer = t;
    int64_t deadline = t->firstDeadlineNs;
    while (SleepUntil(t, deadline)) {
        tDeadlineNs = deadline;
        tDueNs = NowNs() - deadline < t->periodNs ? deadline - kMarginNs : 0;
        t->cb(t->id, 0, t->user, 0, 0);
        if (t->killedFromOwnCallback) break;
        deadline += t->periodNs;
        int64_t now = NowNs();
        if (deadline <= now) {
            // Late by a period or more: on to the first deadline still ahead.
            int64_t missed = (now - deadline) / t->periodNs + 1;
            deadline += missed * t->periodNs;
        }
    }
    tCurrentTimer = nullptr;
    tDeadlineNs = 0;
    tDueNs = 0;
    tSendStampUs = 0;
    if (t->killedFromOwnCallback) delete t;
    return nullptr;
}

bool StartThread(Timer* t) noexcept {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) == 0) {
        sched_param sp{};
        int maxPrio = sched_get_priority_max(SCHED_FIFO);
        sp.sched_priority = kFifoPriority < maxPrio ? kFifoPriority : maxPrio;
        bool ok = pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED) == 0 &&
                  pthread_attr_setschedpolicy(&attr, SCHED_FIFO) == 0 &&
                  pthread_attr_setschedparam(&attr, &sp) == 0 &&
                  pthread_create(&t->thread, &attr, RunTimer, t) == 0;
        pthread_attr_destroy(&attr);
        if (ok) return true;
    }
    // Real-time scheduling refused (no privilege): normal priority.
    return pthread_create(&t->thread, nullptr, RunTimer, t) == 0;
}

}  // namespace

int64_t CurrentDeadlineNs() noexcept {
    return tDeadlineNs;
}

int64_t CurrentDueNs() noexcept {
    return tDueNs;
}

int64_t TimerMarginNs() noexcept {
    return kMarginNs;
}

// Tick: yes.
void StampNextSends(uint64_t timeUs) noexcept {
    const Timer* t = tCurrentTimer;
    if (!t || tDeadlineNs == 0 || timeUs == 0) {
        tSendStampUs = 0;
        return;
    }
    // Between the previous tick's due time and now: no earlier than what
    // that tick could not yet send, no later than the send itself.
    const uint64_t earliest = uint64_t(tDeadlineNs - kMarginNs - t->periodNs) / 1000;
    const uint64_t now = uint64_t(NowNs()) / 1000;
    tSendStampUs = timeUs < earliest ? earliest : timeUs > now ? now : timeUs;
    tSendStampDeadlineNs = tDeadlineNs;
}

uint64_t CurrentSendStampUs() noexcept {
    return tSendStampUs != 0 && tSendStampDeadlineNs == tDeadlineNs && tDeadlineNs != 0 ? tSendStampUs : 0;
}

uint32_t TimeGetTime() noexcept {
    return static_cast<uint32_t>(static_cast<uint64_t>(NowNs()) / 1'000'000);
}

// Tick: yes.
uint64_t TimeGetTimeUs() noexcept {
    return static_cast<uint64_t>(NowNs()) / 1000;
}

uint32_t TimeGetDevCaps(TimerCaps* caps) noexcept {
    if (!caps) return kTimerNoCanDo;
    caps->periodMin = kPeriodMin;
    caps->periodMax = kPeriodMax;
    return 0;
}

// Every timer thread already runs with the finest resolution it can get.
uint32_t TimeBeginPeriod(uint32_t periodMs) noexcept {
    return periodMs >= kPeriodMin && periodMs <= kPeriodMax ? 0 : kTimerNoCanDo;
}

uint32_t TimeEndPeriod(uint32_t periodMs) noexcept {
    return periodMs >= kPeriodMin && periodMs <= kPeriodMax ? 0 : kTimerNoCanDo;
}

uint32_t TimeSetEvent(uint32_t periodMs, uint32_t, TimerCallback cb, uintptr_t user) noexcept {
    if (!cb || periodMs < kPeriodMin || periodMs > kPeriodMax) return 0;
    Timer* t = new (std::nothrow) Timer;
    if (!t) return 0;
    t->periodNs = int64_t(periodMs) * 1'000'000;
    t->cb = cb;
    t->user = user;

    std::lock_guard<std::mutex> lock(gRegistryLock);
    int slot = -1;
    for (int i = 0; i < kMaxTimers; ++i) {
        if (!gTimers[i]) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        delete t;
        return 0;
    }
    t->id = gNextId++;
    if (gNextId == 0) gNextId = 1;
    const int64_t nowMs = NowNs() / 1'000'000;
    t->firstDeadlineNs = nowMs * 1'000'000 + t->periodNs + kMarginNs;
    if (!StartThread(t)) {
        delete t;
        return 0;
    }
    gTimers[slot] = t;
    return t->id;
}

uint32_t TimeKillEvent(uint32_t id) noexcept {
    Timer* t = nullptr;
    {
        std::lock_guard<std::mutex> lock(gRegistryLock);
        for (int i = 0; i < kMaxTimers && id != 0; ++i) {
            if (gTimers[i] && gTimers[i]->id == id) {
                t = gTimers[i];
                gTimers[i] = nullptr;
                break;
            }
        }
    }
    if (!t) return MMSYSERR_INVALPARAM;  // no such event
    t->stop.store(true, std::memory_order_release);
    if (t == tCurrentTimer) {
        // Inside this timer's own callback: the thread ends after the
        // callback returns and frees the record itself.
        t->killedFromOwnCallback = true;
        pthread_detach(t->thread);
        return 0;
    }
    // Another thread: a callback in progress runs to its end first.
    pthread_join(t->thread, nullptr);
    delete t;
    return 0;
}

// The buffer lock's slow path sleeps here: the kernel runs the holder
// whatever the priorities, where a yield would not.
void WaitOnWord(std::atomic<uint32_t>* word, uint32_t expected) noexcept {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

// Tick: yes.
void WakeWord(std::atomic<uint32_t>* word) noexcept {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace timer::posix
