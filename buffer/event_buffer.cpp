// The circular event buffer: allocation, puts, takes, looks and turns.
//
// Concurrency.  A play buffer is filled on the host's thread while the timer
// thread takes from it; a record buffer is filled on the MIDI-input thread
// while the host's thread takes from it; the host may also read the header
// at any time.  Each operation runs as one unit against the others.
//
// Two locks, one 32-bit word each in the header block right after the
// public header (BufferHeaderBlock), so the layout the host sees is
// untouched.  The buffer lock is held by every operation but the takes; the
// take lock by the takes and by everything that moves the cursor, the
// direction or the slots under a take (BufferTakeGuard: clear, turns,
// re-routing, the host's GetEvent).  A put and a take thus run at once, and
// stay correct because they write different fields.  While the direction
// holds (it changes only under both locks), a put on the current side
// writes its slot and its putting end and then raises its side's count with
// a release; a take reads that count with an acquire before it reads a
// slot, and writes only the cursor, the count behind it and the far end,
// where its history drops.  The two counts that both change (the current
// side's and StoredCount) change by atomic read-modify-writes.  The first
// put into an empty buffer writes both ends; no take runs then, since both
// counts are 0 until its release.
//
// Why the tick cannot be starved: the host's puts, polls and peeks hold
// only the buffer lock, which the tick never needs for a take.  Only a host
// that turns, clears or takes from the play buffer itself holds the take
// lock, for a few dozen instructions; when it is preempted inside, the tick
// leaves the look for the next tick.  The tick only tries the take lock
// (BufferTryGuard, a bounded spin), because the timer thread runs at
// real-time priority: waiting for a lower-priority holder would be priority
// inversion.  Every other thread spins and then sleeps in the kernel until
// the holder lets go, which lets a holder of any priority run.  Unlocking
// is one exchange, plus a wake when a thread sleeps on the lock; nothing
// here allocates or waits on the tick.
//
// Positions are slot addresses inside the slot block; every step goes
// through Forward/Back below, which wrap at the block's ends without ever
// forming an address outside it.
//
// Freeing.  The engine keeps the addresses of the play and record buffers.
// FreeCircularBuffer first takes the buffer out of those (BufferUse, in
// buffer_use.cpp) and waits for the engine's users in flight, so that
// neither the tick nor the input handler touches the memory once released.

#include "buffer/event_buffer.h"

#include <cstring>
#include <memory>
#include <new>

#include "engine/clock.h"
#include "engine/export.h"
#include "engine/platform.h"

