// The win32 platform table on the real system services (run under Wine):
// the periodic timer and its kill from every thread, window messages,
// pinned memory and the pass-through of multimedia result codes.
// mmsystem.h needs windows.h before it.
// clang-format off
#include <windows.h>
#include <mmsystem.h>
// clang-format on

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <thread>

#include "engine/platform.h"

namespace {

// Calls the engine's services through the one table that Win32() fetches and checks each effect by
// another route: atomics that a timer callback writes, the test thread's message queue, or
// GlobalSize. The timer tests share one Probe through gProbe: the test sets what the callback is
// to do before Start, the callback counts and records on its own thread, and the test polls with
// WaitFor. TearDown clears gProbe, so a test must have killed its timers before it ends. The
// window tests post to a message-only window that the test thread owns.
const timer::PlatformOps& Win32() {
    return *timer::NativePlatform();
}

template <class Pred>
bool WaitFor(Pred pred, DWORD timeoutMs = 5000) {
    const DWORD start = GetTickCount();
    while (!pred()) {
        // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // it gives 0x20, 32 ms.
        if (GetTickCount() - start > timeoutMs) return false;
        Sleep(1);
    }
    return true;
}

TEST(Win32Platform, TableIsNamedAndComplete) {
    EXPECT_STREQ(Win32().name, "win32");
    // Every entry after the name is a function; a missing initialiser
    // would leave a null that only a call would find.  System exclusive and
    // stamps on sends are the services this platform leaves out.
    auto entries = reinterpret_cast<void* const*>(&Win32());
    // Reading the struct as an array of pointers holds only while every member is one pointer
    // wide; a member of another size would shift the indices.
    const size_t count = sizeof(timer::PlatformOps) / sizeof(void*);
    const size_t noLongMsg = offsetof(timer::PlatformOps, midiOutLongMsg) / sizeof(void*);
    const size_t noStamps = offsetof(timer::PlatformOps, stampNextSends) / sizeof(void*);
    for (size_t i = 1; i < count; ++i) {
        if (i == noLongMsg) {
            EXPECT_EQ(entries[i], nullptr) << "system exclusive is not sent through winmm here";
        } else if (i == noStamps) {
            EXPECT_EQ(entries[i], nullptr) << "a winmm send goes out when it is made";
        } else {
            EXPECT_NE(entries[i], nullptr) << "entry " << i;
        }
    }
}

TEST(Win32Platform, TimerCapsAndResolution) {
    timer::TimerCaps caps{};
    ASSERT_EQ(Win32().timeGetDevCaps(&caps), 0u);
    EXPECT_GE(caps.periodMin, 1u);
    EXPECT_GE(caps.periodMax, caps.periodMin);
    EXPECT_NE(Win32().timeGetDevCaps(nullptr), 0u);
    EXPECT_EQ(Win32().timeBeginPeriod(caps.periodMin), 0u);
    EXPECT_EQ(Win32().timeEndPeriod(caps.periodMin), 0u);
    uint32_t a = Win32().timeGetTime();
    Sleep(20);
    // The bound is half the sleep, which leaves room for a coarse clock.
    EXPECT_GE(Win32().timeGetTime() - a, 10u);
}

// ---- Periodic timer ----

struct Probe {
    std::atomic<uint32_t> calls{0};
    std::atomic<uint32_t> wrongArgs{0};
    // Zero means not known yet: the timer may tick before Start has stored its id.
    std::atomic<uint32_t> id{0};
    uintptr_t user = 0;
    // What the callback does on a given call.
    std::atomic<uint32_t> killOnCall{0};
    // Starts at a value that is not success, so a kill that never ran can't pass for one that
    // returned 0.
    std::atomic<uint32_t> killResult{~0u};
    std::atomic<bool> killReturned{false};
    // A plain bool is enough because it is set before the timer starts and only read afterwards.
    bool restart = false;
    std::atomic<uint32_t> sleepOnCall{0};
    std::atomic<bool> sleeping{false};
    std::atomic<bool> woke{false};
};
Probe* gProbe = nullptr;

// Runs on the timer's thread and uses gProbe without a null test, so no timer may outlive the
// fixture.
void TIMERAPI ProbeCallback(UINT id, UINT msg, DWORD_PTR user, DWORD_PTR dw1, DWORD_PTR dw2) {
    Probe& p = *gProbe;
    // Calls count from 1, so a killOnCall or sleepOnCall left at 0 never matches.
    uint32_t n = ++p.calls;
    uint32_t want = p.id.load();
    if ((want != 0 && id != want) || msg != 0 || user != p.user || dw1 != 0 || dw2 != 0) ++p.wrongArgs;
    if (n == p.killOnCall.load()) {
        // The result is stored before killReturned is raised, so a test that has seen the flag can
        // read the result.
        p.killResult = Win32().timeKillEvent(id);
        p.killReturned = true;
        // As a restart of playback from inside a tick does: a new timer
        // started from the callback of the one just killed.
        if (p.restart) p.id = Win32().timeSetEvent(1, 0, ProbeCallback, p.user);
    }
    if (n == p.sleepOnCall.load()) {
        // sleeping and woke bracket the pause: a kill made after the first must not return before
        // the second is set.
        p.sleeping = true;
        Sleep(100);
        p.woke = true;
    }
}

class Win32Timer : public ::testing::Test {
protected:
    void SetUp() override {
        probe_.user = 0x7fffffff;
        gProbe = &probe_;
    }
    void TearDown() override { gProbe = nullptr; }

