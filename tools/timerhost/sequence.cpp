#include "sequence.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <numeric>
#include <tuple>

namespace timerhost {

namespace {

constexpr uint32_t kDefaultTempo = 500000;
// Largest ticks per whole note whose product with 1000000 fits the
// engine's 32-bit tempo arithmetic.
constexpr uint32_t kMaxTicksPerWhole = 4292;
// Below this many ticks a second a tempo takes a finer time base.
constexpr uint64_t kMinTickRate = 100;
// Song times are 32-bit milliseconds; room is left for moving the
// time base's origin.
constexpr double kMaxSongMs = double(INT32_MAX) - 1200000;
// Bar lines of the metronome are made before the play.
constexpr int64_t kMaxClickedBars = 200000;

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
std::vector<std::pair<uint32_t, uint32_t>> Chase(const SmfFile& file, double startTick) {
    // key -> ((tick, track, index), packed): the order in which they last
    // occurred is that of the merged tracks.
    using Place = std::tuple<int64_t, size_t, size_t>;
    std::map<uint32_t, std::pair<Place, uint32_t>> last;
    for (size_t t = 0; t < file.tracks.size(); ++t) {
        const std::vector<SmfEvent>& events = file.tracks[t].events;
        for (size_t i = 0; i < events.size() && double(events[i].tick) < startTick; ++i) {
            const SmfEvent& e = events[i];
            if (e.kind != SmfEventKind::kChannel) continue;
            const uint32_t packed = Packed(e);
            const uint32_t kind = packed & 0xF0;
            if (kind == 0x80 || kind == 0x90 || kind == 0xA0) continue;  // notes are not chased
            const uint32_t controller = (packed >> 8) & 0x7F;
            if (kind == 0xB0 && (controller == 120 || controller == 123)) continue;  // sound and notes off
            const uint32_t key = (packed & 0xFF) | (kind == 0xB0 ? controller << 8 : 0);
            const Place place{e.tick, t, i};
            auto it = last.find(key);
            if (it == last.end() || it->second.first < place) last[key] = {place, packed};
        }
    }
    std::vector<std::pair<Place, uint32_t>> ordered;
    for (const auto& [key, value] : last) ordered.push_back(value);
    std::sort(ordered.begin(), ordered.end());
    // (packed, track)
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const auto& [place, packed] : ordered) out.push_back({packed, uint32_t(std::get<1>(place))});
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

// What the steps of Build share: the start and the speed.
struct Sequence::Plan {
    uint32_t num = 1, den = 1;  // the tempo ratio
    double startTick = 0;
    double refTick = 0;  // the bar line the clicks begin on, or the start
    Meter startMeter;
    uint32_t startTempo = kDefaultTempo;
    bool clicks = false;
    double endMs = 0;
    double countInQuiet = 0;
};

bool Sequence::Build(const SmfFile& file, const SequenceOptions& options, Sequence* out, std::string* error) {
    Sequence& s = *out;
    s = Sequence{};
    Plan plan;
    if (!s.PlaceStart(file, options, &plan, error) || !s.ChooseTicksPerWhole(plan, error)) return false;
    s.SetUpEngine(plan, options);

    // Everything that happens, at its exact song time.
    std::vector<Item> items{{0, kLeadItem, kNoOperation, 0, false}};
    plan.endMs = s.SongMs(s.tempo_->TickAt(s.endSeconds_));
    if (plan.endMs > kMaxSongMs) {
        char days[32];
        std::snprintf(days, sizeof days, "%.1f", plan.endMs / 86400000.0);
        *error = std::string("the piece lasts ") + days +
                 " days of song time; the engine counts song time in 32-bit milliseconds, up to 24.8 days";
        return false;
    }
    if (!s.AddClicks(plan, options, &items, error)) return false;
    s.AddMusic(plan, &items);
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        return a.ms < b.ms || (a.ms == b.ms && a.priority < b.priority);
    });
    s.items_ = std::move(items);
    return s.CheckPass(error);
}