namespace timer {

namespace {

constexpr uint32_t kEventBytes = sizeof(EventRecord);
constexpr uint32_t kHeaderBlockBytes = sizeof(BufferHeaderBlock);
// Slots whose block size still fits in 32 bits.
constexpr uint32_t kMaxCapacity = 0xFFFFFFFFu / kEventBytes;

// The header is the first member of a standard-layout block, so the two
// addresses are interchangeable.
std::atomic<uint32_t>& LockWord(CircularBuffer* buf) noexcept {
    return reinterpret_cast<BufferHeaderBlock*>(buf)->lock;
}
std::atomic<uint32_t>& TakeLockWord(CircularBuffer* buf) noexcept {
    return reinterpret_cast<BufferHeaderBlock*>(buf)->takeLock;
}

inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The lock word: 0 free, 1 held, 2 held and another thread may sleep on it.
constexpr uint32_t kFree = 0, kHeld = 1, kSleepers = 2;
// Spins before the tick gives up, or before another thread sleeps: about
// 3 us (a pause takes some 30 ns on this machine), far longer than a
// running holder keeps the lock.
constexpr int kSpins = 100;

// One bounded spin for a lock word; true when taken.  Tick: yes.
bool TryLockWord(std::atomic<uint32_t>& word) noexcept {
    for (int spins = 0; spins < kSpins; ++spins) {
        uint32_t expected = kFree;
        if (word.load(std::memory_order_relaxed) == kFree &&
            word.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                         std::memory_order_relaxed))
            return true;
        CpuRelax();
    }
    return false;
}

// Not for the tick: sleeps in the kernel while the holder runs, whatever
// the priorities.
void LockWord(std::atomic<uint32_t>& word) noexcept {
    if (TryLockWord(word)) return;
    while (word.exchange(kSleepers, std::memory_order_acquire) != kFree) os::WaitOnWord(word, kSleepers);
}

// One exchange; a system call (a wake, which never waits) only when a
// thread sleeps on the lock.  Tick: yes.
void UnlockWord(std::atomic<uint32_t>& word) noexcept {
    if (word.exchange(kFree, std::memory_order_release) == kSleepers) os::WakeWord(word);
}

// One slot forward and one back, with the ring's wrap.  Tick: yes.
inline EventRecord* Forward(const CircularBuffer* b, EventRecord* p) noexcept {
    ++p;
    return p == b->DataEnd ? b->DataStart : p;
}
inline EventRecord* Back(const CircularBuffer* b, EventRecord* p) noexcept {
    return p == b->DataStart ? b->DataEnd - 1 : p - 1;
}

// The slot at the putting end of the current side; null when it is empty.
// The caller holds the buffer lock, so no put moves that end; a take may
// take that event meanwhile, and the slot still holds it.  Tick: yes.
const EventRecord* LastPutSlotLocked(CircularBuffer* b) noexcept {
    // Relaxed: the lock orders this against the puts that wrote the slot.
    if (LoadDirection(b) > 0)
        return Shared(b->ForwardCount).load(std::memory_order_relaxed) == 0 ? nullptr
                                                                            : Back(b, b->ForwardEnd);
    return Shared(b->BackwardCount).load(std::memory_order_relaxed) == 0 ? nullptr
                                                                         : Forward(b, b->BackwardEnd);
}

// Wrapping negation: -INT32_MIN stays INT32_MIN instead of overflowing.
inline int32_t Negate(int32_t v) noexcept {
    return static_cast<int32_t>(0u - static_cast<uint32_t>(v));
}

// Memory of the slot block.  At least one byte, so that a zero-slot buffer
// does not depend on how the platform treats empty blocks.
inline uint32_t SlotBlockBytes(uint32_t capacity) noexcept {
    return capacity == 0 ? 1u : capacity * kEventBytes;
}

}  // namespace

BufferGuard::BufferGuard(CircularBuffer* buf) noexcept : buf_(buf) {
    if (buf_) LockWord(LockWord(buf_));
}

BufferGuard::~BufferGuard() {
    if (buf_) UnlockWord(LockWord(buf_));
}

// The take lock never has sleepers: besides the tick, which only tries, at
// most one thread waits for it, the one that holds the buffer lock, and it
// pauses in the platform's short sleeps instead.  So its unlock is a plain
// release store, the cheapest on the tick.
BufferTakeGuard::BufferTakeGuard(CircularBuffer* buf) noexcept : buf_(buf) {
    if (!buf_) return;
    LockWord(LockWord(buf_));
    SleepingWait wait;
    while (!TryLockWord(TakeLockWord(buf_))) wait.Pause();
}

BufferTakeGuard::~BufferTakeGuard() {
    if (!buf_) return;
    // Release: the holder's writes happen before the next holder's reads.
    TakeLockWord(buf_).store(kFree, std::memory_order_release);
    UnlockWord(LockWord(buf_));
}

BufferTryGuard::BufferTryGuard(CircularBuffer* buf) noexcept
    : buf_(TryLockWord(TakeLockWord(buf)) ? buf : nullptr) {}

BufferTryGuard::~BufferTryGuard() {
    // Release: as in ~BufferTakeGuard.
    if (buf_) TakeLockWord(buf_).store(kFree, std::memory_order_release);
}

int32_t LoadDirection(const CircularBuffer* buf) noexcept {
    // Relaxed: a reader under either lock is ordered with the writer by that
    // lock; the tick's first look needs no more than some recent value.
    return Shared(buf->Direction).load(std::memory_order_relaxed);
}

