/*
 * timer_sim.h - the simulated platform, for this project's tests and for
 * hosts' own tests.
 *
 * The simulated platform replaces the clock, the periodic timer, the MIDI
 * devices, the host window and pinned memory with deterministic fakes:
 *   - a virtual millisecond clock that only the test moves; advancing it
 *     fires the periodic timers that fall due, in order, on the calling
 *     thread;
 *   - system MIDI output and input devices that the test adds, each with a
 *     log of everything it received and with fault injection;
 *   - a recorded log of every message posted to any window, with the clock
 *     time of the post, and a queue of "waiting" messages that peeking finds;
 *   - pinned memory that can be made to fail.
 * TimerSimInstall() switches the engine onto it.  On Linux it is inside
 * libtimer.so; TIMER.dll exports its fixed table only, so on Windows a test
 * program links libtimer_sim.a (the engine with both platforms, statically)
 * in place of the DLL.
 *
 * Threads: every function here may be called from any thread, but the
 * recorded logs are meant to be read while nothing else runs.
 */
#ifndef TIMER_SIM_H
#define TIMER_SIM_H

#include "timer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Switch the engine onto the simulated platform and reset the engine and the
 * simulation to their load-time state (clock 0, no devices, empty logs). */
void TimerSimInstall(void) TIMER_NOEXCEPT;
/* Back to the native platform, with the engine reset to its load-time state. */
void TimerSimUninstall(void) TIMER_NOEXCEPT;

/* ---- Clock and periodic timer ---- */
uint32_t TimerSimNow(void) TIMER_NOEXCEPT;
/* Set the clock without firing anything.  Timers that fall due by it fire
 * at the next TimerSimAdvance or TimerSimFireDueTimers, once each: as the
 * native timer, a late timer skips the due times it missed.  Set back, a
 * timer due more than a period ahead is due one period ahead. */
void TimerSimSetTime(uint32_t ms) TIMER_NOEXCEPT;
/* Advance the clock one millisecond at a time, firing every periodic timer
 * that falls due at each step, in order of due time and then of timer id,
 * on the calling thread.  A timer started at time t with period p is due at
 * t + p, t + 2p, ...; its callback gets (id, 0, user, 0, 0). */
void TimerSimAdvance(uint32_t ms) TIMER_NOEXCEPT;
/* The range that timeGetDevCaps reports (1 to 1000000 unless set). */
void TimerSimSetTimerCaps(uint32_t periodMin, uint32_t periodMax) TIMER_NOEXCEPT;
/* Make the next timeSetEvent calls fail (return 0) while on is non-zero.
 * timeSetEvent also fails for a period outside the range of
 * TimerSimSetTimerCaps. */
void TimerSimSetTimerStartFails(int on) TIMER_NOEXCEPT;
/* Number of periodic timers running now. */
uint32_t TimerSimActiveTimers(void) TIMER_NOEXCEPT;
/* Period of the periodic timer started last (0 when none was ever started). */
uint32_t TimerSimLastTimerPeriod(void) TIMER_NOEXCEPT;
/* Count of timeBeginPeriod calls minus timeEndPeriod calls; the number of
 * each; the period given to the last of each (0 when none).  A period
 * outside the range of TimerSimSetTimerCaps is refused (97, TIMERR_NOCANDO)
 * but still counted. */
int32_t TimerSimResolutionDepth(void) TIMER_NOEXCEPT;
uint32_t TimerSimBeginPeriodCalls(void) TIMER_NOEXCEPT;
uint32_t TimerSimEndPeriodCalls(void) TIMER_NOEXCEPT;
uint32_t TimerSimLastBeginPeriod(void) TIMER_NOEXCEPT;
uint32_t TimerSimLastEndPeriod(void) TIMER_NOEXCEPT;

/* ---- MIDI output devices ---- */
/* The system mapper's log and settings use this device number. */
#define TIMER_SIM_MAPPER (-1)
/* Add a system output device; returns its system device number (0, 1, ...).
 * Its capabilities carry the name, MOD_MIDIPORT, all 16 channels and
 * MIDICAPS_VOLUME | MIDICAPS_LRVOLUME unless volume is refused (below).
 * The mapper is there from the start, with MOD_MAPPER.  Handles of open
 * devices are opaque values far above any device number; midiOutGetDevCaps
 * takes a live handle in place of a number.  An unknown number gives
 * MMSYSERR_BADDEVICEID, a handle that is not open MMSYSERR_INVALHANDLE. */
int TimerSimAddOutputDevice(const char* name) TIMER_NOEXCEPT;
/* Result of the next opens of a device (0 = they succeed). */
void TimerSimSetOpenResult(int device, uint32_t result) TIMER_NOEXCEPT;
/* Result of midiOutSetVolume (0 = the device takes volume; non-zero refuses). */
void TimerSimSetVolumeResult(int device, uint32_t result) TIMER_NOEXCEPT;
/* Result of midiOutGetVolume, and the value it reads (0xFFFFFFFF at first). */
void TimerSimSetGetVolumeResult(int device, uint32_t result) TIMER_NOEXCEPT;
void TimerSimSetDeviceVolume(int device, uint32_t volume) TIMER_NOEXCEPT;
uint32_t TimerSimDeviceVolume(int device) TIMER_NOEXCEPT;
/* Number of handles open on the device now. */
uint32_t TimerSimOpenCount(int device) TIMER_NOEXCEPT;

