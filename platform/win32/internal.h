// The services of the win32 platform, gathered into one table by
// platform.cpp.  Meanings are those of the PlatformOps entries of the same
// name (engine/platform.h).  Sys*: the system's own function, passed
// through with its result codes; the periodic timer alone is the library's
// own, over the system's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/platform.h"

namespace timer::win32 {

// Clock and periodic timer over the multimedia timer (clock_timer.cpp).
uint32_t SysTimeGetTime() noexcept;
uint32_t SysTimeGetDevCaps(TimerCaps* caps) noexcept;
uint32_t SysTimeBeginPeriod(uint32_t periodMs) noexcept;
uint32_t SysTimeEndPeriod(uint32_t periodMs) noexcept;
uint32_t TimeSetEvent(uint32_t periodMs, uint32_t resolution, TimerCallback cb, uintptr_t user) noexcept;
uint32_t TimeKillEvent(uint32_t id) noexcept;

// MIDI outputs (midi_out.cpp).
uint32_t SysMidiOutGetNumDevs() noexcept;
uint32_t SysMidiOutGetDevCaps(uintptr_t idOrHandle, MIDIOUTCAPSA* caps, uint32_t capsSize) noexcept;
uint32_t SysMidiOutOpen(uintptr_t* handle, uint32_t id, uintptr_t callback, uintptr_t instance,
                        uint32_t flags) noexcept;
uint32_t SysMidiOutClose(uintptr_t handle) noexcept;
uint32_t SysMidiOutReset(uintptr_t handle) noexcept;
uint32_t SysMidiOutShortMsg(uintptr_t handle, uint32_t message) noexcept;
uint32_t SysMidiOutGetVolume(uintptr_t handle, uint32_t* volume) noexcept;
uint32_t SysMidiOutSetVolume(uintptr_t handle, uint32_t volume) noexcept;

// MIDI inputs (midi_in.cpp).
uint32_t SysMidiInGetNumDevs() noexcept;
uint32_t SysMidiInGetDevCaps(uintptr_t id, MIDIINCAPSA* caps, uint32_t capsSize) noexcept;
uint32_t SysMidiInOpen(uintptr_t* handle, uint32_t id, MidiInCallback cb, uintptr_t instance,
                       uint32_t flags) noexcept;
uint32_t SysMidiInStart(uintptr_t handle) noexcept;
uint32_t SysMidiInStop(uintptr_t handle) noexcept;
uint32_t SysMidiInReset(uintptr_t handle) noexcept;
uint32_t SysMidiInClose(uintptr_t handle) noexcept;

// Host window (host_window.cpp).
void SysPostMessage(HWND window, uint32_t message, uint32_t wParam, uint32_t lParam) noexcept;
// A tick's batch of posts: the system's queue looks the window up and stamps
// the time itself, so each post goes alone.
void* SysBeginPosts(HWND window) noexcept;
void SysPostBatched(void* batch, HWND window, uint32_t message, uint32_t wParam, uint32_t lParam,
                    uint32_t timeMs) noexcept;
void SysEndPosts(void* batch) noexcept;
bool SysIsMessageWaiting(HWND window, uint32_t message) noexcept;

// Pinned memory and records (memory.cpp).
uintptr_t SysMemAlloc(uint32_t size) noexcept;
void* SysMemLock(uintptr_t memory) noexcept;
void SysMemPin(void* address, uint32_t size) noexcept;
void SysMemUnpin(void* address, uint32_t size) noexcept;
void SysMemUnlock(uintptr_t memory) noexcept;
uintptr_t SysMemFree(uintptr_t memory) noexcept;
void* SysHeapAlloc(size_t size) noexcept;
void SysHeapFree(void* p) noexcept;

}  // namespace timer::win32