uint32_t CurrentSideCountLocked(const CircularBuffer* buf) noexcept {
    // Relaxed: a count alone; whoever reads a slot after it uses acquire.
    return Shared(LoadDirection(buf) > 0 ? buf->ForwardCount : buf->BackwardCount)
        .load(std::memory_order_relaxed);
}

bool IsFullLocked(const CircularBuffer* buf) noexcept {
    return CurrentSideCountLocked(buf) >= buf->SideLimit;
}

bool TakeAndTurnForwardLocked(CircularBuffer* buf, EventRecord* out) noexcept {
    if (LoadDirection(buf) == 1) {
        GetEventLocked(buf, out);
        return true;
    }
    // A put reads the direction under the buffer lock to choose its side.
    if (!TryLockWord(LockWord(buf))) return false;
    GetEventLocked(buf, out);
    Shared(buf->Direction).store(1, std::memory_order_relaxed);  // the unlock publishes it
    UnlockWord(LockWord(buf));
    return true;
}

void PutEventLocked(CircularBuffer* b, const EventRecord* ev) noexcept {
    const EventRecord e = *ev;  // ev may point into the slot block itself
    // Relaxed: a take moves one of the ends only while the buffer is not
    // empty, and then the ends never meet.
    const bool endsMet = Shared(b->ForwardEnd).load(std::memory_order_relaxed) ==
                         Shared(b->BackwardEnd).load(std::memory_order_relaxed);
    b->PutFailed = 0;
    // Acquire: pairs with the release of a history drop, so that a slot
    // freed there is written only after the take's last read of it.  A value
    // read before a drop only fails a put that would have fitted a moment
    // later.
    if (Shared(b->StoredCount).load(std::memory_order_acquire) >= b->Capacity) {
        b->PutFailed = 1;
        return;
    }
    const int32_t dir = LoadDirection(b);
    // Stopped and not empty: neither side takes it, and the host must learn
    // that the event was not stored.
    if (!endsMet && dir == 0) {
        b->PutFailed = 1;
        return;
    }
    if (endsMet) {
        // Both counts are 0, so both sides pass or fail the limit together,
        // and no take runs until a count is raised.
        if (b->SideLimit == 0) {
            b->PutFailed = 1;
            return;
        }
        EventRecord* slot = b->ForwardEnd;
        *slot = e;
        Shared(b->ForwardEnd).store(Forward(b, slot), std::memory_order_relaxed);
        Shared(b->BackwardEnd).store(Back(b, slot), std::memory_order_relaxed);
        Shared(b->StoredCount).fetch_add(2, std::memory_order_relaxed);
        // Release, the current side's count last: a take that reads it sees
        // the slot, both ends and the other count.
        const bool forward = dir > 0;
        Shared(forward ? b->BackwardCount : b->ForwardCount).fetch_add(1, std::memory_order_release);
        Shared(forward ? b->ForwardCount : b->BackwardCount).fetch_add(1, std::memory_order_release);
        return;
    }
    const bool forward = dir > 0;
    uint32_t& count = forward ? b->ForwardCount : b->BackwardCount;
    // Relaxed: only takes lower it meanwhile; an old value fails a put
    // that would have fitted a moment later.
    if (Shared(count).load(std::memory_order_relaxed) >= b->SideLimit) {
        b->PutFailed = 1;
        return;
    }
    EventRecord*& end = forward ? b->ForwardEnd : b->BackwardEnd;
    *end = e;
    // Relaxed: the take does not read this end while it takes on this side;
    // the count's release below publishes it with the slot.
    Shared(end).store(forward ? Forward(b, end) : Back(b, end), std::memory_order_relaxed);
    Shared(b->StoredCount).fetch_add(1, std::memory_order_relaxed);
    // Release: publishes the slot to the take, which reads the count with
    // acquire before it reads a slot.
    Shared(count).fetch_add(1, std::memory_order_release);
}

