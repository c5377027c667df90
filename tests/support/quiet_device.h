// One custom output device that allocates, locks and prints nothing, for
// measuring the tick and counting its allocations.  Every message it gets
// goes to the given function (which must not allocate either).
#pragma once

#include "timer.h"

namespace testsupport {

constexpr UINT_PTR kQuietDeviceHandle = 0xD0;

// Registers the eight procedures: one custom device (device number 0, so
// port slot 1) that opens, takes volume and reports full volume.
void RegisterQuietDevice(void (*onMessage)(DWORD message));

}  // namespace testsupport
