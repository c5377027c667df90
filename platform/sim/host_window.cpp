// Simulated host windows: every post is recorded; a peek finds only what
// the test marked as waiting, and only on the window's owner thread (as a
// peek at a real window from the timer thread finds nothing).
#include "engine/export.h"
#include "platform/sim/internal.h"

namespace timer::sim {

namespace {

// Lock held.
std::thread::id OwnerOf(const State& s, HWND window) noexcept {
    for (const WindowOwner& o : s.owners) {
        if (o.window == window) return o.owner;
    }
    return s.defaultOwner;
}

}  // namespace

// Tick: yes (the log is reserved ahead, see ResetState).
void PostMessage(HWND window, uint32_t message, uint32_t wParam, uint32_t lParam) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    S().messages.push_back(TimerSimMessage{window, message, wParam, lParam, Now()});
}

// Tick: yes.
bool IsMessageWaiting(HWND window, uint32_t message) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    const State& s = S();
    if (OwnerOf(s, window) != std::this_thread::get_id()) return false;
    for (const WaitingMessage& w : s.waiting) {
        if (w.window == window && w.message == message) return true;
    }
    return false;
}

}  // namespace timer::sim

using namespace timer::sim;

TIMER_EXPORT uint32_t TimerSimMessageCount(void) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    return uint32_t(S().messages.size());
}

TIMER_EXPORT int TimerSimMessageAt(uint32_t index, TimerSimMessage* out) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    if (index >= S().messages.size()) return 0;
    if (out) *out = S().messages[index];
    return 1;
}

TIMER_EXPORT uint32_t TimerSimCountMessages(uint32_t message) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    uint32_t n = 0;
    for (const TimerSimMessage& m : S().messages) n += (message == 0 || m.message == message) ? 1 : 0;
    return n;
}

TIMER_EXPORT void TimerSimClearMessages(void) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    S().messages.clear();
}

TIMER_EXPORT void TimerSimSetMessageWaiting(HWND window, uint32_t message, int waiting) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    auto& list = S().waiting;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].window == window && list[i].message == message) {
            if (!waiting) list.erase(list.begin() + long(i));
            return;
        }
    }
    if (waiting) list.push_back(WaitingMessage{window, message});
}

TIMER_EXPORT void TimerSimSetWindowOwner(HWND window) noexcept {
    std::lock_guard<std::mutex> lock(Lock());
    for (WindowOwner& o : S().owners) {
        if (o.window == window) {
            o.owner = std::this_thread::get_id();
            return;
        }
    }
    S().owners.push_back(WindowOwner{window, std::this_thread::get_id()});
}