uint32_t GetEventLocked(CircularBuffer* b, EventRecord* out) noexcept {
    if (!b || !out) return 0;
    const bool forward = LoadDirection(b) > 0;
    uint32_t& from = forward ? b->ForwardCount : b->BackwardCount;
    uint32_t& to = forward ? b->BackwardCount : b->ForwardCount;
    // Acquire: pairs with the put's release, so the slot, the ends and the
    // other count of the puts counted are visible below.  StoredCount is 0
    // exactly when this count is (fresh or cleared: nothing on either side).
    if (Shared(from).load(std::memory_order_acquire) == 0) return 0;
    // The cursor and the end behind it are the take's own while the
    // direction holds: relaxed.
    EventRecord* cursor = Shared(b->Cursor).load(std::memory_order_relaxed);
    if (forward) {
        cursor = Forward(b, cursor ? cursor : Shared(b->BackwardEnd).load(std::memory_order_relaxed));
    } else {
        cursor = Back(b, cursor ? cursor : Shared(b->ForwardEnd).load(std::memory_order_relaxed));
    }
    *out = *cursor;
    // The count first, then the cursor: a look under the buffer lock reads
    // the cursor and then the count, so one that finds the new cursor finds
    // the lower count too.  Relaxed: lowering the count frees no slot (the
    // event is history now); the cursor's release orders it for the look.
    Shared(from).fetch_sub(1, std::memory_order_relaxed);
    Shared(b->Cursor).store(cursor, std::memory_order_release);
    // The side behind the cursor is written only by the take while the
    // direction holds (and by the first put, seen through the acquire): a
    // plain increment, stored atomically for the host's looks.
    uint32_t behind = Shared(to).load(std::memory_order_relaxed) + 1;
    Shared(to).store(behind, std::memory_order_relaxed);
    EventRecord*& farEnd = forward ? b->BackwardEnd : b->ForwardEnd;
    while (behind > b->HistoryLimit) {
        --behind;
        Shared(to).store(behind, std::memory_order_relaxed);
        // Release: a look that finds the far end moved then finds the
        // cursor moved off null, which it checks.
        Shared(farEnd).store(forward ? Forward(b, farEnd) : Back(b, farEnd), std::memory_order_release);
        // Release: the dropped slot may be written by the next put that
        // reads StoredCount (acquire) after this.
        Shared(b->StoredCount).fetch_sub(1, std::memory_order_release);
    }
    return 1;
}

int32_t GetNextTimeLocked(CircularBuffer* b, EventRecord* out) noexcept {
    if (!b) return -1;
    const bool forward = LoadDirection(b) > 0;
    const uint32_t& from = forward ? b->ForwardCount : b->BackwardCount;
    for (;;) {
        // Under the buffer lock a take may run meanwhile.  The cursor is
        // read before the count, and a take lowers the count before it
        // moves the cursor: a count still above 0 then was above 0 at the
        // cursor's time too (only takes change it under that lock), so the
        // slot after that cursor held the next event then, and no put has
        // overwritten it since.  Acquire: pairs with the take's release of
        // the cursor (under the take lock the cursor is the caller's own).
        const EventRecord* cursor = Shared(b->Cursor).load(std::memory_order_acquire);
        // Acquire: as in GetEventLocked, for the tick, which holds only the
        // take lock while puts run.
        if (Shared(from).load(std::memory_order_acquire) == 0) return -1;
        // Acquire: pairs with a history drop's release (see below).
        const EventRecord* base =
            cursor ? cursor
                   : Shared(forward ? b->BackwardEnd : b->ForwardEnd).load(std::memory_order_acquire);
        auto* at = const_cast<EventRecord*>(base);
        const EventRecord copy = *(forward ? Forward(b, at) : Back(b, at));
        // A first take, moving the cursor off null, may also have dropped
        // the end read here: look again.
        if (!cursor && Shared(b->Cursor).load(std::memory_order_relaxed) != nullptr) continue;
        if (out) *out = copy;
        return TickToMs(copy.Tick);
    }
}

}  // namespace timer

using namespace timer;

