// The simulated platform itself: the tests of every other subsystem trust
// its clock, its timer order, its waiting rules and its logs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform.h"
#include "support/sim_fixture.h"

namespace {

using timer::os::P;

// A callback that can be held inside until the test lets it go, to see who
// waits for whom.  The waits are bounded so that a fault fails the test
// instead of hanging it.
struct Gate {
    // Raised by the callback thread on its way in. A test waits for it before starting a rival
    // call, so that call is sure to find the callback running.
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    // The callback and the rival call each take the next number as they finish, so the lower
    // number finished first. With two takers the numbers are 0 and 1.
    std::atomic<int> sequence{0};
    std::atomic<int> returnedAt{-1};

    // Runs on the callback's thread. It takes its number after the release and as its last act, so
    // a call that waits for the callback to return must get a higher one.
    void Hold() {
        entered = true;
        WaitFor(release);
        returnedAt = sequence++;
    }
    // Gives the flag's state at the end of the wait, so false means that five seconds passed
    // without it being raised.
    static bool WaitFor(const std::atomic<bool>& flag) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!flag && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        return flag;
    }
};

struct Fired {
    uint32_t time;
    uint32_t id;
};
// Has no lock: the tests that use RecordTimer read it on the thread that advances the clock, after
// that call has returned.
std::vector<Fired> gFired;
// Counts the firings of all timers together, not of one timer. Zero switches the kill off, because
// the list already holds an entry when the two are compared.
std::atomic<uint32_t> gKillFromCallbackAt{0};
Gate* gTimerGate = nullptr;

// Serves the timers made by Start and checks that the user value given there comes back unchanged
// and that the other arguments are zero.
void TIMERAPI RecordTimer(UINT id, UINT msg, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2) {
    EXPECT_EQ(msg, 0u);
    EXPECT_EQ(user, DWORD_PTR(0x7fffffff));
    EXPECT_EQ(p1, 0u);
    EXPECT_EQ(p2, 0u);
    // The entry goes in before the comparison below, so the count includes the firing in progress.
    gFired.push_back({TimerSimNow(), id});
    if (gFired.size() == gKillFromCallbackAt) {
        EXPECT_EQ(P().timeKillEvent(id), 0u);
    }
}

// Follows gTimerGate without a test, so the gate must be set before a timer with this callback can
// fire.
void TIMERAPI HoldTimer(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
    gTimerGate->Hold();
}

class SimPlatformTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        // These globals outlive a test. Entries left by an earlier one would spoil the exact
        // counts checked here.
        gFired.clear();
        gKillFromCallbackAt = 0;
    }
    static uint32_t Start(uint32_t period) { return P().timeSetEvent(period, 0, RecordTimer, 0x7fffffff); }
};

// Dirties the devices, clock, timers, messages and allocation limit, then installs again over the
// running simulation and expects every one of them back at its initial state.
TEST_F(SimPlatformTest, InstallsItselfAndStartsFromScratch) {
    EXPECT_STREQ(timer::CurrentPlatform()->name, "sim");
    TimerSimAddOutputDevice("A");
    TimerSimAddInputDevice("In");
    TimerSimAdvance(5);
    Start(1);
    P().postMessage(Window(), 0x506, 1, 2);
    // From here a pinned allocation would fail. The memAlloc after the second install succeeds
    // only if the install lifts this limit.
    TimerSimFailPinnedAllocAfter(0);

    TimerSimInstall();
    EXPECT_EQ(TimerSimNow(), 0u);
    EXPECT_EQ(P().midiOutGetNumDevs(), 0u);
    EXPECT_EQ(P().midiInGetNumDevs(), 0u);
    EXPECT_EQ(TimerSimActiveTimers(), 0u);
    EXPECT_EQ(TimerSimMessageCount(), 0u);
    uintptr_t m = P().memAlloc(16);
    EXPECT_NE(m, 0u);
    P().memFree(m);
    timer::TimerCaps caps{};
    EXPECT_EQ(P().timeGetDevCaps(&caps), 0u);
    EXPECT_EQ(caps.periodMin, 1u);
    EXPECT_EQ(caps.periodMax, 1000000u);
}