bool Sequence::PlaceStart(const SmfFile& file, const SequenceOptions& options, Plan* plan,
                          std::string* error) {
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
    tempo_ = tempo;
    meter_ = meter;
    file_ = &file;
    ports_ = options.ports;
    trackPorts_ = options.trackPorts;

    int64_t fileEndTick = 0;
    for (const SmfTrack& t : file.tracks) fileEndTick = std::max(fileEndTick, t.endTick);
    const double startTick = std::max(0.0, options.startTick);
    plan->startTick = startTick;
    startTick_ = startTick;
    fileEndTick_ = fileEndTick;
    if (startTick > double(fileEndTick)) {
        *error = "the start position lies after the end of the piece";
        return false;
    }

    // Speed: the engine's tempo ratio multiplies the tempo period.
    const uint32_t g = std::gcd(100u, options.tempoPercent);
    plan->num = 100 / g;
    plan->den = options.tempoPercent / g;
    msPerFileSecond_ = 1000.0 * plan->num / plan->den;

    startSeconds_ = tempo->SecondsAt(startTick);
    const double fileEndSeconds = tempo->SecondsAt(double(fileEndTick));
    cut_ = options.lengthSeconds > 0 && startSeconds_ + options.lengthSeconds < fileEndSeconds;
    endSeconds_ = cut_ ? startSeconds_ + options.lengthSeconds : fileEndSeconds;

    plan->clicks = options.metronome || options.countInBars > 0;
    plan->startMeter = meter->At(int64_t(std::floor(startTick)));
    plan->startTempo = tempo->Smpte() ? kDefaultTempo : tempo->TempoAt(int64_t(std::floor(startTick)));
    plan->refTick = plan->clicks ? meter->BarStart(startTick) : startTick;
    refSeconds_ = tempo->SecondsAt(plan->refTick);
    countInBars_ = options.countInBars;
    countInBarMs_ = meter->TicksPerBar(int64_t(std::floor(startTick))) * tempo->SecondsPerTickAt(startTick) *
                    msPerFileSecond_;
    countInMs_ = countInBarMs_ * options.countInBars;
    return true;
}

const std::vector<uint8_t>& Sequence::PortsOf(uint32_t track) const {
    return track < trackPorts_.size() && !trackPorts_[track].empty() ? trackPorts_[track] : ports_;
}

bool Sequence::ChangesAfterStart(int64_t tick) const {
    return double(tick) > startTick_ && Included(tick);
}

// Ticks per whole note: a multiple of the file's division, as fine as the
// engine's arithmetic allows, and coarse enough that the fastest tempo's
// tick rate fits its 16 bits.
bool Sequence::ChooseTicksPerWhole(const Plan& plan, std::string* error) {
    std::vector<uint32_t> tempos{plan.startTempo};
    for (const TempoMap::Change& c : tempo_->Changes())
        if (ChangesAfterStart(c.tick)) tempos.push_back(c.tempo);
    uint64_t minPeriod = UINT64_MAX;
    for (uint32_t t : tempos) {
        const uint64_t product = uint64_t{4} * t * plan.num;
        if (product > UINT32_MAX) {
            *error = "the piece is too slow for this tempo ratio";
            return false;
        }
        minPeriod = std::min(minPeriod, product / plan.den);
    }
    uint32_t ticksPerWhole = kMaxTicksPerWhole;
    if (!tempo_->Smpte()) {
        const uint32_t ppq = file_->ticksPerQuarter;
        ticksPerWhole = 4 * ppq <= kMaxTicksPerWhole ? 4 * ppq * (kMaxTicksPerWhole / (4 * ppq)) : 4096;
    }
    ticksPerWhole = static_cast<uint32_t>(std::min<uint64_t>(ticksPerWhole, 65535 * minPeriod / 1000000));
    if (ticksPerWhole < 4) {
        *error = "the piece is too fast for this tempo ratio";
        return false;
    }
    ticksPerWhole_ = static_cast<uint16_t>(ticksPerWhole);
    return true;
}

