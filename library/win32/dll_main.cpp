// The library's entry point.  Loading and unloading change nothing: the
// engine's state is static and the host sets everything up through
// InitializeDll and tears it down through BeforeFreeDll.
#include <windows.h>

#include <cstdint>

#include "library/lifecycle.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    return timer::LibraryEntryPoint(module, static_cast<uint32_t>(reason), reserved) ? TRUE : FALSE;
}
