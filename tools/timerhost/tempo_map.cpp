/*
 * Turns the tempo and time signature events of a parsed file into two sorted tables that convert
 * ticks to seconds and to bars. Each constructor gathers its events across the tracks and builds
 * segments, where each new start is computed from the segment before it. Lookups then find the
 * segment that holds a tick, time or bar and extrapolate linearly from its start. The first
 * segment starts at tick 0 and exists even without events, so a lookup has one to fall back on.
 */
#include "tempo_map.h"

#include <algorithm>
#include <cmath>

namespace timerhost {

namespace {

constexpr uint32_t kDefaultTempo = 500000;

// Events of one kind from every track, by tick; at one tick the later
// track wins, as in the merged stream.
std::vector<const SmfEvent*> Collect(const SmfFile& file, SmfEventKind kind) {
    // The pointers refer into `file`, which must outlive the result.
    std::vector<const SmfEvent*> out;
    for (const SmfTrack& t : file.tracks)
        for (const SmfEvent& e : t.events)
            if (e.kind == kind) out.push_back(&e);
    // Events were gathered in track order, so a stable sort keeps that order at equal ticks, and
    // the constructors let the last one overwrite.
    std::stable_sort(out.begin(), out.end(),
                     [](const SmfEvent* a, const SmfEvent* b) { return a->tick < b->tick; });
    return out;
}

}  // namespace

TempoMap::TempoMap(const SmfFile& file) {
    if (file.ticksPerQuarter == 0) {
        smpte_ = true;
        // At 1000 ticks per second this gives 500 ticks per quarter.
        ticksPerQuarter_ = file.ticksPerSecond * kDefaultTempo / 1e6;
        points_.push_back({0, 0.0, 1.0 / file.ticksPerSecond});
        tempos_.push_back(kDefaultTempo);
        return;
    }
    ticksPerQuarter_ = file.ticksPerQuarter;
    const double perTick = 1e-6 / ticksPerQuarter_;
    points_.push_back({0, 0.0, kDefaultTempo * perTick});
    tempos_.push_back(kDefaultTempo);
    for (const SmfEvent* e : Collect(file, SmfEventKind::kTempo)) {
        Point& last = points_.back();
        // A tempo at the tick of the last point replaces it, so points have strictly rising ticks
        // and a tempo at tick 0 overrides the default.
        if (e->tick == last.tick) {
            last.secondsPerTick = e->Tempo() * perTick;
            tempos_.back() = e->Tempo();
        } else {
            // With 480 ticks per quarter at the default tempo, a change at tick 960 lies at 1.0
            // second.
            const double seconds = last.seconds + double(e->tick - last.tick) * last.secondsPerTick;
            points_.push_back({e->tick, seconds, e->Tempo() * perTick});
            tempos_.push_back(e->Tempo());
        }
    }
    // Starts at 1 because point 0 is the initial tempo, not a change.
    for (size_t i = 1; i < points_.size(); ++i) changes_.push_back({points_[i].tick, tempos_[i]});
}

size_t TempoMap::PointAtTick(double tick) const {
    size_t lo = 0, hi = points_.size();
    // Point `lo` starts at or before `tick`, or is 0, so a negative tick uses the first point.
    while (hi - lo > 1) {
        const size_t mid = (lo + hi) / 2;
        if (double(points_[mid].tick) <= tick) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return lo;
}

double TempoMap::SecondsAt(double tick) const {
    const Point& p = points_[PointAtTick(tick)];
    return p.seconds + (tick - double(p.tick)) * p.secondsPerTick;
}

double TempoMap::TickAt(double seconds) const {
    // Searching from the second point keeps `after - 1` valid for times before zero.
    const auto after = std::upper_bound(points_.begin() + 1, points_.end(), seconds,
                                        [](double s, const Point& p) { return s < p.seconds; });
    const Point& p = *(after - 1);
    return double(p.tick) + (seconds - p.seconds) / p.secondsPerTick;
}

uint32_t TempoMap::TempoAt(int64_t tick) const {
    return tempos_[PointAtTick(double(tick))];
}

MeterMap::MeterMap(const SmfFile& file, double ticksPerQuarter) {
    auto make = [&](double tick, int64_t firstBar, Meter m) {
        Segment s;
        s.tick = tick;
        s.firstBar = firstBar;
        s.meter = m;
        // In 6/8 with 480 ticks per quarter, a beat is 240 ticks and a bar 1440.
        s.ticksPerBeat = ticksPerQuarter * 4.0 / double(1u << m.denominatorPower);
        s.ticksPerBar = s.ticksPerBeat * m.numerator;
        return s;
    };
    segments_.push_back(make(0, 1, Meter{}));
    for (const SmfEvent* e : Collect(file, SmfEventKind::kTimeSignature)) {
        const Meter m{e->numerator, e->denominatorPower};
        Segment& last = segments_.back();
        const double tick = double(e->tick);
        if (tick <= last.tick) {
            segments_.back() = make(last.tick, last.firstBar, m);
            continue;
        }
        // Bars begun in the old meter; one cut short by the change counts.
        const double bars = std::ceil((tick - last.tick) / last.ticksPerBar - 1e-9);
        // From 4/4 with 1920-tick bars, a change at tick 2400 gives 1.25 bars, rounded up to 2, so
        // the new meter starts at bar 3. The 1e-9 stops rounding error from adding a bar when the
        // change falls on a bar line.
        segments_.push_back(make(tick, last.firstBar + int64_t(bars), m));
    }
}

size_t MeterMap::SegmentAt(double tick) const {
    const auto after = std::upper_bound(segments_.begin() + 1, segments_.end(), tick,
                                        [](double t, const Segment& s) { return t < s.tick; });
    return size_t(after - segments_.begin()) - 1;
}

size_t MeterMap::SegmentOfBar(int64_t bar) const {
    size_t i = 0;
    while (i + 1 < segments_.size() && segments_[i + 1].firstBar <= bar) ++i;
    return i;
}

Meter MeterMap::At(int64_t tick) const {
    return segments_[SegmentAt(double(tick))].meter;
}

BarBeat MeterMap::Position(double tick) const {
    const Segment& s = segments_[SegmentAt(tick)];
    const double into = std::max(0.0, tick - s.tick);
    // The small nudge puts a tick just short of a bar line through rounding into the next bar;
    // `inBar` is then clamped at zero.
    const double bars = std::floor(into / s.ticksPerBar + 1e-9);
    const double inBar = std::max(0.0, into - bars * s.ticksPerBar);
    const double beats = inBar / s.ticksPerBeat;
    BarBeat b;
    b.bar = s.firstBar + int64_t(bars);
    b.beat = 1 + int64_t(std::floor(beats + 1e-9));
    if (b.beat > s.meter.numerator) b.beat = s.meter.numerator;
    b.beatFraction = std::max(0.0, beats - double(b.beat - 1));
    return b;
}

double MeterMap::TickOf(int64_t bar, double beat) const {
    const Segment& s = segments_[SegmentOfBar(bar)];
    // If 6/8 starts at tick 2400 as bar 3, beat 2.5 of that bar is 2400 + 1.5 * 240 = 2760.
    return s.tick + double(bar - s.firstBar) * s.ticksPerBar + (beat - 1) * s.ticksPerBeat;
}

double MeterMap::BarStart(double tick) const {
    const BarBeat b = Position(tick);
    return TickOf(b.bar);
}

double MeterMap::TicksPerBar(int64_t tick) const {
    return segments_[SegmentAt(double(tick))].ticksPerBar;
}

}  // namespace timerhost