// The engine before the start, command by command.
void Sequence::SetUpEngine(const Plan& plan, const SequenceOptions& options) {
    EngineTimebase tb;
    const uint16_t firstRate =
        static_cast<uint16_t>(uint32_t{ticksPerWhole_} * 1000000u / (4 * kDefaultTempo));
    tb.SetTicksPerWhole(ticksPerWhole_);
    tb.SetTickRate(firstRate);
    tb.Tempo(plan.startTempo, 0);
    tb.Ratio(plan.num, plan.den, 0);
    const Meter m = plan.startMeter;
    setup_ = {
        TIMER_COMMAND(TIMER_CMD_TICKS_PER_WHOLE, uint32_t{ticksPerWhole_} << 8),
        TIMER_COMMAND(TIMER_CMD_TICK_RATE, uint32_t{firstRate} << 8),
        TempoCommand(plan.startTempo),
        RatioCommand(plan.num, plan.den),
        MeterCommand(m.numerator, m.denominatorPower),
        TIMER_COMMAND(TIMER_CMD_COUNT_IN, std::min<uint32_t>(options.countInBars, 255) << 8),
    };
    measureMs_ = tb.MeasureMs(m.numerator, m.denominatorPower);
    beatMs_ = tb.BeatMs(m.numerator, m.denominatorPower);
    clickFlags_ = plan.clicks ? (TIMER_FLAG_ACCENT | TIMER_FLAG_BEAT_CLICKS) : 0;
    tb.ResetOrigin();  // StartTimer does
    startBase_ = tb;
}

// How long before a bar line the beat clicks are off: a third of a beat.
double Sequence::QuietBefore(double barTick) const {
    const double before = std::max(0.0, barTick - 1);
    const double beat = meter_->TicksPerBar(int64_t(before)) / meter_->At(int64_t(before)).numerator;
    const double beatMs = beat * tempo_->SecondsPerTickAt(before) * msPerFileSecond_;
    return std::clamp(beatMs / 3, 1.0, 20.0);
}

void Sequence::AddBarLine(std::vector<Item>* items, double ms, double quietMs, Meter m) {
    const uint32_t beatClicks = TIMER_FLAG_BEAT_CLICKS;
    if (quietMs > 0) {
        items->push_back(
            {ms - quietMs, kFlagsItem, TIMER_COMMAND(TIMER_CMD_FLAGS_MASK, beatClicks << 8), 0, false});
        items->push_back({ms - quietMs, kFlagsItem, TIMER_COMMAND(TIMER_CMD_FLAGS, 0), 0, false});
    }
    items->push_back({ms, kMeterItem, MeterCommand(m.numerator, m.denominatorPower), 0, false});
    if (quietMs > 0) {
        items->push_back({ms, kFlagsItem, TIMER_COMMAND(TIMER_CMD_FLAGS_MASK, beatClicks << 8), 0, false});
        items->push_back({ms, kFlagsItem, TIMER_COMMAND(TIMER_CMD_FLAGS, beatClicks << 8), 0, false});
    }
}

