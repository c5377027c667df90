// Relaxed<T>: a field shared between the host, timer and input threads.
//
// The engine takes no lock over its state: each field is read and written
// whole, atomically, with no ordering beyond what the field itself needs.
// This wrapper keeps the code reading like plain assignments while making
// every access a relaxed atomic one (so no torn values and no data races).
#pragma once

#include <atomic>

namespace timer {

template <class T>
class Relaxed {
public:
    constexpr Relaxed() noexcept : v_(T{}) {}
    constexpr Relaxed(T v) noexcept : v_(v) {}  // NOLINT: implicit on purpose
    Relaxed(const Relaxed&) = delete;
    Relaxed& operator=(const Relaxed&) = delete;

    operator T() const noexcept { return v_.load(std::memory_order_relaxed); }  // NOLINT
    T load() const noexcept { return v_.load(std::memory_order_relaxed); }
    Relaxed& operator=(T v) noexcept {
        v_.store(v, std::memory_order_relaxed);
        return *this;
    }
    T exchange(T v) noexcept { return v_.exchange(v, std::memory_order_acq_rel); }
    bool compareExchange(T& expected, T desired) noexcept {
        return v_.compare_exchange_strong(expected, desired, std::memory_order_acq_rel);
    }
    // Read-modify-write helpers for the integral fields.
    T fetchAdd(T d) noexcept { return v_.fetch_add(d, std::memory_order_relaxed); }
    T fetchOr(T d) noexcept { return v_.fetch_or(d, std::memory_order_relaxed); }
    T fetchAnd(T d) noexcept { return v_.fetch_and(d, std::memory_order_relaxed); }
    std::atomic<T>& atomic() noexcept { return v_; }

private:
    std::atomic<T> v_;
};

}  // namespace timer
