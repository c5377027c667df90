// Rendering a piece offline: the same engine and the same feeding loop as
// a play, on the engine's simulated clock instead of the system's, so that
// the built-in synthesizer renders as fast as the machine can.
//
// The simulated platform moves its millisecond clock only when told and
// fires the periodic timer on the thread that moves it.  Whenever the
// host's loop finds no message waiting, the clock moves on one millisecond
// (one engine tick) and the synthesizer renders its audio up to the new
// time; the devices stamp what they get with that clock, so the WAV file
// and a capture hold every message at the song time the engine sent it.
#pragma once

#include <cstdint>

#include "fluid_output.h"
#include "host_window.h"

namespace timerhost {

class OfflineRender {
public:
    OfflineRender() = default;
    ~OfflineRender() { End(); }
    OfflineRender(const OfflineRender&) = delete;
    OfflineRender& operator=(const OfflineRender&) = delete;

    // The engine onto the simulated platform and the devices onto its
    // clock; before the session opens (InitializeDll).
    void Begin();
    // The session's messages from now on come from the simulated platform,
    // and `synth` (may be null) renders as the clock moves.
    void Attach(HostSession& session, FluidOutput* synth);
    // Back to the system's platform and clock, once the devices are done.
    void End();

    // Seconds the simulated clock has moved since Begin.
    double Seconds() const;

private:
    bool Next(HostMessage* msg, int timeoutMs);

    bool begun_ = false;
    uint32_t read_ = 0;  // messages of the platform's log taken
    FluidOutput* synth_ = nullptr;
};

}  // namespace timerhost
