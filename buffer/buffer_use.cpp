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
// The freer waits only for users of the buffer it frees, and never for its
// own thread: a custom device procedure called inside a tick may free any
// buffer, the play buffer included.  The engine reads the fields afresh
// after every call that can reach the host, so its own thread finds them
// emptied and writes nothing more to the freed buffer.
//
// A user holds the buffer for one tick or one handler call, so the host's
// thread waits at most that long, unless users of that buffer overlap
// without pause.  It waits sleeping (the platform's waitPause), so that the
// user it waits for gets the processor even on one core.

#include <atomic>

#include "buffer/event_buffer.h"
#include "engine/platform.h"
#include "engine/state.h"
#include "engine/thread_marks.h"

namespace timer {

namespace {

// Uses on threads that found no free mark: a free waits for all of them.
std::atomic<uint32_t> unmarkedUses{0};

void Forget(BufferField& field, CircularBuffer* buf) noexcept {
    CircularBuffer* expected = buf;
    field.atomic().compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst);
}

bool UsedElsewhere(CircularBuffer* buf) noexcept {
    if (unmarkedUses.load(std::memory_order_seq_cst) != 0) return true;
    bool used = false;
    ForOtherMarks([&](ThreadMark& m) {
        if (m.anyBuffer.load(std::memory_order_seq_cst)) used = true;
        for (auto& b : m.buffers) {
            if (b.load(std::memory_order_seq_cst) == buf) used = true;
        }
    });
    return used;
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

// Tick: yes.
BufferUse::~BufferUse() {
    if (!mark_) {
        unmarkedUses.fetch_sub(1, std::memory_order_seq_cst);
        return;
    }
    if (--mark_->bufferUses == 0) {
        // Release: everything this use did to a buffer comes before a
        // freer's seeing it gone.
        for (auto& b : mark_->buffers) {
            if (b.load(std::memory_order_relaxed)) b.store(nullptr, std::memory_order_release);
        }
        if (mark_->anyBuffer.load(std::memory_order_relaxed)) {
            mark_->anyBuffer.store(false, std::memory_order_release);
        }
    }
    ReleaseMark(mark_);
}

void DetachBufferFromEngine(CircularBuffer* buf) noexcept {
    // A user that read the pointer before it was emptied may store it back
    // (the first recorded message hands PlayBuffer to StartTimer), so empty
    // the fields again after each wait until a wait finds them clear.
    for (;;) {
        // Recording then stores nothing more instead of writing into freed memory.
        Forget(g.PlayBuffer, buf);
        Forget(g.RecordBuffer, buf);
        SleepingWait wait;
        while (UsedElsewhere(buf)) wait.Pause();
        if (g.PlayBuffer.atomic().load() != buf && g.RecordBuffer.atomic().load() != buf) return;
    }
}

}  // namespace timer
