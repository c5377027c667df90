// Pinned memory (kernel32) and records (the C heap).
#include <windows.h>

#include <cstdlib>

#include "platform/win32/internal.h"

namespace timer::win32 {

uintptr_t SysMemAlloc(uint32_t size) noexcept {
    return reinterpret_cast<uintptr_t>(::GlobalAlloc(GMEM_DDESHARE, size));
}
void* SysMemLock(uintptr_t memory) noexcept {
    return ::GlobalLock(reinterpret_cast<HGLOBAL>(memory));
}
// The buffers stay usable when the system refuses to pin them (a working
// set too small): the result is not looked at.
void SysMemPin(void* address, uint32_t size) noexcept {
    ::VirtualLock(address, size);
}
void SysMemUnpin(void* address, uint32_t size) noexcept {
    ::VirtualUnlock(address, size);
}
void SysMemUnlock(uintptr_t memory) noexcept {
    ::GlobalUnlock(reinterpret_cast<HGLOBAL>(memory));
}
uintptr_t SysMemFree(uintptr_t memory) noexcept {
    return reinterpret_cast<uintptr_t>(::GlobalFree(reinterpret_cast<HGLOBAL>(memory)));
}

void* SysHeapAlloc(size_t size) noexcept {
    return std::malloc(size);
}
void SysHeapFree(void* p) noexcept {
    std::free(p);
}

}  // namespace timer::win32