enum TimerSimOutKind {
    TIMER_SIM_OUT_OPEN = 1,
    TIMER_SIM_OUT_CLOSE,
    TIMER_SIM_OUT_RESET,
    TIMER_SIM_OUT_GETVOLUME,
    TIMER_SIM_OUT_SETVOLUME,
    TIMER_SIM_OUT_SHORTMSG,
    TIMER_SIM_OUT_LONGMSG /* value: its length in bytes */
};
typedef struct TimerSimOutEvent {
    uint32_t kind;  /* TimerSimOutKind */
    uint32_t value; /* the message or the volume; 0 otherwise */
    uint32_t time;  /* the clock at that moment */
} TimerSimOutEvent;
/* Everything the device received, in order (across all its handles).  Calls
 * that the device refused are logged too, with value 0 for a refused read. */
uint32_t TimerSimOutEventCount(int device) TIMER_NOEXCEPT;
int TimerSimOutEventAt(int device, uint32_t index, TimerSimOutEvent* out) TIMER_NOEXCEPT;
/* Only the short messages, copied into out (at most max); returns how many
 * the device received. */
uint32_t TimerSimOutMessages(int device, uint32_t* out, uint32_t max) TIMER_NOEXCEPT;
/* The bytes of every long message the device received, one after another,
 * copied into out (at most max); returns how many there are. */
uint32_t TimerSimOutSysex(int device, uint8_t* out, uint32_t max) TIMER_NOEXCEPT;
void TimerSimClearOutLog(int device) TIMER_NOEXCEPT;

/* ---- MIDI input devices ---- */
/* Add a system input device; returns its number (0, 1, ...).  midiInOpen
 * calls the callback with MIM_OPEN before it returns, midiInClose with
 * MIM_CLOSE, both on the calling thread; a second open of an open device
 * gives MMSYSERR_ALLOCATED. */
int TimerSimAddInputDevice(const char* name) TIMER_NOEXCEPT;
void TimerSimSetInputOpenResult(int device, uint32_t result) TIMER_NOEXCEPT;
int TimerSimInputIsOpen(int device) TIMER_NOEXCEPT;
int TimerSimInputIsStarted(int device) TIMER_NOEXCEPT;
/* Deliver one callback (MIM_DATA and a packed message, or any other kind)
 * with a chosen time stamp to the device's open callback, on the calling
 * thread.  Returns 0, delivering nothing, when the device is not open, and
 * for MIM_DATA and MIM_LONGDATA also when it is not started. */
int TimerSimInputDeliver(int device, uint32_t message, uint32_t param1, uint32_t timestamp) TIMER_NOEXCEPT;

/* ---- Host window ---- */
typedef struct TimerSimMessage {
    HWND window;
    uint32_t message;
    uint32_t wParam;
    uint32_t lParam;
    uint32_t time; /* the clock at the post */
} TimerSimMessage;
/* Every message posted to any window, in order.  Any window value is
 * accepted. */
uint32_t TimerSimMessageCount(void) TIMER_NOEXCEPT;
int TimerSimMessageAt(uint32_t index, TimerSimMessage* out) TIMER_NOEXCEPT;
/* Count of the posted messages of one number (0 = any). */
uint32_t TimerSimCountMessages(uint32_t message) TIMER_NOEXCEPT;
void TimerSimClearMessages(void) TIMER_NOEXCEPT;
/* Mark a message as waiting (or not) in a window's queue, so that peeking
 * finds it.  Peeking finds it only on the thread that owns the window. */
void TimerSimSetMessageWaiting(HWND window, uint32_t message, int waiting) TIMER_NOEXCEPT;
/* Make the calling thread the owner of the window (by default the thread
 * that installed the simulation owns every window). */
void TimerSimSetWindowOwner(HWND window) TIMER_NOEXCEPT;

/* ---- Memory ---- */
/* Make pinned allocations fail: the next `after` succeed, every one after
 * them fails; -1 turns failures off.  Heap records never fail. */
void TimerSimFailPinnedAllocAfter(int32_t after) TIMER_NOEXCEPT;
/* Number of pinned blocks allocated and not yet freed. */
uint32_t TimerSimPinnedBlocks(void) TIMER_NOEXCEPT;

/* ---- Waiting for callbacks, as the system does ----
 * When on, midiInStop, midiInReset and midiInClose wait while an input
 * callback of that device runs on another thread, and timeKillEvent waits
 * while its timer's callback runs on another thread. Off by default. */
void TimerSimSetCloseWaitsForCallback(int on) TIMER_NOEXCEPT;
/* Run the periodic timer callbacks that are due now (without moving the
 * clock), on the calling thread: a second thread can drive the timer. */
void TimerSimFireDueTimers(void) TIMER_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* TIMER_SIM_H */
