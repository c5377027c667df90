// The circular event buffer: allocation, puts, takes, looks and turns.
//
// Concurrency.  A play buffer is filled on the host's thread while the timer
// thread takes from it; a record buffer is filled on the MIDI-input thread
// while the host's thread takes from it; the host may also read the header
// at any time.  Every operation on a buffer - each export, and each of the
// library's own looks into the header (the tick's test of the side counts,
// the flow-control steps, re-routing) - runs under that buffer's lock, as
// one unit.  The library reads and writes header fields only while it holds
// the lock; what the host reads directly is its own affair.
//
// The lock is one 32-bit word in the header block right after the public
// header (BufferHeaderBlock), so the layout the host sees is untouched and
// the lock lives and dies with the buffer.  Every critical section is a few
// dozen instructions (re-routing and history drops are bounded by the
// capacity), so a running holder lets go within nanoseconds.  A holder can
// still be preempted, and the timer thread runs at real-time priority:
// yielding would not let a lower-priority holder on the same processor run,
// and waiting for it would be priority inversion.  So the tick only tries,
// for a bounded spin (BufferTryGuard), and when it fails it leaves the buffer
// for the next tick, a millisecond later.  Every other thread spins and
// then sleeps in the kernel until the holder lets go, which lets a holder of
// any priority run.  Unlocking is one exchange, plus a wake when a thread
// sleeps on the lock; nothing here allocates or waits on the tick.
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