// The clicks.  A meter command at every bar line (with the metronome) puts
// the downbeat on the bar again, where whole-millisecond measure lengths
// would let it drift.  The engine steps its beat clicks in
// whole-millisecond beats from each downbeat, so the last one of a bar can
// fall a few ms before the next bar line, where it would sound instead of
// the downbeat; the beat clicks are therefore off for a moment before each
// bar line and on again after its meter command.
bool Sequence::AddClicks(Plan& plan, const SequenceOptions& options, std::vector<Item>* items,
                         std::string* error) {
    const double startTick = plan.startTick;
    plan.countInQuiet = options.countInBars > 0 ? QuietBefore(startTick + 1) : 0;
    for (uint32_t i = 0; i < options.countInBars; ++i)
        AddBarLine(items, kLeadMs + i * countInBarMs_, i ? plan.countInQuiet : 0, plan.startMeter);
    if (options.countInBars > 0 && !options.metronome) {
        // The clicks end where the music begins.
        const double at = SongMs(startTick) - plan.countInQuiet;
        items->push_back({at, kFlagsItem, TIMER_COMMAND(TIMER_CMD_FLAGS_MASK, 0x0006u << 8), 0, false});
        items->push_back({at, kFlagsItem, TIMER_COMMAND(TIMER_CMD_FLAGS, 0), 0, false});
    }
    std::map<double, Meter> meters;
    for (const SmfTrack& t : file_->tracks)
        for (const SmfEvent& e : t.events)
            if (e.kind == SmfEventKind::kTimeSignature && ChangesAfterStart(e.tick))
                meters[double(e.tick)] = meter_->At(e.tick);
    if (options.metronome) {
        const int64_t firstBar = meter_->Position(plan.refTick).bar;
        const int64_t bars = meter_->Position(tempo_->TickAt(endSeconds_)).bar - firstBar;
        if (bars > kMaxClickedBars) {
            *error = "the metronome would click " + std::to_string(bars) + " bars (at most " +
                     std::to_string(kMaxClickedBars) + ")";
            return false;
        }
        for (int64_t bar = firstBar;; ++bar) {
            const double tick = meter_->TickOf(bar);
            if (SongMs(tick) >= plan.endMs) break;
            if (tick >= plan.refTick) meters[tick] = meter_->At(int64_t(std::floor(tick + 1e-6)));
        }
    }
    for (const auto& [tick, m] : meters) {
        const bool first = tick <= plan.refTick && options.countInBars == 0;
        const double quiet = !options.metronome || first ? 0
                             : tick <= startTick         ? plan.countInQuiet
                                                         : QuietBefore(tick);
        AddBarLine(items, SongMs(tick), quiet, m);
    }
    if (options.metronome) {
        // No click on or just before the end.
        const double at = plan.endMs - QuietBefore(tempo_->TickAt(endSeconds_));
        items->push_back({at, kFlagsItem, TIMER_COMMAND(TIMER_CMD_FLAGS_MASK, 0x0006u << 8), 0, false});
        items->push_back({at, kFlagsItem, TIMER_COMMAND(TIMER_CMD_FLAGS, 0), 0, false});
    }
    return true;
}

// The tempo changes, what a start in the middle needs to hear first, and
// the end; the channel messages themselves are merged in as they are fed.
void Sequence::AddMusic(const Plan& plan, std::vector<Item>* items) {
    for (const TempoMap::Change& c : tempo_->Changes())
        if (ChangesAfterStart(c.tick))
            items->push_back({SongMs(double(c.tick)), kTempoItem, TempoCommand(c.tempo), c.tempo, false});
    const double startMs = SongMs(plan.startTick);
    for (const auto& [packed, track] : Chase(*file_, plan.startTick))
        items->push_back({startMs, kChaseItem, packed, 0, true, track});
    for (const SmfTrack& t : file_->tracks)
        for (const SmfEvent& e : t.events)
            if (e.kind == SmfEventKind::kChannel && Included(e.tick) && (Packed(e) & 0xF0) == 0x90)
                ++noteCount_;
    items->push_back({std::max(plan.endMs, startMs), kEndItem, kNoOperation, 0, false});
}

// One pass to count the events, find the time-base segments for the
// display and check that the piece fits the engine's time base.
bool Sequence::CheckPass(std::string* error) {
    segments_.push_back({startBase_.OriginTick(), startBase_.OriginMs(), startBase_.TickRate()});
    SequenceCursor cursor(*this);
    cursor.segments_ = &segments_;
    EventRecord e;
    while (cursor.Next(&e))
        if (cursor.Made() == 2) clickStartTick_ = e.Tick;
    if (!cursor.Error().empty()) {
        *error = cursor.Error();
        return false;
    }
    eventCount_ = cursor.Made();
    return true;
}

