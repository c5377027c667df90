// 32-bit signed arithmetic that wraps, as the engine's times and counters do
// (the platform clock wraps at 32 bits).  Done in unsigned arithmetic so that
// it is defined behaviour.  Tick: yes.
#pragma once

#include <cstdint>

namespace timer {

constexpr int32_t WrapAdd(int32_t a, int32_t b) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
constexpr int32_t WrapSub(int32_t a, int32_t b) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
constexpr int32_t WrapMul(int32_t a, int32_t b) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

}  // namespace timer
