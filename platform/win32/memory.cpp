// Pinned memory (kernel32) and records (the C heap).
#include <windows.h>

#include <cstdlib>

#include "platform/win32/internal.h"

namespace timer::win32 {

uintptr_t MemAlloc(uint32_t size) noexcept {
    return reinterpret_cast<uintptr_t>(::GlobalAlloc(GMEM_DDESHARE, size));
}
void* MemLock(uintptr_t memory) noexcept {
    return ::GlobalLock(reinterpret_cast<HGLOBAL>(memory));
}
// The buffers stay usable when the system refuses to pin them (a working
// set too small): the result is not looked at.
void MemPin(void* address, uint32_t size) noexcept {
    ::VirtualLock(address, size);
}
void MemUnpin(void* address, uint32_t size) noexcept {
    ::VirtualUnlock(address, size);
}
void MemUnlock(uintptr_t memory) noexcept {
    ::GlobalUnlock(reinterpret_cast<HGLOBAL>(memory));
}
uintptr_t MemFree(uintptr_t memory) noexcept {
    return reinterpret_cast<uintptr_t>(::GlobalFree(reinterpret_cast<HGLOBAL>(memory)));
}

void* HeapAlloc(size_t size) noexcept {
    return std::malloc(size);
}
void HeapFree(void* p) noexcept {
    std::free(p);
}

}  // namespace timer::win32
