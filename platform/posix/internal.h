// The services of the posix platform (platform/services.h, the same for
// every platform), gathered into one table by platform.cpp.  Meanings are
// those of the PlatformOps entries of the same name (engine/platform.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/platform.h"

namespace timer::posix {

#include "platform/services.h"

// The posix notes on the services above.  The host window acts only on
// windows made by CreateHostWindow and not yet destroyed; any other value is
// ignored.  MIDI outputs (midi_out.cpp) and inputs (midi_in.cpp) run on the
// backend behind backend.h; any thread may call them.

// The deadline (ns on CLOCK_MONOTONIC) that the periodic-timer callback
// running on the calling thread serves; 0 on any other thread.  Deadlines
// sit TimerMarginNs() after a whole millisecond of timeGetTime's clock.
// Tick: yes.
int64_t CurrentDeadlineNs() noexcept;
// The whole millisecond (ns on CLOCK_MONOTONIC) that the callback running on
// the calling thread serves, when it woke less than a period after its
// deadline; 0 for a later wake and on any other thread.  Tick: yes.
int64_t CurrentDueNs() noexcept;
int64_t TimerMarginNs() noexcept;
// The stamp (us, TimeGetTimeUs's clock) that StampNextSends left for the
// sends of the tick running on the calling thread; 0 for none, another
// tick's, or on any other thread.  Tick: yes.
uint64_t CurrentSendStampUs() noexcept;

// A lock's sleep and wake on a word: futex wait and wake (clock_timer.cpp).
void WaitOnWord(std::atomic<uint32_t>* word, uint32_t expected) noexcept;
// Tick: yes (a wake never waits).
void WakeWord(std::atomic<uint32_t>* word) noexcept;

// The supported range of timer periods, in ms.
constexpr uint32_t kPeriodMin = 1;
constexpr uint32_t kPeriodMax = 1000000;

}  // namespace timer::posix
