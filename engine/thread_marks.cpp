// The table of thread marks (see thread_marks.h).
#include "engine/thread_marks.h"

#include <cstddef>
#include <cstring>

namespace timer {

namespace marks_detail {
// Not constinit: std::thread::id's constructor is constexpr for some
// compilers only.  The table is filled at load, before any call.
ThreadMark table[kMarks];
}  // namespace marks_detail

using marks_detail::table;

namespace {

// Holds open on threads that found no free mark.
std::atomic<uint32_t> unmarkedHolds{0};

// A thread's mark sits within kProbe entries of a home picked from its id,
// so finding it costs a few loads whatever the table holds.
constexpr size_t kProbe = 8;

// The id's own bits, mixed: std::hash of an id runs a byte hash, which the
// tick would pay on every lookup.
size_t HomeOf(std::thread::id id) noexcept {
    uint64_t x = 0;
    std::memcpy(&x, &id, sizeof id < sizeof x ? sizeof id : sizeof x);
    return static_cast<size_t>((x * 0x9E3779B97F4A7C15ull) >> 58);  // 6 bits: 64 entries
}
static_assert(marks_detail::kMarks == 64);
// The tick reads and claims marks: no hidden lock may sit behind them.
static_assert(std::atomic<std::thread::id>::is_always_lock_free);

}  // namespace

// Tick: yes.
ThreadMark* OwnMark() noexcept {
    const std::thread::id self = std::this_thread::get_id();
    const size_t home = HomeOf(self);
    for (size_t k = 0; k < kProbe; ++k) {
        ThreadMark& m = table[(home + k) % marks_detail::kMarks];
        if (m.owner.load(std::memory_order_relaxed) == self) return &m;
    }
    return nullptr;
}

namespace {

ThreadMark* ClaimMark() noexcept {
    ThreadMark* m = OwnMark();
    if (!m) {
        const std::thread::id self = std::this_thread::get_id();
        const size_t home = HomeOf(self);
        for (size_t k = 0; k < kProbe && !m; ++k) {
            ThreadMark& candidate = table[(home + k) % marks_detail::kMarks];
            std::thread::id expected{};
            if (candidate.owner.compare_exchange_strong(expected, self, std::memory_order_seq_cst)) {
                m = &candidate;
            }
        }
        if (!m) return nullptr;
    }
    ++m->holds;
    return m;
}

}  // namespace

// Tick: yes.
ThreadMark* AcquireMark() noexcept {
    ThreadMark* m = ClaimMark();
    if (!m) unmarkedHolds.fetch_add(1, std::memory_order_seq_cst);
    return m;
}

ThreadMark* AcquireQuietMark() noexcept {
    ThreadMark* m = ClaimMark();
    if (m) ++m->quietHolds;
    return m;
}

void ReleaseQuietMark(ThreadMark* m) noexcept {
    if (!m) return;
    --m->quietHolds;
    ReleaseMark(m);
}

// Tick: yes.
void ReleaseMark(ThreadMark* m) noexcept {
    if (!m) {
        unmarkedHolds.fetch_sub(1, std::memory_order_seq_cst);
        return;
    }
    if (--m->holds != 0) return;
    // The buffer uses, which end first, have emptied their part already.
    m->owner.store(std::thread::id{}, std::memory_order_release);
}

// Tick: yes.
bool InsideCallback() noexcept {
    if (const ThreadMark* m = OwnMark()) return m->holds > m->quietHolds;
    return unmarkedHolds.load(std::memory_order_seq_cst) != 0;
}

// Tick: yes.
void PublishBufferUse(CircularBuffer* p) noexcept {
    ThreadMark* m = OwnMark();
    if (!m || m->bufferUses == 0) return;
    for (auto& b : m->buffers) {
        CircularBuffer* held = b.load(std::memory_order_relaxed);
        if (held == p) return;
        if (!held) {
            b.store(p, std::memory_order_seq_cst);
            return;
        }
    }
    m->anyBuffer.store(true, std::memory_order_seq_cst);
}

}  // namespace timer
