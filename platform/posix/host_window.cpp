// The host window on posix: a bounded message queue per window.
//
// Posters (the timer, MIDI-input and host threads) push into a lock-free
// ring for many producers and one consumer; they never wait, never
// allocate, and a post to a full ring is dropped.  Everything else is the
// reading side's: GetHostMessage and PeekHostMessage move messages from the
// ring into a list of their own, where a filtered peek can look past older
// messages and remove one out of order.  Readers serialise among
// themselves with a lock that posters never touch, so no reader can hold a
// poster off.
//
// An eventfd is readable while messages wait, so a host can poll it next to
// its own descriptors.  A poster writes it only when its post turns the
// count of waiting messages from 0 to 1; the reader that takes the last one
// drains it.
//
// Window values handed to the platform are looked up in a small registry of
// live windows and never dereferenced unless found there, so a stale or
// made-up handle is ignored.  A tick looks its window up once for all its
// posts (BeginPosts) and stamps them with the time it read.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "engine/export.h"
#include "engine/platform.h"
#include "lockfree/mpsc_queue.h"
#include "platform/posix/internal.h"

namespace timer::posix {

namespace {

constexpr uint32_t kQueueCapacity = 16384;  // the posters' ring (a power of two)
constexpr uint32_t kListCapacity = 16384;   // the readers' list
constexpr int kMaxWindows = 64;

// A message moved off the ring by a reader.
struct Slot {
    HostMessage msg;
    bool live;  // false once removed out of order by a peek
};

struct HostWindow {
    pthread_t owner{};
    int fd = -1;
    std::unique_ptr<lockfree::MpscQueue<HostMessage>> ring;
    // Posts counted in, minus messages taken.  Briefly below 0 when a reader
    // takes messages before their poster (a tick's batch) has counted them.
    std::atomic<int32_t> waiting{0};
    std::atomic<bool> closing{false};  // wakes and ends waiting readers

