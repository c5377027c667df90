// Library start-up and shut-down on the simulated platform.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/state.h"
#include "library/lifecycle.h"
#include "support/custom_devices.h"
#include "support/sim_fixture.h"
#include "timer.h"
#include "timer_sim.h"

using testsupport::CustomDevices;
using timer::g;

namespace {

class EngineLifecycleTest : public SimTest {
protected:
    // The library shuts down first, while the custom procedures are still registered, so that a
    // custom port left open is closed through them. Tests that have already shut down come through
    // here again, so BeforeFreeDll has to bear a repeated call.
    void TearDown() override {
        BeforeFreeDll();
        CustomDevices::UnregisterAll();
        SimTest::TearDown();
    }

    // The indices of the output slots that hold a handle, in rising order.
    static std::vector<int> OpenSlots() {
        std::vector<int> out;
        for (int i = 0; i < timer::kPortCount; ++i) {
            if (g.OutPorts[i].handle.load() != nullptr) out.push_back(i);
        }
        return out;
    }
    // Counts the open ones among the first devices simulated inputs, whatever the library's own
    // InPortCount says.
    static int OpenInputs(int devices) {
        int n = 0;
        for (int i = 0; i < devices; ++i) n += TimerSimInputIsOpen(i);
        return n;
    }
    // InitializeDll leaves the levels at all ones, unlike the zeros they have at load;
    // VelocityPercent is signed, so there it reads -1.
    static bool AllLevelsAllOnes() {
        for (const auto& v : g.PortVolumes) {
            if (v.SavedVolume != 0xFFFFFFFFu || v.LeftLevel != 0xFFFF || v.RightLevel != 0xFFFF ||
                v.VelocityPercent != -1) {
                return false;
            }
        }
        return true;
    }
};

TEST_F(EngineLifecycleTest, InitializeDllCountsInputDevicesUpToTheTable) {
    struct Case {
        int devices;
        uint16_t want;
    };
    // The counts must rise, because devices are only ever added. 32 just fills the table; 33 and
    // 40 are cut down to 32.
    const Case cases[] = {{0, 0}, {3, 3}, {32, 32}, {33, 32}, {40, 32}};
    int added = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.devices);
        // added lives across the cases, so each one adds only the difference: 0, 3, 29, 1 and 7
        // devices.
        for (; added < c.devices; ++added) TimerSimAddInputDevice("in");
        EXPECT_EQ(1u, InitializeDll(Window()));
        EXPECT_EQ(c.want, g.InPortCount);
        EXPECT_EQ(Window(), g.AppWindow);
        EXPECT_EQ(0u, g.SoundEnabled);
        // Not the load value, which is 1: after InitializeDll no port is selected.
        EXPECT_EQ(0u, g.OutPortMask);
        EXPECT_TRUE(AllLevelsAllOnes());
    }
}

