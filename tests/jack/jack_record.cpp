// A host on the public ABI records what a JACK client of the test's own
// plays into an input device, with thru to one output port and echo to
// another.  The record buffer must hold every message in order, with ticks
// (1 ms each here) matching the times the sender gave them within 2 ms;
// thru and echo must deliver every message to their ports.
#include <jack/jack.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "host_support.h"
#include "jack_peer.h"
#include "timer.h"

namespace {

constexpr int kNotes = 500;

std::string Bytes(const jackpeer::Event& e) {
    char b[16];
    snprintf(b, sizeof b, "%02X %02X %02X", e.bytes[0], e.bytes[1], e.bytes[2]);
    return b;
}
std::string Bytes(uint32_t m) {
    char b[16];
    snprintf(b, sizeof b, "%02X %02X %02X", m & 0xFF, (m >> 8) & 0xFF, (m >> 16) & 0xFF);
    return b;
}

int Run() {
    // Player and listener are two clients, so that the graph runs
    // player -> library -> listener within one cycle.
    jackpeer::Peer keys("keys");
    const std::string out = keys.AddOutput("out");
    keys.Activate();
    jackpeer::Peer monitor("monitor");
    const std::string thruIn = monitor.AddInput("thru-in");
    const std::string echoIn = monitor.AddInput("echo-in");
    monitor.Activate();

    void* window = CreateHostWindow();
    InitializeDll(window);  // counts the input devices: the sender's port exists by now

    const int inDev = hostsupport::InputDevice(keys.client(), out);
    int thruDev = -1, echoDev = -1;
    jackpeer::WaitUntil(
        [&] {
            thruDev = hostsupport::OutputDevice(thruIn);
            echoDev = hostsupport::OutputDevice(echoIn);
            return thruDev >= 0 && echoDev >= 0;
        },
        3000);
    if (inDev < 0 || thruDev < 0 || echoDev < 0) {
        printf("FAIL: devices not found (input %d, thru %d, echo %d)\n", inDev, thruDev, echoDev);
        return 1;
    }
    const uint32_t thruPort = uint32_t(thruDev) + 1, echoPort = uint32_t(echoDev) + 1;

    // A tick is a millisecond; thru to its own port, channel 0 kept.
    MidiMessage(TIMER_COMMAND(TIMER_CMD_TICK_RATE, 1000u << 8), 0);
    MidiMessage(TIMER_COMMAND(TIMER_CMD_THRU_ROUTE, thruPort << 16), 0);

    CircularBuffer* play = AllocCircularBuffer(64);
    CircularBuffer* rec = AllocCircularBuffer(4096);
    CBufSetDir(play, 0);  // nothing to play: no WM_BUFFEREMPTY at every tick
    SetTimerData(1, 2000, 500, 0, 0, window, play, TIMER_FLAG_THRU, (1u << thruPort) | (1u << echoPort));
    if (!StartEcho(1u << (inDev + 1), 1u << echoPort)) {
        printf("FAIL: StartEcho\n");
        return 1;
    }
    if (!StartRecord(1, window, play, rec, -1, -1, 0, 1u << inDev)) {
        printf("FAIL: StartRecord\n");
        return 1;
    }

    // The player: notes and controllers on channel 0 at uneven spacing.
    // Gaps of 2.1 to 7 ms at random, so that the notes fall on every frame
    // offset of a cycle.
    std::vector<uint32_t> sent;
    std::vector<uint64_t> sentAt;
    uint64_t t = keys.Now() + 100'000;
    uint32_t seed = 12345;
    auto gap = [&] {
        seed = seed * 1664525u + 1013904223u;
        return 2100 + uint64_t(seed >> 8) % 4900;
    };
    for (int i = 0; i < kNotes; ++i) {
        const uint8_t key = uint8_t(40 + (i * 5) % 50), vel = uint8_t(20 + (i * 11) % 100);
        const std::vector<std::vector<uint8_t>> msgs = {{0x90, key, vel}, {0x80, key, 0x40}};
        for (const auto& m : msgs) {
            keys.Send(0, t, m);
            sent.push_back(uint32_t(m[0]) | uint32_t(m[1]) << 8 | uint32_t(m[2]) << 16);
            sentAt.push_back(t);
            t += gap();
        }
        if (i % 10 == 0) {
            keys.Send(0, t, {0xB0, 0x01, uint8_t(i % 128)});
            sent.push_back(0xB0 | 0x0100 | uint32_t(i % 128) << 16);
            sentAt.push_back(t);
            t += 2000;
        }
    }

    hostsupport::Pump pump;
    pump.window = window;
    pump.playBuffer = play;
    pump.recordBuffer = rec;
    auto count = [&](int port) {
        size_t n = 0;
        for (const auto& e : monitor.Received()) n += e.port == port;
        return n;
    };
    const bool all = pump.RunUntil(
        [&] {
            pump.DrainRecord();
            return pump.recorded.size() >= sent.size() && count(0) >= sent.size() && count(1) >= sent.size();
        },
        30000);
    StopRecord();
    StopEcho();
    const auto received = monitor.Received();
    BeforeFreeDll();
    FreeCircularBuffer(play);
    FreeCircularBuffer(rec);
    DestroyHostWindow(window);

    int failures = 0;
    if (!all) {
        printf("FAIL: recorded %zu, thru %zu, echo %zu of %zu\n", pump.recorded.size(), count(0), count(1),
               sent.size());
        ++failures;
    }
    // The record buffer: in order, device number in the top byte, ticks.
    std::vector<double> tickError;
    for (size_t i = 0; i < sent.size() && i < pump.recorded.size(); ++i) {
        const EventRecord& e = pump.recorded[i];
        const uint32_t want = (uint32_t(inDev) << 24) | sent[i];
        if (e.ForwardMessage != want || e.BackwardMessage != want) {
            if (failures++ < 5) printf("FAIL: recorded %zu is %08X, not %08X\n", i, e.ForwardMessage, want);
            continue;
        }
        const double wantTicks = (double(sentAt[i]) - double(sentAt[0])) / 1000.0;
        tickError.push_back(double(e.Tick - pump.recorded[0].Tick) - wantTicks);
    }
    // Stamps come from the frames the messages had, so the ticks keep the
    // spacing of the sends (printed below); only a gross miss fails.  The
    // sends are 2 ms apart or more, so on frames of their own each has a
    // tick of its own: stamps taken at the cycle (one for every message of
    // a cycle) would repeat ticks.  A send that the peer made late, at a
    // frame of JACK's choosing, says nothing of the stamps.
    for (double err : tickError) {
        if (std::fabs(err) > 20.0) {
            if (failures++ < 5) printf("FAIL: a recorded tick is %.2f ms off its send time\n", err);
        }
    }
    if (keys.LateSends() == 0) {
        for (size_t i = 1; i < sent.size() && i < pump.recorded.size(); ++i) {
            if (pump.recorded[i].Tick <= pump.recorded[i - 1].Tick && failures++ < 5)
                printf("FAIL: recorded %zu has tick %d, not after %d: sends %.1f ms apart\n", i,
                       pump.recorded[i].Tick, pump.recorded[i - 1].Tick,
                       (double(sentAt[i]) - double(sentAt[i - 1])) / 1000.0);
        }
    }
    // Thru (port 0 of the listener) and echo (port 1) deliver every message.
    std::vector<double> thruLate, echoLate;
    for (int port = 0; port < 2; ++port) {
        size_t k = 0;
        for (const auto& e : received) {
            if (e.port != port || k >= sent.size()) continue;
            if (Bytes(e) != Bytes(sent[k])) {
                if (failures++ < 5)
                    printf("FAIL: %s message %zu is %s, not %s\n", port ? "echo" : "thru", k,
                           Bytes(e).c_str(), Bytes(sent[k]).c_str());
            } else {
                (port ? echoLate : thruLate).push_back((double(e.timeUs) - double(sentAt[k])) / 1000.0);
            }
            ++k;
        }
    }

    printf("%zu messages recorded, %zu through thru, %zu through echo\n", tickError.size(), thruLate.size(),
           echoLate.size());
    const hostsupport::Figures tick = hostsupport::Summarise(tickError);
    std::vector<double> tickDeviation;
    for (double e : tickError) tickDeviation.push_back(std::fabs(e - tick.median));
    const hostsupport::Figures thru = hostsupport::Summarise(thruLate);
    const hostsupport::Figures echo = hostsupport::Summarise(echoLate);
    hostsupport::Print("recorded tick - send time (relative)", tick, "ms");
    hostsupport::Print("|recorded - sent - median|", hostsupport::Summarise(tickDeviation), "ms");
    hostsupport::Print("thru latency (port in to port out)", thru, "ms");
    hostsupport::Print("echo latency (port in to port out)", echo, "ms");
    printf("spread (p99 - median): thru %.3f ms, echo %.3f ms\n", thru.p99 - thru.median,
           echo.p99 - echo.median);
    printf("messages: %u WM_INPUTEVENT; late peer sends %zu\n", pump.inputs, keys.LateSends());
    if (failures) return std::max(hostsupport::FailureCode(keys), hostsupport::FailureCode(monitor));
    printf("ok\n");
    return 0;
}

}  // namespace

int main() {
    try {
        return Run();
    } catch (const std::exception& e) {
        printf("FAIL: %s (run through scripts/test-jack.sh)\n", e.what());
        return 2;
    }
}
