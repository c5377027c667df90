#include "recorder.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "engine_timebase.h"
#include "player.h"
#include "sequence.h"
#include "smf_writer.h"
#include "timer.h"

namespace timerhost {

namespace {

constexpr uint16_t kTicksPerQuarter = 960;
// 3840 stays under the 4292 that sequence.cpp gives as the limit: times 1000000 it still fits 32
// bits.
constexpr uint16_t kTicksPerWhole = 4 * kTicksPerQuarter;
constexpr uint32_t kRecordBufferSize = 16384;
constexpr uint32_t kPlayBufferSize = 64;
constexpr double kRebaseSeconds = 480;

// The play buffer during a take holds only commands, one bar at a time: a
// meter command on every bar line keeps the clicks on the bars of the file
// being written (with the beat clicks off for a moment before it, as when
// playing: see sequence.cpp), a tempo command now and then moves the
// engine's origin on before its 32-bit products overflow, and after a
// count-in without the metronome the clicks are switched off at bar 1.
class BarFeeder {
public:
    // Bars count up from -countInBars, so bar 0 is the take's first bar and lies at tick 0.
    BarFeeder(const RecordConfig& config, int64_t ticksPerBar, int64_t ticksPerBeat, uint16_t rate)
        : config_(config), ticksPerBar_(ticksPerBar), bar_(-int64_t(config.countInBars)), first_(bar_) {
        // Rounded down to whole bars but at least one: at 1920 ticks a second in 4/4, 921600 /
        // 3840 = 240 bars.
        rebaseBars_ = std::max<int64_t>(1, int64_t(kRebaseSeconds * rate) / ticksPerBar);
        // A third of a beat, but at most 1/50 s: with 960-tick beats at rate 1920 that is min(320,
        // 38) = 38 ticks. The inner max keeps the upper bound from falling below the lower one at
        // very low rates, which std::clamp requires.
        quietTicks_ = std::clamp<int64_t>(ticksPerBeat / 3, 1, std::max<int64_t>(1, rate / 50));
    }

    // Tops the buffer up until it is full. An event leaves the queue only after its put succeeded,
    // so a failed one is tried again on the next call and no command is skipped. Refill adds at
    // least a meter command, so front() has an element.
    void Feed(CircularBuffer* buf) {
        while (!IsBufFull(buf)) {
            if (queue_.empty()) Refill();
            PutEvent(buf, &queue_.front());
            if (buf->PutFailed) return;
            queue_.erase(queue_.begin());
        }
    }

private:
    void Add(int64_t tick, uint32_t word) {
        EventRecord e{};
        e.Tick = static_cast<int32_t>(tick);
        e.ForwardMessage = e.BackwardMessage = word;
        queue_.push_back(e);
    }

    void Refill() {
        const int64_t at = bar_ * ticksPerBar_;
        const bool clicking = config_.metronome || bar_ <= 0;  // the count-in clicks up to bar 1
        // The first bar gets no quiet moment, since that would lie before the start tick.
        const bool quiet = clicking && bar_ > first_;
        if (quiet) {
            Add(at - quietTicks_, TIMER_COMMAND(TIMER_CMD_FLAGS_MASK, uint32_t{TIMER_FLAG_BEAT_CLICKS} << 8));
            Add(at - quietTicks_, TIMER_COMMAND(TIMER_CMD_FLAGS, 0));
        }
        // The same tempo again, so the tick rate and the bar length in ticks stay as they were.
        if (bar_ > 0 && bar_ % rebaseBars_ == 0) Add(at, TempoCommand(config_.tempo));
        Add(at, MeterCommand(config_.meter.numerator, config_.meter.denominatorPower));
        // Bar 0 still counts as clicking above, so the beat clicks are already quiet just before
        // this line; here they stay off instead of coming back.
        if (bar_ == 0 && config_.countInBars > 0 && !config_.metronome) {
            Add(at, TIMER_COMMAND(TIMER_CMD_FLAGS_MASK, 0x0006u << 8));
            Add(at, TIMER_COMMAND(TIMER_CMD_FLAGS, 0));
        } else if (quiet) {
            Add(at, TIMER_COMMAND(TIMER_CMD_FLAGS_MASK, uint32_t{TIMER_FLAG_BEAT_CLICKS} << 8));
            Add(at, TIMER_COMMAND(TIMER_CMD_FLAGS, uint32_t{TIMER_FLAG_BEAT_CLICKS} << 8));
        }
        ++bar_;
    }

