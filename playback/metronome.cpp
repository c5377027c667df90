// The metronome's schedule (see metronome.h); the click it sounds is
// midiout/click.cpp's.
//
// Everything here runs on the tick or on the host's thread while the tick
// may run: relaxed fields, no allocation, nothing that waits.
#include "playback/metronome.h"

#include <cstdint>

#include "engine/clock_follower.h"
#include "engine/state.h"
#include "engine/wrap.h"
#include "midiout/click.h"
#include "midiout/port_slots.h"

namespace timer {
namespace {

// Two clicks closer than this are one: the later is not sounded, and a
// meter change this soon after a click counts it as the new downbeat.
constexpr int32_t kMinClickGapMs = 5;

// Keeps a click time N on its grid of points v + k * P while moving it to
// the first grid point strictly after f, or at or after f when f lies more
// than a period before N.  A period of 0 has no grid: N stays.
int32_t AlignToFirstEvent(int32_t n, uint32_t period, int32_t f) noexcept {
    if (period == 0) return n;
    uint32_t un = static_cast<uint32_t>(n);
    const uint32_t uf = static_cast<uint32_t>(f);
    if (f > n) un += period * ((uf - un) / period + 1);
    if (f < static_cast<int32_t>(un - period)) un -= period * ((un - uf) / period);
    return static_cast<int32_t>(un);
}

// A pending click at `next` keeps its fraction of the period: its distance
// from the point of the change is stretched by newPeriod / oldPeriod.  The
// distance is signed: a click held back by the 5 ms gap, or a change at a
// later tick, lies before t and must stay before it, not wrap hours ahead.
// Tick: yes.
int32_t Stretch(int32_t next, int32_t t, uint32_t newPeriod, uint32_t oldPeriod) noexcept {
    const int64_t distance = WrapSub(next, t);
    const int64_t stretched = distance * newPeriod / oldPeriod;
    return WrapAdd(t, static_cast<int32_t>(stretched));
}

}  // namespace

void StartClicks(int32_t start, int32_t firstEvent) noexcept {
    const bool align = g.CountInMeasures == 0;
    g.NextMeasureMs = align ? AlignToFirstEvent(start, g.MeasureMs, firstEvent) : start;
    g.NextBeatMs = align ? AlignToFirstEvent(start, g.BeatMs, firstEvent) : start;
}

// Tick: yes.
void SoundDueClick(int32_t due, int32_t dir) noexcept {
    const uint32_t measureMs = g.MeasureMs;
    const uint32_t beatMs = g.BeatMs;
    if (measureMs == 0 && beatMs == 0) return;
    const int32_t songMs = g.SongMs;
    const int32_t gap = WrapSub(songMs, g.LastClickMs);
    const bool spaced = gap >= kMinClickGapMs || gap <= -kMinClickGapMs;
    const int32_t next = beatMs != 0 ? g.NextBeatMs : g.NextMeasureMs;
    if (!(due > WrapMul(dir, next)) || !spaced) return;

    const bool downbeat = measureMs != 0 && due > WrapMul(dir, g.NextMeasureMs);
    const int32_t clickMs = downbeat ? g.NextMeasureMs.load() : next;
    if (downbeat) {
        const int32_t measure = g.NextMeasureMs;
        g.NextBeatMs = WrapAdd(measure, static_cast<int32_t>(beatMs));
        g.NextMeasureMs = WrapAdd(measure, static_cast<int32_t>(measureMs));
    } else {
        g.NextBeatMs = WrapAdd(g.NextBeatMs, static_cast<int32_t>(beatMs));
    }

    const uint32_t port = g.ClickPort;
    const uint16_t flags = g.PlayFlags;
    const bool wanted = downbeat ? g.MetronomeOn != 0 : (flags & kFlagBeatClicks) != 0;
    if (!g.SoundEnabled || !wanted || port >= kPortCount || !PortIsOpen(port)) return;

    StampFollowedSend(clickMs);
    SoundClick(port, downbeat && (flags & kFlagAccent));
    g.LastClickMs = g.SongMs.load();
}

// Tick: yes.
void StretchPendingClicks(int32_t t, uint32_t oldMeasureMs, uint32_t oldBeatMs) noexcept {
    if (oldMeasureMs != 0) g.NextMeasureMs = Stretch(g.NextMeasureMs, t, g.MeasureMs, oldMeasureMs);
    if (oldBeatMs != 0) g.NextBeatMs = Stretch(g.NextBeatMs, t, g.BeatMs, oldBeatMs);
}

// Tick: yes.
void RestartMeasure() noexcept {
    const uint32_t song = static_cast<uint32_t>(g.SongMs.load());
    const uint32_t sinceClick = song - static_cast<uint32_t>(g.LastClickMs.load());
    if (static_cast<int32_t>(sinceClick) < kMinClickGapMs) {
        g.NextBeatMs = static_cast<int32_t>(song + g.BeatMs);
        g.NextMeasureMs = static_cast<int32_t>(song + g.MeasureMs);
    } else {
        g.NextBeatMs = static_cast<int32_t>(song);
        g.NextMeasureMs = static_cast<int32_t>(song);
    }
}

}  // namespace timer