TEST_F(SimPlatformTest, UninstallPutsTheNativeTableBack) {
    TimerSimUninstall();
    EXPECT_EQ(timer::CurrentPlatform(), timer::NativePlatform());
    // Leaves the simulated table current again, as it was when the test began.
    TimerSimInstall();
}

// Timers fire at start + n * period, earliest due first, ties by id.
TEST_F(SimPlatformTest, TimersFireInOrderOfDueTimeThenId) {
    const uint32_t a = Start(3);  // due 3, 6
    const uint32_t b = Start(2);  // due 2, 4, 6
    // Puts the third timer off the grid of the first two: started at 1 with period 2 it is due at
    // 3 and 5, and its next time, 7, lies beyond the end at 6.
    TimerSimAdvance(1);
    const uint32_t c = Start(2);  // due 3, 5
    TimerSimAdvance(5);
    // The ties are at 3 (a before c) and at 6 (a before b). The order rests on ids that grow with
    // each start. At 6, b was last rearmed at 4 and a at 3, yet the id decides.
    const std::vector<Fired> want = {{2, b}, {3, a}, {3, c}, {4, b}, {5, c}, {6, a}, {6, b}};
    ASSERT_EQ(gFired.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(gFired[i].time, want[i].time) << i;
        EXPECT_EQ(gFired[i].id, want[i].id) << i;
    }
    EXPECT_EQ(TimerSimActiveTimers(), 3u);
    EXPECT_EQ(TimerSimLastTimerPeriod(), 2u);
}

TEST_F(SimPlatformTest, ClockWrapsAndSettingItFiresNothing) {
    // The due time wraps with the clock: 0xFFFFFFFE + 3 is 1 in 32 bits. A plain comparison of due
    // time and clock would take the timer as overdue at once.
    TimerSimSetTime(0xFFFFFFFEu);
    Start(3);
    TimerSimAdvance(3);
    ASSERT_EQ(gFired.size(), 1u);
    EXPECT_EQ(gFired[0].time, 1u);

    // Forward past several due times: nothing until asked, then one call.
    TimerSimSetTime(20);
    // The clock jumped from 1 to 20, past the due times 4, 7, 10, 13, 16 and 19, and the list is
    // still at one entry.
    EXPECT_EQ(gFired.size(), 1u);
    TimerSimFireDueTimers();
    EXPECT_EQ(gFired.size(), 2u);
    // The first call fired once for the six missed periods. This second one shows that the other
    // five are dropped, not queued.
    TimerSimFireDueTimers();
    EXPECT_EQ(gFired.size(), 2u);

    // Back: the timer comes within one period instead of waiting for ever.
    TimerSimSetTime(5);
    // The due time left over from clock 20 lies more than 15 ms ahead of 5. The timer must still
    // fire once, and no more than once, between 5 and 8.
    TimerSimAdvance(3);
    EXPECT_EQ(gFired.size(), 3u);
}

TEST_F(SimPlatformTest, TimerStartRefusals) {
    // The limits are inclusive at the lower end: 5 is accepted while 4 and 51 are refused.
    TimerSimSetTimerCaps(5, 50);
    EXPECT_EQ(Start(4), 0u);
    EXPECT_EQ(Start(51), 0u);
    EXPECT_NE(Start(5), 0u);
    TimerSimSetTimerStartFails(1);
    EXPECT_EQ(Start(10), 0u);
    TimerSimSetTimerStartFails(0);
    EXPECT_NE(Start(10), 0u);
    // A null callback is refused although the period is in range and starting works again.
    EXPECT_EQ(P().timeSetEvent(10, 0, nullptr, 0), 0u);
    // The two successful starts, with periods 5 and 10. The refused ones leave no timer behind.
    EXPECT_EQ(TimerSimActiveTimers(), 2u);
    EXPECT_EQ(P().timeKillEvent(12345), uint32_t(MMSYSERR_INVALPARAM));
    EXPECT_EQ(P().timeKillEvent(0), uint32_t(MMSYSERR_INVALPARAM));
}

