// The non-MIDI services of the posix platform, gathered into one table by
// platform.cpp through internal.h.  Meanings are those of the PlatformOps
// entries of the same name (engine/platform.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/platform.h"

namespace timer::posix {

// Clock and periodic timer (clock_timer.cpp).
uint32_t TimeGetTime() noexcept;
uint32_t TimeGetDevCaps(TimerCaps* caps) noexcept;
uint32_t TimeBeginPeriod(uint32_t periodMs) noexcept;
uint32_t TimeEndPeriod(uint32_t periodMs) noexcept;
uint32_t TimeSetEvent(uint32_t periodMs, uint32_t resolution, TimerCallback cb, uintptr_t user) noexcept;
uint32_t TimeKillEvent(uint32_t id) noexcept;

// Host window (host_window.cpp).  Only windows made by CreateHostWindow
// and not yet destroyed are acted on; any other value is ignored.
void PostMessage(HWND window, uint32_t message, uint32_t wParam, uint32_t lParam) noexcept;
bool IsMessageWaiting(HWND window, uint32_t message) noexcept;

// Pinned memory and records (memory.cpp).
uintptr_t MemAlloc(uint32_t size) noexcept;
void* MemLock(uintptr_t memory) noexcept;
void MemPin(void* address, uint32_t size) noexcept;
void MemUnpin(void* address, uint32_t size) noexcept;
void MemUnlock(uintptr_t memory) noexcept;
uintptr_t MemFree(uintptr_t memory) noexcept;
void* HeapAlloc(size_t size) noexcept;
void HeapFree(void* p) noexcept;

// The supported range of timer periods, in ms.
constexpr uint32_t kPeriodMin = 1;
constexpr uint32_t kPeriodMax = 1000000;

}  // namespace timer::posix
