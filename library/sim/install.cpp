// Installing and removing the simulated platform.  The engine is reset
// here, above every subsystem, so that the platform below knows nothing of
// the engine's state.
#include "platform/sim/install.h"

#include "engine/export.h"
#include "engine/platform.h"
#include "engine/state.h"
#include "midiout/device_layer.h"

namespace timer {

namespace {

// The engine and its device layer as at load, so that nothing held on one
// platform reaches the next; the devices themselves are not closed.
void ResetEngine() noexcept {
    ResetEngineState();
    ResetDeviceLayer();
}

}  // namespace

}  // namespace timer

TIMER_EXPORT void TimerSimInstall(void) noexcept {
    timer::InstallPlatform(timer::sim::SimPlatform());
    // The engine forgets what it held on the previous platform first, so
    // that nothing of that reaches the fresh simulation's logs.
    timer::ResetEngine();
    timer::sim::ResetSimulation();
}

TIMER_EXPORT void TimerSimUninstall(void) noexcept {
    timer::ResetEngine();
    timer::sim::ResetSimulation();
    timer::InstallPlatform(timer::NativePlatform());
}