// The depth is begins less ends, here 2 - 1 = 1. The end names 7 while the latest begin was 3, so
// the calls need not nest.
TEST_F(SimPlatformTest, ResolutionCallsAreCounted) {
    EXPECT_EQ(P().timeBeginPeriod(7), 0u);
    EXPECT_EQ(P().timeBeginPeriod(3), 0u);
    EXPECT_EQ(P().timeEndPeriod(7), 0u);
    EXPECT_EQ(TimerSimResolutionDepth(), 1);
    EXPECT_EQ(TimerSimBeginPeriodCalls(), 2u);
    EXPECT_EQ(TimerSimEndPeriodCalls(), 1u);
    EXPECT_EQ(TimerSimLastBeginPeriod(), 3u);
    EXPECT_EQ(TimerSimLastEndPeriod(), 7u);
}

TEST_F(SimPlatformTest, TimerKilledFromItsOwnCallbackStops) {
    TimerSimSetCloseWaitsForCallback(1);  // must not make it wait for itself
    const uint32_t other = Start(1);
    const uint32_t self = Start(1);
    // Both timers fire at each millisecond, the lower id first: firings 1 and 2 at time 1, then 3
    // and 4 at time 2. The fourth is thus `self`, which kills itself there, while `other` goes on
    // to time 5.
    gKillFromCallbackAt = 4;  // the second firing of `self`
    TimerSimAdvance(5);
    size_t selfCalls = 0;
    for (const Fired& f : gFired) selfCalls += f.id == self ? 1 : 0;
    EXPECT_EQ(selfCalls, 2u);
    EXPECT_EQ(TimerSimActiveTimers(), 1u);
    // The id is no longer known after the kill, so a second kill is refused instead of passing as
    // harmless.
    EXPECT_EQ(P().timeKillEvent(self), uint32_t(MMSYSERR_INVALPARAM));
    EXPECT_EQ(P().timeKillEvent(other), 0u);
}

// A kill from another thread waits for a running callback only when asked
// to behave as the system does.
TEST_F(SimPlatformTest, KillFromAnotherThreadWaitsForTheCallbackWhenAsked) {
    for (bool waits : {true, false}) {
        SCOPED_TRACE(waits ? "waits" : "does not wait");
        // Starts each round with the clock at 0 and no timers, so the second round owes nothing to
        // the first.
        TimerSimInstall();
        TimerSimSetCloseWaitsForCallback(waits ? 1 : 0);
        Gate gate;
        gTimerGate = &gate;
        const uint32_t id = P().timeSetEvent(1, 0, HoldTimer, 0);
        // Setting the clock fires nothing, so the timer is now due but its callback waits for the
        // other thread to ask for it.
        TimerSimSetTime(1);
        std::thread timerThread([] { TimerSimFireDueTimers(); });
        // Past this point the callback is held inside the gate, and the kill below is certain to
        // overlap it.
        ASSERT_TRUE(Gate::WaitFor(gate.entered));

        std::atomic<bool> killed{false};
        std::atomic<int> killReturnedAt{-1};
        std::thread killer([&] {
            EXPECT_EQ(P().timeKillEvent(id), 0u);
            killReturnedAt = gate.sequence++;
            killed = true;
        });
        if (waits) {
            // Gives a kill that fails to wait some time to return and show itself. The sequence
            // numbers compared after the joins then give the order of the two ends.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_FALSE(killed);
            gate.release = true;
        } else {
            // The gate is still shut here, so the kill must return while the callback is inside.
            // It takes number 0 and the callback takes 1; in the waiting round it is the other way
            // round.
            EXPECT_TRUE(Gate::WaitFor(killed));
            gate.release = true;
        }
        killer.join();
        timerThread.join();
        if (waits) {
            EXPECT_LT(gate.returnedAt, killReturnedAt);
        } else {
            EXPECT_LT(killReturnedAt, gate.returnedAt);
        }
        EXPECT_EQ(TimerSimActiveTimers(), 0u);
        // The slot is free again once the callback has returned.
        EXPECT_NE(P().timeSetEvent(1, 0, HoldTimer, 0), 0u);
        // The timer just started would follow this pointer if it fired. The clock is not moved
        // again in this round, and an install drops the timers.
        gTimerGate = nullptr;
    }
}

