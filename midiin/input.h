// Internal interface of the input message path (midiInputHandler, the input
// devices' callback, is its export, timer.h).  Playback reaches the last two
// through its input hooks (playback/input_hooks.h), never by this header.
#pragma once

#include <cstdint>

namespace timer {

// The first-message steps of a take at input time 0, now: sound on, the
// clock started when the take has a period, the song time tied to the input
// clock.  Nothing is recorded.  Host's thread.
void StartTakeNow() noexcept;
// The recording window's end: a Stop at the window's end, in input time,
// echoed but not recorded.  Tick: yes.
void StopAtWindowEnd() noexcept;
// `message` as if input device 0 had received it now: echoed, sent thru and
// recorded.  Tick: yes.
void InjectInputMessage(uint32_t message) noexcept;

}  // namespace timer
