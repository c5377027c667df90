#include "player.h"

#include <algorithm>

#include "timer.h"

namespace timerhost {

namespace {

constexpr uint32_t kDrumChannel = 9;

uint32_t ChannelAddress(uint32_t port, uint32_t channel) {
    return (port & 0x7F) << 16 | (channel & 0x0F) << 12;
}

}  // namespace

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

size_t FeedBuffer(CircularBuffer* buf, SequenceCursor* cursor) {
    size_t put = 0;
    while (!IsBufFull(buf)) {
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
    if (config.soundOn) config.soundOn();
    for (uint32_t word : sequence.SetupCommands()) MidiMessage(word, 0);
    for (uint32_t word : ChannelSetupCommands(config)) MidiMessage(word, 0);
    for (uint32_t word : ClickCommands(config.clickPort)) MidiMessage(word, 0);

    SequenceCursor cursor(sequence);
    FeedBuffer(buf, &cursor);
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
    const uint32_t lastIndex = static_cast<uint32_t>(sequence.EventCount() - 1);
    SongPosition shown = sequence.PositionAt(0);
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
                shown = sequence.PositionAt(static_cast<int32_t>(m.lParam));
                display.Position(shown, total, (shown.fileSeconds - sequence.StartSeconds()) / span);
                break;
            case WM_TAKENEVENT:
                SetPending_WM_TAKENEVENT(buf, 0);
                ++result->taken;
                result->refills += FeedBuffer(buf, &cursor);
                if (m.lParam == lastIndex) result->finished = true;
                break;
            case WM_BUFFEREMPTY:
                result->refills += FeedBuffer(buf, &cursor);
                if (cursor.Done() && IsBufEmpty(buf)) result->finished = true;
                break;
            default:
                break;
        }
    }
    // Stop the clock first, so that no tick starts a note after the
    // silencing.  Closing the ports silences each of them once; the
    // library's shutdown then finds nothing more to silence.
    StopTimer();
    DisableSound();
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
