// Re-routing of queued events from one port and channel to another.

#include "buffer/event_buffer.h"

namespace timer {

namespace {

constexpr uint32_t kKeyBits = 0x7F00000Fu;   // port (bits 24-30) and channel (bits 0-3)
constexpr uint32_t kKeepBits = 0x80FFFFF0u;  // everything else of a word

// Channel address (channel in bits 0-3, port in bits 4-10) to the port and
// channel bits of a message word.
constexpr uint32_t KeyOf(uint16_t address) noexcept {
    return (static_cast<uint32_t>(address >> 4) & 0x7Fu) << 24 | (address & 0xFu);
}

}  // namespace

void RerouteQueuedEvents(uint16_t source, CircularBuffer* buf, uint16_t target) noexcept {
    const uint32_t sourceKey = KeyOf(source);
    const uint32_t targetKey = KeyOf(target);
    if (!buf) return;
    // Both locks: a take reads the slots rewritten here.
    BufferTakeGuard guard(buf);
    if (buf->StoredCount == 0) return;
    // From the putting end of the current direction, StoredCount slots: the
    // stored events plus the free slot at the far end.
    const bool forward = LoadDirection(buf) > 0;
    EventRecord* slot = forward ? buf->ForwardEnd : buf->BackwardEnd;
    for (uint32_t n = buf->StoredCount; n != 0; --n) {
        if (forward) {
            slot = slot == buf->DataStart ? buf->DataEnd - 1 : slot - 1;
        } else {
            ++slot;
            if (slot == buf->DataEnd) slot = buf->DataStart;
        }
        if ((slot->ForwardMessage & kKeyBits) == sourceKey) {
            slot->ForwardMessage = (slot->ForwardMessage & kKeepBits) | targetKey;
            slot->BackwardMessage = (slot->BackwardMessage & kKeepBits) | targetKey;
        }
    }
}

}  // namespace timer
