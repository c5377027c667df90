// The platform seam: one table of the operating-system services that the
// engine relies on.  The core reaches them only through the thin wrappers in
// namespace timer::os below; a platform (win32, posix, sim) fills the table.
// Tests swap the table to inject faults.
//
// The meaning of each operation is that of the Windows multimedia, window
// messaging and memory function of the same name; results are multimedia
// result codes (0 = success) unless said otherwise.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "timer.h"

namespace timer {

struct TimerCaps {
    uint32_t periodMin;
    uint32_t periodMax;
};

// Same shape as the exported TimerProc.
using TimerCallback = void(TIMERAPI*)(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR);
// Same shape as the exported midiInputHandler.
using MidiInCallback = void(TIMERAPI*)(HMIDIIN, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR);

struct PlatformOps {
    const char* name;

    // Clock and periodic timer.
    uint32_t (*timeGetTime)();
    uint32_t (*timeGetDevCaps)(TimerCaps* caps);
    uint32_t (*timeBeginPeriod)(uint32_t periodMs);
    uint32_t (*timeEndPeriod)(uint32_t periodMs);
    // Periodic event every periodMs calling cb(id, 0, user, 0, 0) on the
    // platform's timer thread; returns the event id, 0 on failure.
    uint32_t (*timeSetEvent)(uint32_t periodMs, uint32_t resolution, TimerCallback cb, uintptr_t user);
    // Stops the event.  Must not deadlock when called from the event's own
    // callback; from another thread it may wait for a callback in progress.
    uint32_t (*timeKillEvent)(uint32_t id);

    // MIDI output devices (system numbering; -1 = the mapper).
    uint32_t (*midiOutGetNumDevs)();
    uint32_t (*midiOutGetDevCaps)(uintptr_t idOrHandle, MIDIOUTCAPSA* caps, uint32_t capsSize);
    uint32_t (*midiOutOpen)(uintptr_t* handle, uint32_t id, uintptr_t callback, uintptr_t instance,
                            uint32_t flags);
    uint32_t (*midiOutClose)(uintptr_t handle);
    uint32_t (*midiOutReset)(uintptr_t handle);
    uint32_t (*midiOutShortMsg)(uintptr_t handle, uint32_t message);
    uint32_t (*midiOutGetVolume)(uintptr_t handle, uint32_t* volume);
    uint32_t (*midiOutSetVolume)(uintptr_t handle, uint32_t volume);

    // MIDI input devices, opened with a function callback.
    uint32_t (*midiInGetNumDevs)();
    uint32_t (*midiInGetDevCaps)(uintptr_t id, MIDIINCAPSA* caps, uint32_t capsSize);
    uint32_t (*midiInOpen)(uintptr_t* handle, uint32_t id, MidiInCallback cb, uintptr_t instance,
                           uint32_t flags);
    uint32_t (*midiInStart)(uintptr_t handle);
    uint32_t (*midiInStop)(uintptr_t handle);
    uint32_t (*midiInReset)(uintptr_t handle);
    uint32_t (*midiInClose)(uintptr_t handle);

    // Host window: post without waiting; tell whether a message of that
    // number waits in the window's queue (nothing removed).
    void (*postMessage)(HWND window, uint32_t message, uint32_t wParam, uint32_t lParam);
    bool (*isMessageWaiting)(HWND window, uint32_t message);

    // Pinned memory: allocate (0 = failure), lock to an address (null =
    // failure), pin; release in reverse.  memFree returns 0 on success, else
    // the platform's failure value.
    uintptr_t (*memAlloc)(uint32_t size);
    void* (*memLock)(uintptr_t memory);
    void (*memPin)(void* address, uint32_t size);
    void (*memUnpin)(void* address, uint32_t size);
    void (*memUnlock)(uintptr_t memory);
    uintptr_t (*memFree)(uintptr_t memory);

    // Small heap records (the output handles).
    void* (*heapAlloc)(size_t size);
    void (*heapFree)(void* p);

    // A thread that waits for another (a closer for the sends in flight, a
    // free for the users of its buffer) gives the processor up here instead
    // of spinning, so that the thread it waits for can run even on one core.
    // `round` counts the calls of one wait from 0; the pause grows with it
    // up to a millisecond.  Never called on the tick, which does not wait.
    void (*waitPause)(uint32_t round);

    // A lock's slow path: waitOnWord sleeps while *word still reads
    // `expected`, until wakeWord(word) or a short while (spurious returns are
    // allowed); wakeWord wakes one such sleeper and never waits itself, so
    // the tick may call it.
    void (*waitOnWord)(std::atomic<uint32_t>* word, uint32_t expected);
    void (*wakeWord)(std::atomic<uint32_t>* word);

