// Proof that the timer thread never waits: dense playback on the native
// posix platform (its periodic timer, its host window), with a host that
// refills the buffer, answers the flow-control messages and peeks with a
// filter all along, while on the timer thread every pthread_mutex_lock,
// every futex wait and every allocation is counted.  The same for the
// input thread's path: a take recording, with echo and thru on.
//
// The timer thread is told apart by the platform's timeSetEvent being
// wrapped: the wrapper's callback marks its thread, then runs the engine's.
// On its first call it also puts a seccomp filter on that thread alone that
// turns each futex wait into a SIGSYS; the handler counts it and returns
// EAGAIN, which every futex user takes as a spurious wake-up and retries.
// pthread_mutex_lock is replaced and forwards to glibc's own entry point.
// The sanitizer builds keep their runtimes' own locks, signals and malloc:
// there only operator new is counted.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>

#include "counted_alloc.h"
#include "engine/platform.h"
#include "engine/state.h"
#include "support/quiet_device.h"
#include "timer.h"

#if !COUNTED_ALLOC_SANITIZED && defined(__x86_64__)
#define NOWAIT_TRAPS 1
#include <dlfcn.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#else
#define NOWAIT_TRAPS 0
#endif

namespace {
thread_local bool tWatched = false;  // the timer thread, or the self-check's
std::atomic<uint64_t> gAllocations{0}, gMutexLocks{0}, gFutexWaits{0};
}  // namespace

void CountAllocation() noexcept {
    if (tWatched) gAllocations.fetch_add(1, std::memory_order_relaxed);
}

#if NOWAIT_TRAPS
namespace {
using MutexLock = int (*)(pthread_mutex_t*);
MutexLock gRealMutexLock = nullptr;
// Resolved before anything else runs; a lock taken while dlsym itself
// resolves (one thread, before main) goes through unlocked.
__attribute__((constructor(101))) void ResolveMutexLock() {
    gRealMutexLock = reinterpret_cast<MutexLock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
}
}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
    if (tWatched) gMutexLocks.fetch_add(1, std::memory_order_relaxed);
    return gRealMutexLock ? gRealMutexLock(m) : 0;
}
#endif

namespace {

#if NOWAIT_TRAPS
void OnSigsys(int, siginfo_t*, void* context) {
    gFutexWaits.fetch_add(1, std::memory_order_relaxed);
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RAX] = -EAGAIN;
}

// From here on, every futex call of the calling thread that can wait traps.
bool TrapFutexWaits() {
    struct sigaction sa {};
    sa.sa_sigaction = &OnSigsys;
    sa.sa_flags = SA_SIGINFO;
    if (sigaction(SIGSYS, &sa, nullptr) != 0) return false;
    constexpr uint32_t kCmdMask = ~uint32_t(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 449 /* futex_waitv */, 10, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_futex, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, kCmdMask),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FUTEX_WAIT, 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FUTEX_WAIT_BITSET, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FUTEX_LOCK_PI, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 13 /* FUTEX_LOCK_PI2 */, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FUTEX_WAIT_REQUEUE_PI, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}
#else
bool TrapFutexWaits() {
    return true;
}
#endif

// Marks the calling thread as watched; true when its futex waits trap.
bool Watch() {
    const bool trapped = TrapFutexWaits();
    tWatched = true;
    return trapped;
}

// ---- The platform's timer, wrapped ----------------------------------------------

timer::PlatformOps gOps;
timer::TimerCallback gEngineCallback = nullptr;
std::atomic<bool> gTrapped{false};
std::atomic<uint64_t> gTicks{0};

void TIMERAPI WatchedTick(UINT id, UINT message, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2) {
    if (!tWatched) gTrapped = Watch();
    gTicks.fetch_add(1, std::memory_order_relaxed);
    gEngineCallback(id, message, user, p1, p2);
}

uint32_t WrappedSetEvent(uint32_t periodMs, uint32_t resolution, timer::TimerCallback cb, uintptr_t user) {
    gEngineCallback = cb;
    return timer::NativePlatform()->timeSetEvent(periodMs, resolution, &WatchedTick, user);
}

// ---- What the quiet device received ---------------------------------------------

constexpr uint32_t kEvents = 12000;  // four a millisecond: three seconds
uint32_t gGot[kEvents];
std::atomic<uint32_t> gGotCount{0};
std::atomic<bool> gRecording{false};