TIMER_EXPORT CircularBuffer* TIMERAPI AllocCircularBuffer(UINT count) noexcept {
    // The slot block size is a 32-bit quantity; refuse before allocating.
    if (count > kMaxCapacity) return nullptr;
    const uint32_t dataBytes = SlotBlockBytes(count);

    const uintptr_t headerMemory = os::MemAlloc(kHeaderBlockBytes);
    if (!headerMemory) return nullptr;
    void* headerAddress = os::MemLock(headerMemory);
    if (!headerAddress) {
        os::MemFree(headerMemory);
        return nullptr;
    }
    os::MemPin(headerAddress, kHeaderBlockBytes);

    const uintptr_t dataMemory = os::MemAlloc(dataBytes);
    void* dataAddress = dataMemory ? os::MemLock(dataMemory) : nullptr;
    if (!dataAddress) {
        if (dataMemory) os::MemFree(dataMemory);
        os::MemUnpin(headerAddress, kHeaderBlockBytes);
        os::MemUnlock(headerMemory);
        os::MemFree(headerMemory);
        return nullptr;
    }
    os::MemPin(dataAddress, dataBytes);
    // Never-written slots read as zeros rather than old memory; this also
    // touches every page of the block once, here and not on the tick.
    std::memset(dataAddress, 0, dataBytes);

    auto* block = ::new (headerAddress) BufferHeaderBlock{};
    CircularBuffer* b = &block->header;
    auto* slots = static_cast<EventRecord*>(dataAddress);
    b->PutFailed = 0;
    b->Capacity = count;
    b->StoredCount = 0;
    b->DataStart = slots;
    b->DataEnd = slots + count;
    b->ForwardEnd = slots;
    b->BackwardEnd = slots;
    b->Cursor = nullptr;
    b->SideLimit = count >> 2;
    b->HistoryLimit = count / 3;
    b->BackwardCount = 0;
    b->ForwardCount = 0;
    b->Direction = 1;
    b->PendingPeriod = 0;
    b->PendingTakenEvent = 0;
    b->PendingInputEvent = 0;
    b->TakenBacklog = 0;
    b->HeaderMemory = headerMemory;
    b->DataMemory = dataMemory;
    // Publish the fields above to the first thread that takes either lock.
    block->lock.store(0, std::memory_order_release);
    block->takeLock.store(0, std::memory_order_release);
    return b;
}

bool timer::ReleaseBufferMemory(CircularBuffer* buf, bool wait, uintptr_t* result) noexcept {
    EventRecord* dataAddress;
    uint32_t dataBytes;
    uintptr_t dataMemory, headerMemory;
    auto read = [&] {
        dataAddress = buf->DataStart;
        dataBytes = SlotBlockBytes(buf->Capacity);
        dataMemory = buf->DataMemory;
        headerMemory = buf->HeaderMemory;
    };
    if (wait) {
        // Waits out an operation still running on another thread.
        BufferTakeGuard guard(buf);
        read();
    } else {
        // Both locks tried: a buffer still held is released by a later look.
        if (!TryLockWord(LockWord(buf))) return false;
        const bool held = TryLockWord(TakeLockWord(buf));
        if (held) {
            read();
            // Release: as in ~BufferTakeGuard.
            TakeLockWord(buf).store(kFree, std::memory_order_release);
        }
        UnlockWord(LockWord(buf));
        if (!held) return false;
    }
    os::MemUnpin(dataAddress, dataBytes);
    os::MemUnlock(dataMemory);
    os::MemFree(dataMemory);

    std::destroy_at(reinterpret_cast<BufferHeaderBlock*>(buf));
    os::MemUnpin(buf, kHeaderBlockBytes);
    os::MemUnlock(headerMemory);
    const uintptr_t r = os::MemFree(headerMemory);
    if (result) *result = r;
    return true;
}

TIMER_EXPORT UINT_PTR TIMERAPI FreeCircularBuffer(CircularBuffer* buf) noexcept {
    if (!buf) return 0;
    // No engine user can reach the buffer after this; from inside a
    // callback the last user releases it.
    uintptr_t result = 0;
    if (DetachBufferFromEngine(buf)) ReleaseBufferMemory(buf, true, &result);
    return result;
}

