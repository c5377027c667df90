// Safe release of a buffer that the engine may still be using.
//
// The tick and the input handler reach the play and record buffers through
// g.PlayBuffer and g.RecordBuffer.  Each opens a BufferUse first; inside it,
// every read of either field publishes the pointer read in the thread's
// mark and reads the field again to confirm it (BufferField, a hazard
// pointer).  FreeCircularBuffer empties the fields that name the buffer and
// then waits while another thread's mark holds that buffer.  All of these
// are sequentially consistent, so a user's confirming read either comes
// after the emptying (it finds null and never touches the buffer) or before
// it, and then the publication comes before the freer's look at the marks.
//
// A free on a thread outside every callback waits, sleeping (the
// platform's waitPause), for the users of that buffer on other threads, so
// that the memory is gone when it returns; a user holds the buffer for one
// tick or one handler call.  A free from inside a callback never waits (the
// user may be waiting for this very thread): the buffer is marked freed and
// put on a list, and whoever ends the last use that holds it releases the
// memory, the thread's own uses included, so that an export or a tick that
// read the pointer before the free still holds live memory and can see it
// freed.  The engine reads the fields afresh after every call that can
// reach the host, so it writes nothing more to a freed buffer.

#include <atomic>

#include "buffer/event_buffer.h"
#include "engine/platform.h"
#include "engine/state.h"
#include "engine/thread_marks.h"

namespace timer {

namespace {

// Uses on threads that found no free mark: a free waits for all of them.
std::atomic<uint32_t> unmarkedUses{0};
// Buffers freed from inside a callback while still in use.
std::atomic<BufferHeaderBlock*> pendingFrees{nullptr};

BufferHeaderBlock* BlockOf(CircularBuffer* buf) noexcept {
    return reinterpret_cast<BufferHeaderBlock*>(buf);
}

void Forget(BufferField& field, CircularBuffer* buf) noexcept {
    CircularBuffer* expected = buf;
    field.atomic().compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst);
}

bool Held(const ThreadMark& m, CircularBuffer* buf) noexcept {
    if (m.anyBuffer.load(std::memory_order_seq_cst)) return true;
    for (const auto& b : m.buffers) {
        if (b.load(std::memory_order_seq_cst) == buf) return true;
    }
    return false;
}

bool UsedElsewhere(CircularBuffer* buf) noexcept {
    if (unmarkedUses.load(std::memory_order_seq_cst) != 0) return true;
    bool used = false;
    ForOtherMarks([&](ThreadMark& m) { used = used || Held(m, buf); });
    return used;
}

// The calling thread's uses included.  Tick: yes.
bool UsedAnywhere(CircularBuffer* buf) noexcept {
    if (unmarkedUses.load(std::memory_order_seq_cst) != 0) return true;
    bool used = false;
    ForEveryMark([&](ThreadMark& m) { used = used || Held(m, buf); });
    return used;
}

// Empties the fields again (a user that read the pointer before the free
// may have stored it back) and tells whether nothing holds buf.  Tick: yes.
bool Unreachable(CircularBuffer* buf) noexcept {
    Forget(g.PlayBuffer, buf);
    Forget(g.RecordBuffer, buf);
    return !UsedAnywhere(buf) && g.PlayBuffer.atomic().load() != buf && g.RecordBuffer.atomic().load() != buf;
}

void PushPending(BufferHeaderBlock* first, BufferHeaderBlock* last) noexcept {
    BufferHeaderBlock* old = pendingFrees.load(std::memory_order_seq_cst);
    do {
        last->nextFree = old;
    } while (!pendingFrees.compare_exchange_weak(old, first, std::memory_order_seq_cst));
}

// Releases every pending buffer that nothing holds any more; the others go
// back for the use that holds them, which calls this again as it ends.
// Tick: yes (releases memory only when a callback freed a buffer in use).
void FinishDeferredFrees() noexcept {
    constexpr int kLooks = 8;
    // Bounded: a buffer kept only for its lock (a host's call on a buffer
    // it freed) waits for the next use to end rather than for the lock.
    for (int round = 0; round < kLooks; ++round) {
        BufferHeaderBlock* list = pendingFrees.exchange(nullptr, std::memory_order_seq_cst);
        if (!list) return;
        BufferHeaderBlock* keepFirst = nullptr;
        BufferHeaderBlock* keepLast = nullptr;
        // The kept ones by address only: once pushed back, another thread
        // may release them.
        CircularBuffer* kept[kLooks] = {};
        int keptCount = 0;
        while (list) {
            BufferHeaderBlock* next = list->nextFree;
            if (!Unreachable(&list->header) || !ReleaseBufferMemory(&list->header, false, nullptr)) {
                list->nextFree = keepFirst;
                keepFirst = list;
                if (!keepLast) keepLast = list;
                if (keptCount < kLooks) kept[keptCount] = &list->header;
                ++keptCount;
            }
            list = next;
        }
        if (!keepFirst) continue;  // a free meanwhile may have left more
        PushPending(keepFirst, keepLast);
        // A use that still holds one of them ends after this push and
        // finishes them; if none does any more, try again now.
        if (keptCount > kLooks) return;
        for (int i = 0; i < keptCount; ++i) {
            if (UsedAnywhere(kept[i])) return;
        }
    }
}

}  // namespace