void OnMessage(DWORD message) {
    if (!gRecording.load(std::memory_order_relaxed) || (message & 0x0F) == 9) return;  // clicks
    const uint32_t i = gGotCount.load(std::memory_order_relaxed);
    if (i < kEvents) gGot[i] = message;
    gGotCount.store(i + 1, std::memory_order_release);
}

// Note-ons and note-offs on port 1, channels 0-3.
uint32_t WordFor(uint32_t i) {
    const uint32_t status = (i & 1) ? 0x80 : 0x90;
    return 0x01000000u | (100u << 16) | ((40 + (i >> 1) % 40) << 8) | status | ((i >> 3) & 3);
}

TEST(TimerThread, DensePlaybackNeverLocksWaitsOrAllocates) {
    void* window = CreateHostWindow();
    ASSERT_NE(window, nullptr);
    const HWND hwnd = static_cast<HWND>(window);
    gOps = *timer::NativePlatform();
    gOps.timeSetEvent = &WrappedSetEvent;
    timer::InstallPlatform(&gOps);
    InitializeDll(hwnd);
    testsupport::RegisterQuietDevice(&OnMessage);
    timer::g.TickRate = 1000;  // one tick a millisecond

    CircularBuffer* buf = AllocCircularBuffer(2048);
    ASSERT_NE(buf, nullptr);
    constexpr int32_t kLead = 300;  // ms before the first event: set-up on first use
    uint32_t put = 0;
    auto refill = [&] {
        while (put < kEvents && !IsBufFull(buf)) {
            const EventRecord e{kLead + static_cast<int32_t>(put / 4), WordFor(put), 0, put, 0};
            PutEvent(buf, &e);
            ++put;
        }
    };
    refill();
    gRecording = true;
    ASSERT_EQ(StartTimer(1, 1000, 250, 0, 0, hwnd, buf, TIMER_FLAG_BEAT_CLICKS, 0x2), 1u);

    // The host: takes its messages, answers the flow control, peeks with a
    // filter (as a host does before it starts the timer) and refills.
    uint64_t taken = 0, peeks = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (gGotCount.load(std::memory_order_acquire) < kEvents && std::chrono::steady_clock::now() < until) {
        HostMessage m;
        if (PeekHostMessage(window, &m, WM_PERIOD, WM_PERIOD, 0)) ++peeks;
        // Messages come every tick: a host starved of the core always finds
        // one, so the drain stops when the playback is all in.
        while (gGotCount.load(std::memory_order_acquire) < kEvents && GetHostMessage(window, &m, 1) == 1) {
            if (m.message == WM_TAKENEVENT) {
                ++taken;
                SetPending_WM_TAKENEVENT(buf, 0);
            } else if (m.message == WM_PERIOD) {
                SetPending_WM_PERIOD(buf, 0);
            }
            refill();
        }
        refill();
    }
    gRecording = false;
    StopTimer();
    DisableSound();
    FreeCircularBuffer(buf);
    timer::InstallPlatform(timer::NativePlatform());
    DestroyHostWindow(window);

    // Every event, in order, with the right bytes.
    ASSERT_EQ(gGotCount.load(), kEvents);
    for (uint32_t i = 0; i < kEvents; ++i) {
        ASSERT_EQ(gGot[i] & 0x00FFFFFFu, WordFor(i) & 0x00FFFFFFu) << "event " << i;  // the MIDI bytes
    }
    EXPECT_GT(taken, 0u);
    EXPECT_GT(gTicks.load(), 0u);  // late wake-ups skip deadlines: how many varies with load
    EXPECT_TRUE(gTrapped.load());
    EXPECT_EQ(gAllocations.load(), 0u);
    EXPECT_EQ(gMutexLocks.load(), 0u);
    EXPECT_EQ(gFutexWaits.load(), 0u);
    std::printf("%llu ticks, %llu WM_TAKENEVENT taken, %llu filtered peeks found a WM_PERIOD\n",
                static_cast<unsigned long long>(gTicks.load()), static_cast<unsigned long long>(taken),
                static_cast<unsigned long long>(peeks));
    if (!NOWAIT_TRAPS) std::printf("note: sanitizer build: only operator new was counted\n");
}