    uint32_t Start(uint32_t periodMs = 1) {
        uint32_t id = Win32().timeSetEvent(periodMs, 0, ProbeCallback, probe_.user);
        probe_.id = id;
        return id;
    }
    // No callback arrives for a while.
    bool StaysQuiet() {
        uint32_t n = probe_.calls.load();
        // At a 1 ms period this covers about 60 ticks, so a timer still alive would show up in the
        // count.
        Sleep(60);
        return probe_.calls.load() == n;
    }

    Probe probe_;
};

TEST_F(Win32Timer, PeriodicCallbacksCarryTheIdAndUserValue) {
    uint32_t id = Start();
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(WaitFor([&] { return probe_.calls >= 20; }));
    EXPECT_EQ(Win32().timeKillEvent(id), 0u);
    EXPECT_TRUE(StaysQuiet());
    EXPECT_EQ(probe_.wrongArgs, 0u);
}

TEST_F(Win32Timer, KillFromTheTimersOwnCallbackReturnsAtOnce) {
    probe_.killOnCall = 3;
    ASSERT_NE(Start(), 0u);
    // A kill that waited for the callback it was called from would never return; the flag would
    // stay down and WaitFor would give up after 5 seconds.
    ASSERT_TRUE(WaitFor([&] { return probe_.killReturned.load(); }))
        << "the kill waited for its own callback";
    EXPECT_EQ(probe_.killResult, 0u);
    EXPECT_TRUE(StaysQuiet());
    EXPECT_EQ(probe_.calls, 3u);
}

TEST_F(Win32Timer, RestartFromTheTimersOwnCallback) {
    probe_.killOnCall = 3;
    probe_.restart = true;
    uint32_t first = Start();
    ASSERT_NE(first, 0u);
    // The first timer ends at call 3, so calls 4 to 10 must come from the new one. The count only
    // grows, so killOnCall matches once and the new timer is left running.
    ASSERT_TRUE(WaitFor([&] { return probe_.calls >= 10; })) << "the new timer does not run";
    uint32_t second = probe_.id.load();
    EXPECT_NE(second, 0u);
    EXPECT_NE(second, first);
    EXPECT_EQ(probe_.killResult, 0u);
    EXPECT_EQ(Win32().timeKillEvent(second), 0u);
    EXPECT_TRUE(StaysQuiet());
    EXPECT_EQ(probe_.wrongArgs, 0u);
}

TEST_F(Win32Timer, KillFromAnotherThreadLetsARunningCallbackFinishFirst) {
    probe_.sleepOnCall = 2;
    uint32_t id = Start();
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(WaitFor([&] { return probe_.sleeping.load(); }));
    // Made while call 2 is inside its 100 ms sleep, so the kill has a running callback to wait
    // for.
    EXPECT_EQ(Win32().timeKillEvent(id), 0u);
    EXPECT_TRUE(probe_.woke) << "the kill returned while the callback still ran";
    EXPECT_TRUE(StaysQuiet());
}

TEST_F(Win32Timer, BadIdsAreRefusedAndTouchNothing) {
    EXPECT_EQ(Win32().timeSetEvent(0, 0, ProbeCallback, 0), 0u);
    EXPECT_EQ(Win32().timeSetEvent(1, 0, nullptr, 0), 0u);
    uint32_t id = Start();
    ASSERT_NE(id, 0u);
    EXPECT_NE(Win32().timeKillEvent(0), 0u);
    // An id next to a live one must not be taken for it; the count below shows that the live timer
    // still ticks.
    EXPECT_NE(Win32().timeKillEvent(id + 1), 0u);
    uint32_t n = probe_.calls.load();
    EXPECT_TRUE(WaitFor([&] { return probe_.calls > n + 5; })) << "a bad kill stopped another timer";
    EXPECT_EQ(Win32().timeKillEvent(id), 0u);
    EXPECT_NE(Win32().timeKillEvent(id), 0u) << "killed twice";
}

TEST_F(Win32Timer, ManyStartsAndKillsReuseTheSlots) {
    // More timers than the trampoline has slots, one after the other.
    for (int i = 0; i < 200; ++i) {
        uint32_t id = Start(5);
        ASSERT_NE(id, 0u) << "start " << i;
        // Each kill has to give its slot back, or a later start in this loop would return 0.
        ASSERT_EQ(Win32().timeKillEvent(id), 0u) << "kill " << i;
    }
    probe_.id = 0;
    EXPECT_TRUE(StaysQuiet());
}

// ---- Window messages ----

class Win32Window : public ::testing::Test {
protected:
    void SetUp() override {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"TimerPlatformTestWindow";
        // The result is not checked: the class stays registered after the first test, so a later
        // call fails harmlessly and the window's creation is what counts.
        RegisterClassW(&wc);
        window_ = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  wc.hInstance, nullptr);
        ASSERT_NE(window_, nullptr);
    }
    void TearDown() override {
        MSG m;
        // The null window takes whatever is left in this thread's queue, so messages from a test
        // that stopped early don't reach the next one.
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        }
        DestroyWindow(window_);
    }
    HWND window_ = nullptr;
};

