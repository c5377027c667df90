// The services of the win32 platform, gathered into one table by
// win32_platform.cpp.  Meanings are those of the PlatformOps entries of the
// same name (engine/platform.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/platform.h"

namespace timer::win32 {

// Periodic timer over the multimedia timer (win32_timer.cpp).
uint32_t TimeSetEvent(uint32_t periodMs, uint32_t resolution, TimerCallback cb, uintptr_t user) noexcept;
uint32_t TimeKillEvent(uint32_t id) noexcept;

}  // namespace timer::win32
