// What each thread inside the engine is in the middle of.
//
// The library waits in two places: a port close waits for the sends in
// flight on that port, and FreeCircularBuffer waits for the engine's users
// of that buffer.  Hosts call back: a custom send procedure runs inside a
// send, inside a tick that uses the play buffer, and may close its own port
// or free a buffer.  Such a wait must leave out the waiting thread's own
// sends and uses, or it waits for itself for ever.  So every thread that is
// inside a send or a buffer use holds a mark in a fixed table, keyed by its
// thread id, and says there what it is doing.  Only the owner writes its
// mark's plain fields; other threads read the atomic ones.
//
// A mark is claimed when the thread's first hold begins and given back when
// its last one ends, so the table needs room only for the threads inside
// the engine at one time.  A thread that finds no free entry near the home
// of its id (a full table, or an unlucky crowd of ids) goes on without a
// mark: its sends and uses then count as another thread's, which is safe
// for everybody else and only loses it the self-exemption.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "timer.h"

namespace timer {

constexpr int kMarkPorts = 32;   // the port slots
constexpr int kMarkBuffers = 4;  // distinct buffers one use may load

struct ThreadMark {
    std::atomic<std::thread::id> owner{};
    uint32_t holds = 0;  // open holds of every kind; the mark goes at 0

    // Sends in flight on each port slot, by the parity under which the
    // slot counted them (midiout/port_slots.cpp), and the close of each
    // slot that waits for the outermost of them to return.
    uint16_t sends[kMarkPorts][2] = {};
    MidiOutHandle* deferredClose[kMarkPorts][2] = {};
    bool deferredReset[kMarkPorts][2] = {};

    // Buffer use: depth, and every buffer the use has loaded from
    // PlayBuffer or RecordBuffer.  `anyBuffer` is set when more distinct
    // buffers were loaded than there is room for: a free then waits for
    // this use whatever buffer it frees.
    uint32_t bufferUses = 0;
    std::atomic<CircularBuffer*> buffers[kMarkBuffers] = {};
    std::atomic<bool> anyBuffer{false};
};

// The calling thread's mark, claimed on its first hold; null when no entry
// near the home of its id is free.  Every AcquireMark that returns a mark is paired with one
// ReleaseMark on the same thread.  Tick: yes (no allocation, never waits).
ThreadMark* AcquireMark() noexcept;
void ReleaseMark(ThreadMark* mark) noexcept;
// The calling thread's mark if it holds one, else null.  Tick: yes.
ThreadMark* OwnMark() noexcept;
// Calls f(mark) for every mark owned by a thread other than the caller.
template <class F>
void ForOtherMarks(F f) noexcept;

namespace marks_detail {
constexpr int kMarks = 64;
extern ThreadMark table[kMarks];
}  // namespace marks_detail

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
