// The output device layer: unified numbering over custom and system devices,
// dispatch, result codes and the live-handle check at the exports.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/platform.h"
#include "engine/state.h"
#include "midiout/device_layer.h"
#include "support/custom_devices.h"
#include "support/host_session.h"
#include "support/sim_fixture.h"
#include "timer.h"
#include "timer_sim.h"

using testsupport::CustomCall;
using testsupport::CustomDevices;
using testsupport::CustomOp;

namespace {

// The mapper's number is all ones, far outside the unified range, so the custom device count does
// not shift it: it goes to the platform's mapper however many custom devices are installed.
constexpr UINT kMapper = 0xFFFFFFFFu;

// Two custom devices (numbers 0 and 1) in front of three system devices
// (numbers 2, 3 and 4).
class MidiOutDeviceLayer : public SimTest {
protected:
    // The order of the names fixes the platform's own numbers: Sys A is 0, Sys B is 1, Sys C is 2.
    // With two custom devices in front, a unified number n from 2 up means system device n - 2,
    // and the tests below rely on that shift.
    void SetUp() override {
        SimTest::SetUp();
        for (const char* name : {"Sys A", "Sys B", "Sys C"}) TimerSimAddOutputDevice(name);
        CustomDevices::Install(2);
    }
    // The registered procedures sit in the global timer::g, so they are taken out here rather than
    // left for the next test.
    void TearDown() override {
        CustomDevices::UnregisterAll();
        SimTest::TearDown();
    }

