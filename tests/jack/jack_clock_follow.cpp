// A host on the public ABI plays and records locked to a master's MIDI clock
// that a JACK client of the test's own sends: 120 BPM, each clock jittered
// uniformly within +-1 ms, with notes played every 50 ms of song time.  The
// engine's periodic timer runs at 1 ms; the song has an event every 10 ms
// (ClockStepMs 21, a tick a millisecond).  Every event must go out once, in
// order, and every note be recorded; the figures printed are the sends'
// and the recorded stamps' distance from their ideal times (the unjittered
// master's time of song time s, interpolated between clocks), in JACK's own
// time, after the constant latency of the graph (the median) is taken off.
// Only a gross miss fails.
#include <jack/jack.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "host_support.h"
#include "jack_peer.h"
#include "timer.h"

namespace {

constexpr uint32_t kStepMs = 21;
constexpr int kClocks = 500;        // 10.4 s
constexpr int32_t kLastMs = 10000;  // song time of the last event
constexpr double kGrossMs = 20.0;   // a figure beyond this fails
constexpr double kPeriodUs = 60e6 / (120 * 24);

std::vector<double> OffMedian(std::vector<double> v) {
    if (v.empty()) return v;
    std::vector<double> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    for (double& x : v) x = std::fabs(x - median);
    return v;
}

// What the master does: 120 BPM throughout, or, after its first 240
// clocks, a tempo step to 180 BPM, a pause of 2 s without Stop, or a Stop
// and a Continue 1.5 s later; figures over the whole run, or from one beat
// after the change.
enum class Scenario { kSteady, kTempoStep, kPause, kStopContinue };
const char* Name(Scenario s) {
    switch (s) {
        case Scenario::kSteady:
            return "120 BPM +-1 ms";
        case Scenario::kTempoStep:
            return "tempo step 120 -> 180 BPM, from one beat after";
        case Scenario::kPause:
            return "pause of 2 s without Stop, from one beat after";
        case Scenario::kStopContinue:
            return "Stop, Continue, from one beat after";
    }
    return "";
}

int Run(Scenario scenario) {
    jackpeer::Peer drums("drums");
    const std::string clockOut = drums.AddOutput("clock");
    drums.Activate();
    jackpeer::Peer monitor("monitor");
    const std::string in = monitor.AddInput("in");
    monitor.Activate();

    void* window = CreateHostWindow();
    InitializeDll(window);
    const int inDev = hostsupport::InputDevice(drums.client(), clockOut);
    int outDev = -1;
    jackpeer::WaitUntil(
        [&] {
            outDev = hostsupport::OutputDevice(in);
            return outDev >= 0;
        },
        3000);
    if (inDev < 0 || outDev < 0) {
        printf("FAIL: devices not found (input %d, output %d)\n", inDev, outDev);
        return 1;
    }
    const uint32_t port = uint32_t(outDev) + 1;

    MidiMessage(TIMER_COMMAND(TIMER_CMD_TICK_RATE, 1000u << 8), 0);  // a tick is a millisecond
    CircularBuffer* play = AllocCircularBuffer(8192);
    CircularBuffer* rec = AllocCircularBuffer(4096);
    std::vector<uint32_t> words;
    for (int32_t s = 0; s <= kLastMs; s += 10) {
        const uint32_t k = uint32_t(s / 10);
        const uint32_t word = (port << 24) | 0x90u | ((20 + k % 100) << 8) | ((1 + (k / 100) % 126) << 16);
        const EventRecord e{s, word, word, uint32_t(s), uint32_t(s)};
        PutEvent(play, &e);
        words.push_back(word & 0xFFFFFF);
    }
    if (SetExternalClockMode(1) != 1) {
        printf("FAIL: SetExternalClockMode\n");
        return 1;
    }
    if (!StartRecord(1, window, play, rec, -1, -1, 0, 1u << inDev)) {
        printf("FAIL: StartRecord\n");
        return 1;
    }
    if (!StartTimer(1, 2000, 500, kStepMs, 0, window, play, TIMER_FLAG_EXTERNAL_SYNC, 1u << port)) {
        printf("FAIL: StartTimer\n");
        return 1;
    }

    // The master, in JACK's time: Start half a period before the first
    // clock, then the clocks, and notes played at the ideal times of song
    // times 25, 75, ... ms.
    std::mt19937 rng(19);
    std::uniform_real_distribution<double> jitter(-1000, 1000);
    const double t0 = double(drums.Now()) + 300'000;
    std::vector<double> clockAt;  // the unjittered time of each clock, by position
    {
        double t = t0, period = kPeriodUs;
        for (int k = 0; k < kClocks; ++k) {
            if (k == 240 && scenario == Scenario::kTempoStep) period = 60e6 / (180 * 24);
            if (k == 240 && scenario == Scenario::kStopContinue) t += 1.5e6;
            if (k == 240 && scenario == Scenario::kPause) t += 2e6;
            clockAt.push_back(t);
            t += period;
        }
    }
    const double measureFrom =
        scenario == Scenario::kSteady ? t0 : clockAt[240] + 24 * (clockAt[241] - clockAt[240]);
    auto ideal = [&](double songMs) {
        const double x = songMs / kStepMs;
        const size_t k = std::min(size_t(x), clockAt.size() - 2);
        return clockAt[k] + (x - double(k)) * (clockAt[k + 1] - clockAt[k]);
    };
    struct Out {
        double at;
        std::vector<uint8_t> bytes;
    };
    std::vector<Out> outs;
    outs.push_back({t0 - kPeriodUs / 2, {0xFA}});
    for (int k = 0; k < kClocks; ++k) {
        if (k == 240 && scenario == Scenario::kStopContinue) {
            outs.push_back({clockAt[239] + 2000, {0xFC}});
            outs.push_back({clockAt[240] - kPeriodUs / 2, {0xFB}});
        }
        outs.push_back({clockAt[size_t(k)] + jitter(rng), {0xF8}});
    }
    std::vector<double> playedAt;
    if (scenario == Scenario::kSteady) {
        for (int32_t s = 25; s <= kLastMs; s += 50) {
            outs.push_back({ideal(s), {0x90, 0x3C, 0x50}});
            playedAt.push_back(ideal(s));
        }
    }
    std::stable_sort(outs.begin(), outs.end(), [](const Out& a, const Out& b) { return a.at < b.at; });
    for (const Out& o : outs) drums.Send(0, uint64_t(std::llround(o.at)), o.bytes);

    hostsupport::Pump pump;
    pump.window = window;
    pump.playBuffer = play;
    pump.recordBuffer = rec;
    const bool all = pump.RunUntil(
        [&] {
            pump.DrainRecord();
            return monitor.ReceivedCount() >= words.size() && drums.SendsDone();
        },
        30000);
    pump.RunUntil([] { return false; }, 200);  // the last notes' records
    StopTimer();
    StopRecord();
    const auto received = monitor.Received();
    BeforeFreeDll();
    FreeCircularBuffer(play);
    FreeCircularBuffer(rec);
    DestroyHostWindow(window);

    int failures = 0;
    if (!all) {
        printf("FAIL: %zu of %zu events arrived\n", received.size(), words.size());
        ++failures;
    }
    std::vector<double> sendError;
    // Each event's bytes name it, so that a message JACK lost shifts no
    // other; they must still come in order.
    size_t expected = 0;
    for (const jackpeer::Event& e : received) {
        const uint32_t got = uint32_t(e.bytes[0]) | uint32_t(e.bytes[1]) << 8 | uint32_t(e.bytes[2]) << 16;
        const size_t i = size_t((e.bytes[1] - 20) + 100 * (e.bytes[2] - 1));
        if (e.bytes[0] != 0x90 || i >= words.size() || got != words[i] || i < expected) {
            if (failures++ < 5) printf("FAIL: event %06X after event %zu\n", got, expected);
            continue;
        }
        if (i != expected && failures++ < 5) printf("FAIL: events %zu to %zu missing\n", expected, i - 1);
        expected = i + 1;
        const double want = ideal(double(i) * 10);
        if (want >= measureFrom) sendError.push_back((double(e.timeUs) - want) / 1000.0);
    }
    std::vector<double> recordError;
    std::vector<int32_t> stamps;
    for (const EventRecord& r : pump.recorded) {
        if ((r.ForwardMessage & 0xFF) == 0x90) stamps.push_back(r.Tick);
    }
    if (stamps.size() != playedAt.size()) {  // the Stop is no note
        printf("FAIL: %zu of %zu notes recorded\n", stamps.size(), playedAt.size());
        ++failures;
    }
    for (size_t i = 0; i < stamps.size() && i < playedAt.size(); ++i) {
        recordError.push_back((ideal(stamps[i]) - playedAt[i]) / 1000.0);
    }
    const hostsupport::Figures sendLatency = hostsupport::Summarise(sendError);
    const hostsupport::Figures send = hostsupport::Summarise(OffMedian(sendError));
    const hostsupport::Figures record = hostsupport::Summarise(OffMedian(recordError));
    hostsupport::Print("locked clock: send - ideal (the latency)", sendLatency, "ms");
    hostsupport::Print("locked clock: |send - ideal - latency|", send, "ms");
    hostsupport::Print("locked clock: |recorded - played - median|", record, "ms");
    printf(
        "[ figures ] locked external clock on JACK, %s: send |error| p99 %.2f ms (%.0f frames), "
        "record |error| p99 %.2f ms; latency %.2f ms\n",
        Name(scenario), send.p99, send.p99 * drums.Rate() / 1000.0, record.p99, sendLatency.median);
    if (send.p99 > kGrossMs || record.p99 > kGrossMs) {
        printf("FAIL: a figure is a gross miss\n");
        ++failures;
    }
    if (failures) return std::max(hostsupport::FailureCode(drums), hostsupport::FailureCode(monitor));
    printf("ok\n");
    return 0;
}

}  // namespace

int main() {
    try {
        for (Scenario s :
             {Scenario::kSteady, Scenario::kTempoStep, Scenario::kPause, Scenario::kStopContinue}) {
            // JACK drops data when its cycle overruns on a loaded machine:
            // such a run is tried again, twice at most.
            int rc = Run(s);
            for (int again = 0; rc == 75 && again < 2; ++again) {
                printf("failed near an xrun; once more\n");
                rc = Run(s);
            }
            if (rc != 0) return rc;
        }
        return 0;
    } catch (const std::exception& e) {
        printf("FAIL: %s (run through scripts/test-jack.sh)\n", e.what());
        return 2;
    }
}
