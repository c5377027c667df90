// Ports opened and closed on one thread while another sends through them.
//
// The sender stands for the timer and input threads: it sends through every
// slot as fast as it can and tracks notes.  The other thread enables,
// disables and re-enables sound with changing masks.  The custom devices
// count every call on a handle they have already closed, and the sanitizer
// builds see any use of a freed handle record.  Runs for a fixed wall-clock
// span and then stops by itself; nothing is asserted about timing.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <thread>

#include "engine/state.h"
#include "midiout/note_tracking.h"
#include "midiout/port_set.h"
#include "midiout/port_slots.h"
#include "support/custom_devices.h"
#include "support/sim_fixture.h"
#include "timer.h"
#include "timer_sim.h"

using testsupport::CustomDevices;
using timer::g;

namespace {

class MidiOutStress : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        // Ports 1-8 custom devices, 9-11 system devices, 0 the mapper.
        for (const char* name : {"S0", "S1", "S2"}) TimerSimAddOutputDevice(name);
        CustomDevices::Install(8);
        CustomDevices::SetLogging(false);
        CustomDevices::SetSetVolumeResult(3, MMSYSERR_NOTSUPPORTED);
        timer::ResetOutputTables();
    }
    void TearDown() override {
        CustomDevices::UnregisterAll();
        SimTest::TearDown();
    }
};

TEST_F(MidiOutStress, SendersNeverUseAClosedPort) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};

    std::thread sender([&] {
        uint32_t n = 0;
        uint64_t ok = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            for (uint32_t port = 0; port < 32; ++port) {
                const uint32_t note = (n + port) & 0x7F;
                const uint32_t ch = n & 0xF;
                if (timer::SendToPort(port, 0x400090 | ch | note << 8) == 0) ++ok;
                timer::TrackNote(port * 16 + ch, note, (n & 1) == 0);
                timer::SetPortVolume(port, 0xFFFFFFFF);
            }
            ++n;
        }
        sent.store(ok);
    });

    const uint32_t masks[] = {0x0FFF, 0x0555, 0x0AAA, 0x0001, 0x0F0F, 0x00F0, 0x0E01, 0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    uint32_t rounds = 0;
    while (std::chrono::steady_clock::now() < end) {
        const uint32_t mask = masks[rounds % std::size(masks)];
        EnableSound(mask);
        if (rounds % 3 == 0) AllNotesOff();
        if (rounds % 5 == 0) timer::SilenceChannel((rounds * 7) % 192);
        EnableSound(masks[(rounds + 3) % std::size(masks)]);
        if (rounds % 2 == 0) DisableSound();
        if (rounds % 64 == 0) {
            for (int d : {TIMER_SIM_MAPPER, 0, 1, 2}) TimerSimClearOutLog(d);
        }
        ++rounds;
    }
    stop.store(true);
    sender.join();
    DisableSound();

    EXPECT_EQ(CustomDevices::Violations(), 0u);
    for (uint32_t d = 0; d < 8; ++d) EXPECT_EQ(CustomDevices::OpenCount(d), 0u) << d;
    for (int d : {TIMER_SIM_MAPPER, 0, 1, 2}) EXPECT_EQ(TimerSimOpenCount(d), 0u) << d;
    for (uint32_t p = 0; p < 32; ++p) EXPECT_FALSE(timer::PortIsOpen(p));
    // Whatever the interleaving, each count is the size of its set.
    for (int i = 0; i < timer::kChannelCount; ++i) {
        uint32_t size = 0;
        for (uint32_t k = 0; k < 4; ++k) size += std::popcount(g.NoteBits[i][k].load());
        ASSERT_EQ(g.NoteCount[i], size) << "channel index " << i;
    }
    // The run did interleave: sends went through while ports changed.
    EXPECT_GT(rounds, 10u);
    EXPECT_GT(sent.load(), 0u);
}

// Two threads changing the port set at once, with a sender in the middle:
// every device opened is closed exactly once.
TEST_F(MidiOutStress, TwoThreadsChangingPortsAtOnce) {
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            for (uint32_t port = 0; port < 12; ++port) timer::SendToPort(port, 0xF8);
        }
    });
    auto churn = [&](uint32_t a, uint32_t b) {
        for (int i = 0; i < 300; ++i) {
            EnableSound(i % 2 ? a : b);
            if (i % 7 == 0) DisableSound();
        }
    };
    std::thread other([&] { churn(0x0FF0, 0x000F); });
    churn(0x00FF, 0x0F00);
    other.join();
    stop.store(true);
    sender.join();
    g.SoundEnabled = 1;
    DisableSound();

    EXPECT_EQ(CustomDevices::Violations(), 0u);
    for (uint32_t d = 0; d < 8; ++d) EXPECT_EQ(CustomDevices::OpenCount(d), 0u) << d;
    for (int d : {TIMER_SIM_MAPPER, 0, 1, 2}) EXPECT_EQ(TimerSimOpenCount(d), 0u) << d;
}

}  // namespace
