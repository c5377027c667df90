// System-exclusive messages through the device layer: what is a whole
// message, which devices take one, and that the device gets the bytes as
// sent, after the short messages sent before them.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/custom_devices.h"
#include "support/sim_fixture.h"
#include "timer.h"
#include "timer_sim.h"

#if !defined(_WIN32)

using testsupport::CustomDevices;

namespace {

using Bytes = std::vector<uint8_t>;

// One custom device (number 0) in front of one system device (number 1).
class MidiOutLongMessage : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        TimerSimAddOutputDevice("Sys");
        CustomDevices::Install(1);
        // With one custom device in front, number 1 is system device 0, the one whose logs the
        // tests read. If the open fails, the test body is skipped but TearDown still runs.
        ASSERT_EQ(MidiOutOpen(&sys_, 1, 0, 0, 0), 0u);
    }
    void TearDown() override {
        // The handle is null when SetUp could not open the device. It is closed before the
        // simulated platform is torn down.
        if (sys_) MidiOutClose(sys_);
        CustomDevices::UnregisterAll();
        SimTest::TearDown();
    }
    static Bytes Received() {
        // The first call passes no buffer and only learns the size; the second fetches the bytes.
        // The result is everything the device has received so far, not just the last message.
        Bytes out(TimerSimOutSysex(0, nullptr, 0));
        if (!out.empty()) TimerSimOutSysex(0, out.data(), uint32_t(out.size()));
        return out;
    }
    MidiOutHandle* sys_ = nullptr;
};

TEST_F(MidiOutLongMessage, OnlyWholeMessagesReachTheDevice) {
    struct Case {
        const char* what;
        Bytes bytes;
        MMRESULT result;
    };
    // A whole message starts with 0xF0, ends with 0xF7 and has only bytes below 0x80 between them.
    // So the bare pair F0 F7 passes, while the 0x90 in F0 43 90 01 F7 and the early 0xF7 in F0 43
    // F7 01 F7 are refused.
    const Case cases[] = {
        {"GM reset", {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, 0},
        {"empty body", {0xF0, 0xF7}, 0},
        {"one byte", {0xF0}, MMSYSERR_INVALPARAM},
        {"no end", {0xF0, 0x7E, 0x7F, 0x09, 0x01}, MMSYSERR_INVALPARAM},
        {"no start", {0x7E, 0x7F, 0x09, 0x01, 0xF7}, MMSYSERR_INVALPARAM},
        {"a note", {0x90, 0x3C, 0x7F}, MMSYSERR_INVALPARAM},
        {"status inside", {0xF0, 0x43, 0x90, 0x01, 0xF7}, MMSYSERR_INVALPARAM},
        {"end inside", {0xF0, 0x43, 0xF7, 0x01, 0xF7}, MMSYSERR_INVALPARAM},
    };
    Bytes expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MidiOutLongMsg(sys_, c.bytes.data(), UINT(c.bytes.size())), c.result);
        // The received bytes pile up over the cases, so the expectation does too: 6 bytes after
        // the first, 8 after the second, and still 8 after each refusal.
        if (c.result == 0) expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(Received(), expected);
    }
    // A null buffer with a length, and a good buffer with length zero, are refused alike, and the
    // device gets nothing from either.
    EXPECT_EQ(MidiOutLongMsg(sys_, nullptr, 6), MMRESULT(MMSYSERR_INVALPARAM));
    EXPECT_EQ(MidiOutLongMsg(sys_, cases[0].bytes.data(), 0), MMRESULT(MMSYSERR_INVALPARAM));
    EXPECT_EQ(Received(), expected);
}

TEST_F(MidiOutLongMessage, KeepsItsPlaceAmongShortMessages) {
    const Bytes reset = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
    ASSERT_EQ(MidiOutShortMsg(sys_, 0x7F3C90), 0u);
    ASSERT_EQ(MidiOutLongMsg(sys_, reset.data(), UINT(reset.size())), 0u);
    ASSERT_EQ(MidiOutShortMsg(sys_, 0x003C80), 0u);
    std::vector<std::pair<uint32_t, uint32_t>> log;
    for (uint32_t i = 0; i < TimerSimOutEventCount(0); ++i) {
        TimerSimOutEvent e{};
        ASSERT_TRUE(TimerSimOutEventAt(0, i, &e));
        // The open made in SetUp is in the same log and is left out, as only the order of the
        // messages matters here.
        if (e.kind != TIMER_SIM_OUT_OPEN) log.emplace_back(e.kind, e.value);
    }
    // A long message is logged with its length as the value, hence the 6. The bytes themselves are
    // compared separately below.
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {TIMER_SIM_OUT_SHORTMSG, 0x7F3C90}, {TIMER_SIM_OUT_LONGMSG, 6}, {TIMER_SIM_OUT_SHORTMSG, 0x003C80}};
    EXPECT_EQ(log, expected);
    EXPECT_EQ(Received(), reset);
}

TEST_F(MidiOutLongMessage, RefusedWhereNoSystemDeviceCarriesIt) {
    const Bytes reset = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
    MidiOutHandle* custom = nullptr;
    ASSERT_EQ(MidiOutOpen(&custom, 0, 0, 0, 0), 0u);
    // The message is whole and the handle is live, so the refusal is about the kind of device.
    EXPECT_EQ(MidiOutLongMsg(custom, reset.data(), UINT(reset.size())), MMRESULT(MMSYSERR_NOTSUPPORTED));
    // Nor may the bytes reach the custom device broken up into short messages.
    EXPECT_TRUE(CustomDevices::Messages(0).empty());
    ASSERT_EQ(MidiOutClose(custom), 0u);

    MidiOutHandle* closed = nullptr;
    // The same device is opened a second time beside sys_. Closing this handle makes it stale
    // while sys_ stays open.
    ASSERT_EQ(MidiOutOpen(&closed, 1, 0, 0, 0), 0u);
    ASSERT_EQ(MidiOutClose(closed), 0u);
    int local = 0;
    for (MidiOutHandle* h :
         {static_cast<MidiOutHandle*>(nullptr), closed, reinterpret_cast<MidiOutHandle*>(&local),
          reinterpret_cast<MidiOutHandle*>(uintptr_t(0xDEADBEE0))}) {
        EXPECT_EQ(MidiOutLongMsg(h, reset.data(), UINT(reset.size())), MMRESULT(MMSYSERR_INVALHANDLE));
    }
    // The device is still open through sys_, so it could have received the bytes had a bad handle
    // been let through.
    EXPECT_TRUE(Received().empty());
}

}  // namespace

#endif
