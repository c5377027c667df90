// Naming the input devices that StartRecord and StartEcho number, on the
// simulated platform.  Windows has no such exports (hosts ask the system
// there), so on that build the platform entry behind them is checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/platform.h"
#include "support/sim_fixture.h"
#include "timer.h"
#include "timer_sim.h"

namespace {

#if defined(_WIN32)
// The tests call only this wrapper and InputCaps, so their bodies are the same on both builds.
uint32_t InputCount() {
    return timer::os::MidiInGetNumDevs();
}
uint32_t InputCaps(uintptr_t id, MIDIINCAPSA* caps, uint32_t size) {
    return timer::os::MidiInGetDevCaps(id, caps, size);
}
#else
uint32_t InputCount() {
    return MidiInGetNumDevs();
}
uint32_t InputCaps(uintptr_t id, MIDIINCAPSA* caps, uint32_t size) {
    return MidiInGetDevCapsA(id, caps, size);
}
#endif

// Nonzero, so that a zero written by the call shows up as a change.
constexpr unsigned char kUntouched = 0x5A;
const std::string kLong = "Rack Expander Input Port Number Seven";  // 37 characters

class MidiInInputDevicesTest : public SimTest {};

TEST_F(MidiInInputDevicesTest, CountFollowsTheDevicesAdded) {
    // Relies on the fixture starting each test with no input devices.
    EXPECT_EQ(InputCount(), 0u);
    TimerSimAddInputDevice("Keys");
    TimerSimAddInputDevice("Pads");
    EXPECT_EQ(InputCount(), 2u);
}

TEST_F(MidiInInputDevicesTest, CapsNameDevicesAndRefuseWhatIsNotOne) {
    // Ids follow the order of adding, from 0; the cases below count on Keys being 0, the empty
    // name 1 and the long name 2.
    TimerSimAddInputDevice("Keys");
    TimerSimAddInputDevice("");
    TimerSimAddInputDevice(kLong.c_str());

    struct Case {
        const char* what;
        // Pointer-wide, so that on a 64-bit build UINT32_MAX and UINTPTR_MAX are two different
        // ids.
        uintptr_t id;
        uint32_t size;  // capsSize passed
        uint32_t result;
        // Null skips the name check: after a short write the buffer may hold no terminator, and a
        // string compare would run past its end.
        const char* name;  // expected szPname, when written whole
    } const cases[] = {
        {"first device", 0, sizeof(MIDIINCAPSA), MMSYSERR_NOERROR, "Keys"},
        {"empty name", 1, sizeof(MIDIINCAPSA), MMSYSERR_NOERROR, ""},
        {"long name cut to 31", 2, sizeof(MIDIINCAPSA), MMSYSERR_NOERROR, "Rack Expander Input Port Number"},
        {"larger size writes one structure", 0, 64, MMSYSERR_NOERROR, "Keys"},
        {"size up to the name", 0, 8, MMSYSERR_NOERROR, nullptr},
        {"size within the name", 0, 10, MMSYSERR_NOERROR, nullptr},
        {"size zero", 0, 0, MMSYSERR_NOERROR, nullptr},
        {"one past the last", 3, sizeof(MIDIINCAPSA), MMSYSERR_BADDEVICEID, nullptr},
        {"mapper value", uintptr_t(UINT32_MAX), sizeof(MIDIINCAPSA), MMSYSERR_BADDEVICEID, nullptr},
        {"pointer-wide -1", UINTPTR_MAX, sizeof(MIDIINCAPSA), MMSYSERR_BADDEVICEID, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Must be at least as large as the largest size in the table, 64, or the loop over the
        // tail would miss an overrun.
        alignas(MIDIINCAPSA) unsigned char buf[64];
        std::memset(buf, kUntouched, sizeof buf);
        auto* caps = reinterpret_cast<MIDIINCAPSA*>(buf);
        ASSERT_EQ(InputCaps(c.id, caps, c.size), c.result);
        if (c.result != MMSYSERR_NOERROR) {
            // A refused call must leave the whole buffer alone.
            for (unsigned char b : buf) ASSERT_EQ(b, kUntouched);
            continue;
        }
        // A smaller size gets the leading part of the whole structure.
        MIDIINCAPSA whole;
        ASSERT_EQ(InputCaps(c.id, &whole, sizeof whole), uint32_t(MMSYSERR_NOERROR));
        EXPECT_EQ(whole.szPname[MAXPNAMELEN - 1], '\0');
        EXPECT_EQ(whole.dwSupport, 0u);
        // The structure takes 44 bytes, so size 64 gives 44 written and 20 untouched; size 10
        // gives the 8 bytes before the name plus two of its letters, and 54 untouched.
        const size_t written = std::min<size_t>(c.size, sizeof whole);
        // This also compares the bytes after the name's terminator, so both calls must fill them
        // alike.
        EXPECT_EQ(std::memcmp(buf, &whole, written), 0);
        for (size_t i = written; i < sizeof buf; ++i) ASSERT_EQ(buf[i], kUntouched) << "byte " << i;
        if (c.name) {
            EXPECT_STREQ(caps->szPname, c.name);
        }
    }
}

TEST_F(MidiInInputDevicesTest, NullCapsIsAnInvalidParameter) {
    TimerSimAddInputDevice("Keys");
    EXPECT_EQ(InputCaps(0, nullptr, sizeof(MIDIINCAPSA)), uint32_t(MMSYSERR_INVALPARAM));
    // Id 1 does not exist and the pointer is null: the id error wins, so the id is checked first.
    EXPECT_EQ(InputCaps(1, nullptr, sizeof(MIDIINCAPSA)), uint32_t(MMSYSERR_BADDEVICEID));
}

}  // namespace