std::atomic<uint32_t>& LockWord(CircularBuffer* buf) noexcept {
    // The header is the first member of a standard-layout block, so the two
    // addresses are interchangeable.
    return reinterpret_cast<BufferHeaderBlock*>(buf)->lock;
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

// One bounded spin for the lock; true when taken.  Tick: yes.
bool TryLockBuffer(CircularBuffer* buf) noexcept {
    std::atomic<uint32_t>& word = LockWord(buf);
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
void LockBuffer(CircularBuffer* buf) noexcept {
    if (TryLockBuffer(buf)) return;
    std::atomic<uint32_t>& word = LockWord(buf);
    while (word.exchange(kSleepers, std::memory_order_acquire) != kFree) os::WaitOnWord(word, kSleepers);
}

// One exchange; a system call (a wake, which never waits) only when a
// thread sleeps on the lock.  Tick: yes.
void UnlockBuffer(CircularBuffer* buf) noexcept {
    std::atomic<uint32_t>& word = LockWord(buf);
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
// Tick: yes.
const EventRecord* LastPutSlotLocked(CircularBuffer* b) noexcept {
    if (b->Direction > 0) return b->ForwardCount == 0 ? nullptr : Back(b, b->ForwardEnd);
    return b->BackwardCount == 0 ? nullptr : Forward(b, b->BackwardEnd);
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
    if (buf_) LockBuffer(buf_);
}

BufferGuard::~BufferGuard() {
    if (buf_) UnlockBuffer(buf_);
}

BufferTryGuard::BufferTryGuard(CircularBuffer* buf) noexcept : buf_(TryLockBuffer(buf) ? buf : nullptr) {}

BufferTryGuard::~BufferTryGuard() {
    if (buf_) UnlockBuffer(buf_);
}

uint32_t CurrentSideCountLocked(const CircularBuffer* buf) noexcept {
    return buf->Direction > 0 ? buf->ForwardCount : buf->BackwardCount;
}

bool IsFullLocked(const CircularBuffer* buf) noexcept {
    return CurrentSideCountLocked(buf) >= buf->SideLimit;
}

void PutEventLocked(CircularBuffer* b, const EventRecord* ev) noexcept {
    const EventRecord e = *ev;  // ev may point into the slot block itself
    const bool endsMet = b->ForwardEnd == b->BackwardEnd;
    b->PutFailed = 0;
    if (b->StoredCount >= b->Capacity) {
        b->PutFailed = 1;
        return;
    }
    // Stopped and not empty: neither side takes it, and the host must learn
    // that the event was not stored.
    if (!endsMet && b->Direction == 0) {
        b->PutFailed = 1;
        return;
    }
    if (endsMet || b->Direction > 0) {
        if (b->ForwardCount >= b->SideLimit) {
            b->PutFailed = 1;
            return;
        }
        *b->ForwardEnd = e;
        b->ForwardEnd = Forward(b, b->ForwardEnd);
        ++b->StoredCount;
        ++b->ForwardCount;
    }
    if (endsMet || b->Direction < 0) {
        if (b->BackwardCount >= b->SideLimit) {
            b->PutFailed = 1;
            return;
        }
        // When the ends met this is the slot just written forward.
        *b->BackwardEnd = e;
        b->BackwardEnd = Back(b, b->BackwardEnd);
        ++b->StoredCount;
        ++b->BackwardCount;
    }
}

uint32_t GetEventLocked(CircularBuffer* b, EventRecord* out) noexcept {
    if (!b || !out || b->StoredCount == 0) return 0;
    if (b->Direction > 0) {
        if (b->ForwardCount == 0) return 0;
        b->Cursor = Forward(b, b->Cursor ? b->Cursor : b->BackwardEnd);
        *out = *b->Cursor;
        ++b->BackwardCount;
        --b->ForwardCount;
        while (b->BackwardCount > b->HistoryLimit) {
            --b->StoredCount;
            --b->BackwardCount;
            b->BackwardEnd = Forward(b, b->BackwardEnd);
        }
    } else {
        if (b->BackwardCount == 0) return 0;
        b->Cursor = Back(b, b->Cursor ? b->Cursor : b->ForwardEnd);
        *out = *b->Cursor;
        ++b->ForwardCount;
        --b->BackwardCount;
        while (b->ForwardCount > b->HistoryLimit) {
            --b->StoredCount;
            --b->ForwardCount;
            b->ForwardEnd = Back(b, b->ForwardEnd);
        }
    }
    return 1;
}

int32_t GetNextTimeLocked(CircularBuffer* b, EventRecord* out) noexcept {
    if (!b) return -1;
    const EventRecord* slot;
    if (b->Direction > 0) {
        if (b->ForwardCount == 0) return -1;
        slot = Forward(b, b->Cursor ? b->Cursor : b->BackwardEnd);
    } else {
        if (b->BackwardCount == 0) return -1;
        slot = Back(b, b->Cursor ? b->Cursor : b->ForwardEnd);
    }
    if (out) *out = *slot;
    return TickToMs(slot->Tick);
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
    // Publishes the fields above to the first thread that takes the lock.
    block->lock.store(0, std::memory_order_release);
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
        BufferGuard guard(buf);
        read();
    } else {
        BufferTryGuard guard(buf);
        if (!guard.Held()) return false;
        read();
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
    BufferGuard guard(buf);
    buf->PutFailed = 0;
    buf->StoredCount = 0;
    buf->ForwardEnd = buf->DataStart;
    buf->BackwardEnd = buf->DataStart;
    buf->Cursor = nullptr;
    buf->BackwardCount = 0;
    buf->ForwardCount = 0;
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
    BufferGuard guard(buf);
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
    return buf->Direction > 0 ? 0 : 0x7fffffff;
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
    BufferGuard guard(buf);
    EventRecord scratch;
    const uint32_t taken = GetEventLocked(buf, &scratch);
    buf->Direction = Negate(buf->Direction);
    return taken;
}

TIMER_EXPORT int32_t TIMERAPI CBufGetDir(CircularBuffer* buf) noexcept {
    if (!buf) return 0;
    BufferGuard guard(buf);
    return buf->Direction;
}

TIMER_EXPORT int32_t TIMERAPI CBufSetDir(CircularBuffer* buf, int32_t direction) noexcept {
    if (!buf) return 0;
    BufferGuard guard(buf);
    buf->Direction = direction;
    return direction;
}