// ---- Output devices ----

TEST_F(SimPlatformTest, OutputDeviceLogsEverythingWithTheClock) {
    const int dev = TimerSimAddOutputDevice("Port A");
    EXPECT_EQ(dev, 0);
    EXPECT_EQ(P().midiOutGetNumDevs(), 1u);
    uintptr_t h = 0, mapper = 0;
    ASSERT_EQ(P().midiOutOpen(&h, 0, 0, 0, 0), 0u);
    // The mapper has a handle and a log of its own. Opening it does not raise the open count of
    // device 0, which stays at 1 below.
    ASSERT_EQ(P().midiOutOpen(&mapper, MIDI_MAPPER, 0, 0, 0), 0u);
    EXPECT_NE(h, mapper);
    EXPECT_EQ(TimerSimOpenCount(dev), 1u);
    TimerSimAdvance(10);
    EXPECT_EQ(P().midiOutShortMsg(h, 0x7F3C90), 0u);
    EXPECT_EQ(P().midiOutShortMsg(mapper, 0x403C80), 0u);
    TimerSimAdvance(5);
    uint32_t volume = 0;
    EXPECT_EQ(P().midiOutGetVolume(h, &volume), 0u);
    EXPECT_EQ(volume, 0xFFFFFFFFu);
    EXPECT_EQ(P().midiOutSetVolume(h, 0x80004000u), 0u);
    EXPECT_EQ(TimerSimDeviceVolume(dev), 0x80004000u);
    EXPECT_EQ(P().midiOutReset(h), 0u);
    EXPECT_EQ(P().midiOutClose(h), 0u);
    EXPECT_EQ(TimerSimOpenCount(dev), 0u);

    // The log of device 0 alone, each entry with the clock at the time of the call: 0, then 10,
    // then 15 after the second advance. A volume read is logged with the value it returned.
    const std::vector<TimerSimOutEvent> want = {
        {TIMER_SIM_OUT_OPEN, 0, 0},
        {TIMER_SIM_OUT_SHORTMSG, 0x7F3C90, 10},
        {TIMER_SIM_OUT_GETVOLUME, 0xFFFFFFFFu, 15},
        {TIMER_SIM_OUT_SETVOLUME, 0x80004000u, 15},
        {TIMER_SIM_OUT_RESET, 0, 15},
        {TIMER_SIM_OUT_CLOSE, 0, 15},
    };
    const std::vector<TimerSimOutEvent> got = OutEvents(dev);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].kind, want[i].kind) << i;
        EXPECT_EQ(got[i].value, want[i].value) << i;
        EXPECT_EQ(got[i].time, want[i].time) << i;
    }
    EXPECT_EQ(OutMessages(TIMER_SIM_MAPPER), std::vector<uint32_t>{0x403C80});
    uint32_t one = 0;
    EXPECT_EQ(TimerSimOutMessages(dev, &one, 1), 1u);
    EXPECT_EQ(one, 0x7F3C90u);

    // A closed handle is dead for every operation.
    EXPECT_EQ(P().midiOutShortMsg(h, 0x90), uint32_t(MMSYSERR_INVALHANDLE));
    EXPECT_EQ(P().midiOutClose(h), uint32_t(MMSYSERR_INVALHANDLE));
    // The two calls on the closed handle were refused and added nothing to the log.
    EXPECT_EQ(OutEvents(dev).size(), want.size());
    TimerSimClearOutLog(dev);
    EXPECT_EQ(TimerSimOutEventCount(dev), 0u);
}

