// Where a file tick falls in time and in bars: the tempo map and the meter
// map of a Standard MIDI File.
#pragma once

#include <cstdint>
#include <vector>

#include "smf_reader.h"

namespace timerhost {

class TempoMap {
public:
    // Tempo events of every track count, as they apply in the merged
    // stream; before the first one the tempo is 500000 us per quarter.
    explicit TempoMap(const SmfFile& file);

    double SecondsAt(double tick) const;
    double TickAt(double seconds) const;
    // Length of one tick at `tick` (a change at `tick` counts).
    double SecondsPerTickAt(double tick) const { return points_[PointAtTick(tick)].secondsPerTick; }
    // Microseconds per quarter note in force at `tick` (a change at `tick`
    // counts).
    uint32_t TempoAt(int64_t tick) const;
    // Ticks per quarter note (SMPTE files: as if at 120 beats per minute).
    double TicksPerQuarter() const { return ticksPerQuarter_; }
    // The tempo changes after the start: (tick, tempo) in order.
    struct Change {
        int64_t tick;
        uint32_t tempo;
    };
    const std::vector<Change>& Changes() const { return changes_; }
    bool Smpte() const { return smpte_; }

private:
    struct Point {
        int64_t tick;
        double seconds;
        double secondsPerTick;
    };
    size_t PointAtTick(double tick) const;
    bool smpte_ = false;
    double ticksPerQuarter_ = 480;
    std::vector<Point> points_;  // the first at tick 0
    std::vector<Change> changes_;
    std::vector<uint32_t> tempos_;  // tempo of each point
};

struct Meter {
    uint8_t numerator = 4;
    uint8_t denominatorPower = 2;  // 2 = quarter notes
};

struct BarBeat {
    int64_t bar = 1;   // from 1
    int64_t beat = 1;  // from 1
    double beatFraction = 0;
};

class MeterMap {
public:
    // Time signatures of every track; 4/4 before the first.  A change that
    // falls inside a bar starts a new bar there.
    MeterMap(const SmfFile& file, double ticksPerQuarter);

    Meter At(int64_t tick) const;
    BarBeat Position(double tick) const;
    // First tick of bar `bar` (from 1), beats counted from there.
    double TickOf(int64_t bar, double beat = 1) const;
    // Start of the bar that holds `tick`.
    double BarStart(double tick) const;
    double TicksPerBar(int64_t tick) const;

private:
    struct Segment {
        double tick;
        int64_t firstBar;
        Meter meter;
        double ticksPerBeat;
        double ticksPerBar;
    };
    size_t SegmentAt(double tick) const;
    size_t SegmentOfBar(int64_t bar) const;
    std::vector<Segment> segments_;
};

}  // namespace timerhost