bool Sequence::Included(int64_t tick) const {
    if (double(tick) < startTick_) return false;
    return cut_ ? tempo_->SecondsAt(double(tick)) < endSeconds_ : tick <= fileEndTick_;
}

double Sequence::SongMs(double tick) const {
    return kLeadMs + countInMs_ + (tempo_->SecondsAt(tick) - refSeconds_) * msPerFileSecond_;
}

std::vector<EventRecord> Sequence::Events() const {
    std::vector<EventRecord> out;
    out.reserve(eventCount_);
    SequenceCursor cursor(*this);
    EventRecord e;
    while (cursor.Next(&e)) out.push_back(e);
    return out;
}

std::vector<Sequence::Timing> Sequence::Timings() const {
    std::vector<Timing> out;
    out.reserve(eventCount_);
    SequenceCursor cursor(*this);
    EventRecord e;
    Timing t;
    while (cursor.Next(&e, &t)) out.push_back(t);
    return out;
}

SequenceCursor::SequenceCursor(const Sequence& sequence)
    : s_(&sequence), tb_(sequence.startBase_), baseTicksPerWhole_(sequence.ticksPerWhole_) {
    if (!s_->file_) {
        done_ = true;
        return;
    }
    const std::vector<SmfTrack>& tracks = s_->file_->tracks;
    trackAt_.assign(tracks.size(), 0);
    for (uint32_t t = 0; t < tracks.size(); ++t)
        if (!tracks[t].events.empty()) heap_.push_back({tracks[t].events.front().tick, t});
    std::make_heap(heap_.begin(), heap_.end(), std::greater<>{});
}

bool SequenceCursor::Fail(const std::string& why) {
    error_ = why;
    done_ = true;
    return false;
}

const EventRecord* SequenceCursor::Peek() {
    if (!held_) held_ = Next(&next_);
    return held_ ? &next_ : nullptr;
}

bool SequenceCursor::Emit(int32_t tick, uint32_t word, double exactMs, EventRecord* event,
                          Sequence::Timing* timing) {
    *event = EventRecord{};
    event->Tick = tick;
    event->ForwardMessage = word;
    event->BackwardMessage = word;
    event->ForwardValue = static_cast<uint32_t>(made_++);
    if (timing) *timing = {tb_.TickToMs(tick), exactMs};
    return true;
}

bool SequenceCursor::Place(int64_t ms, int32_t* tick) {
    const int64_t estimate = tb_.OriginTick() + (ms - tb_.OriginMs()) * tb_.TickRate() / 1000;
    if (estimate > INT32_MAX - 4)
        return Fail("the piece needs more ticks than the engine counts (2^31) at its fastest tempo");
    *tick = last_ = tb_.NearestTick(ms, last_);
    return true;
}

uint16_t SequenceCursor::TicksPerWholeFor(uint32_t tempo) const {
    const uint64_t period = tb_.PeriodFor(tempo);
    if (period == 0) return tb_.TicksPerWhole();
    auto rate = [&](uint64_t ticksPerWhole) { return ticksPerWhole * 1000000 / period; };
    if (rate(baseTicksPerWhole_) >= kMinTickRate) return baseTicksPerWhole_;
    const uint64_t finest = std::min<uint64_t>(kMaxTicksPerWhole, 65535 * period / 1000000);
    return rate(finest) > rate(baseTicksPerWhole_) ? uint16_t(finest) : baseTicksPerWhole_;
}

void SequenceCursor::Advance(uint32_t track) {
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<>{});
    heap_.pop_back();
    const std::vector<SmfEvent>& events = s_->file_->tracks[track].events;
    if (++trackAt_[track] < events.size()) {
        heap_.push_back({events[trackAt_[track]].tick, track});
        std::push_heap(heap_.begin(), heap_.end(), std::greater<>{});
    }
}

