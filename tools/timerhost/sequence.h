// A Standard MIDI File turned into the engine's events.
//
// Channel messages become message words for the chosen output ports; the
// file's tempo changes become tempo commands (0x89) and its time
// signatures meter commands (0x93) in the same stream, so that they take
// effect at their place among the notes.  The division reaches the engine
// as ticks per whole note (0x88) and a first tick rate (0x87) before the
// start.  Ticks are placed so that the engine's song time of every event
// is the file's time of that event (see engine_timebase.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine_timebase.h"
#include "smf_reader.h"
#include "tempo_map.h"
#include "timer.h"

namespace timerhost {

struct SequenceOptions {
    double startTick = 0;         // file tick to start from
    double lengthSeconds = 0;     // of the piece from the start; 0 = to the end
    uint32_t tempoPercent = 100;  // playing speed
    uint32_t countInBars = 0;     // clicks before the start
    bool metronome = false;       // clicks through the piece
    std::vector<uint8_t> ports;   // output port slots that get every channel message
};

// Where the play is, for the display.
struct SongPosition {
    double fileSeconds = 0;  // time in the file
    BarBeat bar;             // bar and beat in the file
    int64_t countInBar = 0;  // 1..countInBars while counting in, else 0
};

class Sequence {
public:
    // False with `error` set when the options do not fit the file.
    static bool Build(const SmfFile& file, const SequenceOptions& options, Sequence* out, std::string* error);

    // The events in buffer order.  ForwardValue is each event's index.
    const std::vector<EventRecord>& Events() const { return events_; }

    // Commands to give with MidiMessage, in this order, before the start:
    // the division, the tempo, ratio and meter in force at the start
    // position and the count-in.
    const std::vector<uint32_t>& SetupCommands() const { return setup_; }
    // The StartTimer arguments that follow from the above.
    int32_t ClickStartTick() const { return clickStartTick_; }
    uint32_t MeasureMs() const { return measureMs_; }
    uint32_t BeatMs() const { return beatMs_; }
    // PlayFlags for the metronome (accent and beat clicks), or 0.
    uint32_t ClickFlags() const { return clickFlags_; }

    // Position of an engine tick (the lParam of WM_PERIOD).
    SongPosition PositionAt(int32_t engineTick) const;
    double StartSeconds() const { return startSeconds_; }
    double EndSeconds() const { return endSeconds_; }
    // Wall-clock length of the play, count-in included.
    double PlaySeconds() const;
    size_t NoteCount() const { return noteCount_; }
    uint16_t TicksPerWhole() const { return ticksPerWhole_; }

    // The song time the engine will give the event at `index`, and the
    // exact time the file gives it (both in ms of song time).
    struct Timing {
        int32_t engineMs;
        double exactMs;
    };
    const std::vector<Timing>& Timings() const { return timings_; }

private:
    struct Segment {
        int32_t tick;
        int32_t originMs;
        uint16_t rate;
    };
    std::vector<EventRecord> events_;
    std::vector<Timing> timings_;
    std::vector<uint32_t> setup_;
    std::vector<Segment> segments_;
    std::shared_ptr<const TempoMap> tempo_;
    std::shared_ptr<const MeterMap> meter_;
    int32_t clickStartTick_ = 0;
    uint32_t measureMs_ = 0, beatMs_ = 0, clickFlags_ = 0;
    uint16_t ticksPerWhole_ = 0;
    double refSeconds_ = 0;    // file time at song time countInMs_
    double countInMs_ = 0;     // song time of the count-in
    double countInBarMs_ = 0;  // one count-in bar
    uint32_t countInBars_ = 0;
    double msPerFileSecond_ = 1000;
    double startSeconds_ = 0, endSeconds_ = 0;
    size_t noteCount_ = 0;
};

// Message words for the commands the host builds.
uint32_t TempoCommand(uint32_t microsPerQuarter);
uint32_t MeterCommand(uint8_t numerator, uint8_t denominatorPower);
uint32_t RatioCommand(uint32_t num, uint32_t den);
constexpr uint32_t kNoOperation = 0x94000000u;  // a command code that does nothing

}  // namespace timerhost