    // Calls the custom procedures received, other than the count.
    static std::vector<CustomCall> DeviceCalls() {
        std::vector<CustomCall> out;
        for (const auto& c : CustomDevices::Calls()) {
            // The layer asks for the count while it works out a device number, so those calls are
            // expected even when no device is touched. With them dropped, an empty result means
            // that no custom device was reached.
            if (c.op != CustomOp::GetNumDevs) out.push_back(c);
        }
        return out;
    }
};

TEST_F(MidiOutDeviceLayer, NumberingPutsCustomDevicesFirst) {
    EXPECT_EQ(MidiOutGetNumDevs(), 5u);

    struct Case {
        UINT device;
        MMRESULT result;
        int custom;  // custom device that was opened, or -1
        int system;  // system device (TIMER_SIM_MAPPER for the mapper) opened, or -2
    };
    // Each row names the one device that should end up open. Number 4, for example, becomes 4 - 2
    // = 2, which is Sys C; number 5 becomes 3, one past the last system device.
    const Case cases[] = {
        {0, 0, 0, -2},
        {1, 0, 1, -2},
        {2, 0, -1, 0},
        {3, 0, -1, 1},
        {4, 0, -1, 2},
        {5, MMSYSERR_BADDEVICEID, -1, -2},  // system number 3: refused by the platform
        {kMapper, 0, -1, TIMER_SIM_MAPPER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "device " << c.device);
        // The handle starts as a non-null dummy, so the null check after a refused open proves
        // that the open itself cleared the variable.
        MidiOutHandle* h = reinterpret_cast<MidiOutHandle*>(0x1);
        ASSERT_EQ(MidiOutOpen(&h, c.device, 0x1234, 0x5678, 0x30000), c.result);
        if (c.result != 0) {
            EXPECT_EQ(h, nullptr);
            // The refused number must not have been tried on a custom device first. There is no
            // handle to close, so the case ends here.
            EXPECT_TRUE(CustomDevices::CallsOf(CustomOp::Open).empty());
            continue;
        }
        ASSERT_NE(h, nullptr);
        // Every device is counted, not just the expected one, so an open that also reached a
        // second device would fail. This holds only because each case closes its handle before the
        // next begins.
        for (int d = 0; d < 2; ++d) EXPECT_EQ(CustomDevices::OpenCount(d), d == c.custom ? 1u : 0u);
        for (int d : {TIMER_SIM_MAPPER, 0, 1, 2}) EXPECT_EQ(TimerSimOpenCount(d), d == c.system ? 1u : 0u);
        if (c.custom >= 0) {
            const auto opens = CustomDevices::CallsOf(CustomOp::Open);
            ASSERT_EQ(opens.size(), 1u);
            EXPECT_EQ(opens[0].device, c.custom);
            EXPECT_EQ(opens[0].value, 0x30000u);  // the flags, unchanged
        }
        EXPECT_EQ(MidiOutClose(h), 0u);
        // Without this the open logged by one case would still be there in the next, and the check
        // for exactly one open would fail.
        CustomDevices::ClearLog();
    }
}

TEST_F(MidiOutDeviceLayer, WithoutCustomProceduresEveryNumberIsASystemNumber) {
    CustomDevices::UnregisterAll();
    // With no count procedure the custom count is zero and nothing is shifted, so number 0 is Sys
    // A both for opening and for capabilities.
    EXPECT_EQ(MidiOutGetNumDevs(), 3u);
    MidiOutHandle* h = nullptr;
    ASSERT_EQ(MidiOutOpen(&h, 0, 0, 0, 0), 0u);
    EXPECT_EQ(TimerSimOpenCount(0), 1u);
    MIDIOUTCAPSA caps{};
    ASSERT_EQ(MidiOutGetDevCapsA(0, &caps, sizeof caps), 0u);
    EXPECT_STREQ(caps.szPname, "Sys A");
    EXPECT_EQ(MidiOutClose(h), 0u);
}

TEST_F(MidiOutDeviceLayer, CountIsAskedAtEveryOperation) {
    MidiOutHandle* custom = nullptr;
    ASSERT_EQ(MidiOutOpen(&custom, 1, 0, 0, 0), 0u);

    // Only the answer of the count procedure changes; the other procedures stay registered. Number
    // 1 is now shifted by 0 instead of 2 and falls through to system device 1.
    CustomDevices::SetCount(0);
    EXPECT_EQ(MidiOutGetNumDevs(), 3u);
    MidiOutHandle* h = nullptr;
    ASSERT_EQ(MidiOutOpen(&h, 1, 0, 0, 0), 0u);  // now system device 1
    EXPECT_EQ(TimerSimOpenCount(1), 1u);
    EXPECT_EQ(MidiOutClose(h), 0u);

    // The handle opened while the device was custom stays custom.
    EXPECT_EQ(MidiOutShortMsg(custom, 0x403C90), 0u);
    // The message arrives at custom device 1 although number 1 now means a system device: the kind
    // of device is settled at the open, not looked up again for each call.
    EXPECT_EQ(CustomDevices::Messages(1), std::vector<uint32_t>{0x403C90});
    EXPECT_EQ(MidiOutClose(custom), 0u);
    EXPECT_EQ(CustomDevices::OpenCount(1), 0u);
}

// One system and one custom handle are open together and get the same operations, with different
// values for each, so a call that went to the wrong device would show up in the other's log or
// volume.
TEST_F(MidiOutDeviceLayer, OperationsReachTheirDevice) {
    MidiOutHandle* sys = nullptr;
    MidiOutHandle* cus = nullptr;
    ASSERT_EQ(MidiOutOpen(&sys, 3, 0, 0, 0), 0u);  // system device 1
    ASSERT_EQ(MidiOutOpen(&cus, 0, 0, 0, 0), 0u);
    // This is the custom device's own handle, as opposed to cus, the record the host holds. The
    // layer must translate one into the other for each call, which the loop further down checks.
    const uintptr_t cusHandle = CustomDevices::LastHandle(0);
    TimerSimSetDeviceVolume(1, 0x12345678);
    CustomDevices::SetVolume(0, 0x0000FFFF);

    EXPECT_EQ(MidiOutShortMsg(sys, 0x7F3C91), 0u);
    EXPECT_EQ(MidiOutShortMsg(cus, 0x7F3C92), 0u);
    DWORD v = 0;
    EXPECT_EQ(MidiOutGetVolume(sys, &v), 0u);
    EXPECT_EQ(v, 0x12345678u);
    // The handle is good here, so the refusal is about the null variable alone.
    EXPECT_EQ(MidiOutGetVolume(sys, nullptr), static_cast<MMRESULT>(MMSYSERR_INVALPARAM));
    EXPECT_EQ(MidiOutGetVolume(cus, &v), 0u);
    EXPECT_EQ(v, 0x0000FFFFu);
    EXPECT_EQ(MidiOutSetVolume(sys, 0x80008000), 0u);
    EXPECT_EQ(TimerSimDeviceVolume(1), 0x80008000u);
    EXPECT_EQ(MidiOutSetVolume(cus, 0x40004000), 0u);
    EXPECT_EQ(CustomDevices::Volume(0), 0x40004000u);
    EXPECT_EQ(MidiOutReset(sys), 0u);
    EXPECT_EQ(MidiOutReset(cus), 0u);

    // The whole log is compared, so these two checks also prove that neither message was sent
    // twice or to both devices.
    EXPECT_EQ(OutMessages(1), std::vector<uint32_t>{0x7F3C91});
    EXPECT_EQ(CustomDevices::Messages(0), std::vector<uint32_t>{0x7F3C92});
    for (const auto& c : DeviceCalls()) {
        // An open is what produces the handle, so only the calls after it can carry it.
        if (c.op != CustomOp::Open) {
            EXPECT_EQ(c.handle, cusHandle);
        }
    }
    EXPECT_EQ(MidiOutClose(sys), 0u);
    EXPECT_EQ(MidiOutClose(cus), 0u);
    EXPECT_EQ(TimerSimOpenCount(1), 0u);
    EXPECT_EQ(CustomDevices::OpenCount(0), 0u);
}

TEST_F(MidiOutDeviceLayer, CapabilitiesByNumberAndByHandle) {
    MidiOutHandle* sys = nullptr;
    MidiOutHandle* cus = nullptr;
    ASSERT_EQ(MidiOutOpen(&sys, 4, 0, 0, 0), 0u);  // system device 2
    ASSERT_EQ(MidiOutOpen(&cus, 1, 0, 0, 0), 0u);
    // Opened and closed only to get a handle value that was once live and is now stale.
    MidiOutHandle* closed = nullptr;
    ASSERT_EQ(MidiOutOpen(&closed, 2, 0, 0, 0), 0u);
    ASSERT_EQ(MidiOutClose(closed), 0u);

    struct Case {
        // One argument carries either a device number or a handle, so the table mixes both kinds.
        UINT_PTR value;
        MMRESULT result;
        const char* name;
    };
    // The same device must answer alike by number and by handle: sys was opened as number 4, so
    // both 4 and sys give Sys C. A number past the end, a closed handle and a value that was never
    // a handle all get the same refusal.
    const Case cases[] = {
        {0, 0, "Custom 0"},
        {1, 0, "Custom 1"},
        {2, 0, "Sys A"},
        {4, 0, "Sys C"},
        {kMapper, 0, "MIDI Mapper"},
        {5, MMSYSERR_BADDEVICEID, nullptr},
        {reinterpret_cast<UINT_PTR>(sys), 0, "Sys C"},
        {reinterpret_cast<UINT_PTR>(cus), 0, "Custom 1"},
        {reinterpret_cast<UINT_PTR>(closed), MMSYSERR_BADDEVICEID, nullptr},
        {0xDEADBEE0, MMSYSERR_BADDEVICEID, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "value " << std::hex << c.value);
        MIDIOUTCAPSA caps{};
        EXPECT_EQ(MidiOutGetDevCapsA(c.value, &caps, sizeof caps), c.result);
        if (c.name) {
            EXPECT_STREQ(caps.szPname, c.name);
        }
    }
    // The custom handle reached the procedure as the device's own handle.
    const auto capsCalls = CustomDevices::CallsOf(CustomOp::GetDevCaps);
    // Three rows concern custom devices: number 0, number 1 and the handle cus. They are logged in
    // table order, so index 2 is the query made by handle.
    ASSERT_EQ(capsCalls.size(), 3u);
    EXPECT_EQ(capsCalls[2].handle, CustomDevices::LastHandle(1));

    // Only the capabilities slot is emptied; the count still reports two custom devices. Number 0
    // therefore stays a custom number and is refused, and does not fall through to Sys A.
    RegisterCustomMidiOutGetDevCapsAProc(nullptr);
    MIDIOUTCAPSA caps{};
    EXPECT_EQ(MidiOutGetDevCapsA(0, &caps, sizeof caps), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(MidiOutGetDevCapsA(reinterpret_cast<UINT_PTR>(cus), &caps, sizeof caps), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(MidiOutClose(sys), 0u);
    EXPECT_EQ(MidiOutClose(cus), 0u);
}

TEST_F(MidiOutDeviceLayer, ResultCodesPassThrough) {
    // The failures are spread so that some opens still work. System device 0 (number 2) and custom
    // device 1 refuse to open, while custom device 0 and system device 1 (number 3) open normally
    // and fail only in their volume calls.
    TimerSimSetOpenResult(0, MMSYSERR_ALLOCATED);
    CustomDevices::SetOpenResult(1, MMSYSERR_NOTENABLED);
    CustomDevices::SetSetVolumeResult(0, MMSYSERR_NOTSUPPORTED);
    CustomDevices::SetGetVolumeResult(0, MMSYSERR_ERROR);
    TimerSimSetVolumeResult(1, MMSYSERR_NOTSUPPORTED);

    MidiOutHandle* h = reinterpret_cast<MidiOutHandle*>(0x10);
    EXPECT_EQ(MidiOutOpen(&h, 2, 0, 0, 0), static_cast<MMRESULT>(MMSYSERR_ALLOCATED));
    EXPECT_EQ(h, nullptr);
    // Set to a dummy again, since the failed open above has left null in it and the next check
    // would pass without proving anything.
    h = reinterpret_cast<MidiOutHandle*>(0x10);
    EXPECT_EQ(MidiOutOpen(&h, 1, 0, 0, 0), static_cast<MMRESULT>(MMSYSERR_NOTENABLED));
    EXPECT_EQ(h, nullptr);

    MidiOutHandle* cus = nullptr;
    MidiOutHandle* sys = nullptr;
    ASSERT_EQ(MidiOutOpen(&cus, 0, 0, 0, 0), 0u);
    ASSERT_EQ(MidiOutOpen(&sys, 3, 0, 0, 0), 0u);
    DWORD v = 0;
    EXPECT_EQ(MidiOutSetVolume(cus, 0), static_cast<MMRESULT>(MMSYSERR_NOTSUPPORTED));
    EXPECT_EQ(MidiOutGetVolume(cus, &v), static_cast<MMRESULT>(MMSYSERR_ERROR));
    EXPECT_EQ(MidiOutSetVolume(sys, 0), static_cast<MMRESULT>(MMSYSERR_NOTSUPPORTED));
    // The failed volume calls leave the handles usable: both still close with success.
    EXPECT_EQ(MidiOutClose(cus), 0u);
    EXPECT_EQ(MidiOutClose(sys), 0u);
}

// A volume procedure that keeps the address it was given and writes a
// value there whatever it answers.
DWORD* volumeSeenAt = nullptr;
// Kept outside the test because a procedure is registered as a plain function pointer and can
// carry no state of its own.
MMRESULT volumeAnswer = 0;
MMRESULT TIMERAPI WritingGetVolume(UINT_PTR, DWORD* volume) {
    volumeSeenAt = volume;
    if (volume) *volume = 0x12345678u;
    return volumeAnswer;
}

TEST_F(MidiOutDeviceLayer, VolumeReadReachesTheCallersVariable) {
    MidiOutHandle* h = nullptr;
    ASSERT_EQ(MidiOutOpen(&h, 0, 0, 0, 0), 0u);
    RegisterCustomMidiOutGetVolumeProc(&WritingGetVolume);
    // The second round answers with an error. The layer must hand that code back unchanged and
    // still leave the caller with whatever the procedure wrote.
    for (MMRESULT answer : {MMRESULT{0}, static_cast<MMRESULT>(MMSYSERR_NOTSUPPORTED)}) {
        SCOPED_TRACE(answer);
        volumeAnswer = answer;
        volumeSeenAt = nullptr;
        DWORD v = 0;
        EXPECT_EQ(MidiOutGetVolume(h, &v), answer);
        // Equal addresses show that the procedure was given the caller's own variable, not a
        // temporary copied back afterwards.
        EXPECT_EQ(volumeSeenAt, &v);
        EXPECT_EQ(v, 0x12345678u);
    }
    EXPECT_EQ(MidiOutClose(h), 0u);
}

TEST_F(MidiOutDeviceLayer, EmptyProcedureSlotsGiveInvalidHandle) {
    MidiOutHandle* h = nullptr;
    // The open comes before the slots are emptied, so h is a live handle and the refusals that
    // follow come from the empty slots, not from the handle check.
    ASSERT_EQ(MidiOutOpen(&h, 0, 0, 0, 0), 0u);
    RegisterCustomMidiOutShortMsgProc(nullptr);
    RegisterCustomMidiOutResetProc(nullptr);
    RegisterCustomMidiOutGetVolumeProc(nullptr);
    RegisterCustomMidiOutSetVolumeProc(nullptr);
    RegisterCustomMidiOutCloseProc(nullptr);
    // Drops the open logged above, so that the later check for no device calls covers just the
    // five operations.
    CustomDevices::ClearLog();

    DWORD v = 0;
    EXPECT_EQ(MidiOutShortMsg(h, 0x90), 5u);
    EXPECT_EQ(MidiOutReset(h), 5u);
    EXPECT_EQ(MidiOutGetVolume(h, &v), 5u);
    EXPECT_EQ(MidiOutSetVolume(h, 0), 5u);
    EXPECT_EQ(MidiOutClose(h), 5u);
    EXPECT_TRUE(DeviceCalls().empty());
    // The close freed the record all the same: the handle is gone.
    EXPECT_FALSE(timer::IsLiveHandle(h));
    // The same code as before but for another reason: the handle has now left the live set.
    EXPECT_EQ(MidiOutShortMsg(h, 0x90), 5u);

    // No OpenProc: the open fails without calling anything.
    RegisterCustomMidiOutOpenProc(nullptr);
    h = reinterpret_cast<MidiOutHandle*>(0x10);
    // Only failure is required here, not a particular code, but the dummy in h must still be
    // replaced by null.
    EXPECT_NE(MidiOutOpen(&h, 1, 0, 0, 0), 0u);
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(DeviceCalls().empty());
}

TEST_F(MidiOutDeviceLayer, RegistrationReturnsTheProcedureGiven) {
    EXPECT_EQ(RegisterCustomMidiOutShortMsgProc(&CustomDevices::ShortMsgProc), &CustomDevices::ShortMsgProc);
    // Null comes back although a procedure was in the slot, so the return value is the new
    // procedure and never the previous one. A host cannot use it to save and restore a slot.
    EXPECT_EQ(RegisterCustomMidiOutShortMsgProc(nullptr), nullptr);
    EXPECT_EQ(RegisterCustomMidiOutGetNumDevsProc(&CustomDevices::GetNumDevsProc),
              &CustomDevices::GetNumDevsProc);
    EXPECT_EQ(RegisterCustomMidiOutOpenProc(&CustomDevices::OpenProc), &CustomDevices::OpenProc);
    // The slots themselves are read to confirm that each holds what was registered last: a
    // procedure for Open, null for ShortMsg.
    EXPECT_EQ(timer::g.CustomMidiOutProcs.Open.load(), &CustomDevices::OpenProc);
    EXPECT_EQ(timer::g.CustomMidiOutProcs.ShortMsg.load(), nullptr);
}

// Values that are no live handle are refused and never read through:
// unmapped addresses would crash if they were.
TEST_F(MidiOutDeviceLayer, ValuesThatAreNoLiveHandleAreRefused) {
    MidiOutHandle* freed = nullptr;
    ASSERT_EQ(MidiOutOpen(&freed, 0, 0, 0, 0), 0u);
    ASSERT_EQ(MidiOutClose(freed), 0u);
    int local = 0;
    // The values cover different ways to be wrong: null, small numbers, arbitrary addresses,
    // readable memory that is no record (local), a closed handle, an address just inside a former
    // record, and one at the very top of the address space. Nothing is opened after the close, so
    // freed cannot become live again.
    const uintptr_t values[] = {
        0,
        1,
        0xDEADBEE0,
        0xFFFFFFF0,
        reinterpret_cast<uintptr_t>(&local),
        reinterpret_cast<uintptr_t>(freed),
        reinterpret_cast<uintptr_t>(freed) + 1,
        static_cast<uintptr_t>(-16),
    };
    // The open and close that produced freed were logged too; they must not count as calls made
    // for the refused values.
    CustomDevices::ClearLog();
    for (uintptr_t v : values) {
        SCOPED_TRACE(testing::Message() << "value " << std::hex << v);
        auto* h = reinterpret_cast<MidiOutHandle*>(v);
        DWORD vol = 0;
        EXPECT_EQ(MidiOutShortMsg(h, 0x90), 5u);
        EXPECT_EQ(MidiOutReset(h), 5u);
        EXPECT_EQ(MidiOutGetVolume(h, &vol), 5u);
        EXPECT_EQ(MidiOutSetVolume(h, 0), 5u);
        EXPECT_EQ(MidiOutClose(h), 5u);
        if (v >= 5) {  // 0 and 1 are device numbers
            MIDIOUTCAPSA caps{};
            EXPECT_EQ(MidiOutGetDevCapsA(v, &caps, sizeof caps), MMSYSERR_BADDEVICEID);
        }
    }
    EXPECT_TRUE(DeviceCalls().empty());
    EXPECT_EQ(CustomDevices::Violations(), 0u);
}

TEST_F(MidiOutDeviceLayer, CloseTwiceClosesOnce) {
    MidiOutHandle* h = nullptr;
    ASSERT_EQ(MidiOutOpen(&h, 2, 0, 0, 0), 0u);
    EXPECT_EQ(MidiOutClose(h), 0u);
    // h still holds the old address, since the close takes it by value. The second close finds it
    // missing from the live set and refuses it before any device is asked.
    EXPECT_EQ(MidiOutClose(h), 5u);
    EXPECT_EQ(TimerSimOpenCount(0), 0u);
}

// Many handles open at once stay distinct and live, and all leave the live
// set when closed.
TEST_F(MidiOutDeviceLayer, ManyOpenHandlesAreAllTracked) {
    // With i % 5 the 600 handles are spread evenly, 120 on each of the five devices, so custom and
    // system records are mixed in the live set.
    std::vector<MidiOutHandle*> handles(600, nullptr);
    for (size_t i = 0; i < handles.size(); ++i) ASSERT_EQ(MidiOutOpen(&handles[i], i % 5, 0, 0, 0), 0u);
    for (MidiOutHandle* h : handles) EXPECT_EQ(MidiOutShortMsg(h, 0xF8), 0u);
    // Closing every second handle takes entries out from among the others. The loop after it
    // checks that each odd neighbour is still found and each even one is gone.
    for (size_t i = 0; i < handles.size(); i += 2) EXPECT_EQ(MidiOutClose(handles[i]), 0u);
    for (size_t i = 0; i < handles.size(); ++i) {
        EXPECT_EQ(timer::IsLiveHandle(handles[i]), i % 2 == 1) << i;
    }
    for (size_t i = 1; i < handles.size(); i += 2) EXPECT_EQ(MidiOutClose(handles[i]), 0u);
    for (MidiOutHandle* h : handles) EXPECT_FALSE(timer::IsLiveHandle(h));
    EXPECT_EQ(CustomDevices::OpenCount(0) + CustomDevices::OpenCount(1), 0u);
    EXPECT_EQ(CustomDevices::Violations(), 0u);
}

// Record allocation that fails: 7, and the caller's variable untouched.
TEST_F(MidiOutDeviceLayer, RecordAllocationFailure) {
    // Static, because the platform is installed by address. It starts as a copy of the current
    // table and only the allocator is replaced, so the rest of the platform works as before.
    static timer::PlatformOps failing;
    failing = *timer::CurrentPlatform();
    const timer::PlatformOps* saved = timer::CurrentPlatform();
    failing.heapAlloc = [](size_t) -> void* { return nullptr; };
    timer::InstallPlatform(&failing);
    auto* sentinel = reinterpret_cast<MidiOutHandle*>(0x40);
    MidiOutHandle* h = sentinel;
    EXPECT_EQ(MidiOutOpen(&h, 0, 0, 0, 0), static_cast<MMRESULT>(MMSYSERR_NOMEM));
    EXPECT_EQ(MidiOutOpen(&h, 3, 0, 0, 0), static_cast<MMRESULT>(MMSYSERR_NOMEM));
    // Put back before the checks, so that nothing later runs with an allocator that fails. The
    // checks above do not leave the test on failure, so this line is reached.
    timer::InstallPlatform(saved);
    // This differs from an open that the device refuses, which sets the variable to null: when no
    // record can be allocated, the variable keeps its old value.
    EXPECT_EQ(h, sentinel);
    // The custom open procedure was never called, so the record is allocated before the device is
    // opened and a failure leaves no open device to undo.
    EXPECT_TRUE(CustomDevices::CallsOf(CustomOp::Open).empty());
    EXPECT_EQ(TimerSimOpenCount(1), 0u);
}

TEST_F(MidiOutDeviceLayer, OpenWithoutAVariableIsRefused) {
    // Number 2 is a good device, so the refusal is for the missing variable. The device must not
    // stay open, since the caller would have no handle to close it with.
    EXPECT_EQ(MidiOutOpen(nullptr, 2, 0, 0, 0), static_cast<MMRESULT>(MMSYSERR_INVALPARAM));
    EXPECT_EQ(TimerSimOpenCount(0), 0u);
}

// The library's own path: the same dispatch, no registry.
TEST_F(MidiOutDeviceLayer, TrustedOperationsDispatchAsTheExports) {
    MidiOutHandle* h = nullptr;
    // These functions use the same unified numbers as the exports, so 1 is custom device 1.
    ASSERT_EQ(timer::DeviceOpen(&h, 1, 0, 0, 0), 0u);
    EXPECT_FALSE(timer::IsLiveHandle(h));  // not the host's: not in the live set
    EXPECT_EQ(timer::DeviceShortMsg(h, 0x123C90), 0u);
    EXPECT_EQ(CustomDevices::Messages(1), std::vector<uint32_t>{0x123C90});
    EXPECT_EQ(timer::DeviceClose(h), 0u);
    EXPECT_EQ(timer::DeviceShortMsg(nullptr, 0x90), 5u);

    h = reinterpret_cast<MidiOutHandle*>(0x40);
    // Number 7 becomes system number 5, which does not exist. As with the exports, a refused open
    // replaces the dummy with null.
    EXPECT_EQ(timer::DeviceOpen(&h, 7, 0, 0, 0), static_cast<uint32_t>(MMSYSERR_BADDEVICEID));
    EXPECT_EQ(h, nullptr);
}

// A record with no device behind it (a null one, or one being closed) gets
// the null table: every operation refused with the codes of an unknown
// handle, and neither the platform nor the host asked.
TEST_F(MidiOutDeviceLayer, NullTableRefusesEveryOperation) {
    const timer::DeviceOps& none = timer::kNullDeviceOps;
    CustomDevices::ClearLog();
    // A marker value: the check at the end shows that no refused volume read wrote to the
    // variable.
    DWORD v = 0x55;
    MIDIOUTCAPSA caps{};
    const uintptr_t sysDevice = 0;  // what a system record would hold
    // The table is called directly with 0, which is also the number of a real system device. If an
    // entry passed it on to the platform, Sys A's log would show it.
    EXPECT_EQ(none.shortMsg(sysDevice, 0x403C90), 5u);
    EXPECT_EQ(none.reset(sysDevice), 5u);
    EXPECT_EQ(none.getVolume(sysDevice, &v), 5u);
    EXPECT_EQ(none.getVolume(sysDevice, nullptr), 5u);
    EXPECT_EQ(none.setVolume(sysDevice, 0), 5u);
    // The one entry with a different code: capabilities are refused as a bad device, as the export
    // does for a stale handle.
    EXPECT_EQ(none.getDevCaps(sysDevice, &caps, sizeof caps), static_cast<uint32_t>(MMSYSERR_BADDEVICEID));
    EXPECT_EQ(none.close(sysDevice), 5u);

    // A null record must give the same codes through the ordinary functions as the table gives
    // directly.
    EXPECT_EQ(timer::DeviceShortMsg(nullptr, 0x403C90), 5u);
    EXPECT_EQ(timer::DeviceReset(nullptr), 5u);
    EXPECT_EQ(timer::DeviceGetVolume(nullptr, &v), 5u);
    EXPECT_EQ(timer::DeviceSetVolume(nullptr, 0), 5u);
    EXPECT_EQ(timer::DeviceClose(nullptr), 5u);

    EXPECT_EQ(v, 0x55u);
    EXPECT_EQ(caps.szPname[0], '\0');
    EXPECT_TRUE(DeviceCalls().empty());
    EXPECT_TRUE(OutMessages(0).empty());
    EXPECT_EQ(TimerSimOpenCount(0), 0u);
}

using MidiOutDeviceLayerHostSession = HostSessionTest;

// ---- Null arguments --------------------------------------------------------------

DWORD* gVolumeSeenAt = reinterpret_cast<DWORD*>(uintptr_t{1});
// It answers with a code that the layer's own null check does not use, so the test can tell the
// custom device's answer from a refusal by the layer.
MMRESULT TIMERAPI NoteVolumePointer(UINT_PTR, DWORD* volume) {
    gVolumeSeenAt = volume;
    return MMSYSERR_NOTSUPPORTED;
}

// A system device refuses a null variable before the platform sees it; a
// custom device gets the caller's pointer as it is and answers for itself.
TEST_F(MidiOutDeviceLayerHostSession, VolumeReadIntoNullIsRefusedForSystemDevices) {
    CustomDevices::Install(1);
    RegisterCustomMidiOutGetVolumeProc(&NoteVolumePointer);
    struct Case {
        const char* name;
        uint32_t device;  // unified numbering: custom 0, then system 0 and 1
        uint32_t want;
    };
    const Case cases[] = {
        {"mapper", 0xFFFFFFFFu, MMSYSERR_INVALPARAM},
        {"system device 0", 1, MMSYSERR_INVALPARAM},
        {"custom device 0", 0, MMSYSERR_NOTSUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MidiOutHandle* h = nullptr;
        ASSERT_EQ(0u, MidiOutOpen(&h, c.device, 0, 0, 0));
        // Opening a device is logged as an event as well, so both logs are cleared after the open.
        // Anything in them later would come from the volume call.
        TimerSimClearOutLog(TIMER_SIM_MAPPER);
        TimerSimClearOutLog(0);
        // The value 1 means that the procedure was not called. Null could not serve as the marker,
        // because null is exactly what the custom device is expected to receive.
        gVolumeSeenAt = reinterpret_cast<DWORD*>(uintptr_t{1});
        EXPECT_EQ(c.want, MidiOutGetVolume(h, nullptr));
        const bool custom = c.device == 0;
        // For the custom device the recorded pointer must have become null; for the other two the
        // marker must be untouched.
        EXPECT_EQ(custom ? nullptr : reinterpret_cast<DWORD*>(uintptr_t{1}), gVolumeSeenAt);
        EXPECT_TRUE(OutEvents(TIMER_SIM_MAPPER).empty());  // the platform was not asked
        EXPECT_TRUE(OutEvents(0).empty());
        DWORD v = 0;
        // With a real variable the system devices succeed, so their earlier refusal was caused by
        // the null and not by the device.
        EXPECT_EQ(custom ? MMSYSERR_NOTSUPPORTED : MMSYSERR_NOERROR, MidiOutGetVolume(h, &v));
        EXPECT_EQ(0u, MidiOutClose(h));
    }
}

}  // namespace