// ---- The input thread ----------------------------------------------------------

constexpr uint32_t kInputs = 4000;
std::atomic<uint32_t> gEchoed{0};

void CountMessage(DWORD) {
    gEchoed.fetch_add(1, std::memory_order_relaxed);
}

// The input path with a take, echo and thru all on: every message is echoed
// and passed through to the quiet device and stored in the record buffer,
// on a thread that takes no mutex, waits on no futex and allocates nothing.
// The platform calls midiInputHandler on its own input thread; here a
// watched thread of the test's calls it the same way.
TEST(InputThread, RecordEchoAndThruNeverLockWaitOrAllocate) {
    void* window = CreateHostWindow();
    ASSERT_NE(window, nullptr);
    const HWND hwnd = static_cast<HWND>(window);
    InitializeDll(hwnd);
    testsupport::RegisterQuietDevice(&CountMessage);
    CircularBuffer* rec = AllocCircularBuffer(4 * kInputs + 16);  // a side holds a quarter
    ASSERT_NE(rec, nullptr);
    // Thru on port 1 (the quiet device); a take with no device of its own
    // and no clock; the echo to port 1 as well.
    SetTimerData(0, 0, 0, 0, 0, hwnd, nullptr, TIMER_FLAG_THRU, 0x2);
    ASSERT_EQ(StartRecord(0, hwnd, nullptr, rec, 0, -1, 0, 0), 1u);
    ASSERT_EQ(StartEcho(0, 0x2), 1u);

    gAllocations = 0;
    gMutexLocks = 0;
    gFutexWaits = 0;
    bool trapped = false;
    std::thread([&] {
        trapped = Watch();
        const auto handle = reinterpret_cast<HMIDIIN>(uintptr_t{1});
        for (uint32_t i = 0; i < kInputs; ++i) {
            const uint32_t note = 0x90 | ((40 + i % 40) << 8) | (100u << 16);
            midiInputHandler(handle, MIM_DATA, 0, note, i);
        }
        tWatched = false;
    }).join();
    const uint64_t allocations = gAllocations.load(), locks = gMutexLocks.load(), waits = gFutexWaits.load();

    // Every message echoed and passed through, and recorded in order.
    EXPECT_EQ(gEchoed.load(), 2 * kInputs);
    uint32_t stored = 0;
    EventRecord e{};
    while (GetEvent(rec, &e)) {
        if (stored < kInputs) {
            EXPECT_EQ(e.ForwardMessage & 0xFFFFu, (0x90u | ((40 + stored % 40) << 8))) << "event " << stored;
        }
        ++stored;
    }
    EXPECT_EQ(stored, kInputs);
    StopEcho();
    StopRecord();
    DisableSound();
    FreeCircularBuffer(rec);
    DestroyHostWindow(window);

    EXPECT_TRUE(trapped);
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(locks, 0u);
    EXPECT_EQ(waits, 0u);
    std::printf("%u input messages: %llu allocations, %llu mutex locks, %llu futex waits\n", kInputs,
                static_cast<unsigned long long>(allocations), static_cast<unsigned long long>(locks),
                static_cast<unsigned long long>(waits));
    if (!NOWAIT_TRAPS) std::printf("note: sanitizer build: only operator new was counted\n");
}

// The instruments see what they count, on a watched thread only.
TEST(TimerThread, InstrumentsCountOnTheWatchedThread) {
    std::mutex m;
    void* volatile sink = nullptr;
    {
        std::lock_guard<std::mutex> lock(m);  // not watched: not counted
        sink = new int(1);
    }
    delete static_cast<int*>(sink);
    gAllocations = 0;
    gMutexLocks = 0;
    gFutexWaits = 0;
    std::thread([&] {
        ASSERT_TRUE(Watch());
        { std::lock_guard<std::mutex> lock(m); }
        sink = new int(2);
#if NOWAIT_TRAPS
        uint32_t word = 0;
        syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
#endif
    }).join();
    delete static_cast<int*>(sink);
    EXPECT_GE(gAllocations.load(), 1u);
    EXPECT_EQ(gMutexLocks.load(), NOWAIT_TRAPS ? 1u : 0u);
    EXPECT_EQ(gFutexWaits.load(), NOWAIT_TRAPS ? 1u : 0u);
}

}  // namespace
