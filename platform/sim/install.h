// What installing the simulated platform takes of it: the table, and the
// reset to a fresh installation.  The engine's own reset around it is the
// library's (library/sim/install.cpp), which sits above every subsystem.
#pragma once

#include "engine/platform.h"

namespace timer::sim {

const PlatformOps* SimPlatform() noexcept;
// Back to the state of a fresh installation (clock 0, no devices, empty
// logs); takes the sim's lock.
void ResetSimulation() noexcept;

}  // namespace timer::sim
