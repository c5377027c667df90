// The timer tick: song time, position message, recording window end,
// metronome, and the events that have fallen due.
//
// Everything here runs on the tick (the platform's timer thread, the host's
// thread under GoToTime, the MIDI-input thread under the external clock):
// no allocation, no blocking lock, nothing that waits.  The buffer's take
// lock is only tried (BufferTryGuard): the host's puts, polls and peeks
// never hold it, so only a host turning or clearing the buffer makes the
// look wait for the next tick.  It is held only around the buffer
// operations themselves, never while a message is posted or sent or a
// command runs: a command can take the same lock (re-routing), and a custom
// device procedure can call back into the library.
//
// Signed 32-bit quantities (song times, products with Direction) wrap by
// design; they are computed in uint32_t and converted back.
#include "playback/tick.h"

#include <atomic>
#include <cstdint>

#include "buffer/event_buffer.h"
#include "engine/clock.h"
#include "engine/clock_follower.h"
#include "engine/export.h"
#include "engine/platform.h"
#include "engine/state.h"
#include "engine/wrap.h"
#include "playback/commands.h"
#include "playback/input_hooks.h"
#include "playback/metronome.h"
#include "playback/song_origin.h"
#include "playback/transform.h"
#include "playback/transport.h"

namespace timer {
namespace {

constexpr uint32_t kRebaseMarker = TIMER_CMD_REBASE_MARKER;
constexpr int32_t kNoEvent = -1;

// |a - b| > 1 on the wrapped difference.  Tick: yes.
inline bool MovedMoreThanOne(int32_t a, int32_t b) noexcept {
    const int32_t d = WrapSub(a, b);
    return d > 1 || d < -1;
}

// Direction of the play buffer, read without a lock; a missing one plays
// as an empty buffer going forward.  Tick: yes.
int32_t PlayDirection() noexcept {
    CircularBuffer* b = g.PlayBuffer;
    return b ? LoadDirection(b) : 1;
}

// The posts of one tick to the host window: on a platform that batches
// them, the window is looked up once, at the first post, and each post
// carries the time the tick read instead of a clock read of its own.  A
// post to another window (the window changed by a command meanwhile) goes
// alone.  Tick: yes.
class TickPosts {
public:
    // timeMs: the tick's clock reading; unknown: read at the first post.
    TickPosts(bool timeKnown, uint32_t timeMs) noexcept : timeKnown_(timeKnown), timeMs_(timeMs) {}
    ~TickPosts() {
        if (batch_) os::EndPosts(batch_);
    }
    TickPosts(const TickPosts&) = delete;
    TickPosts& operator=(const TickPosts&) = delete;

