// Simulated pinned memory: heap blocks that can be made to fail, with a
// count of the blocks still allocated so that tests see leaks and double
// frees.  Records come straight from the heap.
#include <cstdlib>

#include "engine/export.h"
#include "platform/sim/internal.h"

namespace timer::sim {

namespace {

// The same header as the native blocks, so that a block allocated on the
// sim and freed after it was uninstalled is still freed correctly.
struct alignas(16) Block {
    uint32_t size;
};

}  // namespace

uintptr_t MemAlloc(uint32_t size) noexcept {
    {
        std::lock_guard<std::mutex> lock(Lock());
        State& s = S();
        if (s.pinnedAllocsLeft == 0) return 0;
        if (s.pinnedAllocsLeft > 0) --s.pinnedAllocsLeft;
    }
    Block* b = static_cast<Block*>(std::calloc(1, sizeof(Block) + size));
    if (!b) return 0;
    b->size = size;
    std::lock_guard<std::mutex> lock(Lock());
    ++S().pinnedBlocks;
    return reinterpret_cast<uintptr_t>(b);
}

void* MemLock(uintptr_t memory) noexcept {
    if (!memory) return nullptr;
    return reinterpret_cast<Block*>(memory) + 1;
}

void MemPin(void*, uint32_t) noexcept {}
void MemUnpin(void*, uint32_t) noexcept {}
void MemUnlock(uintptr_t) noexcept {}

uintptr_t MemFree(uintptr_t memory) noexcept {
    if (!memory) return 0;
    Block* b = reinterpret_cast<Block*>(memory);
    std::free(b);
    std::lock_guard<std::mutex> lock(Lock());
    --S().pinnedBlocks;
    return 0;
}

void* HeapAlloc(size_t size) noexcept {
    return std::malloc(size ? size : 1);
}
void HeapFree(void* p) noexcept {
    std::free(p);
}

}  // namespace timer::sim

using namespace timer::sim;

TIMER_EXPORT void TimerSimFailPinnedAllocAfter(int32_t after) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    S().pinnedAllocsLeft = after < 0 ? -1 : after;
}

TIMER_EXPORT uint32_t TimerSimPinnedBlocks(void) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    return S().pinnedBlocks;
}
