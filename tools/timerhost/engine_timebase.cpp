/*
 * Repeats the engine's integer conversion between ticks and milliseconds, so that events can be
 * placed on the ticks it will play nearest their time. Conversions are linear from an origin, a
 * tick and its song time. A tempo or ratio change first moves that origin to the change's tick
 * under the old rate and then derives the new rate, so calls must come in tick order.
 */
#include "engine_timebase.h"

#include <cstdlib>

namespace timerhost {

namespace {
// Unsigned 32-bit products and signed reinterpretation, as the engine
// computes.
inline uint32_t U(int32_t v) {
    return static_cast<uint32_t>(v);
}
inline int32_t S(uint32_t v) {
    return static_cast<int32_t>(v);
}
}  // namespace

int32_t EngineTimebase::TickToMs(int32_t tick) const {
    if (rate_ == 0) return originMs_;
    // The product wraps at 32 bits and the signed division truncates: at rate 96, tick 1 is 1000 /
    // 96 = 10 ms.
    const int32_t product = S((U(tick) - U(originTick_)) * 1000u);
    return S(U(product / static_cast<int32_t>(rate_)) + U(originMs_));
}

int32_t EngineTimebase::MsToTick(int32_t ms) const {
    // Adding 500 rounds positive distances to the nearest tick: 10 ms at rate 96 is 1460 / 1000 =
    // 1.
    const int32_t product = S((U(ms) - U(originMs_)) * rate_ + 500u);
    return S(U(product / 1000) + U(originTick_));
}

int32_t EngineTimebase::NearestTick(int64_t ms, int32_t notBefore) const {
    if (rate_ == 0) return notBefore;
    const int64_t d = ms - originMs_;
    // floor(d * rate / 1000), then look at the neighbours: the conversion
    // truncates toward zero on both sides of the origin.
    int64_t t0 = d * rate_;
    // Subtracting 999 makes the truncating division a floor below zero: -1 gives -1000 / 1000 =
    // -1.
    t0 = (t0 >= 0 ? t0 : t0 - 999) / 1000 + originTick_;
    int64_t best = t0;
    int64_t bestError = -1;
    for (int64_t t = t0 - 2; t <= t0 + 3; ++t) {
        if (t < INT32_MIN || t > INT32_MAX) continue;
        const int64_t error = std::llabs(int64_t{TickToMs(static_cast<int32_t>(t))} - ms);
        // The strict comparison keeps the earliest of equally near ticks.
        if (bestError < 0 || error < bestError) {
            best = t;
            bestError = error;
        }
    }
    if (best < notBefore) best = notBefore;
    return static_cast<int32_t>(best);
}

void EngineTimebase::Rebase(int32_t k) {
    // Must precede the tick's assignment, because TickToMs still reads the old origin.
    originMs_ = TickToMs(k);
    originTick_ = k;
}

uint32_t EngineTimebase::PeriodFor(uint32_t tempo) const {
    const uint32_t product = (4 * tempo) * ratioNum_;
    return ratioDen_ ? product / ratioDen_ : product;
}

uint16_t EngineTimebase::RateFor(uint32_t tempo) const {
    const uint32_t period = PeriodFor(tempo);
    if (period == 0) return rate_;
    // With 96 ticks per whole note, tempo 500000 has a period of 2000000 us and gives 48 ticks a
    // second.
    return static_cast<uint16_t>(uint32_t{ticksPerWhole_} * 1000000u / period);
}

void EngineTimebase::Recompute() {
    // Period of a whole note: multiplier (1) x whole note x ratio.
    const uint32_t product = wholeNoteUs_ * ratioNum_;
    const uint32_t period = ratioDen_ ? product / ratioDen_ : product;
    // A zero period leaves the previous rate in force.
    if (period != 0) rate_ = static_cast<uint16_t>(uint32_t{ticksPerWhole_} * 1000000u / period);
}

void EngineTimebase::Tempo(uint32_t tempo, int32_t k) {
    Rebase(k);
    wholeNoteUs_ = 4 * tempo;
    Recompute();
}

void EngineTimebase::Ratio(uint32_t num, uint32_t den, int32_t k) {
    ratioDen_ = den ? den : 1;
    ratioNum_ = num ? num : 1;
    Rebase(k);
    // The tempo in force stays: whole note / 4 x 4.
    wholeNoteUs_ = 4 * (wholeNoteUs_ / 4);
    Recompute();
}

uint32_t EngineTimebase::MeasureMsAt(uint32_t beats, uint32_t denominatorPower, uint16_t rate) const {
    // The 16-bit cast turns powers 16 to 31 into 0, which the next line catches before dividing.
    const uint32_t unit = static_cast<uint16_t>(1u << (denominatorPower % 32));
    if (unit == 0 || rate == 0) return 0;
    const uint16_t ticksPerMeasure = static_cast<uint16_t>(beats * ticksPerWhole_ / unit);
    return uint32_t{ticksPerMeasure} * 1000u / rate;
}

uint32_t EngineTimebase::BeatMs(uint32_t beats, uint32_t denominatorPower) const {
    return beats ? MeasureMs(beats, denominatorPower) / beats : 0;
}

}  // namespace timerhost
