// What each thread inside the engine is in the middle of.
//
// A port close must not free a handle while a send on it is in flight, and
// FreeCircularBuffer must not free a buffer while the engine uses it.  Hosts
// call back: a custom procedure runs inside a send, inside a tick that uses
// the play buffer, on two engine threads at once, and may close any port or
// free any buffer.  A close or free from inside such a callback must never
// wait (the thread it would wait for may be waiting for it), so it leaves
// the work to whoever leaves the port or buffer last.  Only a thread
// outside every callback waits.  To tell them apart, and to publish the
// buffers a use has read, every thread that is inside a send, a buffer use
// or a device procedure holds a mark in a fixed table, keyed by its thread
// id.  Only the owner writes its mark's plain fields; other threads read
// the atomic ones.
//
// A mark is claimed when the thread's first hold begins and given back when
// its last one ends, so the table needs room only for the threads inside
// the engine at one time.  A thread that finds no free entry near the home
// of its id (a full table, or an unlucky crowd of ids) goes on without a
// mark, counted in one shared number: while that number is not zero, every
// thread without a mark may be inside a callback, and takes the deferring
// path (InsideCallback).
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "timer.h"

namespace timer {

constexpr int kMarkBuffers = 4;  // distinct buffers one use may load

struct ThreadMark {
    std::atomic<std::thread::id> owner{};
    uint32_t holds = 0;  // open holds of every kind; the mark goes at 0
    // Those of them that are no callback: an export that keeps a buffer it
    // was given published while it calls device procedures.
    uint32_t quietHolds = 0;

    // The periodic timer whose callback this thread is running, 0 outside
    // one (playback/tick.cpp): its own timer may be killed without a wait.
    uint32_t periodicTimer = 0;

    // Buffer use: depth, and every buffer the use has loaded from
    // PlayBuffer or RecordBuffer.  `anyBuffer` is set when more distinct
    // buffers were loaded than there is room for: a free then waits for
    // this use whatever buffer it frees.
    uint32_t bufferUses = 0;
    std::atomic<CircularBuffer*> buffers[kMarkBuffers] = {};
    std::atomic<bool> anyBuffer{false};
};

// The calling thread's mark, claimed on its first hold; null when no entry
// near the home of its id is free (then the hold is counted among the
// unmarked ones).  Every AcquireMark is paired with one ReleaseMark of what
// it returned, null included, on the same thread.  Tick: yes (no
// allocation, never waits).
ThreadMark* AcquireMark() noexcept;
void ReleaseMark(ThreadMark* mark) noexcept;
// A hold that does not make the thread inside a callback; its mark may be
// null (then nothing is counted).  Paired with ReleaseQuietMark.
ThreadMark* AcquireQuietMark() noexcept;
void ReleaseQuietMark(ThreadMark* mark) noexcept;
// The calling thread's mark if it holds one, else null.  Tick: yes.
ThreadMark* OwnMark() noexcept;
// True when the calling thread may be inside a send, a buffer use or a
// device procedure: it holds a mark, or it has none while some thread's
// hold went unmarked.  Such a thread must not wait for another.  Tick: yes.
bool InsideCallback() noexcept;

// A hold for the lifetime of the object: around every call of a host's
// procedure, so that what it calls back knows it is inside one.  Tick: yes.
class CallbackScope {
public:
    CallbackScope() noexcept : mark_(AcquireMark()) {}
    ~CallbackScope() { ReleaseMark(mark_); }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;
    ThreadMark* mark() const noexcept { return mark_; }

private:
    ThreadMark* mark_;
};
// Calls f(mark) for every mark owned by a thread other than the caller, or
// by any thread.
template <class F>
void ForOtherMarks(F f) noexcept;
template <class F>
void ForEveryMark(F f) noexcept;

namespace marks_detail {
constexpr int kMarks = 64;
extern ThreadMark table[kMarks];
}  // namespace marks_detail

template <class F>
void ForEveryMark(F f) noexcept {
    for (ThreadMark& m : marks_detail::table) {
        if (m.owner.load(std::memory_order_seq_cst) != std::thread::id{}) f(m);
    }
}

template <class F>
void ForOtherMarks(F f) noexcept {
    const std::thread::id self = std::this_thread::get_id();
    for (ThreadMark& m : marks_detail::table) {
        const std::thread::id owner = m.owner.load(std::memory_order_seq_cst);
        if (owner != std::thread::id{} && owner != self) f(m);
    }
}

// Publishes p among the buffers of the calling thread's use, if it is in
// one, so that a free of p on another thread waits for the use.
// Tick: yes.
void PublishBufferUse(CircularBuffer* p) noexcept;

// PlayBuffer and RecordBuffer.  Reads and writes like Relaxed<T>, but a read
// inside a BufferUse publishes what it read (a hazard pointer) and then
// reads again to confirm it, so that FreeCircularBuffer, which empties the
// field before it looks at the marks, either is seen by the read or sees
// the published pointer and waits.
class BufferField {
public:
    constexpr BufferField() noexcept = default;
    BufferField(const BufferField&) = delete;
    BufferField& operator=(const BufferField&) = delete;

    operator CircularBuffer*() const noexcept { return load(); }  // NOLINT
    // Tick: yes.
    CircularBuffer* load() const noexcept {
        CircularBuffer* p = v_.load(std::memory_order_seq_cst);
        for (;;) {
            if (!p) return p;
            PublishBufferUse(p);
            CircularBuffer* again = v_.load(std::memory_order_seq_cst);
            if (again == p) return p;
            p = again;
        }
    }
    BufferField& operator=(CircularBuffer* p) noexcept {
        v_.store(p, std::memory_order_seq_cst);
        return *this;
    }
    std::atomic<CircularBuffer*>& atomic() noexcept { return v_; }

private:
    std::atomic<CircularBuffer*> v_{nullptr};
};

}  // namespace timer