TEST_F(Win32Window, PostKeepsAllThirtyTwoBitsOfBothValues) {
    Win32().postMessage(window_, 0x506, 0xFFFFFFFFu, 0x80000001u);
    MSG m;
    ASSERT_TRUE(PeekMessageW(&m, window_, 0x506, 0x506, PM_REMOVE));
    EXPECT_EQ(uint32_t(m.wParam), 0xFFFFFFFFu);
    // The cast keeps the low 32 bits, so the check holds whether the value was widened with its
    // sign (0xFFFFFFFF80000001) or with zeros.
    EXPECT_EQ(uint32_t(m.lParam), 0x80000001u);
}

TEST_F(Win32Window, WaitingLooksAtOneNumberAndRemovesNothing) {
    EXPECT_FALSE(Win32().isMessageWaiting(window_, 0x507));
    Win32().postMessage(window_, 0x507, 1, 2);
    EXPECT_TRUE(Win32().isMessageWaiting(window_, 0x507));
    EXPECT_TRUE(Win32().isMessageWaiting(window_, 0x507)) << "the first look removed it";
    EXPECT_FALSE(Win32().isMessageWaiting(window_, 0x506));
    EXPECT_FALSE(Win32().isMessageWaiting(window_, 0x508));

    // Only the thread that owns the window sees its queue.
    bool seenElsewhere = true;
    // seenElsewhere starts true, so only the thread's own answer can clear it; the join comes
    // before the read because it is a plain bool.
    std::thread other([&] { seenElsewhere = Win32().isMessageWaiting(window_, 0x507); });
    other.join();
    EXPECT_FALSE(seenElsewhere);

    MSG m;
    ASSERT_TRUE(PeekMessageW(&m, window_, 0x507, 0x507, PM_REMOVE));
    EXPECT_EQ(m.wParam, 1u);
    EXPECT_FALSE(Win32().isMessageWaiting(window_, 0x507));
}

// ---- Memory ----

TEST(Win32Platform, PinnedMemoryRoundTrip) {
    // Less than a page, exactly one, and 81932 bytes, which end 12 bytes into a further page.
    for (uint32_t size : {76u, 4096u, 20u * 4096u + 12u}) {
        uintptr_t h = Win32().memAlloc(size);
        ASSERT_NE(h, 0u) << size;
        auto p = static_cast<unsigned char*>(Win32().memLock(h));
        ASSERT_NE(p, nullptr) << size;
        Win32().memPin(p, size);
        for (uint32_t i = 0; i < size; ++i) p[i] = static_cast<unsigned char>(i);
        // For 81932 bytes the last index is 81931, or 0x1400B, so the byte must read 0x0B.
        EXPECT_EQ(p[size - 1], static_cast<unsigned char>(size - 1));
        // The system may round a block up, so its size is only bounded from below.
        EXPECT_GE(GlobalSize(reinterpret_cast<HGLOBAL>(h)), size);
        // Unpinned before the unlock, while the address is still held by the lock.
        Win32().memUnpin(p, size);
        Win32().memUnlock(h);
        EXPECT_EQ(Win32().memFree(h), 0u) << size;
    }
    void* record = Win32().heapAlloc(8);
    ASSERT_NE(record, nullptr);
    Win32().heapFree(record);
}

// ---- MIDI: the system's result codes pass through ----

TEST(Win32Platform, MidiDevicesBeyondTheCountAreRefusedWithTheSystemsCode) {
    uintptr_t out = 1;
    // Device numbers run from 0 to the count less one, so the count itself is the first bad one;
    // this also holds on a machine with no MIDI devices, where it is 0.
    EXPECT_EQ(Win32().midiOutOpen(&out, Win32().midiOutGetNumDevs(), 0, 0, 0),
              uint32_t(MMSYSERR_BADDEVICEID));
    uintptr_t in = 1;
    EXPECT_EQ(Win32().midiInOpen(&in, Win32().midiInGetNumDevs(), nullptr, 0, CALLBACK_FUNCTION),
              uint32_t(MMSYSERR_BADDEVICEID));
    MIDIOUTCAPSA caps{};
    EXPECT_EQ(Win32().midiOutGetDevCaps(Win32().midiOutGetNumDevs(), &caps, sizeof caps),
              uint32_t(MMSYSERR_BADDEVICEID));
    // Zero is no open handle, so the system's own refusal must come back unchanged.
    EXPECT_EQ(Win32().midiOutShortMsg(0, 0x90), uint32_t(MMSYSERR_INVALHANDLE));
    EXPECT_EQ(Win32().midiInClose(0), uint32_t(MMSYSERR_INVALHANDLE));
}

}  // namespace
