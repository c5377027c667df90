// What playback asks of MIDI input.  Input is built on playback (a take's
// first message starts the clock, the external MIDI clock runs ticks), so
// playback reaches it only through this table, which input fills: playback
// includes nothing of input.  The table is constant, filled at link time, so
// that it is there before any start-up call, as the rest of the state is.
#pragma once

#include <cstdint>

namespace timer {

struct InputHooks {
    // The recording window has ended: a Stop at the window's end, in input
    // time.  Tick: yes.
    void (*windowEnd)() noexcept;
    // A message as if input device 0 had received it now.  Tick: yes.
    void (*inject)(uint32_t message) noexcept;
};

extern const InputHooks kInputHooks;

}  // namespace timer
