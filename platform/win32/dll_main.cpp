// The library's entry point.  Loading and unloading change nothing: the
// engine's state is static and the host sets everything up through
// InitializeDll and tears it down through BeforeFreeDll.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