TIMER_EXPORT CircularBuffer* TIMERAPI ClearCircularBuffer(CircularBuffer* buf) noexcept {
    if (!buf) return nullptr;
    BufferTakeGuard guard(buf);
    // Relaxed: no put or take runs under both locks; their unlocks publish.
    constexpr auto kOrder = std::memory_order_relaxed;
    buf->PutFailed = 0;
    Shared(buf->StoredCount).store(0, kOrder);
    Shared(buf->ForwardEnd).store(buf->DataStart, kOrder);
    Shared(buf->BackwardEnd).store(buf->DataStart, kOrder);
    Shared(buf->Cursor).store(nullptr, kOrder);
    Shared(buf->BackwardCount).store(0, kOrder);
    Shared(buf->ForwardCount).store(0, kOrder);
    return buf;
}

TIMER_EXPORT UINT TIMERAPI IsBufFull(CircularBuffer* buf) noexcept {
    if (!buf) return 0;
    BufferGuard guard(buf);
    return IsFullLocked(buf) ? 1u : 0u;
}

TIMER_EXPORT UINT TIMERAPI IsBufEmpty(CircularBuffer* buf) noexcept {
    // No buffer holds no event: a host loop that takes events until the
    // buffer is empty ends at once.
    if (!buf) return 1;
    BufferGuard guard(buf);
    return CurrentSideCountLocked(buf) == 0 ? 1u : 0u;
}

void timer::PutEventGuarded(CircularBuffer* buf, const EventRecord& ev) noexcept {
    BufferGuard guard(buf);
    PutEventLocked(buf, &ev);
}

TIMER_EXPORT CircularBuffer* TIMERAPI PutEvent(CircularBuffer* buf, const EventRecord* event) noexcept {
    if (!buf || !event) return nullptr;
    PutEventGuarded(buf, *event);
    return buf;
}

TIMER_EXPORT UINT TIMERAPI GetEvent(CircularBuffer* buf, EventRecord* out) noexcept {
    if (!buf || !out) return 0;
    BufferTakeGuard guard(buf);
    return GetEventLocked(buf, out);
}

TIMER_EXPORT int32_t TIMERAPI GetNextTime(CircularBuffer* buf, EventRecord* out) noexcept {
    if (!buf) return -1;
    BufferGuard guard(buf);
    return GetNextTimeLocked(buf, out);
}

TIMER_EXPORT int32_t TIMERAPI GetLastPutTime(CircularBuffer* buf) noexcept {
    if (!buf) return 0;
    BufferGuard guard(buf);
    const EventRecord* slot = LastPutSlotLocked(buf);
    if (slot) return slot->Tick;
    return LoadDirection(buf) > 0 ? 0 : 0x7fffffff;
}

TIMER_EXPORT EventRecord* TIMERAPI GetLastPutEvent(CircularBuffer* buf, EventRecord* out) noexcept {
    if (!buf || !out) return nullptr;
    BufferGuard guard(buf);
    const EventRecord* slot = LastPutSlotLocked(buf);
    if (!slot) return nullptr;
    *out = *slot;
    return out;
}

TIMER_EXPORT UINT TIMERAPI ChangeDir(CircularBuffer* buf) noexcept {
    if (!buf) return 0;
    BufferTakeGuard guard(buf);
    EventRecord scratch;
    const uint32_t taken = GetEventLocked(buf, &scratch);
    // Relaxed: under both locks; their unlocks publish it.
    Shared(buf->Direction).store(Negate(LoadDirection(buf)), std::memory_order_relaxed);
    return taken;
}

TIMER_EXPORT int32_t TIMERAPI CBufGetDir(CircularBuffer* buf) noexcept {
    if (!buf) return 0;
    BufferGuard guard(buf);
    return LoadDirection(buf);
}

TIMER_EXPORT int32_t TIMERAPI CBufSetDir(CircularBuffer* buf, int32_t direction) noexcept {
    if (!buf) return 0;
    BufferTakeGuard guard(buf);
    // Relaxed: under both locks; their unlocks publish it.
    Shared(buf->Direction).store(direction, std::memory_order_relaxed);
    return direction;
}
