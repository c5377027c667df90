#include "player.h"

#include <algorithm>

#include "engine_timebase.h"
#include "timer.h"

namespace timerhost {

namespace {

constexpr uint32_t kDrumChannel = 9;

uint32_t ChannelAddress(uint32_t port, uint32_t channel) {
    return (port & 0x7F) << 16 | (channel & 0x0F) << 12;
}

// Song time of a sequence's first bar line when it has no count-in: the
// lead that Sequence::Build puts before the music.
constexpr int32_t kMusicStartMs = 2;
constexpr uint32_t kClickBits = TIMER_FLAG_ACCENT | TIMER_FLAG_BEAT_CLICKS;

EventRecord Record(int32_t tick, uint32_t word) {
    EventRecord e{};
    e.Tick = tick;
    e.ForwardMessage = word;
    e.BackwardMessage = word;
    return e;
}

uint32_t Code(uint32_t word) {
    return word >> 24;
}

// The engine's time base after the sequence's setup and, with
// `throughEvents`, after every tempo command among its events.
EngineTimebase Replay(const Sequence& s, bool throughEvents) {
    EngineTimebase tb;
    for (uint32_t w : s.SetupCommands()) {
        if (Code(w) == TIMER_CMD_TICKS_PER_WHOLE) tb.SetTicksPerWhole(uint16_t(w >> 8));
        if (Code(w) == TIMER_CMD_TICK_RATE) tb.SetTickRate(uint16_t(w >> 8));
        if (Code(w) == TIMER_CMD_TEMPO) tb.Tempo(w & 0xFFFFFF, 0);
        if (Code(w) == TIMER_CMD_TEMPO_RATIO) tb.Ratio(w & 0xFFF, (w >> 12) & 0xFFF, 0);
    }
    tb.ResetOrigin();
    if (throughEvents)
        for (const EventRecord& e : s.Events())
            if (Code(e.ForwardMessage) == TIMER_CMD_TEMPO) tb.Tempo(e.ForwardMessage & 0xFFFFFF, e.Tick);
    return tb;
}

uint32_t SetupWord(const Sequence& s, uint32_t code) {
    for (uint32_t w : s.SetupCommands())
        if (Code(w) == code) return w;
    return kNoOperation;
}

}  // namespace

PlayStream::PlayStream(const Sequence& first, const Sequence* repeat, uint32_t passes)
    : first_(first),
      repeat_(repeat && passes != 1 ? repeat : nullptr),
      passes_(repeat_ ? passes : 1),
      endless_(repeat_ && passes == 0) {
    if (repeat_) {
        firstOn_ = LeadingOn(first);
        repeatOn_ = LeadingOn(*repeat_);
    }
    firstRepeatValue_ = static_cast<uint32_t>(firstOn_.size());
    lastValue_ = static_cast<uint32_t>(first.Events().size() - 1);
    if (passes_ > 1)
        lastValue_ = static_cast<uint32_t>(firstRepeatValue_ + (passes_ - 2) * repeatOn_.size() +
                                           repeat_->Events().size() - 1);
}

std::vector<EventRecord> PlayStream::LeadingOn(const Sequence& from) const {
    const Sequence& to = *repeat_;
    const std::vector<EventRecord>& events = from.Events();
    const EventRecord& last = events.back();
    const int32_t endMs = from.Timings().back().engineMs;
    std::vector<EventRecord> out(events.begin(), events.end() - 1);
    if (to.ClickFlags() != 0) {
        // Clicks on again, and a new bar a millisecond before the end, so
        // that its downbeat sounds at the next tick, the end.
        const EngineTimebase atEnd = Replay(from, true);
        int32_t tick = atEnd.NearestTick(endMs - 1, 0);
        while (tick > 0 && atEnd.TickToMs(tick) > endMs - 1) --tick;
        const EventRecord click[] = {Record(tick, TIMER_COMMAND(TIMER_CMD_FLAGS_MASK, kClickBits << 8)),
                                     Record(tick, TIMER_COMMAND(TIMER_CMD_FLAGS, to.ClickFlags() << 8)),
                                     Record(tick, SetupWord(to, TIMER_CMD_METER))};
        const auto at = std::upper_bound(out.begin(), out.end(), tick,
                                         [](int32_t t, const EventRecord& e) { return t < e.Tick; });
        out.insert(at, std::begin(click), std::end(click));
    }
    out.push_back(last);
    // The time base of the passage's start: its tempo re-bases at the end
    // tick, the marker then puts the origin at tick 0, and the locate moves
    // the song time to the first bar line.
    const int32_t start = Replay(to, false).NearestTick(kMusicStartMs, 0);
    out.push_back(Record(last.Tick, SetupWord(to, TIMER_CMD_TICKS_PER_WHOLE)));
    out.push_back(Record(last.Tick, SetupWord(to, TIMER_CMD_TEMPO)));
    out.push_back(Record(last.Tick, TIMER_CMD_REBASE_MARKER));
    out.push_back(Record(start, TIMER_COMMAND(TIMER_CMD_LOCATE, uint32_t(start))));
    return out;
}

const std::vector<EventRecord>& PlayStream::Pass(uint32_t pass) const {
    if (LastPass(pass)) return SequenceOf(pass).Events();
    return pass == 0 ? firstOn_ : repeatOn_;
}

size_t PlayStream::Feed(CircularBuffer* buf) {
    size_t put = 0;
    while (!IsBufFull(buf)) {
        if (index_ >= Pass(pass_).size()) {
            if (LastPass(pass_)) break;
            ++pass_;
            index_ = 0;
        }
        EventRecord e = Pass(pass_)[index_];
        e.ForwardValue = value_;
        e.BackwardValue = value_;
        PutEvent(buf, &e);
        if (buf->PutFailed) break;
        ++index_;
        ++value_;
        ++put;
    }
    return put;
}

uint32_t PlayStream::PassOf(uint32_t value) const {
    if (!repeat_ || value < firstRepeatValue_) return 0;
    return 1 + static_cast<uint32_t>((value - firstRepeatValue_) / repeatOn_.size());
}

std::vector<uint32_t> ClickCommands(uint8_t port) {
    return {
        TIMER_COMMAND(TIMER_CMD_CLICK_PORT, uint32_t{port} << 8),
        TIMER_COMMAND(TIMER_CMD_CLICK_CHANNEL, kDrumChannel << 8),
        TIMER_COMMAND(TIMER_CMD_ACCENT_NOTE, uint32_t{kAccentClick} << 8),
        TIMER_COMMAND(TIMER_CMD_BEAT_NOTE, uint32_t{kBeatClick} << 8),
        TIMER_COMMAND(TIMER_CMD_ACCENT_VELOCITY, 127u << 8),
        TIMER_COMMAND(TIMER_CMD_BEAT_VELOCITY, 100u << 8),
    };
}

size_t FeedBuffer(CircularBuffer* buf, const std::vector<EventRecord>& events, size_t* next) {
    size_t put = 0;
    while (*next < events.size() && !IsBufFull(buf)) {
        PutEvent(buf, &events[*next]);
        if (buf->PutFailed) break;
        ++*next;
        ++put;
    }
    return put;
}

std::vector<uint32_t> ChannelSetupCommands(const PlayConfig& config) {
    // Filters and an earlier host's tempo override cleared first.
    std::vector<uint32_t> out{TIMER_COMMAND(TIMER_CMD_CLEAR_FILTERS, 0)};
    for (uint8_t port : config.ports) {
        for (uint32_t ch = 0; ch < 16; ++ch) {
            const bool muted = std::find(config.muted.begin(), config.muted.end(), ch) != config.muted.end();
            out.push_back(
                TIMER_COMMAND(TIMER_CMD_CHANNEL_FILTER, ChannelAddress(port, ch) | (muted ? 0x80u : 0u)));
            const int semitones = ch == kDrumChannel ? 0 : config.transpose;
            out.push_back(
                TIMER_COMMAND(TIMER_CMD_TRANSPOSE, ChannelAddress(port, ch) | (uint32_t(semitones) & 0xFF)));
        }
    }
    return out;
}

bool Play(HostSession& session, const Sequence& sequence, const PlayConfig& config, Display& display,
          PlayResult* result, std::string* error) {
    *result = PlayResult{};
    CircularBuffer* buf = AllocCircularBuffer(config.bufferSize);
    if (!buf) {
        *error =
            "the engine could not allocate a play buffer of " + std::to_string(config.bufferSize) + " events";
        return false;
    }
    uint32_t mask = 0;
    for (uint8_t port : config.ports) mask |= 1u << port;
    EnableSound(mask);
    for (uint32_t word : sequence.SetupCommands()) MidiMessage(word, 0);
    for (uint32_t word : ChannelSetupCommands(config)) MidiMessage(word, 0);
    for (uint32_t word : ClickCommands(config.clickPort)) MidiMessage(word, 0);

    PlayStream stream(sequence, config.repeat, config.passes);
    stream.Feed(buf);
    HWND window = static_cast<HWND>(session.Window());
    const double startMs = NowMs();
    if (!StartTimer(1, sequence.MeasureMs(), sequence.BeatMs(), 0, sequence.ClickStartTick(), window, buf,
                    sequence.ClickFlags(), mask)) {
        FreeCircularBuffer(buf);
        *error = "the engine's timer did not start";
        return false;
    }

    const double total = sequence.EndSeconds();
    const double span = std::max(1e-9, sequence.EndSeconds() - sequence.StartSeconds());
    uint32_t pass = 0;  // of the last event taken
    SongPosition shown = sequence.PositionAt(sequence.Events().front().Tick);
    HostMessage m;
    while (!result->finished) {
        if (!session.Next(&m, 100)) {
            if (Interrupted()) {
                result->interrupted = true;
                break;
            }
            continue;
        }
        switch (m.message) {
            case WM_PERIOD:
                SetPending_WM_PERIOD(buf, 0);
                shown = stream.SequenceOf(pass).PositionAt(static_cast<int32_t>(m.lParam));
                display.Position(shown, total, (shown.fileSeconds - sequence.StartSeconds()) / span);
                break;
            case WM_TAKENEVENT:
                SetPending_WM_TAKENEVENT(buf, 0);
                ++result->taken;
                pass = stream.PassOf(m.lParam);
                result->passes = pass + 1;
                result->refills += stream.Feed(buf);
                if (stream.IsLast(m.lParam)) result->finished = true;
                break;
            case WM_BUFFEREMPTY:
                result->refills += stream.Feed(buf);
                if (stream.AllIn() && IsBufEmpty(buf)) result->finished = true;
                break;
            default:
                break;
        }
    }
    // Stop the clock first, so that no tick starts a note after the
    // silencing.
    StopTimer();
    AllNotesOff();
    FreeCircularBuffer(buf);
    result->wallSeconds = (NowMs() - startMs) / 1000.0;
    if (result->finished) {
        shown.fileSeconds = total;
        display.Position(shown, total, 1.0, true);
    }
    display.Finish();
    return true;
}

}  // namespace timerhost