// A second InitializeDll closes what sound opened and resets the tables;
// the clock, recording, echo and settings keep their state.
TEST_F(EngineLifecycleTest, InitializeDllWhilePlayingClosesPortsOnly) {
    TimerSimAddInputDevice("in");
    TimerSimAddOutputDevice("synth");
    InitializeDll(Window());
    CircularBuffer* rec = AllocCircularBuffer(40);
    // Slot 0 is the mapper and slot 1 the synth, so 0b11 opens both.
    ASSERT_EQ(1u, StartTimer(10, 2000, 500, 0, 0, Window(), nullptr, 0, 0b11));
    ASSERT_EQ(1u, StartRecord(10, Window(), nullptr, rec, -1, -1, 1, 0b1));
    g.BeatSounding = 1;  // a click note-off is owed on port 0
    g.ChannelFilter[17] = 3;
    g.ChannelTranspose[40] = -2;
    g.NoteCount[53] = 1;  // port 3, which is not open
    g.NoteBits[53][1] = 4;
    g.GlobalTranspose = 5;
    g.TempoOverride = 1;
    g.TickRate = 480;
    // Taken before the call, so that the expectation does not depend on what InitializeDll leaves
    // in the field.
    const uint32_t beatOff = g.BeatOffMsg;
    // Drops what starting up has sent, so that the first message in the log is the first one
    // InitializeDll sends.
    TimerSimClearOutLog(TIMER_SIM_MAPPER);

    EXPECT_EQ(1u, InitializeDll(Window()));
    const std::vector<uint32_t> sent = OutMessages(TIMER_SIM_MAPPER);
    // Must be an ASSERT: front() on an empty vector is undefined.
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(beatOff, sent.front());  // the owed click note-off, then silence
    EXPECT_TRUE(OpenSlots().empty());
    EXPECT_EQ(0u, TimerSimOpenCount(TIMER_SIM_MAPPER));
    EXPECT_EQ(0u, TimerSimOpenCount(0));
    EXPECT_EQ(0u, g.SoundEnabled);
    EXPECT_EQ(0u, g.OutPortMask);
    EXPECT_TRUE(AllLevelsAllOnes());
    EXPECT_EQ(0u, g.ChannelFilter[17]);
    EXPECT_EQ(0, g.ChannelTranspose[40]);
    EXPECT_EQ(0u, g.NoteCount[53]);
    EXPECT_EQ(0u, g.NoteBits[53][1]);
    EXPECT_EQ(0, g.GlobalTranspose);
    EXPECT_EQ(0u, g.TempoOverride);

    // From here on, what has to survive. OutPortCount stays 2 although no slot is open any more.
    EXPECT_EQ(1u, g.TimerRunning);
    EXPECT_EQ(1u, TimerSimActiveTimers());
    EXPECT_EQ(1u, g.Recording);
    EXPECT_TRUE(TimerSimInputIsOpen(0));
    EXPECT_EQ(2u, g.OutPortCount);
    EXPECT_EQ(480, g.TickRate);
    EXPECT_EQ(rec, g.RecordBuffer);
    // The take still holds rec, so the library has to shut down before the buffer is freed.
    BeforeFreeDll();
    FreeCircularBuffer(rec);
}

// Shut-down while playing closes the ports before it stops the timer: a
// custom device's close sees the clock still running.
TEST_F(EngineLifecycleTest, BeforeFreeDllWhilePlaying) {
    // Static because a member function of a local class cannot use the automatic variables around
    // it. They are set again below, since statics keep their values when the test is repeated in
    // one process.
    static uint32_t runningAtClose;
    static int closes;
    runningAtClose = 0;
    closes = 0;
    struct Spy {
        // Notes the state of the clock, then passes the call on so that the device really closes
        // and its open count drops.
        static MMRESULT TIMERAPI Close(UINT_PTR h) {
            runningAtClose = g.TimerRunning;
            ++closes;
            return CustomDevices::CloseProc(h);
        }
    };
    CustomDevices::Install(1);
    RegisterCustomMidiOutCloseProc(Spy::Close);
    TimerSimAddInputDevice("in");
    InitializeDll(Window());
    ASSERT_EQ(1u, StartTimer(10, 2000, 500, 0, 0, Window(), nullptr, 0, 0b10));
    ASSERT_EQ(1u, CustomDevices::OpenCount(0));

    EXPECT_EQ(1u, BeforeFreeDll());
    EXPECT_EQ(1, closes);
    EXPECT_EQ(1u, runningAtClose);
    EXPECT_EQ(0u, CustomDevices::OpenCount(0));
    EXPECT_EQ(0u, g.TimerRunning);
    EXPECT_EQ(0u, g.TimerId);
    EXPECT_EQ(0u, g.SoundEnabled);
    EXPECT_EQ(0u, g.OutPortMask);
    EXPECT_EQ(0u, TimerSimActiveTimers());
    EXPECT_EQ(0, TimerSimResolutionDepth());

    // Nothing left to close the second time.
    EXPECT_EQ(1u, BeforeFreeDll());
    EXPECT_EQ(1, closes);
    // The second shut-down must not end a timer period that it never began.
    EXPECT_EQ(TimerSimBeginPeriodCalls(), TimerSimEndPeriodCalls());
    EXPECT_EQ(0u, CustomDevices::Violations());
}

