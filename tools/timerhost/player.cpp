#include "player.h"

#include <algorithm>
#include <climits>
#include <functional>
#include <map>
#include <optional>

#include "engine_timebase.h"
#include "terminal_keys.h"
#include "timer.h"

namespace timerhost {

namespace {

// Channels count from 0 here, so 9 is MIDI channel 10.
constexpr uint32_t kDrumChannel = 9;

// Port 1, channel 9 gives 0x19000. The low 12 bits stay clear for the value that
// ChannelSetupCommands ORs in.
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

// A command's effect on the host's model of the engine's time base.
void Apply(EngineTimebase* tb, uint32_t w, int32_t tick) {
    // The cast to 16 bits drops the command code, which the shift leaves in bits 16-23. Tempo
    // takes the whole 24-bit operand instead, and the ratio splits it into two 12-bit halves.
    if (Code(w) == TIMER_CMD_TICKS_PER_WHOLE) tb->SetTicksPerWhole(uint16_t(w >> 8));
    if (Code(w) == TIMER_CMD_TICK_RATE) tb->SetTickRate(uint16_t(w >> 8));
    if (Code(w) == TIMER_CMD_TEMPO) tb->Tempo(w & 0xFFFFFF, tick);
    if (Code(w) == TIMER_CMD_TEMPO_RATIO) tb->Ratio(w & 0xFFF, (w >> 12) & 0xFFF, tick);
}

// The engine's time base when the sequence starts.
EngineTimebase StartBase(const Sequence& s) {
    EngineTimebase tb;
    for (uint32_t w : s.SetupCommands()) Apply(&tb, w, 0);
    tb.ResetOrigin();
    return tb;
}

uint32_t SetupWord(const Sequence& s, uint32_t code) {
    for (uint32_t w : s.SetupCommands())
        if (Code(w) == code) return w;
    // A harmless word stands in for a missing command, so the click and joint lists keep their
    // fixed lengths.
    return kNoOperation;
}

}  // namespace

// Both sequences are held by reference and must outlive the stream. A single pass drops the
// repeat; 0 passes with a repeat never ends.
PlayStream::PlayStream(const Sequence& first, const Sequence* repeat, uint32_t passes)
    : first_(first),
      repeat_(repeat && passes != 1 ? repeat : nullptr),
      passes_(repeat_ ? passes : 1),
      endless_(repeat_ && passes == 0),
      cursor_(first) {
    if (repeat_) {
        firstOn_ = MakeLeadOn(first);
        repeatOn_ = MakeLeadOn(*repeat_);
        auto size = [](const LeadOn& on) { return on.events + on.click.size() + on.joint.size(); };
        // The numbering is worked out ahead. With 10 events first, 5 in the passage, 3 click
        // records and 4 joint records, pass 0 has 17 values and each later one 12. Three passes
        // then end at 17 + 12 + 5 - 1 = 33, as the last pass has no lead-on. In an endless loop
        // lastValue_ means nothing, and IsLast tests endless_ first.
        firstRepeatValue_ = static_cast<uint32_t>(size(firstOn_));
        perRepeat_ = static_cast<uint32_t>(size(repeatOn_));
        lastValue_ =
            firstRepeatValue_ + (passes_ - 2) * perRepeat_ + static_cast<uint32_t>(repeatOn_.events) - 1;
    } else {
        lastValue_ = static_cast<uint32_t>(first.EventCount()) - 1;
    }
    BeginPass(0);
}

// Walks the whole sequence once, counting its events and applying its commands, so that ticks near
// the end are converted with the tempo in force there.
PlayStream::LeadOn PlayStream::MakeLeadOn(const Sequence& from) const {
    const Sequence& to = *repeat_;
    LeadOn on;
    // The engine's time base at the end, and the end itself.
    EngineTimebase atEnd = StartBase(from);
    EventRecord e, last{};
    Sequence::Timing timing{}, lastTiming{};
    for (SequenceCursor all(from); all.Next(&e, &timing); ++on.events) {
        if (e.ForwardMessage & 0x80000000u) Apply(&atEnd, e.ForwardMessage, e.Tick);
        last = e;
        lastTiming = timing;
    }
    const int32_t endMs = lastTiming.engineMs;
    if (to.ClickFlags() != 0) {
        // Clicks on again, and a new bar a millisecond before the end, so
        // that its downbeat sounds at the next tick, the end.
        int32_t tick = atEnd.NearestTick(endMs - 1, 0);
        while (tick > 0 && atEnd.TickToMs(tick) > endMs - 1) --tick;
        on.clickTick = tick;
        on.click = {Record(tick, TIMER_COMMAND(TIMER_CMD_FLAGS_MASK, kClickBits << 8)),
                    Record(tick, TIMER_COMMAND(TIMER_CMD_FLAGS, to.ClickFlags() << 8)),
                    Record(tick, SetupWord(to, TIMER_CMD_METER))};
    }
    // The time base of the passage's start: its tempo re-bases at the end
    // tick, the marker then puts the origin at tick 0, and the locate moves
    // the song time to the first bar line.
    const int32_t start = StartBase(to).NearestTick(kMusicStartMs, 0);
    on.joint = {Record(last.Tick, SetupWord(to, TIMER_CMD_TICKS_PER_WHOLE)),
                Record(last.Tick, SetupWord(to, TIMER_CMD_TEMPO)), Record(last.Tick, TIMER_CMD_REBASE_MARKER),
                Record(start, TIMER_COMMAND(TIMER_CMD_LOCATE, uint32_t(start)))};
    return on;
}

// The lead-ons must be built before the first call, since on_ points at them inside this object.
// value_ is not reset: the numbers run on through all passes.
void PlayStream::BeginPass(uint32_t pass) {
    pass_ = pass;
    cursor_ = SequenceCursor(SequenceOf(pass));
    on_ = LastPass(pass) ? nullptr : pass == 0 ? &firstOn_ : &repeatOn_;
    click_ = joint_ = 0;
    inJoint_ = held_ = false;
}

// Gives the pass's events, with the click records slipped in, then the joint, then goes on to the
// next pass. False comes only when the last pass's cursor runs out.
bool PlayStream::Make(EventRecord* event) {
    for (;;) {
        if (inJoint_) {
            if (joint_ < on_->joint.size()) {
                *event = on_->joint[joint_++];
                return true;
            }
            BeginPass(pass_ + 1);
            continue;
        }
        // An event taken from the cursor waits here while the click records go out ahead of it,
        // one per call.
        if (!held_) {
            if (!cursor_.Next(&heldEvent_)) {
                if (!on_) return false;
                inJoint_ = true;
                continue;
            }
            held_ = true;
        }
        // The clicks' commands go in before the first event after their
        // tick; the last event, the end, always comes after it.
        if (on_ && click_ < on_->click.size() && heldEvent_.Tick > on_->clickTick) {
            *event = on_->click[click_++];
            return true;
        }
        *event = heldEvent_;
        held_ = false;
        return true;
    }
}

size_t PlayStream::Feed(CircularBuffer* buf) {
    size_t put = 0;
    while (!IsBufFull(buf)) {
        // Make cannot be undone, so an event that the buffer refused stays pending and goes in
        // first next time. value_ moves only after a successful put, which keeps the numbers
        // without gaps.
        if (!pending_) {
            if (done_ || !Make(&pendingEvent_)) {
                done_ = true;
                break;
            }
            pendingEvent_.ForwardValue = value_;
            pendingEvent_.BackwardValue = value_;
            pending_ = true;
        }
        PutEvent(buf, &pendingEvent_);
        if (buf->PutFailed) break;
        pending_ = false;
        ++value_;
        ++put;
    }
    return put;
}

bool PlayStream::Restart(int32_t tick, const std::function<void(const EventRecord&)>& skipped) {
    if (repeat_) return false;
    BeginPass(0);
    value_ = 0;
    pending_ = false;
    for (const EventRecord* e = cursor_.Peek(); e && e->Tick < tick; e = cursor_.Peek()) {
        skipped(*e);
        cursor_.Take();
        ++value_;
    }
    // The first event kept waits where Make looks first.
    if (const EventRecord* e = cursor_.Peek()) {
        heldEvent_ = *e;
        held_ = true;
        cursor_.Take();
    }
    done_ = !held_;
    return true;
}

// The joint counts to the pass it ends. With 17 values first and 12 per repeat, 28 gives 1 + 11 /
// 12 = 1 and 29 gives 2.
uint32_t PlayStream::PassOf(uint32_t value) const {
    if (!repeat_ || value < firstRepeatValue_) return 0;
    return 1 + (value - firstRepeatValue_) / perRepeat_;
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
        // Only a put that worked moves the index, so a refused event is tried again on the next
        // call.
        ++*next;
        ++put;
    }
    return put;
}

