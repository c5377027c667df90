/*
 * Pumps a host's window messages and turns JACK's ports and clock into numbers a test can compare.
 * Pump::RunUntil tallies messages by kind and, on WM_INPUTEVENT, has DrainRecord move the record
 * buffer's events into `recorded`. MonotonicUs supplies both the pump's deadline and the clock
 * offset against a peer. Summarise reduces samples to the Figures that Print writes.
 */
#include "host_support.h"

#include <jack/jack.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>

namespace hostsupport {

bool Pump::RunUntil(const std::function<bool()>& done, int timeoutMs) {
    const uint64_t deadline = MonotonicUs() + uint64_t(timeoutMs) * 1000;
    while (!done()) {
        // Tested after `done`, so a condition that already holds succeeds even with a timeout of
        // 0.
        if (MonotonicUs() > deadline) return false;
        HostMessage m;
        if (!GetHostMessage(window, &m, 2)) continue;
        switch (m.message) {
            case WM_PERIOD:
                ++periods;
                SetPending_WM_PERIOD(playBuffer, 0);
                break;
            case WM_TAKENEVENT:
                ++taken;
                SetPending_WM_TAKENEVENT(playBuffer, 0);
                break;
            case WM_BUFFEREMPTY:
                ++empties;
                break;
            case WM_TEMPOMETER:
                ++tempometers;
                break;
            case WM_INPUTEVENT:
                ++inputs;
                DrainRecord();
                break;
            default:
                break;
        }
    }
    return true;
}

void Pump::DrainRecord() {
    if (!recordBuffer) return;
    // Clear the flag first: what arrives from now on posts again.
    SetPending_WM_INPUTEVENT(recordBuffer, 0);
    EventRecord e;
    while (GetEvent(recordBuffer, &e)) recorded.push_back(e);
}

int OutputDevice(const std::string& port) {
    const UINT n = MidiOutGetNumDevs();
    for (UINT i = 0; i < n; ++i) {
        MIDIOUTCAPSA caps;
        // The caps name has room for 31 characters and a terminator, so the port name is cut to
        // match. The lowest number wins if several names agree that far.
        if (MidiOutGetDevCapsA(i, &caps, sizeof caps) == MMSYSERR_NOERROR &&
            port.substr(0, 31) == caps.szPname)
            return int(i);
    }
    return -1;
}

int InputDevice(jack_client_t* anyClient, const std::string& port) {
    // A port that is an output to JACK is a source for us. The result is null when nothing
    // matches.
    const char** names = jack_get_ports(anyClient, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput);
    std::vector<std::string> inputs;
    for (size_t i = 0; names && names[i]; ++i)
        if (std::strncmp(names[i], "TIMER:", 6) != 0) inputs.emplace_back(names[i]);
    // The names were copied into `inputs` above, so the array can go.
    jack_free(names);
    std::sort(inputs.begin(), inputs.end());
    const auto it = std::find(inputs.begin(), inputs.end(), port);
    return it == inputs.end() ? -1 : int(it - inputs.begin());
}

uint64_t MonotonicUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

int64_t JackMinusMonotonicUs(const jackpeer::Peer& peer) {
    // The smallest bracket of several reads.
    int64_t best = 0;
    uint64_t width = UINT64_MAX;
    for (int i = 0; i < 20; ++i) {
        const uint64_t a = MonotonicUs();
        const uint64_t j = peer.Now();
        const uint64_t b = MonotonicUs();
        if (b - a < width) {
            width = b - a;
            // Assumes the peer's clock was read midway: a = 1000, b = 1010, j = 5005 gives 5005 -
            // 1005 = 4000.
            best = int64_t(j) - int64_t((a + b) / 2);
        }
    }
    return best;
}

Figures Summarise(std::vector<double> v) {
    if (v.empty()) return {0, 0, 0, 0};
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        // Nearest rank: with 100 values, q = 0.99 gives floor(98.01 + 0.5) = 98, the second
        // largest.
        return v[std::min(v.size() - 1, size_t(std::floor(q * double(v.size() - 1) + 0.5)))];
    };
    return {at(0.5), at(0.99), v.back(), v.front()};
}

void Print(const char* what, const Figures& f, const char* unit) {
    printf("%-44s median %7.3f  p99 %7.3f  max %7.3f  min %7.3f %s\n", what, f.median, f.p99, f.max, f.min,
           unit);
}

int FailureCode(const jackpeer::Peer& peer) {
    if (peer.Xruns() > 0) {
        printf("JACK logged %d xrun(s) during the run\n", peer.Xruns());
        return 75;
    }
    return 1;
}

}  // namespace hostsupport
