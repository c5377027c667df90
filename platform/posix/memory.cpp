// Pinned memory: a heap block whose handle is its own header, locked into
// RAM when pinned.  Locking is best effort: without the privilege to lock
// memory the block still works, it may only be paged out.
#include <sys/mman.h>

#include <cstdlib>

#include "platform/posix/internal.h"

namespace timer::posix {

namespace {

// The handle points at this header; the caller's bytes follow it.
struct alignas(16) Block {
    uint32_t size;
};

Block* FromHandle(uintptr_t memory) noexcept {
    return reinterpret_cast<Block*>(memory);
}

}  // namespace

uintptr_t MemAlloc(uint32_t size) noexcept {
    void* p = std::calloc(1, sizeof(Block) + size);
    if (!p) return 0;
    Block* b = static_cast<Block*>(p);
    b->size = size;
    return reinterpret_cast<uintptr_t>(b);
}

void* MemLock(uintptr_t memory) noexcept {
    if (!memory) return nullptr;
    return FromHandle(memory) + 1;
}

void MemPin(void* address, uint32_t size) noexcept {
    if (address && size) (void)mlock(address, size);
}

void MemUnpin(void* address, uint32_t size) noexcept {
    if (address && size) (void)munlock(address, size);
}

void MemUnlock(uintptr_t) noexcept {}

uintptr_t MemFree(uintptr_t memory) noexcept {
    if (!memory) return 0;  // nothing to free
    std::free(FromHandle(memory));
    return 0;
}

void* HeapAlloc(size_t size) noexcept {
    return std::malloc(size ? size : 1);
}

void HeapFree(void* p) noexcept {
    std::free(p);
}

}  // namespace timer::posix
