// The open handles of one kind of device (outputs, inputs).
//
// A handle value is a tagged slot number with a generation, never an
// address, so that a stale or foreign value is recognised without being
// dereferenced, and never mistaken for a device number.  A slot's
// generation moves on at every open, so the value of a closed handle does
// not name the next handle opened in its slot.
//
//   value: tag (top four bits) | generation << 8 | slot
//   state: generation << 2 | phase (free, open, closing)
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace timer::posix {

template <class Entry, size_t kSlots>
class HandleRegistry {
    static_assert(kSlots <= 256, "a value keeps the slot in its low byte");

public:
    // The slot a value names, and the state that slot has while that handle
    // is open.
    struct Ref {
        size_t slot;
        uint32_t open;
    };

    explicit HandleRegistry(uint32_t tag) noexcept : tag_(tag) {}

    Entry& operator[](size_t slot) noexcept { return entries_[slot]; }

    // False for a value that names no slot of this kind.  Tick: yes.
    bool Decode(uintptr_t value, Ref* ref) const noexcept {
        if ((value & ~uintptr_t{0x0FFFFFFF}) != tag_) return false;
        const size_t slot = value & 0xFF;
        if (slot >= kSlots) return false;
        ref->slot = slot;
        ref->open = ((static_cast<uint32_t>(value >> 8) & kGenerationMask) << 2) | kOpen;
        return true;
    }

    // The handle is open now.  Tick: yes.
    bool IsOpen(const Ref& ref, std::memory_order order = std::memory_order_acquire) const noexcept {
        return states_[ref.slot].load(order) == ref.open;
    }

    // The entry of an open handle, or null.  Tick: yes.
    Entry* Find(uintptr_t value, Ref* ref) noexcept {
        return Decode(value, ref) && IsOpen(*ref) ? &entries_[ref->slot] : nullptr;
    }

    // A free slot, or kSlots when every one is taken.  Opens are serialised
    // by the caller's lock.
    size_t FreeSlot() const noexcept {
        size_t slot = 0;
        while (slot < kSlots && (states_[slot].load() & 3) != kFree) ++slot;
        return slot;
    }

    // Opens a free slot whose entry is filled in, under the slot's next
    // generation; the new handle's value.
    uint32_t Open(size_t slot) noexcept {
        std::atomic<uint32_t>& state = states_[slot];
        const uint32_t generation = (((state.load() >> 2) & kGenerationMask) + 1) & kGenerationMask;
        state.store((generation << 2) | kOpen, std::memory_order_release);
        return tag_ | (generation << 8) | static_cast<uint32_t>(slot);
    }

    // From open to closing, after which nothing finds the handle: false
    // when it is not open (a stale value, or another close came first).
    bool BeginClose(const Ref& ref) noexcept {
        uint32_t expected = ref.open;
        return states_[ref.slot].compare_exchange_strong(expected, (ref.open & ~3u) | kClosing,
                                                         std::memory_order_seq_cst);
    }
    // Frees the slot; its generation stays until the slot is opened again.
    void EndClose(const Ref& ref) noexcept {
        states_[ref.slot].store(ref.open & ~3u, std::memory_order_release);
    }

private:
    static constexpr uint32_t kGenerationMask = 0xFFFFF;
    static constexpr uint32_t kFree = 0, kOpen = 1, kClosing = 2;

    const uint32_t tag_;
    std::atomic<uint32_t> states_[kSlots] = {};
    Entry entries_[kSlots];
};

}  // namespace timer::posix
