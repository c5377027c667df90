// Internal interface of the circular event buffer.
//
// The exported operations (timer.h) each take the buffer's lock, so that
// every operation runs as one unit against the others on the same buffer.
// The lock lives in the header block right after the 76-byte public header,
// where the host never looks.  It is a short spin lock: every critical
// section is constant time (or bounded by the capacity, for re-routing).
// The tick never waits for it: it takes it with BufferTryGuard, which gives
// up after a few microseconds, and leaves the work for the next tick.  The
// *Locked functions assume the caller holds the lock.  The lock is not
// recursive: never call an export on a buffer while holding its guard.
#pragma once

#include <atomic>
#include <cstdint>

#include "timer.h"

namespace timer {

struct ThreadMark;

// The header block as allocated: the public header, then the lock word.
// Pinned over its whole length.
struct BufferHeaderBlock {
    CircularBuffer header;
    std::atomic<uint32_t> lock;
    // Set by FreeCircularBuffer; the memory stays until the engine's last
    // user of it has left (buffer/buffer_use.cpp), linked by nextFree.
    std::atomic<bool> freed;
    BufferHeaderBlock* nextFree;
};

// RAII holder of one buffer's lock: spins a little, then sleeps in the
// kernel until the holder lets go, so that a holder of lower priority gets
// to run.  Not for the tick.  A null buffer is allowed and takes nothing.
class BufferGuard {
public:
    explicit BufferGuard(CircularBuffer* buf) noexcept;
    ~BufferGuard();
    BufferGuard(const BufferGuard&) = delete;
    BufferGuard& operator=(const BufferGuard&) = delete;

private:
    CircularBuffer* buf_;
};

// The tick's holder: spins for a bounded time and, when the lock is still
// held (its holder preempted, or re-routing a long buffer), holds nothing;
// Held() tells which.  Never sleeps, never calls the system.  buf must not
// be null.  Tick: yes.
class BufferTryGuard {
public:
    explicit BufferTryGuard(CircularBuffer* buf) noexcept;
    ~BufferTryGuard();
    BufferTryGuard(const BufferTryGuard&) = delete;
    BufferTryGuard& operator=(const BufferTryGuard&) = delete;
    bool Held() const noexcept { return buf_ != nullptr; }

private:
    CircularBuffer* buf_;
};

// The operations, with the lock already held.  GetEventLocked (null buf or
// out: 0) and GetNextTimeLocked (null buf: -1) accept null; PutEventLocked
// needs both.  Tick: yes.
uint32_t GetEventLocked(CircularBuffer* buf, EventRecord* out) noexcept;
int32_t GetNextTimeLocked(CircularBuffer* buf, EventRecord* out) noexcept;
void PutEventLocked(CircularBuffer* buf, const EventRecord* ev) noexcept;
// PutEventLocked under the lock, taken here.  Tick: yes.
void PutEventGuarded(CircularBuffer* buf, const EventRecord& ev) noexcept;
// Count of the current side (forward when Direction > 0, else backward).
uint32_t CurrentSideCountLocked(const CircularBuffer* buf) noexcept;
// The test of IsBufFull: the current side holds SideLimit or more.
bool IsFullLocked(const CircularBuffer* buf) noexcept;

// Backlog step of the flow control (flag non-zero: +1, else -1), locked
// inside, and the same with the lock already held.  Tick: yes.
void BacklogStep(CircularBuffer* buf, bool flag) noexcept;
void BacklogStepLocked(CircularBuffer* buf, bool flag) noexcept;
// PendingPeriod / PendingInputEvent read and write under the lock.
int32_t ReadPendingPeriod(CircularBuffer* buf) noexcept;
void WritePendingPeriod(CircularBuffer* buf, int32_t v) noexcept;
// Sets PendingInputEvent to 1 when it was 0; true when it did (post then).
bool ClaimPendingInputEvent(CircularBuffer* buf) noexcept;

// Rewrites the port and channel of the queued events that address source,
// under the buffer's lock.  buf may be null.  Tick: yes.
void RerouteQueuedEvents(uint16_t source, CircularBuffer* buf, uint16_t target) noexcept;

// Protects the engine's own use of PlayBuffer and RecordBuffer against
// FreeCircularBuffer: a user opens one before it reads either field, and
// every read inside it publishes the buffer read (engine/thread_marks.h);
// FreeCircularBuffer empties the fields that name the buffer, and the
// buffer's memory is released only once no use has it published.  Nests.
// Tick: yes (never waits, never allocates; the last use out releases a
// buffer that a callback freed meanwhile).
class BufferUse {
public:
    BufferUse() noexcept;
    // An export's hold on buffers the host gave it (either may be null),
    // published at once: a device procedure it calls before it stores them
    // may free them, and the memory then stays until the hold ends, so
    // that the export can see the buffer freed (BufferFreed) and store
    // nothing.  No callback hold: the export's own closes still wait.
    BufferUse(CircularBuffer* given, CircularBuffer* alsoGiven) noexcept;
    ~BufferUse();
    BufferUse(const BufferUse&) = delete;
    BufferUse& operator=(const BufferUse&) = delete;

private:
    ThreadMark* mark_;
    bool quiet_ = false;
};

// True when FreeCircularBuffer has been called on buf.  buf must be held
// by a use of the calling thread (or be null: false).  Tick: yes.
bool BufferFreed(CircularBuffer* buf) noexcept;
// buf, or null when it has been freed; same condition.  Tick: yes.
CircularBuffer* UnlessFreed(CircularBuffer* buf) noexcept;

// FreeCircularBuffer's half of BufferUse: marks buf freed and empties
// PlayBuffer and RecordBuffer where they name it.  True when the caller
// releases the memory now: on a thread outside every callback after a
// wait, sleeping, for the uses on other threads.  False when a callback
// freed it while a use still holds it: the last use out releases it.
bool DetachBufferFromEngine(CircularBuffer* buf) noexcept;
// The memory of a freed buffer given back; *result (may be null) is the
// platform's answer.  `wait`: false on the tick (the buffer's lock only
// tried); false returned when the lock was held and nothing was released.
bool ReleaseBufferMemory(CircularBuffer* buf, bool wait, uintptr_t* result) noexcept;

}  // namespace timer