size_t FeedBuffer(CircularBuffer* buf, SequenceCursor* cursor) {
    size_t put = 0;
    while (!IsBufFull(buf)) {
        // Peek leaves the event in the cursor until the put has worked; Take then removes it.
        const EventRecord* e = cursor->Peek();
        if (!e) break;
        PutEvent(buf, e);
        if (buf->PutFailed) break;
        cursor->Take();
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
            // The mask keeps a negative shift in one byte: -3 becomes 0xFD. Without it the sign
            // bits would overwrite the port and channel.
            const int semitones = ch == kDrumChannel ? 0 : config.transpose;
            out.push_back(
                TIMER_COMMAND(TIMER_CMD_TRANSPOSE, ChannelAddress(port, ch) | (uint32_t(semitones) & 0xFF)));
        }
    }
    return out;
}

namespace {

// Stops the clock first, so that no tick starts a note after the
// silencing.  Closing the ports silences each of them once; the library's
// shutdown then finds nothing more to silence.
void StopPlay(const PlayConfig& config, CircularBuffer* buf) {
    if (config.record) {
        StopRecord();
        if (config.drain) config.drain();
    }
    StopTimer();
    DisableSound();
    FreeCircularBuffer(buf);
}

// The play as the keys leave it: 'q' stops it; space pauses it (the
// clock stopped, every note silenced) or resumes it where it stood: the
// clock starts again at the next queued event, and a locate puts the song
// back at the tick of the pause, so that the rest before that event keeps
// its length.  The arrows move it to the start of the bar before or after
// the one playing (see Seek).
enum class KeyOutcome { kNone, kQuit, kEnd };

struct Keys {
    Keys(PlayStream& p, const uint32_t& n, HWND w, CircularBuffer* b, uint32_t m, Display& d, bool seek)
        : stream(p), pass(n), window(w), buf(b), mask(m), display(d), canSeek(seek) {}
    const Sequence& Playing() const { return stream.SequenceOf(pass); }
    TerminalKeys terminal;
    PlayStream& stream;
    const uint32_t& pass;  // of the last event taken
    HWND window;
    CircularBuffer* buf;
    uint32_t mask;
    Display& display;
    bool canSeek;  // a sequence played once, on the engine's own clock
    bool paused = false;
    int32_t tick = 0;  // of the last WM_PERIOD, or of the last seek
};

void Resume(Keys& keys) {
    const Sequence& s = keys.Playing();
    StartTimer(1, s.MeasureMs(), s.BeatMs(), 0, keys.tick, keys.window, keys.buf, s.ClickFlags(), keys.mask);
    if (keys.tick >= 0 && keys.tick <= 0xFFFFFF)
        MidiMessage(TIMER_COMMAND(TIMER_CMD_LOCATE, uint32_t(keys.tick)), 0);
}

// The first engine tick of the music (never of the count-in) whose bar is
// `bar` or later; the song position only grows with the tick.
int32_t BarTick(const Sequence& s, int64_t bar) {
    auto reached = [&](int32_t tick) {
        const SongPosition p = s.PositionAt(tick);
        return p.countInBar == 0 && p.bar.bar >= bar;
    };
    int32_t lo = 0, hi = 0xFFFFFF;
    if (!reached(hi)) return hi;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (reached(mid))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// What the events before a seek leave behind, made so at once: every
// command (the engine's time base and meter) in order, and the last
// program, controller value, pressure and bend of each channel.  Notes
// are left out: none of them may sound.
class Skipped {
public:
    void operator()(const EventRecord& e) {
        const uint32_t w = e.ForwardMessage;
        if (w & 0x80000000u) {
            if (Code(w) != TIMER_CMD_COUNT_IN) MidiMessage(w, e.Tick);
            return;
        }
        const uint32_t status = w & 0xF0;
        if (status < 0xB0) return;
        // By port, then status, so that a bank comes before its program.
        const uint32_t data1 = status == 0xB0 ? (w >> 8) & 0x7F : 0;
        last_[(w >> 24) << 16 | (w & 0xFF) << 8 | data1] = w;
    }
    void Chase() const {
        for (const auto& [key, word] : last_) MidiMessage(word, 0);
    }

private:
    std::map<uint32_t, uint32_t> last_;
};

// Moves the play to the start of a bar: the clock stopped and every note
// silenced, the buffer emptied and filled again from the bar's first
// event on, the engine's time base and the channels made what they are
// there, and the clock started at the bar's tick (when not paused).  A bar
// before the first is the first; a bar past the end ends the play.
KeyOutcome Seek(Keys& keys, int64_t bar) {
    const Sequence& s = keys.Playing();
    if (s.PositionAt(keys.tick).countInBar != 0) return KeyOutcome::kNone;
    const int32_t first = BarTick(s, INT64_MIN);
    const int32_t tick = std::max(first, BarTick(s, std::max(bar, s.PositionAt(first).bar.bar)));
    StopTimer();
    AllNotesOff();
    ClearCircularBuffer(keys.buf);
    for (uint32_t w : s.SetupCommands())
        if (Code(w) != TIMER_CMD_COUNT_IN) MidiMessage(w, 0);
    Skipped skipped;
    keys.stream.Restart(tick, std::ref(skipped));
    skipped.Chase();
    keys.stream.Feed(keys.buf);
    if (keys.stream.AllIn() && IsBufEmpty(keys.buf)) return KeyOutcome::kEnd;
    keys.tick = tick;
    if (!keys.paused) Resume(keys);
    const SongPosition shown = s.PositionAt(tick);
    const double span = std::max(1e-9, s.EndSeconds() - s.StartSeconds());
    keys.display.Position(shown, s.EndSeconds(), (shown.fileSeconds - s.StartSeconds()) / span);
    return KeyOutcome::kNone;
}

KeyOutcome ReadKeys(Keys& keys) {
    for (int c = keys.terminal.Read(); c >= 0; c = keys.terminal.Read()) {
        if (c == 'q' || c == 'Q') return KeyOutcome::kQuit;
        if ((c == TerminalKeys::kLeft || c == TerminalKeys::kRight) && keys.canSeek) {
            const int64_t bar = keys.Playing().PositionAt(keys.tick).bar.bar;
            const KeyOutcome o = Seek(keys, c == TerminalKeys::kLeft ? bar - 1 : bar + 1);
            if (o != KeyOutcome::kNone) return o;
        }
        if (c != ' ') continue;
        if (!keys.paused) {
            StopTimer();
            AllNotesOff();
        } else {
            Resume(keys);
        }
        keys.paused = !keys.paused;
    }
    return KeyOutcome::kNone;
}

// Starts the clock at the sequence's start: at once, or with an overdub's
// recording, which starts it with the settings stored before.
bool StartClock(const Sequence& sequence, const PlayConfig& config, HWND window, CircularBuffer* buf,
                uint32_t mask, std::string* error) {
    if (config.sync >= 0) {
        // The master's clock reaches the engine through a take on its
        // input; its Start begins the song.
        SetExternalClockMode(static_cast<UINT>(config.sync));
        if (!StartRecord(1, window, buf, config.record, -1, -1, 0, config.inputMask)) {
            *error = "the clock's input could not be opened";
            return false;
        }
        if (StartTimer(1, sequence.MeasureMs(), sequence.BeatMs(), config.clockStepMs,
                       sequence.ClickStartTick(), window, buf,
                       sequence.ClickFlags() | TIMER_FLAG_EXTERNAL_SYNC, mask))
            return true;
        StopRecord();
        *error = "the engine's timer did not start";
        return false;
    }
    if (!config.record) {
        if (StartTimer(1, sequence.MeasureMs(), sequence.BeatMs(), 0, sequence.ClickStartTick(), window, buf,
                       sequence.ClickFlags(), mask))
            return true;
        *error = "the engine's timer did not start";
        return false;
    }
    SetTimerData(1, sequence.MeasureMs(), sequence.BeatMs(), 0, sequence.ClickStartTick(), window, buf,
                 sequence.ClickFlags(), mask);
    if (StartRecord(1, window, buf, config.record, -1, -1, 0, config.inputMask)) return true;
    StopTimer();
    *error = "no input device could be opened";
    return false;
}

}  // namespace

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
    if (config.soundOn) config.soundOn();
    for (uint32_t word : sequence.SetupCommands()) MidiMessage(word, 0);
    for (uint32_t word : ChannelSetupCommands(config)) MidiMessage(word, 0);
    for (uint32_t word : ClickCommands(config.clickPort)) MidiMessage(word, 0);

