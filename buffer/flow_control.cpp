// Flow control of the messages posted about a buffer: PendingPeriod,
// PendingInputEvent and the WM_TAKENEVENT backlog with its hysteresis flag.
// Every read and write runs under the buffer's lock, like the buffer's own
// operations, so the backlog step is one unit against the others.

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
    // drive the count into overflow.
    const uint32_t step = flag ? 1u : 0xFFFFFFFFu;
    b->TakenBacklog = static_cast<int32_t>(static_cast<uint32_t>(b->TakenBacklog) + step);
    if (flag) {
        if (b->TakenBacklog >= kBacklogHigh) b->PendingTakenEvent = 1;
    } else {
        if (b->TakenBacklog <= kBacklogLow) b->PendingTakenEvent = 0;
    }
}

void BacklogStep(CircularBuffer* buf, bool flag) noexcept {
    if (!buf) return;
    BufferGuard guard(buf);
    BacklogStepLocked(buf, flag);
}

int32_t ReadPendingPeriod(CircularBuffer* buf) noexcept {
    if (!buf) return 0;
    BufferGuard guard(buf);
    return buf->PendingPeriod;
}

void WritePendingPeriod(CircularBuffer* buf, int32_t v) noexcept {
    if (!buf) return;
    BufferGuard guard(buf);
    buf->PendingPeriod = v;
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
    return buf->PendingTakenEvent;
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
