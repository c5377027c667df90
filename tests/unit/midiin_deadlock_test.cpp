// No deadlock against callbacks in progress.
//
// The system's input stop, reset and close wait for that device's callback
// in progress, and killing a periodic timer waits for its callback.  The
// simulation is made to wait the same way, the callbacks are slowed down by
// an output device that takes its time over every message, and the host's
// thread calls the exports that close devices or kill the timer while a
// callback is inside, many times over.  A watchdog fails the run if any of
// them never returns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <thread>

#include "engine/state.h"
#include "support/custom_devices.h"
#include "support/sim_fixture.h"
#include "support/watchdog.h"
#include "timer.h"
#include "timer_sim.h"

using testsupport::CustomDevices;
using timer::g;

namespace {

constexpr uint32_t kSlotsPlayed = 0b110;  // custom devices 0 and 1
constexpr uint32_t kEchoSlots = 0b010;
constexpr uint32_t kEchoInputs = 0b110;  // input devices 0 and 1
constexpr uint32_t kRecordInputs = 0b11;

enum Role { kHost = 0, kInput = 1, kTimer = 2 };
thread_local Role tRole = kHost;
std::atomic<int> gSendsInside[3];

// On the input and timer threads every message takes a while, so that a
// callback that sends is still in progress when the host acts.  It sleeps
// rather than spins: every thread here gives the processor up while it
// waits, so the run takes about as long on one or two cores as on many.
MMRESULT TIMERAPI SlowShortMsg(UINT_PTR handle, DWORD message) {
    const Role role = tRole;
    gSendsInside[role].fetch_add(1);
    if (role != kHost) std::this_thread::sleep_for(std::chrono::microseconds(10));
    const MMRESULT r = CustomDevices::ShortMsgProc(handle, message);
    gSendsInside[role].fetch_sub(1);
    return r;
}

class MidiInDeadlockTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        TimerSimSetCloseWaitsForCallback(1);
        for (int i = 0; i < 2; ++i) TimerSimAddInputDevice("keys");
        CustomDevices::Install(2);
        CustomDevices::SetLogging(false);
        RegisterCustomMidiOutShortMsgProc(SlowShortMsg);
        play_ = AllocCircularBuffer(3);  // never reports itself empty
        rec_ = AllocCircularBuffer(1024);
        Arm();
    }
    void TearDown() override {
        StopThreads();
        BeforeFreeDll();
        EXPECT_EQ(0, TimerSimInputIsOpen(0));
        EXPECT_EQ(0, TimerSimInputIsOpen(1));
        EXPECT_EQ(0u, TimerSimActiveTimers());
        EXPECT_EQ(0, TimerSimResolutionDepth());
        EXPECT_EQ(0u, CustomDevices::OpenCount(0));
        EXPECT_EQ(0u, CustomDevices::OpenCount(1));
        // A send or close on a handle already closed would show here.
        EXPECT_EQ(0u, CustomDevices::Violations());
        FreeCircularBuffer(play_);
        FreeCircularBuffer(rec_);
        CustomDevices::UnregisterAll();
        SimTest::TearDown();
    }

public:
    // Sound with metronome clicks, thru, echo and a take started at once
    // whose window has already ended: every input message is echoed and
    // played thru, every tick echoes a Stop, and some ticks click.
    void Arm() {
        InitializeDll(Window());
        SetTimerData(1, 4, 2, 0, 0, Window(), play_,
                     TIMER_FLAG_THRU | TIMER_FLAG_ACCENT | TIMER_FLAG_BEAT_CLICKS, kSlotsPlayed);
        StartEcho(kEchoInputs, kEchoSlots);
        Record(0);
    }
    void Record(uint32_t waitFirst) {
        // A take that waits for its first message has no window end, so that
        // only a device message, never the timer thread, starts its clock;
        // the host's thread never starts the clock itself while a callback
        // may be doing so.
        StartRecord(1, Window(), play_, rec_, -1, waitFirst ? -1 : 0, waitFirst, kRecordInputs);
    }

protected:
    void StartThreads() {
        stop_ = false;
        input_ = std::thread([this] {
            tRole = kInput;
            for (uint32_t stamp = 0; !stop_.load(); ++stamp) {
                const int a = TimerSimInputDeliver(0, MIM_DATA, 0x403C90, stamp);
                const int b = TimerSimInputDeliver(1, MIM_DATA, 0x403C80, stamp);
                if (!a && !b) std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
        timer_ = std::thread([this] {
            tRole = kTimer;
            while (!stop_.load()) {
                TimerSimAdvance(1);
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
    }
    void StopThreads() {
        stop_ = true;
        if (input_.joinable()) input_.join();
        if (timer_.joinable()) timer_.join();
    }

    // Until a callback of that thread is inside a send (bounded: a thread
    // that has nothing to do leaves the host to act anyway).
    static void AwaitCallback(Role role) {
        for (int i = 0; i < 1000 && gSendsInside[role].load() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(5));
        }
    }

public:
    CircularBuffer* play_ = nullptr;
    CircularBuffer* rec_ = nullptr;

protected:
    std::atomic<bool> stop_{false};
    std::thread input_, timer_;
};

TEST_F(MidiInDeadlockTest, ClosesAndKillsWhileCallbacksRun) {
    struct Op {
        const char* name;
        Role during;
        bool echoOnly;  // not recording, so that StopEcho closes the inputs
        void (*act)(MidiInDeadlockTest&);
    };
    const Op ops[] = {
        {"StopRecord", kInput, false,
         [](MidiInDeadlockTest& t) {
             StopRecord();
             EXPECT_EQ(0u, g.Recording);
             t.Record(0);
         }},
        // The take waits for its first message: the input thread then
        // restarts the clock, killing the timer while its callback may run.
        {"StartRecord while recording", kInput, false, [](MidiInDeadlockTest& t) { t.Record(1); }},
        {"StopEcho", kInput, true,
         [](MidiInDeadlockTest&) {
             StopEcho();
             EnableSound(kSlotsPlayed);
             StartEcho(kEchoInputs, kEchoSlots);
         }},
        {"StopTimer", kTimer, false,
         [](MidiInDeadlockTest& t) {
             StopTimer();
             t.Record(0);
         }},
        {"BeforeFreeDll", kInput, false,
         [](MidiInDeadlockTest& t) {
             BeforeFreeDll();
             t.Arm();
         }},
    };

    StartThreads();
    {
        testsupport::Watchdog dog("closes and kills while callbacks run", std::chrono::seconds(20));
        // 600 rounds; where the waits are slow (few processors, a loaded
        // machine, a sanitizer: each wait needs a callback thread to be
        // scheduled) at least 50, and no more than a minute allows.
        const auto enough = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int round = 0;
        for (; round < 600 && (round < 50 || std::chrono::steady_clock::now() < enough); ++round) {
            for (const Op& op : ops) {
                if (op.echoOnly) StopRecord();
                AwaitCallback(op.during);
                op.act(*this);
                if (op.echoOnly) Record(0);
            }
            dog.Progress();
        }
        StopThreads();
        std::printf("%d rounds of %zu operations\n", round, std::size(ops));
    }
}

}  // namespace
