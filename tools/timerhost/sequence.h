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
    // Per track (as the file numbers them, from 0): the port slots that get
    // its channel messages instead; a track without an entry, or with an
    // empty one, plays on `ports`.
    std::vector<std::vector<uint8_t>> trackPorts;
};

// Where the play is, for the display.
struct SongPosition {
    double fileSeconds = 0;  // time in the file
    BarBeat bar;             // bar and beat in the file
    int64_t countInBar = 0;  // 1..countInBars while counting in, else 0
};

class SequenceCursor;

// The events are made as they are fed, from the file, which must outlive
// the sequence: memory stays that of the file, however long the piece.
class Sequence {
public:
    // False with `error` set when the options do not fit the file.
    static bool Build(const SmfFile& file, const SequenceOptions& options, Sequence* out, std::string* error);

    // The song time the engine will give an event, and the exact time the
    // file gives it (both in ms of song time).
    struct Timing {
        int32_t engineMs;
        double exactMs;
    };

    // Every event in buffer order (ForwardValue is each event's index) and
    // their timings, made at once: for tests and short pieces.
    std::vector<EventRecord> Events() const;
    std::vector<Timing> Timings() const;
    size_t EventCount() const { return eventCount_; }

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
    // Whether the play ends at EndSeconds before the file does (a length,
    // a loop): what lies there is left out.
    bool EndsEarly() const { return cut_; }
    // Song milliseconds per second of the file (the tempo ratio).
    double MsPerFileSecond() const { return msPerFileSecond_; }
    // Wall-clock length of the play, count-in included.
    double PlaySeconds() const;
    size_t NoteCount() const { return noteCount_; }
    uint16_t TicksPerWhole() const { return ticksPerWhole_; }

private:
    friend class SequenceCursor;
    // What happens at an exact song time, channel messages apart.
    struct Item {
        double ms;
        int priority;
        uint32_t word;   // command, or packed channel message (port added later)
        uint32_t tempo;  // tempo items
        bool channel;
        uint32_t track = 0;  // channel items: the file's track
    };
    struct Segment {
        int32_t tick;
        int32_t originMs;
        uint16_t rate;
    };
    struct Plan;
    // The steps of Build, in order.
    bool PlaceStart(const SmfFile& file, const SequenceOptions& options, Plan* plan, std::string* error);
    bool ChooseTicksPerWhole(const Plan& plan, std::string* error);
    void SetUpEngine(const Plan& plan, const SequenceOptions& options);
    bool AddClicks(Plan& plan, const SequenceOptions& options, std::vector<Item>* items, std::string* error);
    void AddMusic(const Plan& plan, std::vector<Item>* items);
    bool CheckPass(std::string* error);

    double QuietBefore(double barTick) const;
    static void AddBarLine(std::vector<Item>* items, double ms, double quietMs, Meter m);
    double SongMs(double tick) const;
    bool Included(int64_t tick) const;
    bool ChangesAfterStart(int64_t tick) const;
    const std::vector<uint8_t>& PortsOf(uint32_t track) const;

    const SmfFile* file_ = nullptr;
    std::vector<uint8_t> ports_;
    std::vector<std::vector<uint8_t>> trackPorts_;
    std::vector<Item> items_;  // sorted
    std::vector<uint32_t> setup_;
    std::vector<Segment> segments_;
    std::shared_ptr<const TempoMap> tempo_;
    std::shared_ptr<const MeterMap> meter_;
    EngineTimebase startBase_;  // the engine's time base at the start
    int32_t clickStartTick_ = 0;
    uint32_t measureMs_ = 0, beatMs_ = 0, clickFlags_ = 0;
    uint16_t ticksPerWhole_ = 0;
    double startTick_ = 0;
    int64_t fileEndTick_ = 0;
    bool cut_ = false;
    double refSeconds_ = 0;    // file time at song time countInMs_
    double countInMs_ = 0;     // song time of the count-in
    double countInBarMs_ = 0;  // one count-in bar
    uint32_t countInBars_ = 0;
    double msPerFileSecond_ = 1000;
    double startSeconds_ = 0, endSeconds_ = 0;
    size_t noteCount_ = 0;
    size_t eventCount_ = 0;
};

// Makes a sequence's events one by one, in buffer order.
class SequenceCursor {
public:
    explicit SequenceCursor(const Sequence& sequence);
    // False after the last event, or when the piece does not fit the
    // engine's time base (then `Error` says why).
    bool Next(EventRecord* event, Sequence::Timing* timing = nullptr);
    // The next event without taking it, or null after the last; Take
    // takes it.
    const EventRecord* Peek();
    void Take() { held_ = false; }
    size_t Made() const { return made_; }
    // No event is left.
    bool Done() const { return done_ && !held_; }
    const std::string& Error() const { return error_; }

private:
    friend class Sequence;
    struct Source {
        int64_t tick;
        uint32_t track;
        bool operator>(const Source& o) const { return tick != o.tick ? tick > o.tick : track > o.track; }
    };
    bool NextItem();
    void Advance(uint32_t track);
    bool Place(int64_t ms, int32_t* tick);
    bool Emit(int32_t tick, uint32_t word, double exactMs, EventRecord* event, Sequence::Timing* timing);
    uint16_t TicksPerWholeFor(uint32_t tempo) const;
    bool Fail(const std::string& why);

    const Sequence* s_;
    std::vector<Sequence::Segment>* segments_ = nullptr;  // Build's pass records them
    EngineTimebase tb_;
    uint16_t baseTicksPerWhole_;
    int32_t last_ = INT32_MIN;
    size_t nextItem_ = 0;
    std::vector<size_t> trackAt_;  // next event of each track
    std::vector<Source> heap_;     // tracks by their next event
    Sequence::Item item_{};        // being placed
    bool haveItem_ = false;
    bool switched_ = false;  // the time base for item_ is chosen
    int32_t itemTick_ = 0;
    const std::vector<uint8_t>* itemPorts_ = nullptr;  // where item_ goes
    size_t portsLeft_ = 0;
    size_t made_ = 0;
    bool done_ = false;
    EventRecord next_{};
    bool held_ = false;
    std::string error_;
};

// Message words for the commands the host builds.
uint32_t TempoCommand(uint32_t microsPerQuarter);
uint32_t MeterCommand(uint8_t numerator, uint8_t denominatorPower);
uint32_t RatioCommand(uint32_t num, uint32_t den);
constexpr uint32_t kNoOperation = 0x94000000u;  // a command code that does nothing

}  // namespace timerhost