    // The posts of one tick, optional (null: each post goes through
    // postMessage): beginPosts looks the window up once for the whole tick
    // (null: not a live window, the posts are dropped), postBatched posts
    // to that window with the time stamp the tick read (a platform whose
    // queue stamps its own may ignore it), endPosts lets the window go.  A
    // destroy of the window from inside the tick on the same thread does
    // not wait for the batch; the batch's later posts are dropped.
    void* (*beginPosts)(HWND window);
    void (*postBatched)(void* batch, HWND window, uint32_t message, uint32_t wParam, uint32_t lParam,
                        uint32_t timeMs);
    void (*endPosts)(void* batch);

    // One whole system-exclusive message, 0xF0 to 0xF7, already checked by
    // the caller; the bytes are copied before it returns.  Optional (null:
    // the platform cannot send one, MMSYSERR_NOTSUPPORTED).
    uint32_t (*midiOutLongMsg)(uintptr_t handle, const uint8_t* bytes, uint32_t length);

    // The clock in microseconds: timeGetTime() is its value / 1000, in 32
    // bits; a platform whose clock counts whole ms returns that ms x 1000.
    // Optional (null: timeGetTime() x 1000).  Tick: yes.
    uint64_t (*timeGetTimeUs)();
    // On that clock, when the input message whose callback runs on the
    // calling thread arrived (the device's own stamp where it has one),
    // else now.  Optional (null: timeGetTimeUs).  Tick: yes.
    uint64_t (*inputArrivalUs)();
    // The time (timeGetTimeUs) that the calling timer tick's next sends
    // stand for, in place of the tick's own; the platform keeps it within
    // the span since the tick's previous due time, never after now, and
    // for this tick only; 0 drops it.  Optional (null: the platform sends
    // at the time a send is made, stamps mean nothing to it).  Tick: yes.
    void (*stampNextSends)(uint64_t timeUs);
};

// The waitPause of every platform table: sleeps 20 us, doubling with each
// round, at most 1 ms.
void SleepingPause(uint32_t round) noexcept;
// A waitOnWord/wakeWord pair for platforms with no wait on an address: a
// short nap, and nothing to wake.
void NapOnWord(std::atomic<uint32_t>* word, uint32_t expected) noexcept;
void NoWordToWake(std::atomic<uint32_t>* word) noexcept;

// The table in force.  Tests and the sim install another one.
const PlatformOps* CurrentPlatform() noexcept;
void InstallPlatform(const PlatformOps* ops) noexcept;
// The table of the system the library was built for (win32 or posix).
const PlatformOps* NativePlatform() noexcept;

// Thin wrappers: the only way the core reaches the platform.
namespace os {
inline const PlatformOps& P() noexcept {
    return *CurrentPlatform();
}
inline uint32_t TimeGetTime() noexcept {
    return P().timeGetTime();
}
// Tick: yes.
inline uint64_t TimeGetTimeUs() noexcept {
    const auto fine = P().timeGetTimeUs;
    return fine ? fine() : uint64_t{P().timeGetTime()} * 1000u;
}
// Tick: yes.
inline uint64_t InputArrivalUs() noexcept {
    const auto arrival = P().inputArrivalUs;
    return arrival ? arrival() : TimeGetTimeUs();
}
// Tick: yes.
inline bool SendsTakeStamps() noexcept {
    return P().stampNextSends != nullptr;
}
// Tick: yes.
inline void StampNextSends(uint64_t timeUs) noexcept {
    if (const auto stamp = P().stampNextSends) stamp(timeUs);
}
inline uint32_t TimeGetDevCaps(TimerCaps* c) noexcept {
    return P().timeGetDevCaps(c);
}
inline uint32_t TimeBeginPeriod(uint32_t p) noexcept {
    return P().timeBeginPeriod(p);
}
inline uint32_t TimeEndPeriod(uint32_t p) noexcept {
    return P().timeEndPeriod(p);
}
inline uint32_t TimeSetEvent(uint32_t p, uint32_t r, TimerCallback cb, uintptr_t u) noexcept {
    return P().timeSetEvent(p, r, cb, u);
}
inline uint32_t TimeKillEvent(uint32_t id) noexcept {
    return P().timeKillEvent(id);
}
inline uint32_t MidiOutGetNumDevs() noexcept {
    return P().midiOutGetNumDevs();
}
inline uint32_t MidiOutGetDevCaps(uintptr_t d, MIDIOUTCAPSA* c, uint32_t s) noexcept {
    return P().midiOutGetDevCaps(d, c, s);
}
inline uint32_t MidiOutOpen(uintptr_t* h, uint32_t id, uintptr_t cb, uintptr_t inst, uint32_t f) noexcept {
    return P().midiOutOpen(h, id, cb, inst, f);
}
inline uint32_t MidiOutClose(uintptr_t h) noexcept {
    return P().midiOutClose(h);
}
inline uint32_t MidiOutReset(uintptr_t h) noexcept {
    return P().midiOutReset(h);
}
inline uint32_t MidiOutShortMsg(uintptr_t h, uint32_t m) noexcept {
    return P().midiOutShortMsg(h, m);
}
inline uint32_t MidiOutLongMsg(uintptr_t h, const uint8_t* b, uint32_t n) noexcept {
    const auto send = P().midiOutLongMsg;
    return send ? send(h, b, n) : MMSYSERR_NOTSUPPORTED;
}
inline uint32_t MidiOutGetVolume(uintptr_t h, uint32_t* v) noexcept {
    return P().midiOutGetVolume(h, v);
}
inline uint32_t MidiOutSetVolume(uintptr_t h, uint32_t v) noexcept {
    return P().midiOutSetVolume(h, v);
}
inline uint32_t MidiInGetNumDevs() noexcept {
    return P().midiInGetNumDevs();
}
inline uint32_t MidiInGetDevCaps(uintptr_t d, MIDIINCAPSA* c, uint32_t s) noexcept {
    return P().midiInGetDevCaps(d, c, s);
}
inline uint32_t MidiInOpen(uintptr_t* h, uint32_t id, MidiInCallback cb, uintptr_t inst,
                           uint32_t f) noexcept {
    return P().midiInOpen(h, id, cb, inst, f);
}
inline uint32_t MidiInStart(uintptr_t h) noexcept {
    return P().midiInStart(h);
}
inline uint32_t MidiInStop(uintptr_t h) noexcept {
    return P().midiInStop(h);
}
inline uint32_t MidiInReset(uintptr_t h) noexcept {
    return P().midiInReset(h);
}
inline uint32_t MidiInClose(uintptr_t h) noexcept {
    return P().midiInClose(h);
}
inline void Post(HWND w, uint32_t m, uint32_t wp, uint32_t lp) noexcept {
    P().postMessage(w, m, wp, lp);
}
// Tick: yes.
inline bool BatchesPosts() noexcept {
    return P().beginPosts != nullptr;
}
// Tick: yes.
inline void* BeginPosts(HWND w) noexcept {
    return P().beginPosts(w);
}
// Tick: yes.
inline void PostBatched(void* batch, HWND w, uint32_t m, uint32_t wp, uint32_t lp, uint32_t timeMs) noexcept {
    P().postBatched(batch, w, m, wp, lp, timeMs);
}
// Tick: yes.
inline void EndPosts(void* batch) noexcept {
    P().endPosts(batch);
}
inline bool IsMessageWaiting(HWND w, uint32_t m) noexcept {
    return P().isMessageWaiting(w, m);
}
inline uintptr_t MemAlloc(uint32_t size) noexcept {
    return P().memAlloc(size);
}
inline void* MemLock(uintptr_t m) noexcept {
    return P().memLock(m);
}
inline void MemPin(void* a, uint32_t s) noexcept {
    P().memPin(a, s);
}
inline void MemUnpin(void* a, uint32_t s) noexcept {
    P().memUnpin(a, s);
}
inline void MemUnlock(uintptr_t m) noexcept {
    P().memUnlock(m);
}
inline uintptr_t MemFree(uintptr_t m) noexcept {
    return P().memFree(m);
}
inline void* RecordAlloc(size_t s) noexcept {
    return P().heapAlloc(s);
}
inline void RecordFree(void* p) noexcept {
    P().heapFree(p);
}
inline void WaitPause(uint32_t round) noexcept {
    P().waitPause(round);
}
inline void WaitOnWord(std::atomic<uint32_t>& word, uint32_t expected) noexcept {
    P().waitOnWord(&word, expected);
}
// Tick: yes.
inline void WakeWord(std::atomic<uint32_t>& word) noexcept {
    P().wakeWord(&word);
}
}  // namespace os

// One wait's pauses: call Pause() each time the awaited condition still
// does not hold.
class SleepingWait {
public:
    void Pause() noexcept {
        os::WaitPause(round_);
        if (round_ < kLastRound) ++round_;
    }

private:
    static constexpr uint32_t kLastRound = 16;
    uint32_t round_ = 0;
};

}  // namespace timer
