// Safe release of a buffer that the engine may still be using.
//
// The tick and the input handler reach the play and record buffers through
// g.PlayBuffer and g.RecordBuffer.  Each announces itself (one global
// counter) before it loads either pointer and leaves when done.
// FreeCircularBuffer empties the pointers that name the buffer and then waits
// until the counter is back to 0.  Both sides change or poll the counter
// with read-modify-writes, so the two meet whatever order the pointer loads
// use: if the freer's poll comes first in the counter's order, the user's
// increment synchronises with it and the user's later load sees the emptied
// pointer; otherwise the freer sees the increment and waits.  The counter
// falling back to 0 (a release) orders every access a user made before the
// memory is freed.
//
// A user holds its announcement for one tick or one handler call, so the
// host's thread waits at most that long, unless users overlap without pause.

#include <atomic>
#include <chrono>
#include <thread>

#include "buffer/event_buffer.h"
#include "engine/state.h"

namespace timer {

namespace {
std::atomic<uint32_t> usersInFlight{0};

void Forget(Relaxed<CircularBuffer*>& field, CircularBuffer* buf) noexcept {
    CircularBuffer* expected = buf;
    field.atomic().compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst);
}
}  // namespace

BufferUse::BufferUse() noexcept {
    usersInFlight.fetch_add(1, std::memory_order_seq_cst);
}

BufferUse::~BufferUse() {
    usersInFlight.fetch_sub(1, std::memory_order_seq_cst);
}

void DetachBufferFromEngine(CircularBuffer* buf) noexcept {
    // A user that read the pointer before it was emptied may store it back
    // (the first recorded message hands PlayBuffer to StartTimer), so empty
    // the fields again after each wait until a wait finds them clear.
    for (;;) {
        // Recording then stores nothing more instead of writing into freed memory.
        Forget(g.PlayBuffer, buf);
        Forget(g.RecordBuffer, buf);
        // fetch_add(0): a poll that takes part in the counter's order (above).
        for (int rounds = 0; usersInFlight.fetch_add(0, std::memory_order_seq_cst) != 0; ++rounds) {
            if (rounds < 1000) {
                std::this_thread::yield();
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        if (g.PlayBuffer.load() != buf && g.RecordBuffer.load() != buf) return;
    }
}

}  // namespace timer
