// Internal interface of recording (StartRecord and StopRecord are its
// exports, timer.h).
#pragma once

namespace timer {

// The take ends: its devices stopped and closed, and the echo given its
// devices back.  A master's clock that runs goes on driving playback.  Host's thread.
void StopRecording() noexcept;

}  // namespace timer
