// Flow control of the messages posted about a buffer: PendingPeriod,
// PendingInputEvent and the WM_TAKENEVENT backlog with its hysteresis flag.
// The host's reads and writes run under the buffer's lock, like the
// buffer's own operations.  The tick takes no lock for its two steps (the
// backlog's rise with each taken event, the claim of PendingPeriod): each is
// one atomic read-modify-write, so it is one unit against the host's.

#include "buffer/event_buffer.h"
#include "engine/export.h"

namespace timer {

namespace {

constexpr int32_t kBacklogHigh = 30;  // PendingTakenEvent set from here up
constexpr int32_t kBacklogLow = 20;   // and cleared from here down

}  // namespace

// Tick: yes.
void BacklogStepLocked(CircularBuffer* b, bool flag) noexcept {
    // Wrapping: a host that keeps reporting messages it never got must not
    // drive the count into overflow.  Relaxed: the two fields carry no data
    // for anyone to read after them.  The flag follows the count: with one
    // step in flight on each side the two new counts are one apart, never
    // on both sides of the gap between the two thresholds, so the flag
    // stores cannot land in the wrong order.
    const uint32_t step = flag ? 1u : 0xFFFFFFFFu;
    const int32_t backlog =
        static_cast<int32_t>(std::atomic_ref<uint32_t>(reinterpret_cast<uint32_t&>(b->TakenBacklog))
                                 .fetch_add(step, std::memory_order_relaxed) +
                             step);
    if (flag) {
        if (backlog >= kBacklogHigh) Shared(b->PendingTakenEvent).store(1, std::memory_order_relaxed);
    } else {
        if (backlog <= kBacklogLow) Shared(b->PendingTakenEvent).store(0, std::memory_order_relaxed);
    }
}

bool ClaimPendingPeriod(CircularBuffer* b) noexcept {
    // Relaxed: the flag guards no data; the post that follows carries it.
    // A load first: while the host has not answered, the tick finds it set
    // and needs no read-modify-write.
    if (Shared(b->PendingPeriod).load(std::memory_order_relaxed) != 0) return false;
    int32_t expected = 0;
    return Shared(b->PendingPeriod).compare_exchange_strong(expected, 1, std::memory_order_relaxed);
}

void BacklogStep(CircularBuffer* buf, bool flag) noexcept {
    if (!buf) return;
    BufferGuard guard(buf);
    BacklogStepLocked(buf, flag);
}

int32_t ReadPendingPeriod(CircularBuffer* buf) noexcept {
    if (!buf) return 0;
    BufferGuard guard(buf);
    return Shared(buf->PendingPeriod).load(std::memory_order_relaxed);
}

void WritePendingPeriod(CircularBuffer* buf, int32_t v) noexcept {
    if (!buf) return;
    BufferGuard guard(buf);
    Shared(buf->PendingPeriod).store(v, std::memory_order_relaxed);
}

bool ClaimPendingInputEvent(CircularBuffer* buf) noexcept {
    if (!buf) return false;
    BufferGuard guard(buf);
    if (buf->PendingInputEvent != 0) return false;
    buf->PendingInputEvent = 1;
    return true;
}

}  // namespace timer

using namespace timer;

TIMER_EXPORT int32_t TIMERAPI IsPending_WM_PERIOD(CircularBuffer* buf) noexcept {
    return ReadPendingPeriod(buf);
}

TIMER_EXPORT int32_t TIMERAPI IsPending_WM_TAKENEVENT(CircularBuffer* buf) noexcept {
    if (!buf) return 0;
    BufferGuard guard(buf);
    return Shared(buf->PendingTakenEvent).load(std::memory_order_relaxed);
}

TIMER_EXPORT int32_t TIMERAPI IsPending_WM_INPUTEVENT(CircularBuffer* buf) noexcept {
    if (!buf) return 0;
    BufferGuard guard(buf);
    return buf->PendingInputEvent;
}

TIMER_EXPORT int32_t TIMERAPI SetPending_WM_PERIOD(CircularBuffer* buf, int32_t value) noexcept {
    if (!buf) return 0;
    WritePendingPeriod(buf, value);
    return value;
}

TIMER_EXPORT CircularBuffer* TIMERAPI SetPending_WM_TAKENEVENT(CircularBuffer* buf, int32_t flag) noexcept {
    if (!buf) return nullptr;
    BacklogStep(buf, flag != 0);
    return buf;
}

TIMER_EXPORT int32_t TIMERAPI SetPending_WM_INPUTEVENT(CircularBuffer* buf, int32_t value) noexcept {
    if (!buf) return 0;
    BufferGuard guard(buf);
    buf->PendingInputEvent = value;
    return value;
}
