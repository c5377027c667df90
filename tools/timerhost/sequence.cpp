#include "sequence.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

namespace timerhost {

namespace {

constexpr uint32_t kDefaultTempo = 500000;
// Largest ticks per whole note whose product with 1000000 fits the
// engine's 32-bit tempo arithmetic.
constexpr uint32_t kMaxTicksPerWhole = 4292;

// The first tick after the start comes one period after it, when the song
// time is already one millisecond past the first event.  A marker that
// does nothing goes first, this long before the music, so that the first
// note keeps its time like every other.
constexpr double kLeadMs = 2;

enum Priority : int {
    kLeadItem = -1,
    kTempoItem = 0,  // a tempo change applies before what happens at its time
    kMeterItem = 1,
    kFlagsItem = 2,
    kChaseItem = 3,
    kChannelItem = 4,
    kEndItem = 5,
};

struct Item {
    double ms;  // exact song time
    int priority;
    uint32_t word;   // command, or packed channel message (port added later)
    uint32_t tempo;  // tempo items
    bool channel;
};

struct Merged {
    int64_t tick;
    const SmfEvent* event;
};

std::vector<Merged> MergeTracks(const SmfFile& file) {
    std::vector<Merged> all;
    for (const SmfTrack& t : file.tracks)
        for (const SmfEvent& e : t.events) all.push_back({e.tick, &e});
    std::stable_sort(all.begin(), all.end(),
                     [](const Merged& a, const Merged& b) { return a.tick < b.tick; });
    return all;
}

// A channel message as the engine should get it; a note-on with velocity
// 0 becomes a note-off, so that the engine's note tracking sees it end.
uint32_t Packed(const SmfEvent& e) {
    uint32_t status = e.bytes[0], d1 = e.bytes[1], d2 = e.size > 2 ? e.bytes[2] : 0;
    if ((status & 0xF0) == 0x90 && d2 == 0) {
        status = 0x80 | (status & 0x0F);
        d2 = 0x40;
    }
    return status | d1 << 8 | d2 << 16;
}

// What a start in the middle of the piece needs to hear first: the last
// program, controller, pitch bend and pressure of every channel before the
// start, in the order in which they last occurred.
std::vector<uint32_t> Chase(const std::vector<Merged>& merged, double startTick) {
    std::map<uint32_t, std::pair<size_t, uint32_t>> last;  // key -> (position, packed)
    for (size_t i = 0; i < merged.size() && double(merged[i].tick) < startTick; ++i) {
        const SmfEvent& e = *merged[i].event;
        if (e.kind != SmfEventKind::kChannel) continue;
        const uint32_t packed = Packed(e);
        const uint32_t kind = packed & 0xF0;
        if (kind == 0x80 || kind == 0x90 || kind == 0xA0) continue;  // notes are not chased
        const uint32_t controller = (packed >> 8) & 0x7F;
        if (kind == 0xB0 && (controller == 120 || controller == 123)) continue;  // sound and notes off
        const uint32_t key = (packed & 0xFF) | (kind == 0xB0 ? controller << 8 : 0);
        last[key] = {i, packed};
    }
    std::vector<std::pair<size_t, uint32_t>> ordered;
    for (const auto& [key, value] : last) ordered.push_back(value);
    std::sort(ordered.begin(), ordered.end());
    std::vector<uint32_t> out;
    for (const auto& [position, packed] : ordered) out.push_back(packed);
    return out;
}

}  // namespace

uint32_t TempoCommand(uint32_t microsPerQuarter) {
    return TIMER_COMMAND(TIMER_CMD_TEMPO, std::clamp<uint32_t>(microsPerQuarter, 4, 0xFFFFFF));
}

uint32_t MeterCommand(uint8_t numerator, uint8_t denominatorPower) {
    return TIMER_COMMAND(TIMER_CMD_METER, uint32_t{numerator} << 16 | uint32_t{denominatorPower} << 8);
}

uint32_t RatioCommand(uint32_t num, uint32_t den) {
    return TIMER_COMMAND(TIMER_CMD_TEMPO_RATIO, (den & 0xFFF) << 12 | (num & 0xFFF));
}

bool Sequence::Build(const SmfFile& file, const SequenceOptions& options, Sequence* out, std::string* error) {
    Sequence& s = *out;
    s = Sequence{};
    if (options.ports.empty()) {
        *error = "no output port to play on";
        return false;
    }
    if (options.tempoPercent < 10 || options.tempoPercent > 1000) {
        *error = "the tempo must be from 10 to 1000 percent";
        return false;
    }
    auto tempo = std::make_shared<TempoMap>(file);
    auto meter = std::make_shared<MeterMap>(file, tempo->TicksPerQuarter());
    s.tempo_ = tempo;
    s.meter_ = meter;
    const std::vector<Merged> merged = MergeTracks(file);

    int64_t fileEndTick = 0;
    for (const SmfTrack& t : file.tracks) fileEndTick = std::max(fileEndTick, t.endTick);
    const double startTick = std::max(0.0, options.startTick);
    if (startTick > double(fileEndTick)) {
        *error = "the start position lies after the end of the piece";
        return false;
    }

    // Speed: the engine's tempo ratio multiplies the tempo period.
    const uint32_t g = std::gcd(100u, options.tempoPercent);
    const uint32_t num = 100 / g, den = options.tempoPercent / g;
    s.msPerFileSecond_ = 1000.0 * num / den;

    s.startSeconds_ = tempo->SecondsAt(startTick);
    const double fileEndSeconds = tempo->SecondsAt(double(fileEndTick));
    const bool cut = options.lengthSeconds > 0 && s.startSeconds_ + options.lengthSeconds < fileEndSeconds;
    s.endSeconds_ = cut ? s.startSeconds_ + options.lengthSeconds : fileEndSeconds;
    auto included = [&](int64_t tick) {
        if (double(tick) < startTick) return false;
        return cut ? tempo->SecondsAt(double(tick)) < s.endSeconds_ : tick <= fileEndTick;
    };

    const bool clicks = options.metronome || options.countInBars > 0;
    const Meter startMeter = meter->At(int64_t(std::floor(startTick)));
    const uint32_t startTempo =
        tempo->Smpte() ? kDefaultTempo : tempo->TempoAt(int64_t(std::floor(startTick)));
    const double refTick = clicks ? meter->BarStart(startTick) : startTick;
    s.refSeconds_ = tempo->SecondsAt(refTick);
    s.countInBars_ = options.countInBars;
    s.countInBarMs_ = meter->TicksPerBar(int64_t(std::floor(startTick))) *
                      tempo->SecondsPerTickAt(startTick) * s.msPerFileSecond_;
    s.countInMs_ = s.countInBarMs_ * options.countInBars;
    auto songMs = [&](double tick) {
        return kLeadMs + s.countInMs_ + (tempo->SecondsAt(tick) - s.refSeconds_) * s.msPerFileSecond_;
    };

    // Ticks per whole note: a multiple of the file's division, as fine as
    // the engine's arithmetic allows, and coarse enough that the fastest
    // tempo's tick rate fits its 16 bits.
    std::vector<uint32_t> tempos{startTempo};
    auto changesAfterStart = [&](int64_t tick) { return double(tick) > startTick && included(tick); };
    for (const TempoMap::Change& c : tempo->Changes())
        if (changesAfterStart(c.tick)) tempos.push_back(c.tempo);
    uint64_t minPeriod = UINT64_MAX;
    for (uint32_t t : tempos) {
        const uint64_t product = uint64_t{4} * t * num;
        if (product > UINT32_MAX) {
            *error = "the piece is too slow for this tempo ratio";
            return false;
        }
        minPeriod = std::min(minPeriod, product / den);
    }
    uint32_t ticksPerWhole = kMaxTicksPerWhole;
    if (!tempo->Smpte()) {
        const uint32_t ppq = file.ticksPerQuarter;
        ticksPerWhole = 4 * ppq <= kMaxTicksPerWhole ? 4 * ppq * (kMaxTicksPerWhole / (4 * ppq)) : 4096;
    }
    ticksPerWhole = static_cast<uint32_t>(std::min<uint64_t>(ticksPerWhole, 65535 * minPeriod / 1000000));
    if (ticksPerWhole < 4) {
        *error = "the piece is too fast for this tempo ratio";
        return false;
    }
    s.ticksPerWhole_ = static_cast<uint16_t>(ticksPerWhole);

    // The engine before the start, command by command.
    EngineTimebase tb;
    const uint16_t firstRate = static_cast<uint16_t>(ticksPerWhole * 1000000u / (4 * kDefaultTempo));
    tb.SetTicksPerWhole(s.ticksPerWhole_);
    tb.SetTickRate(firstRate);
    tb.Tempo(startTempo, 0);
    tb.Ratio(num, den, 0);
    s.setup_ = {
        TIMER_COMMAND(TIMER_CMD_TICKS_PER_WHOLE, uint32_t{s.ticksPerWhole_} << 8),
        TIMER_COMMAND(TIMER_CMD_TICK_RATE, uint32_t{firstRate} << 8),
        TempoCommand(startTempo),
        RatioCommand(num, den),
        MeterCommand(startMeter.numerator, startMeter.denominatorPower),
        TIMER_COMMAND(TIMER_CMD_COUNT_IN, std::min<uint32_t>(options.countInBars, 255) << 8),
    };
    s.measureMs_ = tb.MeasureMs(startMeter.numerator, startMeter.denominatorPower);
    s.beatMs_ = tb.BeatMs(startMeter.numerator, startMeter.denominatorPower);
    s.clickFlags_ = clicks ? (TIMER_FLAG_ACCENT | TIMER_FLAG_BEAT_CLICKS) : 0;
    tb.ResetOrigin();  // StartTimer does
    s.segments_.push_back({tb.OriginTick(), tb.OriginMs(), tb.TickRate()});

    // Everything that happens, at its exact song time.
    std::vector<Item> items{{0, kLeadItem, kNoOperation, 0, false}};
    const double endMs = songMs(tempo->TickAt(s.endSeconds_));
    // The clicks.  A meter command at every bar line (with the metronome)
    // puts the downbeat on the bar again, where whole-millisecond measure
    // lengths would let it drift.  The engine steps its beat clicks in
    // whole-millisecond beats from each downbeat, so the last one of a bar
    // can fall a few ms before the next bar line, where it would sound
    // instead of the downbeat; the beat clicks are therefore off for a
    // moment before each bar line and on again after its meter command.
    const uint32_t beatClicks = TIMER_FLAG_BEAT_CLICKS;
    auto quietBefore = [&](double barTick) {
        const double before = std::max(0.0, barTick - 1);
        const double beat = meter->TicksPerBar(int64_t(before)) / meter->At(int64_t(before)).numerator;
        const double beatMs = beat * tempo->SecondsPerTickAt(before) * s.msPerFileSecond_;
        return std::clamp(beatMs / 3, 1.0, 20.0);
    };
    auto barLine = [&](double ms, double quietMs, Meter m) {
        if (quietMs > 0) {
            items.push_back(
                {ms - quietMs, kFlagsItem, TIMER_COMMAND(TIMER_CMD_FLAGS_MASK, beatClicks << 8), 0, false});
            items.push_back({ms - quietMs, kFlagsItem, TIMER_COMMAND(TIMER_CMD_FLAGS, 0), 0, false});
        }
        items.push_back({ms, kMeterItem, MeterCommand(m.numerator, m.denominatorPower), 0, false});
        if (quietMs > 0) {
            items.push_back({ms, kFlagsItem, TIMER_COMMAND(TIMER_CMD_FLAGS_MASK, beatClicks << 8), 0, false});
            items.push_back({ms, kFlagsItem, TIMER_COMMAND(TIMER_CMD_FLAGS, beatClicks << 8), 0, false});
        }
    };
    const double countInQuiet = options.countInBars > 0 ? quietBefore(startTick + 1) : 0;
    for (uint32_t i = 0; i < options.countInBars; ++i)
        barLine(kLeadMs + i * s.countInBarMs_, i ? countInQuiet : 0, startMeter);
    if (options.countInBars > 0 && !options.metronome) {
        // The clicks end where the music begins.
        const double at = songMs(startTick) - countInQuiet;
        items.push_back({at, kFlagsItem, TIMER_COMMAND(TIMER_CMD_FLAGS_MASK, 0x0006u << 8), 0, false});
        items.push_back({at, kFlagsItem, TIMER_COMMAND(TIMER_CMD_FLAGS, 0), 0, false});
    }
    std::map<double, Meter> meters;
    for (const Merged& m : merged)
        if (m.event->kind == SmfEventKind::kTimeSignature && changesAfterStart(m.tick))
            meters[double(m.tick)] = meter->At(m.tick);
    if (options.metronome) {
        for (int64_t bar = meter->Position(refTick).bar;; ++bar) {
            const double tick = meter->TickOf(bar);
            if (songMs(tick) >= endMs) break;
            if (tick >= refTick) meters[tick] = meter->At(int64_t(std::floor(tick + 1e-6)));
        }
    }
    for (const auto& [tick, m] : meters) {
        const bool first = tick <= refTick && options.countInBars == 0;
        const double quiet = !options.metronome || first ? 0
                             : tick <= startTick         ? countInQuiet
                                                         : quietBefore(tick);
        barLine(songMs(tick), quiet, m);
    }
    if (options.metronome) {
        // No click on or just before the end.
        const double at = endMs - quietBefore(tempo->TickAt(s.endSeconds_));
        items.push_back({at, kFlagsItem, TIMER_COMMAND(TIMER_CMD_FLAGS_MASK, 0x0006u << 8), 0, false});
        items.push_back({at, kFlagsItem, TIMER_COMMAND(TIMER_CMD_FLAGS, 0), 0, false});
    }
    for (const TempoMap::Change& c : tempo->Changes())
        if (changesAfterStart(c.tick))
            items.push_back({songMs(double(c.tick)), kTempoItem, TempoCommand(c.tempo), c.tempo, false});
    const double startMs = songMs(startTick);
    for (uint32_t packed : Chase(merged, startTick)) items.push_back({startMs, kChaseItem, packed, 0, true});
    for (const Merged& m : merged) {
        if (m.event->kind != SmfEventKind::kChannel || !included(m.tick)) continue;
        const uint32_t packed = Packed(*m.event);
        if ((packed & 0xF0) == 0x90) ++s.noteCount_;
        items.push_back({songMs(double(m.tick)), kChannelItem, packed, 0, true});
    }
    items.push_back({std::max(endMs, startMs), kEndItem, kNoOperation, 0, false});
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        return a.ms < b.ms || (a.ms == b.ms && a.priority < b.priority);
    });

    // Place every item on its tick.
    int32_t last = INT32_MIN;
    auto push = [&](int32_t tick, uint32_t word, double exactMs) {
        EventRecord e{};
        e.Tick = tick;
        e.ForwardMessage = word;
        e.BackwardMessage = word;
        e.ForwardValue = static_cast<uint32_t>(s.events_.size());
        s.events_.push_back(e);
        s.timings_.push_back({tb.TickToMs(tick), exactMs});
    };
    for (const Item& item : items) {
        const int64_t target = std::llround(item.ms);
        // The engine forms (song time - origin) x tick rate in 32 bits:
        // move the origin on with a tempo command that changes nothing
        // else before that product grows too large.
        const int64_t span = std::min<int64_t>(600000, 1900000000 / std::max<int64_t>(tb.TickRate(), 1));
        while (target - tb.OriginMs() > span) {
            const int64_t at = tb.OriginMs() + span / 2;
            const int32_t t = tb.NearestTick(at, last);
            last = t;
            push(t, TempoCommand(tb.CurrentTempo()), double(at));
            tb.Tempo(tb.CurrentTempo(), t);
            s.segments_.push_back({tb.OriginTick(), tb.OriginMs(), tb.TickRate()});
        }
        const int32_t t = tb.NearestTick(target, last);
        last = t;
        if (item.channel) {
            for (uint8_t port : options.ports) push(t, (uint32_t{port} << 24) | item.word, item.ms);
        } else {
            push(t, item.word, item.ms);
        }
        if (item.priority == kTempoItem) {
            tb.Tempo(item.tempo, t);
            s.segments_.push_back({tb.OriginTick(), tb.OriginMs(), tb.TickRate()});
        }
    }
    s.clickStartTick_ = s.events_.size() > 1 ? s.events_[1].Tick : 0;
    return true;
}

SongPosition Sequence::PositionAt(int32_t engineTick) const {
    const auto after = std::upper_bound(segments_.begin() + 1, segments_.end(), engineTick,
                                        [](int32_t t, const Segment& s) { return t < s.tick; });
    const Segment& seg = *(after - 1);
    const double ms = (seg.rate ? double(int64_t{engineTick} - seg.tick) * 1000.0 / seg.rate + seg.originMs
                                : double(seg.originMs)) -
                      kLeadMs;
    SongPosition p;
    if (ms < countInMs_ && countInBars_ > 0) {
        p.countInBar = std::clamp<int64_t>(int64_t(std::floor(ms / countInBarMs_)) + 1, 1, countInBars_);
    }
    p.fileSeconds = std::max(0.0, refSeconds_ + (ms - countInMs_) / msPerFileSecond_);
    if (p.countInBar == 0 && p.fileSeconds < startSeconds_) p.fileSeconds = startSeconds_;
    p.bar = meter_->Position(tempo_->TickAt(p.fileSeconds));
    return p;
}

double Sequence::PlaySeconds() const {
    return countInMs_ / 1000.0 + (endSeconds_ - refSeconds_) * msPerFileSecond_ / 1000.0;
}

}  // namespace timerhost
