// SimTest: every test on the simulated platform, with the engine and the
// simulation reset around it, and readers of the sim's logs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "timer_sim.h"

class SimTest : public ::testing::Test {
protected:
    void SetUp() override { TimerSimInstall(); }
    void TearDown() override { TimerSimUninstall(); }

    // A window value for the engine to post to; the sim accepts any.
    static HWND Window() { return reinterpret_cast<HWND>(static_cast<uintptr_t>(0x5EED)); }

    // The posted messages of one number (0 = all), in order.
    static std::vector<TimerSimMessage> Messages(uint32_t message = 0) {
        std::vector<TimerSimMessage> out;
        const uint32_t n = TimerSimMessageCount();
        for (uint32_t i = 0; i < n; ++i) {
            TimerSimMessage m;
            if (TimerSimMessageAt(i, &m) && (message == 0 || m.message == message)) out.push_back(m);
        }
        return out;
    }

    // The short messages a device received, in order.
    static std::vector<uint32_t> OutMessages(int device) {
        std::vector<uint32_t> out(TimerSimOutMessages(device, nullptr, 0));
        if (!out.empty()) TimerSimOutMessages(device, out.data(), uint32_t(out.size()));
        return out;
    }

    // Everything a device received, in order.
    static std::vector<TimerSimOutEvent> OutEvents(int device) {
        std::vector<TimerSimOutEvent> out;
        const uint32_t n = TimerSimOutEventCount(device);
        for (uint32_t i = 0; i < n; ++i) {
            TimerSimOutEvent e;
            if (TimerSimOutEventAt(device, i, &e)) out.push_back(e);
        }
        return out;
    }

    // The kinds of a device's log, in order (TimerSimOutKind values).
    static std::vector<uint32_t> OutKinds(int device) {
        std::vector<uint32_t> out;
        for (const TimerSimOutEvent& e : OutEvents(device)) out.push_back(e.kind);
        return out;
    }
};
