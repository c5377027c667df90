// Internal interface of recording (StartRecord and StopRecord are its
// exports, timer.h).
#pragma once

namespace timer {

// The take ends: its devices stopped and closed, the external clock halted,
// and the echo given its devices back.  Host's thread.
void StopRecording() noexcept;

}  // namespace timer
