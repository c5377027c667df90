// A bounded queue for many producers and one consumer, without locks.
//
// The engine calls a custom device's procedures on its timer thread, on
// the MIDI-input thread and on the host's thread, sometimes at once; they
// may not block or allocate.  They push here; the device's own thread
// takes.  Each cell carries a sequence number that says whose turn it is.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace timerhost {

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

    // The consumer only.
    bool Pop(T* out) noexcept {
        const size_t pos = head_;
        Cell& c = cells_[pos & mask_];
        if (c.seq.load(std::memory_order_acquire) != pos + 1) return false;
        *out = c.value;
        c.seq.store(pos + mask_ + 1, std::memory_order_release);
        head_ = pos + 1;
        return true;
    }

private:
    struct Cell {
        std::atomic<size_t> seq;
        T value;
    };
    size_t mask_ = 0;
    std::unique_ptr<Cell[]> cells_;
    alignas(64) std::atomic<size_t> tail_{0};
    alignas(64) size_t head_ = 0;
};

// Nanoseconds on the clock that the output devices stamp messages with:
// the monotonic clock, or the one that SetDeviceClock puts in its place.
// Tick: yes.
uint64_t MonotonicNs() noexcept;
// An offline render stamps with the engine's simulated clock; null goes
// back to the monotonic clock.  Set it while no device sends.
void SetDeviceClock(uint64_t (*clock)() noexcept);

}  // namespace timerhost