    const RecordConfig& config_;
    int64_t ticksPerBar_;
    int64_t bar_;
    int64_t first_;
    int64_t rebaseBars_;
    int64_t quietTicks_;
    std::vector<EventRecord> queue_;
};

void Drain(CircularBuffer* rec, std::vector<Recorded>* out, size_t* lost) {
    if (rec->PutFailed) ++*lost;
    EventRecord e;
    while (GetEvent(rec, &e)) out->push_back({e.Tick, e.ForwardMessage});
}

}  // namespace

// Multiplies before dividing, so 6/8 gives 6 x 3840 / 8 = 2880.
int64_t TakeTicksPerBar(Meter meter) {
    return int64_t(meter.numerator) * kTicksPerWhole / (1 << meter.denominatorPower);
}

bool WriteTake(const RecordConfig& config, const std::vector<Recorded>& take, int32_t endTick, uint16_t rate,
               RecordResult* result, std::string* error) {
    std::vector<SmfOutTrack> tracks(1 + config.inputs.size());
    tracks[0].name = "timerhost recording";
    // One file tick is one engine tick: 1/rate seconds.
    tracks[0].Tempo(0, static_cast<uint32_t>(std::llround(kTicksPerQuarter * 1e6 / rate)));
    tracks[0].TimeSignature(0, config.meter.numerator, config.meter.denominatorPower);
    for (size_t i = 0; i < config.inputs.size(); ++i)
        tracks[i + 1].name =
            i < config.inputNames.size() ? config.inputNames[i] : "input " + std::to_string(i);

    // With a pickup the file starts at the count-in's downbeat, and a
    // marker says where the take's first bar begins.
    const int32_t countInTicks = static_cast<int32_t>(config.countInBars * TakeTicksPerBar(config.meter));
    const int64_t shift = config.pickup ? countInTicks : 0;
    if (shift > 0) tracks[0].Marker(shift, "take");
    std::set<uint32_t> sounding;  // track << 16 | channel << 8 | note
    int64_t last = shift;
    for (const Recorded& r : take) {
        const uint32_t packed = r.word & 0xFFFFFF;
        const uint32_t status = packed & 0xFF;
        if (status < 0x80 || status >= 0xF0) continue;  // the window's end (0xFC) and system messages
        const uint32_t device = r.word >> 24;
        const auto it = std::find(config.inputs.begin(), config.inputs.end(), device);
        if (it == config.inputs.end()) continue;
        const size_t track = 1 + size_t(it - config.inputs.begin());
        const uint32_t key = uint32_t(track) << 16 | (status & 0x0F) << 8 | ((packed >> 8) & 0x7F);
        const bool on = (status & 0xF0) == 0x90 && (packed >> 16) != 0;
        const bool off = (status & 0xF0) == 0x80 || ((status & 0xF0) == 0x90 && (packed >> 16) == 0);
        // Without the pickup, what was played before bar 1 is left out,
        // and with it the end of a note that began there.
        if (!config.pickup && (r.tick < 0 || (off && !sounding.count(key)))) continue;
        const int64_t tick = std::max<int64_t>(0, int64_t{r.tick} + shift);
        tracks[track].Channel(tick, packed);
        last = std::max(last, tick);
        ++result->events;
        if (on) {
            ++result->notes;
            sounding.insert(key);
        } else if (off) {
            sounding.erase(key);
        }
    }
    // Notes still held when the take ended end with it.
    const int64_t end = std::max<int64_t>(last, endTick + shift);
    for (uint32_t key : sounding) {
        const size_t track = key >> 16;
        tracks[track].Channel(end, 0x80 | ((key >> 8) & 0x0F) | (key & 0x7F) << 8 | 0x40 << 16);
    }
    // The time recorded: from the file's start (the count-in's downbeat
    // when it is kept) to the stop.
    result->seconds = double(end) / rate;
    return WriteSmfFile(config.path, 1, kTicksPerQuarter, std::move(tracks), error);
}

namespace {

// The take's engine time base: one engine tick is one file tick.
struct TakeClock {
    EngineTimebase tb;
    uint16_t rate = 0;  // ticks a second
    int64_t ticksPerBar = 0, ticksPerBeat = 0;
    int32_t countInTicks = 0;
    int32_t endTick = 0x7fffffff;  // where a take of a given length ends
};

TakeClock TakeClockFor(const RecordConfig& config) {
    TakeClock c;
    c.tb.SetTicksPerWhole(kTicksPerWhole);
    c.tb.SetTickRate(kTicksPerWhole / 2);
    c.tb.Tempo(config.tempo, 0);
    c.tb.ResetOrigin();
    c.rate = c.tb.TickRate();
    c.ticksPerBar = TakeTicksPerBar(config.meter);
    c.ticksPerBeat = kTicksPerWhole / (1 << config.meter.denominatorPower);
    c.countInTicks = static_cast<int32_t>(config.countInBars * c.ticksPerBar);
    if (config.lengthSeconds > 0)
        c.endTick = static_cast<int32_t>(std::llround(config.lengthSeconds * c.rate));
    return c;
}

// Song ms per received MIDI clock (24 a quarter note) at the take's tempo;
// 0 when the take follows no master.
uint32_t ClockStepMs(const RecordConfig& config) {
    return config.sync >= 0 ? static_cast<uint32_t>(std::lround(config.tempo / 24000.0)) : 0;
}

// The engine's tempo model, as for playing, and the settings with which
// recording starts the clock.
void SetUpEngine(const RecordConfig& config, const TakeClock& clock, HWND window, CircularBuffer* play) {
    const Meter meter = config.meter;
    uint32_t portMask = 0;
    for (uint8_t p : config.ports) portMask |= 1u << p;
    const bool clicks = config.metronome || config.countInBars > 0;
    const bool sync = config.sync >= 0;
    const uint32_t flags = (clicks ? TIMER_FLAG_ACCENT | TIMER_FLAG_BEAT_CLICKS : 0) |
                           (config.thru ? TIMER_FLAG_THRU : 0) | (sync ? TIMER_FLAG_EXTERNAL_SYNC : 0);
    if (sync) SetExternalClockMode(static_cast<UINT>(config.sync));
    MidiMessage(TIMER_COMMAND(TIMER_CMD_CLEAR_FILTERS, 0), 0);
    MidiMessage(TIMER_COMMAND(TIMER_CMD_TICKS_PER_WHOLE, uint32_t{kTicksPerWhole} << 8), 0);
    MidiMessage(TIMER_COMMAND(TIMER_CMD_TICK_RATE, uint32_t{kTicksPerWhole / 2} << 8), 0);
    MidiMessage(TempoCommand(config.tempo), 0);
    MidiMessage(MeterCommand(meter.numerator, meter.denominatorPower), 0);
    MidiMessage(TIMER_COMMAND(TIMER_CMD_COUNT_IN, std::min<uint32_t>(config.countInBars, 255) << 8), 0);
    SetTimerData(1, clock.tb.MeasureMs(meter.numerator, meter.denominatorPower),
                 clock.tb.BeatMs(meter.numerator, meter.denominatorPower), ClockStepMs(config),
                 -clock.countInTicks, window, play, flags, portMask);
    if (!config.ports.empty())
        for (uint32_t word : ClickCommands(config.ports.front())) MidiMessage(word, 0);
}

// Following a master, the take does not start the clock: it is started
// here, and the master's Start begins the song.
void StartFollowing(const RecordConfig& config, const TakeClock& clock, HWND window, CircularBuffer* play) {
    if (config.sync < 0) return;
    const Meter meter = config.meter;
    uint32_t portMask = 0;
    for (uint8_t p : config.ports) portMask |= 1u << p;
    const bool clicks = config.metronome || config.countInBars > 0;
    const uint32_t flags = (clicks ? TIMER_FLAG_ACCENT | TIMER_FLAG_BEAT_CLICKS : 0) |
                           (config.thru ? TIMER_FLAG_THRU : 0) | TIMER_FLAG_EXTERNAL_SYNC;
    StartTimer(1, clock.tb.MeasureMs(meter.numerator, meter.denominatorPower),
               clock.tb.BeatMs(meter.numerator, meter.denominatorPower), ClockStepMs(config),
               -clock.countInTicks, window, play, flags, portMask);
}

SongPosition TakePosition(int32_t p, const TakeClock& clock, const RecordConfig& config) {
    SongPosition pos;
    if (p < 0) {
        pos.countInBar =
            std::clamp<int64_t>((p + clock.countInTicks) / clock.ticksPerBar + 1, 1, config.countInBars);
    } else {
        pos.bar.bar = p / clock.ticksPerBar + 1;
        pos.bar.beat = (p % clock.ticksPerBar) / clock.ticksPerBeat + 1;
        pos.fileSeconds = double(p) / clock.rate;
    }
    return pos;
}

// The take, until its length or Ctrl-C: input drained as it comes, the
// play buffer fed bar by bar, the position shown.
void RunTake(HostSession& session, const RecordConfig& config, const TakeClock& clock, Display& display,
             CircularBuffer* play, CircularBuffer* rec, BarFeeder& feeder, std::vector<Recorded>* take,
             RecordResult* result, int32_t* stopTick) {
    const double totalSeconds = config.lengthSeconds;
    HostMessage m;
    bool done = false;
    while (!done) {
        const bool got = session.Next(&m, 50);
        if (Interrupted()) {
            result->interrupted = true;
            break;
        }
        if (!got) {
            Drain(rec, take, &result->lost);
            continue;
        }
        switch (m.message) {
            case WM_INPUTEVENT:
                // Clear first: input that arrives while we drain posts anew.
                SetPending_WM_INPUTEVENT(rec, 0);
                Drain(rec, take, &result->lost);
                break;
            case WM_PERIOD: {
                SetPending_WM_PERIOD(play, 0);
                const int32_t p = static_cast<int32_t>(m.lParam);
                *stopTick = std::max(*stopTick, p);
                const SongPosition pos = TakePosition(p, clock, config);
                display.Position(pos, totalSeconds, totalSeconds > 0 ? pos.fileSeconds / totalSeconds : 0);
                if (config.lengthSeconds > 0 && p >= clock.endTick) done = true;
                break;
            }
            case WM_TAKENEVENT:
                SetPending_WM_TAKENEVENT(play, 0);
                feeder.Feed(play);
                break;
            case WM_BUFFEREMPTY:
                feeder.Feed(play);
                break;
            default:
                break;
        }
    }
}

}  // namespace

bool Record(HostSession& session, const RecordConfig& config, Display& display, RecordResult* result,
            std::string* error) {
    *result = RecordResult{};
    const TakeClock clock = TakeClockFor(config);
    if (clock.rate == 0) {
        *error = "the tempo is out of range";
        return false;
    }
    CircularBuffer* play = AllocCircularBuffer(kPlayBufferSize);
    CircularBuffer* rec = AllocCircularBuffer(kRecordBufferSize);
    if (!play || !rec) {
        if (play) FreeCircularBuffer(play);
        if (rec) FreeCircularBuffer(rec);
        *error = "the engine could not allocate its buffers";
        return false;
    }
    uint32_t inputMask = 0;
    for (uint32_t d : config.inputs) inputMask |= 1u << d;

    HWND window = static_cast<HWND>(session.Window());
    SetUpEngine(config, clock, window, play);
    BarFeeder feeder(config, clock.ticksPerBar, clock.ticksPerBeat, clock.rate);
    feeder.Feed(play);

    // Bar 1 at song time 0, the count-in before it; start at once.
    const int32_t startTick = clock.countInTicks > 0 ? -clock.countInTicks : 0;
    if (!StartRecord(1, window, play, rec, startTick, config.lengthSeconds > 0 ? clock.endTick : -1, 0,
                     inputMask)) {
        StopTimer();
        FreeCircularBuffer(play);
        FreeCircularBuffer(rec);
        *error = "no input device could be opened";
        return false;
    }
    StartFollowing(config, clock, window, play);
    std::vector<Recorded> take;
    int32_t stopTick = startTick;
    RunTake(session, config, clock, display, play, rec, feeder, &take, result, &stopTick);
    StopRecord();
    Drain(rec, &take, &result->lost);
    StopTimer();
    DisableSound();  // each port silenced once, as it closes
    FreeCircularBuffer(play);
    FreeCircularBuffer(rec);
    display.Finish();

    // The take ends where it was stopped, or at its length.
    int32_t end = stopTick;
    for (const Recorded& r : take) end = std::max(end, r.tick);
    if (config.lengthSeconds > 0) end = clock.endTick;
    return WriteTake(config, take, end, clock.rate, result, error);
}

}  // namespace timerhost
