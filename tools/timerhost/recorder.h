// Recording MIDI input into a Standard MIDI File.
//
// The engine stamps every message from the chosen input devices with its
// song time in ticks and puts it into the record buffer; the host drains
// the buffer whenever WM_INPUTEVENT says input is waiting.  The clock
// starts with the recording: after the count-in, bar 1 begins at song time
// 0, and the file is written at the tempo whose ticks are the engine's, so
// that it plays back as it was played.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "display.h"
#include "host_window.h"
#include "tempo_map.h"

namespace timerhost {

struct RecordConfig {
    std::vector<uint32_t> inputs;         // input device numbers
    std::vector<std::string> inputNames;  // for the track names
    std::vector<uint8_t> ports;           // output port slots for clicks and thru
    bool metronome = false;
    bool thru = false;
    uint32_t countInBars = 0;
    // What is played during the count-in: kept at its time, the file then
    // starting at the count-in's downbeat; or dropped.
    bool pickup = true;
    double lengthSeconds = 0;  // 0: until Ctrl-C
    uint32_t tempo = 500000;   // us per quarter note
    Meter meter;
    std::string path;
    // Follow the MIDI clock received on the inputs: -1 no, 0 a step per
    // clock, 1 locked (SetExternalClockMode).
    int sync = -1;
};

struct RecordResult {
    size_t events = 0;  // channel messages written
    size_t notes = 0;
    size_t lost = 0;     // messages the record buffer had no room for
    double seconds = 0;  // the time recorded, from the file's start to the take's end
    bool interrupted = false;
};

// A message of the take at its engine tick (bar 1 at tick 0, the count-in
// before it) with its input device in the top byte.
struct Recorded {
    int32_t tick;
    uint32_t word;
};

// Writes the take: one track per input, one file tick per engine tick at
// `rate` ticks a second; notes still held at `endTick` end there.
bool WriteTake(const RecordConfig& config, const std::vector<Recorded>& take, int32_t endTick, uint16_t rate,
               RecordResult* result, std::string* error);
// Ticks per bar of the take's engine time base for a meter.
int64_t TakeTicksPerBar(Meter meter);

bool Record(HostSession& session, const RecordConfig& config, Display& display, RecordResult* result,
            std::string* error);

}  // namespace timerhost
