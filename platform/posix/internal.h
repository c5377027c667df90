// The services of the posix platform, gathered into one table by
// platform.cpp.  Meanings are those of the PlatformOps entries of the same
// name (engine/platform.h).
#pragma once

#include <atomic>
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
// The deadline (ns on CLOCK_MONOTONIC) that the periodic-timer callback
// running on the calling thread serves; 0 on any other thread.  Deadlines
// sit TimerMarginNs() after a whole millisecond of timeGetTime's clock.
// Tick: yes.
int64_t CurrentDeadlineNs() noexcept;
int64_t TimerMarginNs() noexcept;

// Host window (host_window.cpp).  Only windows made by CreateHostWindow
// and not yet destroyed are acted on; any other value is ignored.
void PostMessage(HWND window, uint32_t message, uint32_t wParam, uint32_t lParam) noexcept;
bool IsMessageWaiting(HWND window, uint32_t message) noexcept;
void* BeginPosts(HWND window) noexcept;
void PostBatched(void* batch, HWND window, uint32_t message, uint32_t wParam, uint32_t lParam,
                 uint32_t timeMs) noexcept;
void EndPosts(void* batch) noexcept;

// A lock's sleep and wake on a word: futex wait and wake (clock_timer.cpp).
void WaitOnWord(std::atomic<uint32_t>* word, uint32_t expected) noexcept;
// Tick: yes (a wake never waits).
void WakeWord(std::atomic<uint32_t>* word) noexcept;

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

// System MIDI outputs (midi_out.cpp) and inputs (midi_in.cpp), on the
// backend behind backend.h.  Any thread may call them.
uint32_t MidiOutGetNumDevs() noexcept;
uint32_t MidiOutGetDevCaps(uintptr_t idOrHandle, MIDIOUTCAPSA* caps, uint32_t capsSize) noexcept;
uint32_t MidiOutOpen(uintptr_t* handle, uint32_t id, uintptr_t callback, uintptr_t instance,
                     uint32_t flags) noexcept;
uint32_t MidiOutClose(uintptr_t handle) noexcept;
uint32_t MidiOutReset(uintptr_t handle) noexcept;
uint32_t MidiOutShortMsg(uintptr_t handle, uint32_t message) noexcept;
uint32_t MidiOutGetVolume(uintptr_t handle, uint32_t* volume) noexcept;
uint32_t MidiOutSetVolume(uintptr_t handle, uint32_t volume) noexcept;

uint32_t MidiInGetNumDevs() noexcept;
uint32_t MidiInGetDevCaps(uintptr_t id, MIDIINCAPSA* caps, uint32_t capsSize) noexcept;
uint32_t MidiInOpen(uintptr_t* handle, uint32_t id, MidiInCallback cb, uintptr_t instance,
                    uint32_t flags) noexcept;
uint32_t MidiInStart(uintptr_t handle) noexcept;
uint32_t MidiInStop(uintptr_t handle) noexcept;
uint32_t MidiInReset(uintptr_t handle) noexcept;
uint32_t MidiInClose(uintptr_t handle) noexcept;

}  // namespace timer::posix