// What echo and recording hold is closed plainly, every slot of both tables:
// echo slots lie beyond OutPortCount here (sound was never on), and without
// InitializeDll InPortCount is 0 while echo has devices open.
TEST_F(EngineLifecycleTest, BeforeFreeDllClosesEchoAndRecordingDevices) {
    struct Case {
        const char* name;
        bool initialize;
        bool record;
    };
    const Case cases[] = {
        {"echo", true, false},
        {"echo during a take", true, true},
        {"echo before InitializeDll", false, false},
    };
    for (int i = 0; i < 3; ++i) TimerSimAddInputDevice("in");
    for (int i = 0; i < 2; ++i) TimerSimAddOutputDevice("synth");
    CircularBuffer* rec = AllocCircularBuffer(40);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases before leave a count behind; the last one needs the 0 of a library that was
        // never initialized.
        g.InPortCount = 0;
        if (c.initialize) InitializeDll(Window());
        // Bit 0 of the input mask selects no device, so this opens inputs 0 and 1, and output
        // slots 1 and 2, which are the two synths.
        ASSERT_EQ(1u, StartEcho(0b110, 0b110));
        if (c.record) {
            // Recording counts its input bits from device 0, so 0b100 is device 2, which echo does
            // not use.
            ASSERT_EQ(1u, StartRecord(0, Window(), nullptr, rec, -1, -1, 1, 0b100));
        }
        // Guards the premise: a shut-down that looped only up to OutPortCount would close no slot
        // at all.
        ASSERT_EQ(0u, g.OutPortCount);
        TimerSimClearOutLog(0);

        EXPECT_EQ(1u, BeforeFreeDll());
        EXPECT_EQ(0, OpenInputs(3));
        EXPECT_TRUE(OpenSlots().empty());
        EXPECT_EQ(0u, TimerSimOpenCount(0));
        EXPECT_EQ(0u, TimerSimOpenCount(1));
        for (uint32_t k = 0; k < timer::kInPortCount; ++k) EXPECT_EQ(0u, g.InPorts[k]);
        // Plain closes: no reset, no silencing.
        const std::vector<uint32_t> kinds = OutKinds(0);
        ASSERT_FALSE(kinds.empty());
        EXPECT_EQ(uint32_t{TIMER_SIM_OUT_CLOSE}, kinds.back());
        for (uint32_t k : kinds) {
            EXPECT_NE(uint32_t{TIMER_SIM_OUT_RESET}, k);
            EXPECT_NE(uint32_t{TIMER_SIM_OUT_SHORTMSG}, k);
        }
        EXPECT_EQ(0u, g.Recording);
        EXPECT_EQ(0b110u, g.EchoOutMask);  // echo is not stopped as such
        // Cleared by hand, or the next case would start with echo still marked as on.
        g.EchoOutMask = 0;
    }
    FreeCircularBuffer(rec);
}

TEST_F(EngineLifecycleTest, EntryPointDoesNothing) {
    TimerSimAddInputDevice("in");
    InitializeDll(Window());
    EnableSound(0b1);
    // Comparing the raw bytes of the whole state covers every field without naming any. Sound is
    // switched on first so that there is an open port to disturb.
    std::vector<unsigned char> before(sizeof(g));
    std::memcpy(before.data(), reinterpret_cast<const unsigned char*>(&g), sizeof(g));
    // The four reasons Windows gives a DLL entry point: process detach, process attach, thread
    // attach and thread detach.
    for (uint32_t reason : {0u, 1u, 2u, 3u}) {
        EXPECT_EQ(1, timer::LibraryEntryPoint(nullptr, reason, nullptr)) << reason;
    }
    EXPECT_EQ(0, std::memcmp(before.data(), reinterpret_cast<const unsigned char*>(&g), sizeof(g)));
    EXPECT_EQ(0u, TimerSimMessageCount());
}

}  // namespace