// Tick: yes.
BufferUse::BufferUse() noexcept : mark_(AcquireMark()) {
    if (mark_) {
        ++mark_->bufferUses;
    } else {
        unmarkedUses.fetch_add(1, std::memory_order_seq_cst);
    }
}

BufferUse::BufferUse(CircularBuffer* given, CircularBuffer* alsoGiven) noexcept
    : mark_(AcquireQuietMark()), quiet_(true) {
    if (mark_) {
        ++mark_->bufferUses;
        if (given) PublishBufferUse(given);
        if (alsoGiven) PublishBufferUse(alsoGiven);
    } else {
        unmarkedUses.fetch_add(1, std::memory_order_seq_cst);
    }
}

// Tick: yes.
BufferUse::~BufferUse() {
    if (!mark_) {
        unmarkedUses.fetch_sub(1, std::memory_order_seq_cst);
        if (!quiet_) ReleaseMark(nullptr);
    } else if (--mark_->bufferUses == 0) {
        // Release: everything this use did to a buffer comes before a
        // freer's seeing it gone.
        for (auto& b : mark_->buffers) {
            if (b.load(std::memory_order_relaxed)) b.store(nullptr, std::memory_order_release);
        }
        if (mark_->anyBuffer.load(std::memory_order_relaxed)) {
            mark_->anyBuffer.store(false, std::memory_order_release);
        }
    }
    if (pendingFrees.load(std::memory_order_seq_cst) != nullptr) FinishDeferredFrees();
    if (mark_) {
        if (quiet_) {
            ReleaseQuietMark(mark_);
        } else {
            ReleaseMark(mark_);
        }
    }
}

// Tick: yes.
bool BufferFreed(CircularBuffer* buf) noexcept {
    return buf && BlockOf(buf)->freed.load(std::memory_order_seq_cst);
}

// Tick: yes.
CircularBuffer* UnlessFreed(CircularBuffer* buf) noexcept {
    return BufferFreed(buf) ? nullptr : buf;
}

bool DetachBufferFromEngine(CircularBuffer* buf) noexcept {
    BlockOf(buf)->freed.store(true, std::memory_order_seq_cst);
    if (InsideCallback()) {
        if (Unreachable(buf)) return true;
        PushPending(BlockOf(buf), BlockOf(buf));
        FinishDeferredFrees();
        return false;
    }
    // A user that read the pointer before it was emptied may store it back
    // (the first recorded message hands PlayBuffer to StartTimer), so empty
    // the fields again after each wait until a wait finds them clear.
    for (;;) {
        // Recording then stores nothing more instead of writing into freed memory.
        Forget(g.PlayBuffer, buf);
        Forget(g.RecordBuffer, buf);
        SleepingWait wait;
        while (UsedElsewhere(buf)) wait.Pause();
        if (g.PlayBuffer.atomic().load() != buf && g.RecordBuffer.atomic().load() != buf) return true;
    }
}

}  // namespace timer
