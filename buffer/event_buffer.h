// Internal interface of the circular event buffer.
//
// Two locks live in the header block right after the 76-byte public header,
// where the host never looks.  The buffer lock serialises every operation
// of the host's and input threads: puts, looks, direction changes.  The take
// lock serialises the takes (the tick's, and the host's own GetEvent) with
// what moves the cursor or the direction under them.  A put and a take run
// at once without either lock in common: the put writes only the putting
// end and publishes with its side count, the take writes only the cursor
// and the far end (event_buffer.cpp).  So the tick never needs the lock that
// a host holds while it puts, polls or peeks, and a host descheduled inside
// one of those never holds a due event back.  Both locks are short spin
// locks (every critical section constant time, or bounded by the capacity
// for re-routing).  The tick never waits for one: it tries the take lock
// with BufferTryGuard, which gives up after a few microseconds, and leaves
// the look for the next tick.  The *Locked functions say which lock they
// assume.  Neither lock is recursive: never call an export on a buffer
// while holding one of its guards.
#pragma once

#include <atomic>
#include <cstdint>

#include "timer.h"

namespace timer {

struct ThreadMark;

// Atomic access to a header field that a put, a take and the host's looks
// share (the header is the host's plain C struct).  Tick: yes.
template <class T>
inline std::atomic_ref<T> Shared(T& field) noexcept {
    return std::atomic_ref<T>(field);
}
template <class T>
inline std::atomic_ref<T> Shared(const T& field) noexcept {
    // Loads only: every header lives in writable memory.
    return std::atomic_ref<T>(const_cast<T&>(field));
}

// The header block as allocated: the public header, then the lock words.
// Pinned over its whole length.
struct BufferHeaderBlock {
    CircularBuffer header;
    std::atomic<uint32_t> lock;
    std::atomic<uint32_t> takeLock;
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

// RAII holder of both locks, the buffer lock first: for what changes the
// cursor, the direction or the slots under a take (clear, turns, the
// host's takes, re-routing).  Sleeps like BufferGuard.  Not for the tick.
// A null buffer is allowed and takes nothing.
class BufferTakeGuard {
public:
    explicit BufferTakeGuard(CircularBuffer* buf) noexcept;
    ~BufferTakeGuard();
    BufferTakeGuard(const BufferTakeGuard&) = delete;
    BufferTakeGuard& operator=(const BufferTakeGuard&) = delete;

private:
    CircularBuffer* buf_;
};

// The tick's holder of the take lock: spins for a bounded time and, when
// the lock is still held (a host turning or clearing the buffer, its thread
// preempted), holds nothing; Held() tells which.  Never sleeps, never calls
// the system.  buf must not be null.  Tick: yes.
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

// The operations.  GetEventLocked needs the take lock; PutEventLocked the
// buffer lock; GetNextTimeLocked either.  GetEventLocked (null buf or out:
// 0) and GetNextTimeLocked (null buf: -1) accept null; PutEventLocked needs
// both.  Tick: yes.
uint32_t GetEventLocked(CircularBuffer* buf, EventRecord* out) noexcept;
int32_t GetNextTimeLocked(CircularBuffer* buf, EventRecord* out) noexcept;
void PutEventLocked(CircularBuffer* buf, const EventRecord* ev) noexcept;
// PutEventLocked under the lock, taken here.  Tick: yes.
void PutEventGuarded(CircularBuffer* buf, const EventRecord& ev) noexcept;
// The direction, read at any time without a lock; it changes only under
// both locks (or the tick's turn to forward at a re-base marker).  Tick: yes.
int32_t LoadDirection(const CircularBuffer* buf) noexcept;
// Count of the current side (forward when Direction > 0, else backward),
// read at any time without a lock.  Tick: yes.
uint32_t CurrentSideCountLocked(const CircularBuffer* buf) noexcept;
// The test of IsBufFull: the current side holds SideLimit or more.
bool IsFullLocked(const CircularBuffer* buf) noexcept;
// Takes one event in the current direction and sets Direction to 1, when
// no put runs meanwhile: tries the buffer lock and gives up (false, nothing
// done) when another thread holds it.  The caller holds the take lock.
// Tick: yes.
bool TakeAndTurnForwardLocked(CircularBuffer* buf, EventRecord* out) noexcept;

// Backlog step of the flow control (flag non-zero: +1, else -1), locked
// inside, and the same as one atomic step that needs no lock (the tick's).
// Tick: yes.
void BacklogStep(CircularBuffer* buf, bool flag) noexcept;
void BacklogStepLocked(CircularBuffer* buf, bool flag) noexcept;
// Sets PendingPeriod when it was 0, in one atomic step; true when it did.
// Tick: yes.
bool ClaimPendingPeriod(CircularBuffer* buf) noexcept;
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
