// The services of the win32 platform (platform/services.h, the same for
// every platform), gathered into one table by platform.cpp.  Meanings are
// those of the PlatformOps entries of the same name (engine/platform.h):
// the system's own function, passed through with its result codes; the
// periodic timer alone is the library's own, over the system's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/platform.h"

namespace timer::win32 {

#include "platform/services.h"

}  // namespace timer::win32
