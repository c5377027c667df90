// A bounded queue for many producers and one consumer, without locks.
//
// Producers may run on a timer tick, on a MIDI system's real-time thread or
// in a host's callback, sometimes at once; they may neither block nor
// allocate.  They push here; one thread of the owner's takes.  Each cell
// carries a sequence number that tells producers and the consumer whose
// turn it is, so neither side needs a lock.
//
// Header-only and free of the library's internals, so that the library and
// the programs built on its public header can both use it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace lockfree {

template <typename T>
class MpscQueue {
public:
    // `capacity` is rounded up to a power of two.
    explicit MpscQueue(size_t capacity) {
        size_t n = 1;
        while (n < capacity) n <<= 1;
        mask_ = n - 1;
        cells_.reset(new Cell[n]);
        for (size_t i = 0; i < n; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
    }

    // False when full.  Tick: yes.
    bool Push(const T& value) noexcept {
        size_t pos = tail_.load(std::memory_order_relaxed);
        for (;;) {
            Cell& c = cells_[pos & mask_];
            const size_t seq = c.seq.load(std::memory_order_acquire);
            const intptr_t diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos);
            if (diff == 0) {
                if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    c.value = value;
                    c.seq.store(pos + 1, std::memory_order_release);
                    return true;
                }
            } else if (diff < 0) {
                return false;
            } else {
                pos = tail_.load(std::memory_order_relaxed);
            }
        }
    }

    // Consumer only: the oldest value, or null when none is ready.  It
    // stays in the queue until Pop.
    const T* Front() noexcept {
        const size_t pos = head_.load(std::memory_order_relaxed);
        Cell& c = cells_[pos & mask_];
        if (c.seq.load(std::memory_order_acquire) != pos + 1) return nullptr;
        return &c.value;
    }
    // Consumer only, after Front gave a value.
    void Pop() noexcept {
        const size_t pos = head_.load(std::memory_order_relaxed);
        cells_[pos & mask_].seq.store(pos + mask_ + 1, std::memory_order_release);
        head_.store(pos + 1, std::memory_order_release);
    }
    // Consumer only: takes the oldest value; false when none is ready.
    bool Pop(T* out) noexcept {
        const T* front = Front();
        if (!front) return false;
        *out = *front;
        Pop();
        return true;
    }
    // Any thread: everything pushed so far has been taken.
    bool Drained() const noexcept {
        return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire);
    }

private:
    struct Cell {
        std::atomic<size_t> seq;
        T value;
    };
    size_t mask_ = 0;
    std::unique_ptr<Cell[]> cells_;
    alignas(64) std::atomic<size_t> tail_{0};
    alignas(64) std::atomic<size_t> head_{0};
};

}  // namespace lockfree
