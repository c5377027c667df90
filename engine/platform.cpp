#include "engine/platform.h"

#include <atomic>

namespace timer {

namespace {
std::atomic<const PlatformOps*> current{nullptr};
}

const PlatformOps* CurrentPlatform() noexcept {
    const PlatformOps* p = current.load(std::memory_order_acquire);
    return p ? p : NativePlatform();
}

void InstallPlatform(const PlatformOps* ops) noexcept {
    current.store(ops, std::memory_order_release);
}

}  // namespace timer