// The same query is made by device number, by open handle and for the mapper, then with a number
// and a handle that do not exist.
TEST_F(SimPlatformTest, DeviceCapabilitiesByNumberOrHandle) {
    TimerSimAddOutputDevice("First");
    TimerSimAddOutputDevice("A name longer than thirty-one characters");
    // This result does more than make setting the volume fail: the device also stops reporting the
    // volume bits, hence support 0 in its rows below.
    TimerSimSetVolumeResult(1, MMSYSERR_NOTSUPPORTED);
    uintptr_t h = 0;
    ASSERT_EQ(P().midiOutOpen(&h, 1, 0, 0, 0), 0u);

    struct Case {
        uintptr_t idOrHandle;
        uint32_t result;
        const char* name;
        uint16_t technology;
        uint32_t support;
    };
    const uint32_t volume = MIDICAPS_VOLUME | MIDICAPS_LRVOLUME;
    const Case cases[] = {
        {0, 0, "First", MOD_MIDIPORT, volume},
        {1, 0, "A name longer than thirty-one c", MOD_MIDIPORT, 0},
        {h, 0, "A name longer than thirty-one c", MOD_MIDIPORT, 0},
        {MIDI_MAPPER, 0, "MIDI Mapper", MOD_MAPPER, volume},
        {2, MMSYSERR_BADDEVICEID, "", 0, 0},
        {h + 1, MMSYSERR_BADDEVICEID, "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.idOrHandle);
        MIDIOUTCAPSA caps;
        // A fill that is not zero shows up a field the call forgot to write, and a name left
        // without its terminator.
        std::memset(&caps, 0xAB, sizeof caps);
        ASSERT_EQ(P().midiOutGetDevCaps(c.idOrHandle, &caps, sizeof caps), c.result);
        if (c.result != 0) continue;
        EXPECT_STREQ(caps.szPname, c.name);
        EXPECT_EQ(caps.wTechnology, c.technology);
        EXPECT_EQ(caps.wChannelMask, 0xFFFF);
        EXPECT_EQ(caps.dwSupport, c.support);
    }
    // A short structure gets its leading part only.
    unsigned char small[8];
    std::memset(small, 0xAB, sizeof small);
    // With a size of 4 the call may write bytes 0 to 3, so byte 4 must keep its fill.
    ASSERT_EQ(P().midiOutGetDevCaps(0, reinterpret_cast<MIDIOUTCAPSA*>(small), 4), 0u);
    EXPECT_EQ(small[4], 0xAB);
}

TEST_F(SimPlatformTest, OutputFaultInjection) {
    const int dev = TimerSimAddOutputDevice("Flaky");
    uintptr_t h = 0;
    EXPECT_EQ(P().midiOutOpen(&h, 7, 0, 0, 0), uint32_t(MMSYSERR_BADDEVICEID));
    TimerSimSetOpenResult(dev, MMSYSERR_ALLOCATED);
    EXPECT_EQ(P().midiOutOpen(&h, 0, 0, 0, 0), uint32_t(MMSYSERR_ALLOCATED));
    EXPECT_EQ(TimerSimOpenCount(dev), 0u);
    TimerSimSetOpenResult(dev, 0);
    ASSERT_EQ(P().midiOutOpen(&h, 0, 0, 0, 0), 0u);

    // Sets the device's volume directly, without an entry in the log checked at the end.
    TimerSimSetDeviceVolume(dev, 0x12345678u);
    TimerSimSetGetVolumeResult(dev, MMSYSERR_NOTSUPPORTED);
    TimerSimSetVolumeResult(dev, MMSYSERR_NOTSUPPORTED);
    uint32_t v = 0;
    EXPECT_EQ(P().midiOutGetVolume(h, &v), uint32_t(MMSYSERR_NOTSUPPORTED));
    // A failed read leaves the caller's variable alone, and a failed write below leaves the
    // device's volume as it was.
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(P().midiOutSetVolume(h, 1), uint32_t(MMSYSERR_NOTSUPPORTED));
    EXPECT_EQ(TimerSimDeviceVolume(dev), 0x12345678u);
    // The two refused opens left no entry, but the failed volume calls did: they reached an open
    // device.
    EXPECT_EQ(OutKinds(dev),
              (std::vector<uint32_t>{TIMER_SIM_OUT_OPEN, TIMER_SIM_OUT_GETVOLUME, TIMER_SIM_OUT_SETVOLUME}));
}

// ---- Input devices ----

struct InCall {
    uintptr_t handle;
    uint32_t message;
    uintptr_t instance, p1, p2;
};
std::vector<InCall> gInCalls;
Gate* gInputGate = nullptr;
// Makes RecordInput stop its own device when data arrives, which is how a test gets a stop made
// from inside the callback.
bool gStopFromCallback = false;

void TIMERAPI RecordInput(HMIDIIN h, UINT msg, DWORD_PTR inst, DWORD_PTR p1, DWORD_PTR p2) {
    gInCalls.push_back({reinterpret_cast<uintptr_t>(h), msg, inst, p1, p2});
    if (gStopFromCallback && msg == MIM_DATA) {
        EXPECT_EQ(P().midiInStop(reinterpret_cast<uintptr_t>(h)), 0u);
    }
}

// Holds data messages alone. The message sent on opening must pass straight through, because
// nobody would release the gate for it at that point.
void TIMERAPI HoldInput(HMIDIIN, UINT msg, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
    if (msg == MIM_DATA) gInputGate->Hold();
}

TEST_F(SimPlatformTest, InputDeviceLifecycle) {
    gInCalls.clear();
    gStopFromCallback = false;
    const int dev = TimerSimAddInputDevice("Keys");
    EXPECT_EQ(P().midiInGetNumDevs(), 1u);
    uintptr_t h = 0;
    EXPECT_EQ(P().midiInOpen(&h, 1, RecordInput, 0, CALLBACK_FUNCTION), uint32_t(MMSYSERR_BADDEVICEID));
    TimerSimSetInputOpenResult(dev, MMSYSERR_NOMEM);
    EXPECT_EQ(P().midiInOpen(&h, 0, RecordInput, 0, CALLBACK_FUNCTION), uint32_t(MMSYSERR_NOMEM));
    TimerSimSetInputOpenResult(dev, 0);
    EXPECT_TRUE(gInCalls.empty());

    ASSERT_EQ(P().midiInOpen(&h, 0, RecordInput, 42, CALLBACK_FUNCTION), 0u);
    uintptr_t again = 0;
    // A device can be open once at a time. The refused second open sends no message either, as the
    // single MIM_OPEN in the list below shows.
    EXPECT_EQ(P().midiInOpen(&again, 0, RecordInput, 42, CALLBACK_FUNCTION), uint32_t(MMSYSERR_ALLOCATED));
    EXPECT_TRUE(TimerSimInputIsOpen(dev));
    EXPECT_EQ(TimerSimInputDeliver(dev, MIM_DATA, 0x403C90, 7), 0);  // not started
    EXPECT_EQ(P().midiInStart(h), 0u);
    EXPECT_TRUE(TimerSimInputIsStarted(dev));
    EXPECT_EQ(TimerSimInputDeliver(dev, MIM_DATA, 0x403C90, 7), 1);
    EXPECT_EQ(P().midiInStop(h), 0u);
    EXPECT_EQ(TimerSimInputDeliver(dev, MIM_DATA, 0x3C80, 8), 0);
    EXPECT_EQ(TimerSimInputDeliver(dev, MIM_ERROR, 1, 9), 1);  // not data: open suffices
    EXPECT_EQ(P().midiInReset(h), 0u);
    EXPECT_EQ(P().midiInClose(h), 0u);
    EXPECT_FALSE(TimerSimInputIsOpen(dev));
    EXPECT_EQ(TimerSimInputDeliver(dev, MIM_ERROR, 1, 9), 0);
    EXPECT_EQ(P().midiInStart(h), uint32_t(MMSYSERR_INVALHANDLE));
    EXPECT_EQ(P().midiInClose(h), uint32_t(MMSYSERR_INVALHANDLE));

    // What the callback must have seen. The failed opens, the data delivered before the start and
    // after the stop, and the reset leave no trace. The last two values are those given to
    // TimerSimInputDeliver.
    const std::vector<InCall> want = {{h, MIM_OPEN, 42, 0, 0},
                                      {h, MIM_DATA, 42, 0x403C90, 7},
                                      {h, MIM_ERROR, 42, 1, 9},
                                      {h, MIM_CLOSE, 42, 0, 0}};
    ASSERT_EQ(gInCalls.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(gInCalls[i].handle, want[i].handle) << i;
        EXPECT_EQ(gInCalls[i].message, want[i].message) << i;
        EXPECT_EQ(gInCalls[i].instance, want[i].instance) << i;
        EXPECT_EQ(gInCalls[i].p1, want[i].p1) << i;
        EXPECT_EQ(gInCalls[i].p2, want[i].p2) << i;
    }
}

TEST_F(SimPlatformTest, InputStoppedFromItsOwnCallbackDoesNotWaitForItself) {
    gInCalls.clear();
    gStopFromCallback = true;
    TimerSimSetCloseWaitsForCallback(1);
    const int dev = TimerSimAddInputDevice("Keys");
    uintptr_t h = 0;
    ASSERT_EQ(P().midiInOpen(&h, 0, RecordInput, 0, CALLBACK_FUNCTION), 0u);
    ASSERT_EQ(P().midiInStart(h), 0u);
    // Runs the callback on this thread, and the callback stops the device. A stop that waited for
    // the running callback would wait for itself. The result is still 1, since the message was
    // delivered.
    EXPECT_EQ(TimerSimInputDeliver(dev, MIM_DATA, 0x90, 0), 1);
    EXPECT_FALSE(TimerSimInputIsStarted(dev));
    gStopFromCallback = false;
    EXPECT_EQ(P().midiInClose(h), 0u);
}

// Stop, reset and close each wait for a callback running on the input
// thread, as the system does.
TEST_F(SimPlatformTest, InputStopResetAndCloseWaitForARunningCallback) {
    using Op = uint32_t (*)(uintptr_t);
    struct Case {
        const char* name;
        Op op;
    };
    const Case cases[] = {{"stop", P().midiInStop}, {"reset", P().midiInReset}, {"close", P().midiInClose}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each operation gets a new device that is open and started, whatever the one before left
        // behind.
        TimerSimInstall();
        TimerSimSetCloseWaitsForCallback(1);
        const int dev = TimerSimAddInputDevice("Keys");
        Gate gate;
        gInputGate = &gate;
        uintptr_t h = 0;
        ASSERT_EQ(P().midiInOpen(&h, 0, HoldInput, 0, CALLBACK_FUNCTION), 0u);
        ASSERT_EQ(P().midiInStart(h), 0u);
        std::thread inputThread([dev] { TimerSimInputDeliver(dev, MIM_DATA, 0x90, 0); });
        ASSERT_TRUE(Gate::WaitFor(gate.entered));
        std::atomic<int> opReturnedAt{-1};
        std::atomic<bool> done{false};
        std::thread closer([&] {
            EXPECT_EQ(c.op(h), 0u);
            opReturnedAt = gate.sequence++;
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(done);
        gate.release = true;
        closer.join();
        inputThread.join();
        EXPECT_LT(gate.returnedAt, opReturnedAt);
        // Nothing new is delivered once the device is stopped or closed.
        EXPECT_EQ(TimerSimInputDeliver(dev, MIM_DATA, 0x90, 0), 0);
        gInputGate = nullptr;
        // After the stop and reset rounds the device is still open and is closed here. In the
        // close round the handle is already dead and the result is ignored. HoldInput does not
        // touch the cleared gate on closing.
        P().midiInClose(h);
    }
}

// ---- Windows ----

TEST_F(SimPlatformTest, PostsAreRecordedWithTheClock) {
    HWND other = reinterpret_cast<HWND>(uintptr_t(0x77));
    P().postMessage(Window(), 0x506, 1, 2);
    TimerSimAdvance(3);
    P().postMessage(other, 0x507, 3, 4);
    P().postMessage(Window(), 0x506, 5, 6);
    // Zero counts the messages of every number and window; any other value counts that number
    // alone.
    EXPECT_EQ(TimerSimCountMessages(0), 3u);
    EXPECT_EQ(TimerSimCountMessages(0x506), 2u);
    const std::vector<TimerSimMessage> periods = Messages(0x506);
    ASSERT_EQ(periods.size(), 2u);
    EXPECT_EQ(periods[1].window, Window());
    EXPECT_EQ(periods[1].wParam, 5u);
    EXPECT_EQ(periods[1].lParam, 6u);
    EXPECT_EQ(periods[1].time, 3u);
    TimerSimMessage m;
    // Positions start at 0 in the order of posting, so 1 is the message to the other window and 3
    // is past the end.
    ASSERT_TRUE(TimerSimMessageAt(1, &m));
    EXPECT_EQ(m.window, other);
    EXPECT_FALSE(TimerSimMessageAt(3, &m));
    TimerSimClearMessages();
    EXPECT_EQ(TimerSimMessageCount(), 0u);
}

// A peek finds a waiting message only on the window's owner thread.
TEST_F(SimPlatformTest, WaitingMessagesAreSeenOnlyByTheOwnerThread) {
    // Starts from true and joins before reading, so a peek that never stored its answer would fail
    // the check.
    auto peekElsewhere = [](HWND w, uint32_t msg) {
        bool seen = true;
        std::thread([&] { seen = P().isMessageWaiting(w, msg); }).join();
        return seen;
    };
    P().postMessage(Window(), 0x506, 0, 0);
    EXPECT_FALSE(P().isMessageWaiting(Window(), 0x506));  // posted is not waiting
    TimerSimSetMessageWaiting(Window(), 0x506, 1);
    EXPECT_TRUE(P().isMessageWaiting(Window(), 0x506));
    EXPECT_FALSE(P().isMessageWaiting(Window(), 0x507));
    EXPECT_FALSE(P().isMessageWaiting(reinterpret_cast<HWND>(uintptr_t(0x99)), 0x506));
    EXPECT_FALSE(peekElsewhere(Window(), 0x506));

    // Makes a thread that has since ended the owner, so this thread loses sight of the message.
    // Taking the window back shows that the waiting mark itself was kept.
    std::thread([] { TimerSimSetWindowOwner(Window()); }).join();
    EXPECT_FALSE(P().isMessageWaiting(Window(), 0x506));
    TimerSimSetWindowOwner(Window());
    EXPECT_TRUE(P().isMessageWaiting(Window(), 0x506));
    TimerSimSetMessageWaiting(Window(), 0x506, 0);
    EXPECT_FALSE(P().isMessageWaiting(Window(), 0x506));
}

// ---- Memory ----

TEST_F(SimPlatformTest, PinnedAllocationsFailAfterTheGivenCount) {
    TimerSimFailPinnedAllocAfter(2);
    const uintptr_t a = P().memAlloc(64);
    const uintptr_t b = P().memAlloc(64);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    // Once the two allowed allocations are used up, failure is permanent, not a single miss. The
    // failed ones do not count as blocks.
    EXPECT_EQ(P().memAlloc(64), 0u);
    EXPECT_EQ(P().memAlloc(64), 0u);
    EXPECT_EQ(TimerSimPinnedBlocks(), 2u);

    void* p = P().memLock(a);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x5A, 64);
    P().memPin(p, 64);
    P().memUnpin(p, 64);
    P().memUnlock(a);
    EXPECT_EQ(P().memFree(a), 0u);
    EXPECT_EQ(P().memFree(b), 0u);
    EXPECT_EQ(TimerSimPinnedBlocks(), 0u);

    // A negative count lifts the limit.
    TimerSimFailPinnedAllocAfter(-1);
    const uintptr_t c = P().memAlloc(8);
    EXPECT_NE(c, 0u);
    P().memFree(c);

    void* r = P().heapAlloc(8);
    EXPECT_NE(r, nullptr);
    P().heapFree(r);
}

}  // namespace