    // The readers' side, under readLock.
    std::mutex readLock;
    std::unique_ptr<Slot[]> list;
    uint32_t head = 0;  // oldest used slot
    uint32_t used = 0;  // slots from head, removed ones included
};

// The registry: posters announce themselves in `users` before they look at
// `window`, so that DestroyHostWindow can take the window out and then wait
// for the posts in flight before it frees it.
struct Entry {
    std::atomic<HostWindow*> window{nullptr};
    std::atomic<uint32_t> users{0};
};
Entry gWindows[kMaxWindows];

// The batch of posts this thread holds open (one tick's), so that a destroy
// from inside that tick on this thread does not wait for itself.  Its posts
// go into the ring at once but are counted in together as the batch ends:
// one read-modify-write for the tick, and the readiness signal (a system
// call that wakes a waiting reader, which costs the tick microseconds)
// only after the tick's sends.  Until then a reader may find more messages
// than counted, which the count allows (it may go below 0).
struct PostBatch {
    Entry* entry = nullptr;
    HostWindow* window = nullptr;
    int32_t uncounted = 0;
};
thread_local PostBatch tBatch;

int64_t NowMs() noexcept {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// Tick: yes (one write, which never waits on a non-blocking eventfd).
void SignalReadable(HostWindow* w) noexcept {
    uint64_t one = 1;
    ssize_t r = write(w->fd, &one, sizeof one);
    (void)r;
}

// Readers only: clears the descriptor, then sets it again when a post
// counted itself in meanwhile (its own write may have been the one read).
void ResyncSignal(HostWindow* w) noexcept {
    uint64_t value;
    ssize_t r = read(w->fd, &value, sizeof value);
    (void)r;
    if (w->waiting.load(std::memory_order_seq_cst) > 0) SignalReadable(w);
}

// A reader took one message.
void CountOut(HostWindow* w) noexcept {
    if (w->waiting.fetch_sub(1, std::memory_order_seq_cst) == 1) ResyncSignal(w);
}

// Tick: yes.
void Push(HostWindow* w, const HostMessage& m) noexcept {
    if (!w->ring->Push(m)) return;  // full: dropped
    // Sequentially consistent: pairs with ResyncSignal's load after the
    // reader's drain of the descriptor, so that of a post and a drain that
    // meet, one of the two sets the descriptor again.
    if (w->waiting.fetch_add(1, std::memory_order_seq_cst) == 0) SignalReadable(w);
}

bool Matches(uint32_t message, uint32_t first, uint32_t last) noexcept {
    if (first == 0 && last == 0) return true;
    return message >= first && message <= last;
}

// Gives back the removed slots at the head of the readers' list.
void TrimList(HostWindow* w) noexcept {
    while (w->used > 0 && !w->list[w->head].live) {
        w->head = (w->head + 1) % kListCapacity;
        --w->used;
    }
}

// Finds the oldest waiting message in first..last; copies it into *out
// (when out is not null) and removes it when asked.  The readers' list holds
// the older messages, so it is searched first, then the ring, whose
// messages move to the list as they are passed over (or looked at and left
// in place).  When the list is full the ring is not searched.  The caller
// holds w->readLock.
bool Take(HostWindow* w, HostMessage* out, uint32_t first, uint32_t last, bool remove) noexcept {
    for (uint32_t i = 0; i < w->used; ++i) {
        Slot& s = w->list[(w->head + i) % kListCapacity];
        if (!s.live || !Matches(s.msg.message, first, last)) continue;
        if (out) *out = s.msg;
        if (remove) {
            s.live = false;
            TrimList(w);
            CountOut(w);
        }
        return true;
    }
    while (w->used < kListCapacity) {
        const HostMessage* front = w->ring->Front();
        if (!front) return false;
        const HostMessage m = *front;
        w->ring->Pop();
        const bool match = Matches(m.message, first, last);
        if (match && out) *out = m;
        if (match && remove) {
            CountOut(w);
            return true;
        }
        // Passed over, or looked at and left: the newest of the list.
        w->list[(w->head + w->used) % kListCapacity] = Slot{m, true};
        ++w->used;
        if (match) return true;
    }
    return false;
}

// The registry entry of a live window, announced as a user; null if the
// value is not a live window.  While announced the window stays alive, so
// the caller may use the value it passed as the window (the entry itself
// may already be emptied by a destroy that waits).  Release with Leave.
// Tick: yes.
Entry* Enter(const void* window) noexcept {
    if (!window) return nullptr;
    for (Entry& e : gWindows) {
        // Relaxed: only finds the entry; the load below confirms it.
        if (e.window.load(std::memory_order_relaxed) != window) continue;
        // Sequentially consistent, the count before the second load: against
        // the destroy's exchange of the window and then its load of the
        // count, either this load sees the window gone or the destroy sees
        // this user (a store-load pair, which no weaker order keeps).
        e.users.fetch_add(1, std::memory_order_seq_cst);
        if (e.window.load(std::memory_order_seq_cst) == window) return &e;
        e.users.fetch_sub(1, std::memory_order_release);
        return nullptr;
    }
    return nullptr;
}

void Leave(Entry* e) noexcept {
    // Release: the user's reads of the window happen before a destroy that
    // sees the count fall frees it.
    e->users.fetch_sub(1, std::memory_order_release);
}

bool IsOwner(const HostWindow* w) noexcept {
    return pthread_equal(w->owner, pthread_self()) != 0;
}

}  // namespace

// Tick: yes.
void PostMessage(HWND window, uint32_t message, uint32_t wParam, uint32_t lParam) noexcept {
    Entry* e = Enter(window);
    if (!e) return;
    Push(static_cast<HostWindow*>(window), HostMessage{message, wParam, lParam, os::TimeGetTime()});
    Leave(e);
}

// Tick: yes.
void* BeginPosts(HWND window) noexcept {
    Entry* e = Enter(window);
    if (!e) return nullptr;
    tBatch = PostBatch{e, static_cast<HostWindow*>(window)};
    return &tBatch;
}

// Tick: yes.
// The window is the batch's, looked up at its start.
void PostBatched(void* batch, HWND /*window*/, uint32_t message, uint32_t wParam, uint32_t lParam,
                 uint32_t timeMs) noexcept {
    auto* b = static_cast<PostBatch*>(batch);
    // Null once a destroy on this thread (a callback of the same tick) freed
    // the window; a destroy elsewhere waits for the batch to end.
    if (!b->window) return;
    if (b->window->ring->Push(HostMessage{message, wParam, lParam, timeMs})) ++b->uncounted;
}

// Tick: yes.
void EndPosts(void* batch) noexcept {
    auto* b = static_cast<PostBatch*>(batch);
    Entry* e = b->entry;
    HostWindow* w = b->window;
    if (w && b->uncounted != 0) {
        // Sequentially consistent, as in Push.  The count turns positive
        // here only when no counted message was waiting: signal then.
        const int32_t before = w->waiting.fetch_add(b->uncounted, std::memory_order_seq_cst);
        if (before <= 0 && before + b->uncounted > 0) SignalReadable(w);
    }
    *b = PostBatch{};
    Leave(e);
}

// As a peek without removal: only the owner thread sees its queue.
// Tick: yes (from the timer thread it finds nothing and takes no lock).
bool IsMessageWaiting(HWND window, uint32_t message) noexcept {
    Entry* e = Enter(window);
    if (!e) return false;
    HostWindow* w = static_cast<HostWindow*>(window);
    bool found = false;
    if (IsOwner(w)) {
        std::lock_guard<std::mutex> lock(w->readLock);
        found = Take(w, nullptr, message, message, false);
    }
    Leave(e);
    return found;
}

}  // namespace timer::posix

using timer::posix::HostWindow;

// Any thread; the calling thread becomes the owner.  Null when out of
// memory, descriptors or registry places.
TIMER_EXPORT void* CreateHostWindow(void) noexcept {
    using namespace timer::posix;
    std::unique_ptr<HostWindow> w(new (std::nothrow) HostWindow);
    if (!w) return nullptr;
    try {
        w->ring = std::make_unique<lockfree::MpscQueue<HostMessage>>(kQueueCapacity);
        w->list = std::make_unique<Slot[]>(kListCapacity);
    } catch (...) {
        return nullptr;
    }
    w->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (w->fd < 0) return nullptr;
    w->owner = pthread_self();
    for (Entry& e : gWindows) {
        HostWindow* expected = nullptr;
        if (e.window.compare_exchange_strong(expected, w.get(), std::memory_order_seq_cst))
            return w.release();
    }
    close(w->fd);
    return nullptr;
}

// Any thread.  Posts in flight finish first and a GetHostMessage waiting on
// another thread returns 0; afterwards the value is ignored everywhere (a
// second destroy does nothing).  The descriptor is closed: stop polling it.
TIMER_EXPORT void DestroyHostWindow(void* window) noexcept {
    using namespace timer::posix;
    if (!window) return;
    for (Entry& e : gWindows) {
        HostWindow* expected = static_cast<HostWindow*>(window);
        if (!e.window.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst)) continue;
        expected->closing.store(true, std::memory_order_seq_cst);
        SignalReadable(expected);
        // A batch of posts open on this thread (a tick's, whose callback
        // destroys the window) is not waited for: it posts no more.
        const uint32_t own = tBatch.entry == &e ? 1u : 0u;
        if (own) tBatch.window = nullptr;
        while (e.users.load(std::memory_order_seq_cst) != own) std::this_thread::yield();
        HostWindow* w = static_cast<HostWindow*>(window);
        close(w->fd);
        delete w;
        return;
    }
}

