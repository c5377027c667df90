// Library start-up and shut-down (InitializeDll and BeforeFreeDll are the
// exports, timer.h).
#pragma once

#include <cstdint>

namespace timer {

// What the system's library entry point does on the platforms that have one
// (process and thread attach and detach): nothing, and it never fails.  The
// entry point itself (DllMain, library/win32/dll_main.cpp) returns this.
int LibraryEntryPoint(void* module, uint32_t reason, void* reserved) noexcept;

}  // namespace timer
