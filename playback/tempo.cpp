// The tempo and meter model behind the time base and the metronome periods.
//
// Everything is unsigned 32-bit arithmetic that wraps, products formed before
// quotients, and every division truncates; 16-bit fields keep the low 16
// bits of what they receive.  A quotient whose divisor is 0 is not formed:
// the field it would set keeps its value.
#include "playback/tempo.h"

#include <cstdint>

#include "engine/clock.h"
#include "engine/platform.h"
#include "engine/state.h"
#include "playback/metronome.h"
#include "playback/song_origin.h"

namespace timer {

namespace {

constexpr uint32_t kRatioCode = 0x9D;

// Tick: yes.
void PostChange(uint32_t changeTick, uint32_t kind, uint32_t info) noexcept {
    const HWND window = g.AppWindow;
    os::Post(window, WM_CHANGETIME, 0, changeTick);
    os::Post(window, WM_TEMPOMETER, kind, info);
}

// Ticks per measure from the model as it stands.  Tick: yes.
void RecomputeTicksPerMeasure(uint32_t beats, uint32_t unit, uint32_t ticksPerWhole) noexcept {
    if (unit != 0) g.TicksPerMeasure = static_cast<uint16_t>(beats * ticksPerWhole / unit);
}

// The metronome periods from the ticks per measure.  Tick: yes.
void RecomputePeriods(uint32_t beats) noexcept {
    const uint32_t rate = g.TickRate;
    if (rate != 0) g.MeasureMs = uint32_t{g.TicksPerMeasure} * 1000u / rate;
    if (beats != 0) g.BeatMs = g.MeasureMs / beats;
}

}  // namespace

// Tick: yes.
void SetTickRateCommand(uint32_t word) noexcept {
    g.TickRate = static_cast<uint16_t>(word >> 8);
    g.TickRateLocked = (word & 0xFF) ? 1u : 0u;
}

// Tick: yes.
void SetTicksPerWholeCommand(uint32_t word) noexcept {
    g.TicksPerWhole = static_cast<uint16_t>(word >> 8);
    g.TickRateLocked = (word & 0xFF) ? 1u : 0u;
}

// Tick: yes.
void TempoChange(uint32_t word, int32_t value) noexcept {
    const uint32_t operand = word & 0xFFFFFF;
    bool proper = false;  // a tempo given outright, not a multiplier or ratio
    uint32_t tempo;       // microseconds per quarter note in force for the change

    if ((word >> 24) == kRatioCode) {
        const uint32_t den = (operand >> 12) & 0xFFF;
        const uint32_t num = operand & 0xFFF;
        g.TempoRatioDen = den ? den : 1u;
        g.TempoRatioNum = num ? num : 1u;
        tempo = g.WholeNoteUs / 4;
    } else if (operand < 4) {
        g.TempoMultiplier = operand ? operand : 1u;
        tempo = g.WholeNoteUs / 4;
    } else {
        proper = true;
        tempo = operand;
    }

    const uint32_t oldMeasure = g.MeasureMs;
    const uint32_t oldBeat = g.BeatMs;

    // The point of the change as a tick and its song time.
    int32_t k;
    int32_t t;
    if (value >= 0) {
        k = value;
        t = TickToMs(k);
    } else if (value == -1) {
        t = g.SongMs;
        k = MsToTick(t);
    } else {
        k = static_cast<int32_t>(static_cast<uint32_t>(value) & 0x7FFFFFFFu);
        t = TickToMs(k);
    }

    if (value >= 0) {
        // The host's own tempo stands against the tempo changes it queued.
        if (proper && g.TempoOverride) return;
        const uint32_t den = g.TempoRatioDen;
        const uint32_t product = tempo * g.TempoMultiplier * g.TempoRatioNum;
        PostChange(static_cast<uint32_t>(k), TIMER_TEMPOMETER_TEMPO, den ? product / den : product);
    } else if (proper) {
        g.TempoOverride = 1;
    }

    // Re-base, so that tick k keeps its song time and later ticks run at
    // the new rate.
    RebaseOrigin(k);

    g.WholeNoteUs = 4 * tempo;
    const uint32_t den = g.TempoRatioDen;
    const uint32_t product = g.TempoMultiplier * g.WholeNoteUs * g.TempoRatioNum;
    const uint32_t period = den ? product / den : product;
    if (g.TickRateLocked) {
        g.TicksPerWhole = static_cast<uint16_t>(period * uint32_t{g.TickRate} / 1000000u);
    } else if (period != 0) {
        // A period of 0 (no tempo, or a ratio divisor above the product)
        // gives no rate: the old one stays.
        g.TickRate = static_cast<uint16_t>(uint32_t{g.TicksPerWhole} * 1000000u / period);
    }

    const uint32_t beats = g.BeatsPerMeasure;
    RecomputeTicksPerMeasure(beats, g.BeatUnit, g.TicksPerWhole);
    RecomputePeriods(beats);

    StretchPendingClicks(t, oldMeasure, oldBeat);
}

// Tick: yes.
void MeterChange(uint32_t word, int32_t value) noexcept {
    const uint32_t beats = (word >> 16) & 0xFF;
    const uint32_t unit = static_cast<uint16_t>(1u << (((word >> 8) & 0xFF) % 32));
    g.BeatsPerMeasure = static_cast<uint16_t>(beats);
    g.BeatUnit = static_cast<uint16_t>(unit);

    RecomputeTicksPerMeasure(beats, unit, g.TicksPerWhole);
    // A meter of 0 beats has no beat to divide the measure by: the periods
    // stay, rather than a measure of 0 ms that has no grid.
    if (beats != 0) RecomputePeriods(beats);

    RestartMeasure();

    PostChange(static_cast<uint32_t>(value), TIMER_TEMPOMETER_METER, word & 0xFFFFFF);
}

}  // namespace timer
