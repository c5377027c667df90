/*
 * Keeps the installed platform table, falling back to the native one while it is null, and
 * supplies shared wait helpers.
 */
#include "engine/platform.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace timer {

namespace {
std::atomic<const PlatformOps*> current{nullptr};
}

const PlatformOps* CurrentPlatform() noexcept {
    // Pairs with the release store in InstallPlatform, so a table filled before installing is seen
    // filled.
    const PlatformOps* p = current.load(std::memory_order_acquire);
    return p ? p : NativePlatform();
}

void SleepingPause(uint32_t round) noexcept {
    constexpr uint32_t kFirstUs = 20, kLongestUs = 1000;
    // Round 5 gives 640 us, round 6 would give 1280; testing first also keeps large rounds from
    // overshifting.
    const uint32_t us = round >= 6 ? kLongestUs : std::min(kLongestUs, kFirstUs << round);
    std::this_thread::sleep_for(std::chrono::microseconds(us));
}

void NapOnWord(std::atomic<uint32_t>* word, uint32_t expected) noexcept {
    if (word->load(std::memory_order_relaxed) == expected)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
}

void NoWordToWake(std::atomic<uint32_t>*) noexcept {}

void InstallPlatform(const PlatformOps* ops) noexcept {
    current.store(ops, std::memory_order_release);
}

}  // namespace timer
