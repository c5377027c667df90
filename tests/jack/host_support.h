// What the public-ABI test hosts share: the message pump a host runs, the
// device numbers of JACK ports, clock conversions and figures.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "jack_peer.h"
#include "timer.h"

namespace hostsupport {

// Handles the host window's messages for `playBuffer` (and `recordBuffer`,
// may be null) as a host must, until `done` holds or `timeoutMs` passed.
// Counts what arrived.
struct Pump {
    void* window = nullptr;
    CircularBuffer* playBuffer = nullptr;
    CircularBuffer* recordBuffer = nullptr;
    uint32_t periods = 0, taken = 0, empties = 0, inputs = 0, tempometers = 0;
    std::vector<EventRecord> recorded;  // taken from the record buffer on WM_INPUTEVENT

    bool RunUntil(const std::function<bool()>& done, int timeoutMs);
    void DrainRecord();
};

// The output device number (system numbering; the host registers no custom
// devices) whose name is that JACK port's, or -1.
int OutputDevice(const std::string& port);
// The input device number of that JACK port: input devices are the other
// clients' MIDI output ports in the order of their names.
int InputDevice(jack_client_t* anyClient, const std::string& port);

// CLOCK_MONOTONIC in us: the clock of the library's timeGetTime.
uint64_t MonotonicUs();
// jack_get_time - CLOCK_MONOTONIC, us.
int64_t JackMinusMonotonicUs(const jackpeer::Peer& peer);

struct Figures {
    double median, p99, max, min;
};
Figures Summarise(std::vector<double> values);
void Print(const char* what, const Figures& f, const char* unit);

// Exit code of a failed run: 75 when JACK logged an xrun meanwhile.
int FailureCode(const jackpeer::Peer& peer);

}  // namespace hostsupport
