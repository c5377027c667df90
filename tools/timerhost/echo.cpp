#include "echo.h"

#include "timer.h"

namespace timerhost {

bool Echo(HostSession& session, const EchoConfig& config, Display& display, double* seconds,
          std::string* error) {
    // The echo's input mask has device i at bit i + 1.
    uint32_t inputMask = 0;
    for (uint32_t d : config.inputs) inputMask |= 1u << (d + 1);
    uint32_t outputMask = 0;
    for (uint8_t p : config.ports) outputMask |= 1u << p;
    const double start = NowMs();
    if (!StartEcho(inputMask, outputMask)) {
        StopEcho();
        *error = "an output port could not be opened";
        return false;
    }
    HostMessage m;
    while (!Interrupted()) {
        if (config.lengthSeconds > 0 && NowMs() - start >= config.lengthSeconds * 1000) break;
        session.Next(&m, 50);  // nothing is posted during echo; this only waits
    }
    StopEcho();
    *seconds = (NowMs() - start) / 1000.0;
    display.Finish();
    return true;
}

}  // namespace timerhost