    PlayStream stream(sequence, config.repeat, config.passes);
    stream.Feed(buf);
    HWND window = static_cast<HWND>(session.Window());
    const double startMs = NowMs();
    if (!StartClock(sequence, config, window, buf, mask, error)) {
        FreeCircularBuffer(buf);
        return false;
    }

    const double total = sequence.EndSeconds();
    const double span = std::max(1e-9, sequence.EndSeconds() - sequence.StartSeconds());
    uint32_t pass = 0;  // of the last event taken
    SongPosition shown = sequence.PositionAt(0);
    HostMessage m;
    std::optional<Keys> keys;  // the terminal restored on every way out
    if (config.keys)
        keys.emplace(stream, pass, window, buf, mask, display,
                     !config.repeat && config.sync < 0 && !config.record);
    while (!result->finished) {
        const KeyOutcome key = keys ? ReadKeys(*keys) : KeyOutcome::kNone;
        result->finished = key == KeyOutcome::kEnd;
        if (key == KeyOutcome::kQuit) result->quit = true;
        if (key != KeyOutcome::kNone) break;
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
                if (keys) keys->tick = static_cast<int32_t>(m.lParam);
                display.Position(shown, total, (shown.fileSeconds - sequence.StartSeconds()) / span);
                if (config.position) config.position(shown.fileSeconds);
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
            case WM_INPUTEVENT:
                // Cleared first: input that comes while we drain posts anew.
                if (config.record) SetPending_WM_INPUTEVENT(config.record, 0);
                if (config.drain) config.drain();
                break;
            default:
                break;
        }
    }
    StopPlay(config, buf);
    result->wallSeconds = (NowMs() - startMs) / 1000.0;
    if (result->finished) {
        shown.fileSeconds = total;
        display.Position(shown, total, 1.0, true);
    }
    display.Finish();
    return true;
}

}  // namespace timerhost