bool SequenceCursor::NextItem() {
    // The next channel message of the merged tracks that plays.
    const SmfEvent* message = nullptr;
    while (!heap_.empty()) {
        const Source top = heap_.front();
        const SmfEvent& e = s_->file_->tracks[top.track].events[trackAt_[top.track]];
        if (e.kind == SmfEventKind::kChannel && s_->Included(e.tick)) {
            message = &e;
            break;
        }
        Advance(top.track);
    }
    const Sequence::Item* item = nextItem_ < s_->items_.size() ? &s_->items_[nextItem_] : nullptr;
    if (message) {
        const double ms = s_->SongMs(double(message->tick));
        if (!item || ms < item->ms || (ms == item->ms && kChannelItem < item->priority)) {
            item_ = {ms, kChannelItem, Packed(*message), 0, true, heap_.front().track};
            Advance(heap_.front().track);
            return true;
        }
    }
    if (!item) return false;
    item_ = *item;
    ++nextItem_;
    return true;
}

bool SequenceCursor::Next(EventRecord* event, Sequence::Timing* timing) {
    if (done_) return false;
    if (portsLeft_ > 0) {  // the same channel message for the next port
        const uint8_t port = (*itemPorts_)[itemPorts_->size() - portsLeft_--];
        return Emit(itemTick_, (uint32_t{port} << 24) | item_.word, item_.ms, event, timing);
    }
    if (!haveItem_) {
        if (!NextItem()) {
            done_ = true;
            return false;
        }
        haveItem_ = true;
        switched_ = false;
    }
    const int64_t target = std::llround(item_.ms);
    int32_t tick;
    // The engine forms (song time - origin) x tick rate in 32 bits: move
    // the origin on with a tempo command that changes nothing else before
    // that product grows too large.
    const int64_t span = std::min<int64_t>(600000, 1900000000 / std::max<int64_t>(tb_.TickRate(), 1));
    if (target - tb_.OriginMs() > span) {
        const int64_t at = tb_.OriginMs() + span / 2;
        if (!Place(at, &tick)) return false;
        Emit(tick, TempoCommand(tb_.CurrentTempo()), double(at), event, timing);
        const int32_t before = tb_.OriginMs();
        tb_.Tempo(tb_.CurrentTempo(), tick);
        // Never again the same origin: every pass moves it on.
        if (tb_.OriginMs() <= before) return Fail("the piece's tempo stops the engine's clock");
        if (segments_) segments_->push_back({tb_.OriginTick(), tb_.OriginMs(), tb_.TickRate()});
        return true;
    }
    if (item_.priority == kTempoItem && !switched_) {
        // A tempo whose tick rate would truncate to a few ticks a second,
        // or to none, which stops the clock, takes a finer time base first.
        switched_ = true;
        const uint16_t want = TicksPerWholeFor(item_.tempo);
        if (want != tb_.TicksPerWhole()) {
            if (!Place(target, &tick)) return false;
            tb_.SetTicksPerWhole(want);
            return Emit(tick, TIMER_COMMAND(TIMER_CMD_TICKS_PER_WHOLE, uint32_t{want} << 8), item_.ms, event,
                        timing);
        }
    }
    if (!Place(target, &tick)) return false;
    haveItem_ = false;
    if (item_.channel) {
        itemTick_ = tick;
        itemPorts_ = &s_->PortsOf(item_.track);
        portsLeft_ = itemPorts_->size() - 1;
        return Emit(tick, (uint32_t{itemPorts_->front()} << 24) | item_.word, item_.ms, event, timing);
    }
    Emit(tick, item_.word, item_.ms, event, timing);
    if (item_.priority == kTempoItem) {
        tb_.Tempo(item_.tempo, tick);
        if (segments_) segments_->push_back({tb_.OriginTick(), tb_.OriginMs(), tb_.TickRate()});
    }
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
