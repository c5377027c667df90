// Three threads at once for a second: the host issuing commands, putting
// events and opening and closing ports; the timer thread ticking; the input
// thread delivering notes (and, in external-sync mode, MIDI clocks) with thru
// and echo on.  Every note must be recorded, in order, as long as the record
// buffer has room; nothing may be sent to a closed device; the sanitizer
// builds catch races and memory errors.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <thread>

#include "engine/clock.h"
#include "engine/state.h"
#include "support/custom_devices.h"
#include "support/sim_fixture.h"
#include "support/watchdog.h"
#include "timer.h"
#include "timer_sim.h"

using testsupport::CustomDevices;
using timer::g;

namespace {

constexpr auto kRunFor = std::chrono::milliseconds(1000);
constexpr uint32_t kPorts = 0b111;  // the mapper and custom devices 0 and 1
// Notes outstanding in the record buffer at most: well below its side limit.
constexpr uint32_t kMaxOutstanding = 1000;

// The note that carries sequence number n (14 bits in the two data bytes).
constexpr uint32_t NoteFor(uint32_t n) {
    return 0x90u | ((n & 0x7Fu) << 8) | (((n >> 7) & 0x7Fu) << 16);
}

struct Mode {
    const char* name;
    bool externalSync;
};
void PrintTo(const Mode& m, std::ostream* os) {
    *os << m.name;
}

class MidiInStressTest : public SimTest, public ::testing::WithParamInterface<Mode> {
protected:
    void SetUp() override {
        SimTest::SetUp();
        TimerSimSetCloseWaitsForCallback(1);
        TimerSimAddInputDevice("keys");
        CustomDevices::Install(2);
        CustomDevices::SetLogging(false);
        play_ = AllocCircularBuffer(256);
        rec_ = AllocCircularBuffer(8192);
        ASSERT_NE(nullptr, play_);
        ASSERT_NE(nullptr, rec_);
    }
    void TearDown() override {
        BeforeFreeDll();
        EXPECT_EQ(0, TimerSimInputIsOpen(0));
        EXPECT_EQ(0u, TimerSimActiveTimers());
        EXPECT_EQ(0u, CustomDevices::OpenCount(0));
        EXPECT_EQ(0u, CustomDevices::OpenCount(1));
        FreeCircularBuffer(play_);
        FreeCircularBuffer(rec_);
        CustomDevices::UnregisterAll();
        SimTest::TearDown();
    }

    // Takes what was recorded and checks that it continues the sequence.
    void TakeRecorded() {
        EventRecord e{};
        while (GetEvent(rec_, &e)) {
            const uint32_t want = NoteFor(taken_.load());
            if (e.ForwardMessage != want && badWords_++ < 5) {
                ADD_FAILURE() << "recorded 0x" << std::hex << e.ForwardMessage << ", wanted 0x" << want;
            }
            taken_.fetch_add(1);
        }
    }

    CircularBuffer* play_ = nullptr;
    CircularBuffer* rec_ = nullptr;
    std::atomic<uint32_t> taken_{0};
    int badWords_ = 0;
};

TEST_P(MidiInStressTest, HostTimerAndInputThreadsAtOnce) {
    const bool sync = GetParam().externalSync;
    InitializeDll(Window());
    SetTimerData(1, 20, 5, 2, 0, Window(), play_,
                 TIMER_FLAG_THRU | TIMER_FLAG_BEAT_CLICKS | (sync ? TIMER_FLAG_EXTERNAL_SYNC : 0), kPorts);
    ASSERT_EQ(1u, StartEcho(0b10, 0b100));
    // With the external clock the first note starts the take; otherwise it
    // starts at once on the periodic timer.
    ASSERT_EQ(1u, StartRecord(1, Window(), play_, rec_, -1, -1, sync ? 1 : 0, 0b1));

    std::atomic<bool> stop{false};
    std::atomic<uint32_t> delivered{0}, lost{0};
    std::thread input([&] {
        if (sync) TimerSimInputDeliver(0, MIM_DATA, 0xFA, 0);
        for (uint32_t n = 0; !stop.load(); ++n) {
            while (delivered.load() - taken_.load() >= kMaxOutstanding && !stop.load())
                std::this_thread::yield();
            if (TimerSimInputDeliver(0, MIM_DATA, NoteFor(n), n) != 1) {
                ADD_FAILURE() << "the recording device closed";
                return;
            }
            // Only this thread puts into the record buffer, so the flag is
            // this note's.
            if (rec_->PutFailed) lost.fetch_add(1);
            delivered.fetch_add(1);
            if (sync) TimerSimInputDeliver(0, MIM_DATA, 0xF8, n);
        }
    });
    std::thread timer([&] {
        while (!stop.load()) {
            TimerSimAdvance(1);
            std::this_thread::yield();
        }
    });

    {
        testsupport::Watchdog dog("the stress run", std::chrono::seconds(20));
        const auto end = std::chrono::steady_clock::now() + kRunFor;
        const uint32_t masks[] = {kPorts, 0b011, 0b101, 0b110};
        for (uint32_t i = 0; std::chrono::steady_clock::now() < end; ++i) {
            TakeRecorded();
            // Played at once on a port, and commands that the handlers read.
            MidiMessage(((i % 3) << 24) | 0x403C90, 0);
            MidiMessage(TIMER_COMMAND(TIMER_CMD_TRANSPOSE, ((i % 48) << 12) | (i % 5)), 0);
            if (i % 7 == 0)
                MidiMessage(TIMER_COMMAND(TIMER_CMD_THRU_ROUTE, ((1 + i % 2) << 16) | ((i % 16) << 12)), 0);
            // Events for the tick; some open and close ports there (a
            // buffered 0x9A takes the event's tick as its port mask).
            if (!IsBufFull(play_)) {
                const int32_t at = timer::MsToTick(g.SongMs) + static_cast<int32_t>(i % 4);
                const uint32_t word =
                    i % 16 == 0 ? TIMER_COMMAND(TIMER_CMD_ENABLE_OUTPUT, 0) : (1u << 24) | 0x203E90;
                EventRecord ev{at, word, word, i, i};
                PutEvent(play_, &ev);
            }
            // Ports opened and closed on the host's thread.
            if (i % 50 == 0) EnableSound(masks[(i / 50) % 4]);
            if (sync && i % 100 == 0) GoToTime(timer::MsToTick(g.SongMs), Window(), play_, 0);
            // The sim keeps every posted message; keep its log short.
            if (i % 1024 == 0) TimerSimClearMessages();
            // A breath between rounds: a port closer waits for a moment in
            // which no send is in flight on its slot.
            std::this_thread::yield();
        }
        stop = true;
        input.join();
        timer.join();
    }
    TakeRecorded();

    EXPECT_GT(delivered.load(), 0u);
    EXPECT_EQ(0u, lost.load());
    EXPECT_EQ(delivered.load(), taken_.load());
    EXPECT_EQ(0, badWords_);
    EXPECT_EQ(0u, CustomDevices::Violations());
    EXPECT_GT(CustomDevices::TotalMessages(), 0u);
}

INSTANTIATE_TEST_SUITE_P(MidiIn, MidiInStressTest,
                         ::testing::Values(Mode{"periodic_timer", false}, Mode{"external_clock", true}),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