// Any thread (a host may read its queue on a thread of its own; reading
// is not tied to the owner, only peeking is).
TIMER_EXPORT int GetHostMessage(void* window, HostMessage* msg, int32_t timeoutMs) noexcept {
    using namespace timer::posix;
    Entry* e = Enter(window);
    if (!e) return 0;
    HostWindow* w = static_cast<HostWindow*>(window);
    int64_t deadline = timeoutMs > 0 ? NowMs() + timeoutMs : 0;
    int got = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(w->readLock);
            HostMessage m;
            if (Take(w, &m, 0, 0, true)) {
                if (msg) *msg = m;
                got = 1;
                break;
            }
            // Nothing to take: the descriptor must not stay readable over an
            // empty queue, or the wait below would spin.
            if (timeoutMs != 0 && w->waiting.load(std::memory_order_seq_cst) <= 0) ResyncSignal(w);
        }
        int wait;
        if (timeoutMs == 0 || w->closing.load(std::memory_order_seq_cst)) break;
        if (timeoutMs < 0) {
            wait = -1;
        } else {
            int64_t left = deadline - NowMs();
            if (left <= 0) break;
            wait = int(left);
        }
        pollfd p{w->fd, POLLIN, 0};
        poll(&p, 1, wait);
    }
    Leave(e);
    return got;
}

// The owner thread only: from any other thread it finds nothing.
TIMER_EXPORT int PeekHostMessage(void* window, HostMessage* msg, uint32_t first, uint32_t last,
                                 uint32_t remove) noexcept {
    using namespace timer::posix;
    Entry* e = Enter(window);
    if (!e) return 0;
    HostWindow* w = static_cast<HostWindow*>(window);
    int found = 0;
    if (IsOwner(w)) {
        std::lock_guard<std::mutex> lock(w->readLock);
        HostMessage m;
        if (Take(w, &m, first, last, remove != 0)) {
            if (msg) *msg = m;
            found = 1;
        }
    }
    Leave(e);
    return found;
}

// Any thread; -1 for a value that is not a live window.
TIMER_EXPORT int HostWindowFd(void* window) noexcept {
    using namespace timer::posix;
    Entry* e = Enter(window);
    if (!e) return -1;
    int fd = static_cast<HostWindow*>(window)->fd;
    Leave(e);
    return fd;
}