    void Post(HWND window, uint32_t message, uint32_t wParam, uint32_t lParam) noexcept {
        if (!opened_ && os::BatchesPosts()) {
            opened_ = true;
            window_ = window;
            batch_ = os::BeginPosts(window);
            if (!timeKnown_) timeMs_ = os::TimeGetTime();
        }
        if (!opened_ || window != window_) {
            os::Post(window, message, wParam, lParam);
        } else if (batch_) {
            os::PostBatched(batch_, window, message, wParam, lParam, timeMs_);
        }
    }

private:
    bool timeKnown_;
    uint32_t timeMs_;
    bool opened_ = false;
    HWND window_ = nullptr;
    void* batch_ = nullptr;
};

// What one look into the play buffer found.
enum class Look { None, Empty, Stopped, NotDue, Marker, Taken };

struct Taken {
    EventRecord ev;
    int32_t dir;  // Direction when the event was handled
    int32_t f;    // song time of the event
};

// Looks at the next event in the current direction and takes it when it is
// the marker or due (a jump tick takes everything).  Peek, take and the
// backlog step of a taken event happen under one hold of the take lock, so
// the event taken is the one looked at (puts only add behind it).  A held
// buffer is looked at next tick.  `hold`: the song has not begun, so nothing
// is taken, but an empty buffer still reads as empty.  Tick: yes.
Look TakeNext(CircularBuffer* b, bool jump, bool hold, int32_t due, Taken& t) noexcept {
    BufferTryGuard lock(b);
    if (!lock.Held()) return Look::None;
    t.dir = LoadDirection(b);
    if (t.dir == 0) return Look::Stopped;
    t.f = GetNextTimeLocked(b, &t.ev);
    if (t.f == kNoEvent) return CurrentSideCountLocked(b) < b->SideLimit ? Look::Empty : Look::None;
    if (hold) return Look::NotDue;
    const uint32_t word = t.dir > 0 ? t.ev.ForwardMessage : t.ev.BackwardMessage;
    if (word == kRebaseMarker) {
        // Turning forward must not meet a put choosing its side: when a
        // put runs, the marker waits for the next tick.
        return TakeAndTurnForwardLocked(b, &t.ev) ? Look::Marker : Look::None;
    }
    if (!jump && due < WrapMul(t.dir, t.f)) return Look::NotDue;
    GetEventLocked(b, &t.ev);
    BacklogStepLocked(b, true);
    return Look::Taken;
}

// One tick, with the guard held.  `jump`: no metronome, and everything
// queued is taken whatever its time.  Tick: yes.
void RunTick(bool jump, DWORD_PTR userValue) noexcept {
    BufferUse use;  // the play buffer stays allocated while we use it

    // Song time.
    const int32_t clock = EngineClock();
    // The posts' time stamp: the clock just read, unless it is the external
    // one.
    const bool platformClock = !g.ExternalSync;
    TickPosts posts(platformClock, static_cast<uint32_t>(clock));
    int32_t now;
    // A take waiting for its first message has not begun: its song time
    // stands at the window's start until the message ties the clock.
    const bool takeWaits = g.Recording && g.RecordWaitFirst;
    const bool clockTick = static_cast<uint32_t>(userValue) == kTimerUserClock;
    // Nothing of the song plays before the take has begun, nor while a
    // followed master stands.
    const bool masterStands = FollowerHolds();
    const bool hold = clockTick && !jump && (takeWaits || masterStands);
    if (clockTick) {
        now = takeWaits ? static_cast<int32_t>(g.RecordStartMs) : WrapSub(clock, g.ClockOffsetMs);
    } else {
        now = static_cast<int32_t>(static_cast<uint32_t>(userValue));
        g.ClockOffsetMs = WrapSub(clock, now);
    }
    const int32_t p = MsToTick(now);

    // Position message, held back while the host has not taken the last one.
    // Without a play buffer there is nothing to hold it back with: none.
    if (CircularBuffer* b = g.PlayBuffer) {
        if ((MovedMoreThanOne(g.LastPeriodTick, p) || MovedMoreThanOne(g.SongMs, now)) &&
            ClaimPendingPeriod(b)) {
            g.LastPeriodTick = p;
            posts.Post(g.AppWindow, WM_PERIOD, 0, static_cast<uint32_t>(p));
        }
    }

    const int32_t startDir = PlayDirection();
    int32_t due = WrapMul(startDir, now);
    SetSongMs(now);

    // Recording window end: a Stop at the input time of the window's end,
    // never before the take has begun.
    if (g.Recording && !takeWaits && now > g.RecordEndMs) {
        kInputHooks.windowEnd();
    }

    if (!jump && !masterStands) SoundDueClick(due, startDir);

    if (startDir == 0) return;
    for (;;) {
        CircularBuffer* b = g.PlayBuffer;
        if (!b) return;
        Taken t;
        const Look look = TakeNext(b, jump, hold, due, t);
        if (look == Look::Empty) posts.Post(g.AppWindow, WM_BUFFEREMPTY, 0, 0);
        if (look != Look::Taken && look != Look::Marker) return;

        if (look == Look::Marker) {
            // Re-base: the song time reads the marker's time from now on,
            // counted from a fresh origin, and the play goes forward.
            const int32_t e = TickToMs(t.ev.Tick);
            ResetSongOrigin();
            g.ClockOffsetMs = WrapAdd(g.ClockOffsetMs, WrapSub(now, e));
            now = e;
            t.dir = 1;
            t.f = e;
        } else {
            const bool forward = t.dir > 0;
            const uint32_t word = forward ? t.ev.ForwardMessage : t.ev.BackwardMessage;
            const uint32_t value = forward ? t.ev.ForwardValue : t.ev.BackwardValue;
            posts.Post(g.AppWindow, WM_TAKENEVENT, static_cast<uint32_t>(t.ev.Tick), value);
            if (word & 0x80000000u) {
                const int32_t offset = g.ClockOffsetMs;
                RunMidiMessage(word, t.ev.Tick);
                if (g.ClockOffsetMs != offset) {  // the command moved the song position
                    now = WrapSub(EngineClock(), g.ClockOffsetMs);
                    SetSongMs(now);
                    due = WrapMul(t.dir, now);
                }
            } else {
                StampFollowedSend(t.f);
                TransformAndSend(word);
            }
        }
        if (!jump && due < WrapMul(t.dir, t.f)) return;
    }
}

constexpr uint64_t kJumpPending = uint64_t{1} << 32;
// Jumps one thread runs for others before it leaves the rest to the next
// tick: a callback that locates at every send must not keep it for ever.
constexpr int kJumpsPerTick = 4;

// One atomic test-and-set: of two threads arriving together exactly one
// runs a tick.  A periodic tick that finds one running is dropped, never
// waits.  A jump (GoToTime, the host's TimerProc with id 0) is never lost:
// it is left in PendingJump (the latest one wins) and whoever holds the
// guard runs it before it leaves.  A thread outside every callback then
// sleeps until the jump has run; from inside a callback it returns at once.
// Tick: yes (only a host thread outside every callback waits).
void GuardedTick(bool jump, DWORD_PTR userValue) noexcept {
    if (jump) g.PendingJump.store(kJumpPending | static_cast<uint32_t>(userValue), std::memory_order_seq_cst);
    const bool mayWait = jump && !InsideCallback();
    bool periodic = !jump;
    SleepingWait wait;
    for (int round = 0; round < kJumpsPerTick;) {
        if (g.TickInProgress.exchange(true, std::memory_order_seq_cst)) {
            // Its holder runs a jump left now as it leaves.  A host thread
            // waits for the guard itself: the jump may have been claimed
            // and still be running, and it must have run on return.
            if (!mayWait) return;
            wait.Pause();
            continue;
        }
        // Looked at first: the exchange is for the rare jump left there.
        const uint64_t pending = g.PendingJump.load(std::memory_order_seq_cst) != 0
                                     ? g.PendingJump.exchange(0, std::memory_order_seq_cst)
                                     : 0;
        if (pending != 0) {
            RunTick(true, static_cast<DWORD_PTR>(static_cast<uint32_t>(pending)));
            ++round;
        } else if (periodic) {
            RunTick(false, userValue);
        }
        periodic = false;
        g.TickInProgress.store(false, std::memory_order_seq_cst);
        if (g.PendingJump.load(std::memory_order_seq_cst) == 0) return;
    }
}

}  // namespace

// A received MIDI clock plays like the periodic timer, at the external time:
// only what is due goes out, and the metronome runs.  Tick: yes.
void ExternalClockTick() noexcept {
    GuardedTick(false, kTimerUserClock);
}

void JumpTick(int32_t songMs) noexcept {
    GuardedTick(true, static_cast<DWORD_PTR>(static_cast<uint32_t>(songMs)));
}

}  // namespace timer

using namespace timer;

// The platform's periodic timer, and with timer id 0 GoToTime or the host's
// own call: a jump that takes everything queued.  Tick: yes.
TIMER_EXPORT void TIMERAPI TimerProc(UINT timerId, UINT /*message*/, DWORD_PTR userValue,
                                     DWORD_PTR /*param1*/, DWORD_PTR /*param2*/) noexcept {
    if (timerId == 0) {
        GuardedTick(true, userValue);
        return;
    }
    // A timer stopped from inside a callback elsewhere ends here.
    PeriodicCallback callback(timerId);
    if (callback.Stopped()) return;
    GuardedTick(false, userValue);
}
