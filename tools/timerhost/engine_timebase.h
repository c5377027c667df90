// The engine's time base and tempo model, as the host computes it.
//
// The engine turns ticks into song milliseconds with integer arithmetic: a
// whole number of ticks per second (truncated when a tempo command sets
// it) and an origin whose song time is a whole millisecond (truncated at
// every tempo change).  Ticks spaced by the file's own division would drift
// from the file's times by those truncations, up to tens of milliseconds
// over a minute.  The host therefore repeats the documented arithmetic of
// the tempo commands and of the tick-to-time conversion here and gives
// every event the tick whose song time is nearest the event's exact time.
#pragma once

#include <cstdint>

namespace timerhost {

class EngineTimebase {
public:
    // Commands 0x88 and 0x87, unlocked.
    void SetTicksPerWhole(uint16_t ticksPerWhole) { ticksPerWhole_ = ticksPerWhole; }
    void SetTickRate(uint16_t rate) { rate_ = rate; }
    // Command 0x89 with a tempo (us per quarter note) at tick k.
    void Tempo(uint32_t tempo, int32_t k);
    // Command 0x9D: tempo period times num / den, at tick k.
    void Ratio(uint32_t num, uint32_t den, int32_t k);
    // StartTimer and StartRecord: the origin goes back to tick 0 at 0 ms.
    void ResetOrigin() {
        originTick_ = 0;
        originMs_ = 0;
    }

    // The engine's conversions.
    int32_t TickToMs(int32_t tick) const;
    int32_t MsToTick(int32_t ms) const;
    // The tick at or after `notBefore` whose song time is nearest `ms`.
    int32_t NearestTick(int64_t ms, int32_t notBefore) const;

    // Metronome periods after a meter command with this meter, at the
    // current tick rate or at `rate`.
    uint32_t MeasureMs(uint32_t beats, uint32_t denominatorPower) const {
        return MeasureMsAt(beats, denominatorPower, rate_);
    }
    uint32_t BeatMs(uint32_t beats, uint32_t denominatorPower) const;
    uint32_t MeasureMsAt(uint32_t beats, uint32_t denominatorPower, uint16_t rate) const;

    uint16_t TickRate() const { return rate_; }
    uint16_t TicksPerWhole() const { return ticksPerWhole_; }
    uint32_t CurrentTempo() const { return wholeNoteUs_ / 4; }
    int32_t OriginTick() const { return originTick_; }
    int32_t OriginMs() const { return originMs_; }

    // The tick rate that a tempo (with the current ratio) gives, without
    // changing anything.
    uint16_t RateFor(uint32_t tempo) const;
    // The period of a whole note (us) at a tempo with the current ratio.
    uint32_t PeriodFor(uint32_t tempo) const;

private:
    void Rebase(int32_t k);
    void Recompute();

    uint16_t rate_ = 96;
    uint16_t ticksPerWhole_ = 96;
    uint32_t wholeNoteUs_ = 1000;
    uint32_t ratioNum_ = 1;
    uint32_t ratioDen_ = 1;
    int32_t originTick_ = 0;
    int32_t originMs_ = 0;
};

}  // namespace timerhost
