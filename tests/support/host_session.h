// HostSessionTest: the engine driven as a host drives it on the simulated
// platform, with one input device, two output devices, a play and a record
// buffer, and readers of what reached the mapper.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/state.h"
#include "support/sim_fixture.h"
#include "timer.h"
#include "timer_sim.h"

class HostSessionTest : public SimTest {
protected:
    static constexpr uint32_t kNoteA = 0x00643C90;  // note-ons on port 0, one per queued event
    static constexpr uint32_t kNoteB = 0x00643E90;
    static constexpr uint32_t kNoteC = 0x00644090;

    void SetUp() override {
        SimTest::SetUp();
        TimerSimAddInputDevice("keys");
        TimerSimAddOutputDevice("synth");
        TimerSimAddOutputDevice("synth");
        InitializeDll(Window());
        timer::g.BeatNote = 37;  // the beat click differs from the accent click
        play_ = AllocCircularBuffer(64);
        rec_ = AllocCircularBuffer(64);
        ASSERT_NE(nullptr, play_);
        ASSERT_NE(nullptr, rec_);
    }
    void TearDown() override {
        BeforeFreeDll();
        FreeCircularBuffer(play_);
        FreeCircularBuffer(rec_);
        SimTest::TearDown();
    }

    void Put(int32_t tick, uint32_t word, uint32_t value = 0) {
        const EventRecord e{tick, word, word, value, value};
        PutEvent(play_, &e);
        ASSERT_EQ(0, play_->PutFailed) << "put of tick " << tick;
    }

    // The sim times at which the mapper (port 0) received `message`.
    static std::vector<uint32_t> TimesSent(uint32_t message) {
        std::vector<uint32_t> out;
        for (const TimerSimOutEvent& e : OutEvents(TIMER_SIM_MAPPER)) {
            if (e.kind == TIMER_SIM_OUT_SHORTMSG && e.value == message) out.push_back(e.time);
        }
        return out;
    }

    // The sim times of every click (accent or beat note-on) on the mapper.
    static std::vector<uint32_t> ClickTimes() {
        using timer::g;
        std::vector<uint32_t> out;
        for (const TimerSimOutEvent& e : OutEvents(TIMER_SIM_MAPPER)) {
            if (e.kind == TIMER_SIM_OUT_SHORTMSG && (e.value == g.AccentOnMsg || e.value == g.BeatOnMsg)) {
                out.push_back(e.time);
            }
        }
        return out;
    }

    // Unlocked, 1920 ticks per whole note at 500000 us per quarter note: 960
    // ticks per second, 4/4, measures of 2000 ms and beats of 500 ms.
    static void HalfSecondBeats() {
        using timer::g;
        g.TickRate = 960;
        g.TicksPerWhole = 1920;
        g.TickRateLocked = 0;
        g.WholeNoteUs = 2000000;
        g.BeatsPerMeasure = 4;
        g.BeatUnit = 4;
        g.TicksPerMeasure = 1920;
        g.MeasureMs = 2000;
        g.BeatMs = 500;
        g.TempoOverride = 0;
        g.OriginTick = 0;
        g.OriginMs = 0;
    }

    CircularBuffer* play_ = nullptr;
    CircularBuffer* rec_ = nullptr;
};
