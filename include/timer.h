/*
 * timer.h - the one definition of the TIMER engine's ABI.
 *
 * TIMER is the real-time MIDI engine that a sequencer loads as a dynamic
 * library.  The host fills circular buffers with timed events; the engine
 * plays them on a periodic timer, clicks a metronome, records MIDI input with
 * song-time stamps and tells the host what happened by posting window
 * messages.  Usable from C99 and C++.
 *
 * Threads.  Three threads enter the library: the host's thread (every export
 * unless said otherwise), the timer thread (TimerProc) and the MIDI-input
 * thread (midiInputHandler, midiInputEchoHandler).  Each export below says
 * which threads may call it, whether it is real-time safe, and what it does
 * when called from inside one of the engine's callbacks.  Nothing thrown
 * ever leaves an export.
 */
#ifndef TIMER_H
#define TIMER_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
/* mmsystem.h needs windows.h first. */
#include <mmsystem.h>
#define TIMERAPI __stdcall
#else
#define TIMERAPI
/* The Windows types that the exports use, so that hosts compile unchanged. */
typedef uint32_t UINT;
typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef char CHAR;
typedef uintptr_t UINT_PTR;
typedef uintptr_t DWORD_PTR;
typedef UINT MMRESULT;
typedef UINT MMVERSION;
typedef void* HWND;
typedef struct HMIDIIN__* HMIDIIN;
#ifndef MAXPNAMELEN
#define MAXPNAMELEN 32
#endif
#ifndef MIDI_MAPPER
#define MIDI_MAPPER ((UINT)-1)
#endif
typedef struct tagMIDIOUTCAPSA {
    WORD wMid;
    WORD wPid;
    MMVERSION vDriverVersion;
    CHAR szPname[MAXPNAMELEN];
    WORD wTechnology;
    WORD wVoices;
    WORD wNotes;
    WORD wChannelMask;
    DWORD dwSupport;
} MIDIOUTCAPSA;
typedef struct tagMIDIINCAPSA {
    WORD wMid;
    WORD wPid;
    MMVERSION vDriverVersion;
    CHAR szPname[MAXPNAMELEN];
    DWORD dwSupport;
} MIDIINCAPSA;
#define MOD_MIDIPORT 1
#define MOD_SYNTH 2
#define MOD_MAPPER 5
#define MIDICAPS_VOLUME 0x0001
#define MIDICAPS_LRVOLUME 0x0002
#define MMSYSERR_NOERROR 0
#define MMSYSERR_ERROR 1
#define MMSYSERR_BADDEVICEID 2
#define MMSYSERR_NOTENABLED 3
#define MMSYSERR_ALLOCATED 4
#define MMSYSERR_INVALHANDLE 5
#define MMSYSERR_NODRIVER 6
#define MMSYSERR_NOMEM 7
#define MMSYSERR_NOTSUPPORTED 8
#define MMSYSERR_INVALPARAM 11
#define MIM_OPEN 0x3C1
#define MIM_CLOSE 0x3C2
#define MIM_DATA 0x3C3
#define MIM_LONGDATA 0x3C4
#define MIM_ERROR 0x3C5
#define CALLBACK_FUNCTION 0x00030000
#define TIME_PERIODIC 0x0001
#endif

#ifdef __cplusplus
#define TIMER_NOEXCEPT noexcept
extern "C" {
#else
#define TIMER_NOEXCEPT
#endif

/* ---- Shared memory: events and buffers ---------------------------------- */

/* One timed event, five 32-bit words. */
typedef struct EventRecord {
    int32_t Tick;             /* event time in ticks */
    uint32_t ForwardMessage;  /* message word acted on while Direction > 0 */
    uint32_t BackwardMessage; /* message word acted on while Direction < 0 */
    uint32_t ForwardValue;    /* reported as lParam of WM_TAKENEVENT, forward */
    uint32_t BackwardValue;   /* reported likewise, backward */
} EventRecord;

/* The header of a circular event buffer.  The host may read it at any time;
 * it changes it only through the exports.  Address-sized fields are
 * pointer-width: 76 bytes on 32-bit Windows, 112 on 64-bit hosts. */
typedef struct CircularBuffer {
    uint16_t PutFailed;        /* 1 when the last PutEvent failed */
    uint16_t Reserved;         /* never written */
    uint32_t Capacity;         /* number of slots */
    uint32_t StoredCount;      /* ForwardCount + BackwardCount */
    EventRecord* DataStart;    /* first slot */
    EventRecord* DataEnd;      /* just past the last slot */
    EventRecord* ForwardEnd;   /* next forward-side put writes here */
    EventRecord* BackwardEnd;  /* next backward-side put writes here */
    EventRecord* Cursor;       /* slot taken last; null = none since empty */
    uint32_t SideLimit;        /* Capacity / 4 */
    uint32_t HistoryLimit;     /* Capacity / 3 */
    uint32_t BackwardCount;    /* backward takes that will still succeed */
    uint32_t ForwardCount;     /* forward takes that will still succeed */
    int32_t Direction;         /* > 0 forward, < 0 backward, 0 stopped */
    int32_t PendingPeriod;     /* a WM_PERIOD is outstanding */
    int32_t PendingTakenEvent; /* the WM_TAKENEVENT backlog is high */
    int32_t PendingInputEvent; /* a WM_INPUTEVENT is outstanding */
    int32_t TakenBacklog;      /* WM_TAKENEVENTs posted minus handled */
    uintptr_t HeaderMemory;    /* memory handle of the header block */
    uintptr_t DataMemory;      /* memory handle of the slot block */
} CircularBuffer;

/* Put order.  Each side of a buffer plays in the order its events were put;
 * the buffer never sorts.  Put the events of every port as one stream in
 * time order for the direction: ascending Tick while forward, descending
 * while backward.  An event put after a later one waits behind it and then
 * goes out at once, late: a host that puts one port's events and then the
 * next port's sends a later note-off together with an earlier note-on.
 * A side holds at most SideLimit events (Capacity / 4); a put beyond that
 * sets PutFailed and stores nothing: put it again once the tick has taken
 * some (IsBufFull tells beforehand).
 *
 * A recorded event (the record buffer of StartRecord): Tick = the song time
 * of the message in ticks; ForwardMessage = BackwardMessage = the packed
 * short message in bits 0-23 with the input device number in bits 24-31 (0
 * for TIMER_CMD_INJECT_INPUT), or the bare word 0xFC, at endTick's time,
 * for a message that came after the take's endTick; both values 0.  Channel
 * messages and MIDI Stop are recorded; other system messages are not. */

/* ---- Window messages posted to the host --------------------------------- */

#define WM_PERIOD 0x506      /* lParam: song position in ticks */
#define WM_TAKENEVENT 0x507  /* wParam: event Tick; lParam: event value */
#define WM_BUFFEREMPTY 0x508 /* nothing left in the current direction */
#define WM_INPUTEVENT 0x509  /* recorded input waits in the record buffer */
#define WM_CHANGETIME 0x50A  /* lParam: tick at which a change applies */
#define WM_TEMPOMETER 0x50B  /* wParam 0x100 tempo / 0x200 meter */

#define TIMER_TEMPOMETER_TEMPO 0x100
#define TIMER_TEMPOMETER_METER 0x200

/* Flow control: the engine posts the next WM_PERIOD of a play buffer only
 * once the host has cleared that buffer's flag, and likewise WM_INPUTEVENT
 * of a record buffer.  After handling
 *   WM_PERIOD       SetPending_WM_PERIOD(playBuffer, 0);
 *   WM_TAKENEVENT   SetPending_WM_TAKENEVENT(playBuffer, 0), once for each;
 *                   IsPending_WM_TAKENEVENT(playBuffer) is 1 while 30 or
 *                   more are unhandled (down to 20): a host falling behind
 *   WM_INPUTEVENT   SetPending_WM_INPUTEVENT(recordBuffer, 0), then GetEvent
 *                   until it returns 0 (in this order, so that an event
 *                   recorded meanwhile posts a new message)
 * WM_BUFFEREMPTY comes at every tick while the play buffer's current side is
 * empty, until the host puts more; WM_CHANGETIME and WM_TEMPOMETER have no
 * flag.  On Linux, HostMessage carries the same message, wParam and lParam. */

/* ---- Message words and control commands --------------------------------- */

/* A message word with bit 31 clear is a packed short message in bits 0-23
 * (status byte in bits 0-7, first data byte in 8-15, second in 16-23) with
 * the output port in bits 24-30 (33 and above: every open port).  With bit
 * 31 set its top byte is one of these command codes and bits 0-23 its
 * operands.  A command takes effect at once when given to MidiMessage(word,
 * value), or, stored as an event's ForwardMessage or BackwardMessage, when
 * the tick takes that event, between the other events of the same tick; the
 * tick then passes the event's Tick as the value.  Of the commands only the
 * tempo and meter commands and the output commands 0x99 and 0x9A read the
 * value; for a channel message given to MidiMessage it is a mask of further
 * ports to open with it (0: none).
 *
 * Build a command word with the macro named after its code: TIMER_CMD_TEMPO
 * gives TimerCmdTempo(usPerQuarter).  The arguments are the command's fields
 * in the order they stand in the word, highest bits first, each cut to its
 * width; the macros are constant expressions, so they may stand in static
 * initializers.  Fields, by bit:
 *   port     16-22   an output port; a command naming port 32-127 is ignored
 *   channel  12-15   0-15 (MIDI channel 1-16)
 *   byte     8-15    an 8-bit setting
 *   word16   8-23    a 16-bit setting
 *   low16    0-15    a 16-bit level or percentage
 *   low byte 0-7     filter flags, or semitones as a signed 8-bit number
 * The buffered word TIMER_CMD_REBASE_MARKER has no builder: the tick takes it
 * whatever its time, counts song time from the marker's Tick from then on,
 * and turns the play forward. */
#define TIMER_CMD_REBASE_MARKER 0x80000000u /* buffered word: re-base time */
enum TimerCommand {
    /* port, channel, low byte = TIMER_FILTER_* bits that drop the channel's
     * messages as they play */
    TIMER_CMD_CHANNEL_FILTER = 0x81,
    /* port, channel, low byte = semitones added to the channel's notes;
     * bits 12-23 all ones (TimerCmdTransposeGlobal): every note, after the
     * sounding ones are turned off */
    TIMER_CMD_TRANSPOSE = 0x82,
    /* port, low16 = left level (0xFFFF full); a device that refuses volume
     * gets its velocities scaled instead */
    TIMER_CMD_LEFT_LEVEL = 0x83,
    TIMER_CMD_RIGHT_LEVEL = 0x84, /* port, low16 = right level */
    /* port, low16 = percentage that scales the port's note velocities (100:
     * as played); the device is not touched */
    TIMER_CMD_VELOCITY_PERCENT = 0x85,
    /* no operands: sounding notes off, filters, transpositions, levels and
     * the host's tempo hold cleared, then System Reset on every open port */
    TIMER_CMD_RESET_OUTPUT = 0x86,
    /* word16 = ticks per second, low byte = lock (non-zero: tick times are
     * real time and a tempo change moves ticks per whole note instead).  A
     * plain store: the time base is not re-based */
    TIMER_CMD_TICK_RATE = 0x87,
    TIMER_CMD_TICKS_PER_WHOLE = 0x88, /* word16 = ticks per whole note, low byte = lock */
    /* bits 0-23 = tempo in microseconds per quarter note; 1 to 3 set a
     * tempo multiplier instead (0 = 1).  The value says where the change
     * applies: 0 or more, at that tick, posting WM_CHANGETIME and
     * WM_TEMPOMETER (a buffered one is ignored while the host holds the
     * tempo); -1, now; any other negative value, at tick value & 0x7FFFFFFF.
     * The negative forms post nothing and make the host hold the tempo:
     * buffered tempo changes are then ignored until 0x98 or 0x86 */
    TIMER_CMD_TEMPO = 0x89,
    /* byte = port of the metronome's clicks (a sounding click ends first) */
    TIMER_CMD_CLICK_PORT = 0x8A,
    TIMER_CMD_CLICK_CHANNEL = 0x8B,   /* byte = click channel, 0-15 */
    TIMER_CMD_ACCENT_VELOCITY = 0x8C, /* byte = velocity of the downbeat click */
    TIMER_CMD_BEAT_VELOCITY = 0x8D,   /* byte = velocity of the other beats' click */
    TIMER_CMD_ACCENT_NOTE = 0x8E,     /* byte = note of the downbeat click */
    TIMER_CMD_BEAT_NOTE = 0x8F,       /* byte = note of the other beats' click */
    /* byte = count-in measures; 0 makes the next StartTimer lay the clicks
     * out from the first queued event's time rather than from startTick */
    TIMER_CMD_COUNT_IN = 0x90,
    /* word16 = the TIMER_FLAG_* bits that the next TIMER_CMD_FLAGS replaces */
    TIMER_CMD_FLAGS_MASK = 0x91,
    /* word16 = new values of the flags that TIMER_CMD_FLAGS_MASK chose;
     * uses the mask up */
    TIMER_CMD_FLAGS = 0x92,
    /* bits 16-23 = beats per measure, bits 8-15 = e, the beat unit being
     * 2^e (2 = quarter, 3 = eighth), bits 0-7 passed on in WM_TEMPOMETER.
     * Starts a new measure; posts WM_CHANGETIME (lParam: the value) and
     * WM_TEMPOMETER */
    TIMER_CMD_METER = 0x93,
    /* bits 0-23 = tick: the song position jumps there; sounding notes off */
    TIMER_CMD_LOCATE = 0x96,
    /* port, channel: where recorded input plays while thru is on, with its
     * channel replaced */
    TIMER_CMD_THRU_ROUTE = 0x97,
    /* no operands: every channel filter cleared, and the host's tempo hold */
    TIMER_CMD_CLEAR_FILTERS = 0x98,
    /* no operands; value = port mask: every port closed, then the mask
     * opened.  Buffered, the value is the event's Tick */
    TIMER_CMD_REOPEN_OUTPUT = 0x99,
    /* no operands; value = port mask, opened as EnableSound does */
    TIMER_CMD_ENABLE_OUTPUT = 0x9A,
    TIMER_CMD_DISABLE_OUTPUT = 0x9B, /* no operands: every port closed */
    /* source port 16-22, source channel 12-15, target port 4-10, target
     * channel 0-3: the source's notes turned off, its queued events moved to
     * the target */
    TIMER_CMD_MOVE_CHANNEL = 0x9C,
    /* bits 12-23 = divisor, bits 0-11 = multiplier (0 = 1) of the tempo
     * period: a tempo change at the current tempo; value as for 0x89, but
     * never ignored */
    TIMER_CMD_TEMPO_RATIO = 0x9D,
    /* bits 0-23 = a packed short message, handled as if input device 0 had
     * received it now (recorded with device number 0) */
    TIMER_CMD_INJECT_INPUT = 0x9E
};
#define TIMER_COMMAND(code, operands) ((((uint32_t)(code)) << 24) | ((uint32_t)(operands)&0xFFFFFFu))
/* One field: value cut to `bits` bits, at bit `shift`. */
#define TIMER_CMD_FIELD(value, bits, shift) ((((uint32_t)(value)) & ((1u << (bits)) - 1u)) << (shift))

#define TimerCmdChannelFilter(port, channel, flags)                                                          \
    TIMER_COMMAND(TIMER_CMD_CHANNEL_FILTER, TIMER_CMD_FIELD(port, 7, 16) | TIMER_CMD_FIELD(channel, 4, 12) | \
                                                TIMER_CMD_FIELD(flags, 8, 0))
#define TimerCmdTranspose(port, channel, semitones)                                                     \
    TIMER_COMMAND(TIMER_CMD_TRANSPOSE, TIMER_CMD_FIELD(port, 7, 16) | TIMER_CMD_FIELD(channel, 4, 12) | \
                                           TIMER_CMD_FIELD(semitones, 8, 0))
#define TimerCmdTransposeGlobal(semitones) \
    TIMER_COMMAND(TIMER_CMD_TRANSPOSE, 0xFFF000u | TIMER_CMD_FIELD(semitones, 8, 0))
#define TimerCmdLeftLevel(port, level) \
    TIMER_COMMAND(TIMER_CMD_LEFT_LEVEL, TIMER_CMD_FIELD(port, 7, 16) | TIMER_CMD_FIELD(level, 16, 0))
#define TimerCmdRightLevel(port, level) \
    TIMER_COMMAND(TIMER_CMD_RIGHT_LEVEL, TIMER_CMD_FIELD(port, 7, 16) | TIMER_CMD_FIELD(level, 16, 0))
#define TimerCmdVelocityPercent(port, percent) \
    TIMER_COMMAND(TIMER_CMD_VELOCITY_PERCENT, TIMER_CMD_FIELD(port, 7, 16) | TIMER_CMD_FIELD(percent, 16, 0))
#define TimerCmdResetOutput() TIMER_COMMAND(TIMER_CMD_RESET_OUTPUT, 0)
#define TimerCmdTickRate(ticksPerSecond, lock) \
    TIMER_COMMAND(TIMER_CMD_TICK_RATE, TIMER_CMD_FIELD(ticksPerSecond, 16, 8) | TIMER_CMD_FIELD(lock, 8, 0))
#define TimerCmdTicksPerWhole(ticksPerWhole, lock) \
    TIMER_COMMAND(TIMER_CMD_TICKS_PER_WHOLE,       \
                  TIMER_CMD_FIELD(ticksPerWhole, 16, 8) | TIMER_CMD_FIELD(lock, 8, 0))
#define TimerCmdTempo(usPerQuarter) TIMER_COMMAND(TIMER_CMD_TEMPO, TIMER_CMD_FIELD(usPerQuarter, 24, 0))
#define TimerCmdClickPort(port) TIMER_COMMAND(TIMER_CMD_CLICK_PORT, TIMER_CMD_FIELD(port, 8, 8))
#define TimerCmdClickChannel(channel) TIMER_COMMAND(TIMER_CMD_CLICK_CHANNEL, TIMER_CMD_FIELD(channel, 8, 8))
#define TimerCmdAccentVelocity(velocity) \
    TIMER_COMMAND(TIMER_CMD_ACCENT_VELOCITY, TIMER_CMD_FIELD(velocity, 8, 8))
#define TimerCmdBeatVelocity(velocity) TIMER_COMMAND(TIMER_CMD_BEAT_VELOCITY, TIMER_CMD_FIELD(velocity, 8, 8))
#define TimerCmdAccentNote(note) TIMER_COMMAND(TIMER_CMD_ACCENT_NOTE, TIMER_CMD_FIELD(note, 8, 8))
#define TimerCmdBeatNote(note) TIMER_COMMAND(TIMER_CMD_BEAT_NOTE, TIMER_CMD_FIELD(note, 8, 8))
#define TimerCmdCountIn(measures) TIMER_COMMAND(TIMER_CMD_COUNT_IN, TIMER_CMD_FIELD(measures, 8, 8))
#define TimerCmdFlagsMask(mask) TIMER_COMMAND(TIMER_CMD_FLAGS_MASK, TIMER_CMD_FIELD(mask, 16, 8))
#define TimerCmdFlags(flags) TIMER_COMMAND(TIMER_CMD_FLAGS, TIMER_CMD_FIELD(flags, 16, 8))
#define TimerCmdMeter(beatsPerMeasure, beatUnitExponent) \
    TIMER_COMMAND(TIMER_CMD_METER,                       \
                  TIMER_CMD_FIELD(beatsPerMeasure, 8, 16) | TIMER_CMD_FIELD(beatUnitExponent, 8, 8))
#define TimerCmdLocate(tick) TIMER_COMMAND(TIMER_CMD_LOCATE, TIMER_CMD_FIELD(tick, 24, 0))
#define TimerCmdThruRoute(port, channel) \
    TIMER_COMMAND(TIMER_CMD_THRU_ROUTE, TIMER_CMD_FIELD(port, 7, 16) | TIMER_CMD_FIELD(channel, 4, 12))
#define TimerCmdClearFilters() TIMER_COMMAND(TIMER_CMD_CLEAR_FILTERS, 0)
#define TimerCmdReopenOutput() TIMER_COMMAND(TIMER_CMD_REOPEN_OUTPUT, 0)
#define TimerCmdEnableOutput() TIMER_COMMAND(TIMER_CMD_ENABLE_OUTPUT, 0)
#define TimerCmdDisableOutput() TIMER_COMMAND(TIMER_CMD_DISABLE_OUTPUT, 0)
#define TimerCmdMoveChannel(srcPort, srcChannel, dstPort, dstChannel)                    \
    TIMER_COMMAND(TIMER_CMD_MOVE_CHANNEL,                                                \
                  TIMER_CMD_FIELD(srcPort, 7, 16) | TIMER_CMD_FIELD(srcChannel, 4, 12) | \
                      TIMER_CMD_FIELD(dstPort, 7, 4) | TIMER_CMD_FIELD(dstChannel, 4, 0))
#define TimerCmdTempoRatio(divisor, multiplier) \
    TIMER_COMMAND(TIMER_CMD_TEMPO_RATIO,        \
                  TIMER_CMD_FIELD(divisor, 12, 12) | TIMER_CMD_FIELD(multiplier, 12, 0))
#define TimerCmdInjectInput(shortMessage) \
    TIMER_COMMAND(TIMER_CMD_INJECT_INPUT, TIMER_CMD_FIELD(shortMessage, 24, 0))

/* TIMER_CMD_CHANNEL_FILTER flags: what of a channel does not go out. */
#define TIMER_FILTER_PROGRAM 0x01 /* program changes */
#define TIMER_FILTER_VOLUME 0x02  /* controller 7 */
#define TIMER_FILTER_PAN 0x04     /* controller 10 */
#define TIMER_FILTER_MUTE 0x80    /* every message */

/* PlayFlags bits (flags argument of StartTimer and SetTimerData).  Either
 * click bit turns the metronome on: ACCENT alone clicks the downbeats with
 * the accent note, BEAT_CLICKS alone every beat with the beat note, both
 * every beat with the downbeat accented. */
#define TIMER_FLAG_EXTERNAL_SYNC 0x0001 /* received MIDI clock drives the tick */
#define TIMER_FLAG_ACCENT 0x0002        /* click the downbeats, accented */
#define TIMER_FLAG_BEAT_CLICKS 0x0004   /* click the other beats too */
#define TIMER_FLAG_THRU 0x0040          /* recorded input plays on the outputs (SetTimerData) */

/* The time base.  Event times are ticks; song time is milliseconds: a tick's
 * song time is OriginMs + (tick - OriginTick) * 1000 / TickRate, the origin
 * being 0 after StartTimer and StartRecord and moving only with a tempo
 * change (which keeps the tick of the change at its time).  At load the
 * engine counts 96 ticks per second and 96 ticks per whole note.  A host
 * with its own time base sets it before it starts: TimerCmdTickRate(rate, 1)
 * for ticks that are real time (rate ticks a second, whatever the tempo),
 * or TimerCmdTicksPerWhole(4 * ticksPerQuarter, 0) and then
 * TimerCmdTempo(usPerQuarter) for musical ticks that follow the tempo. */
#define TIMER_DEFAULT_TICK_RATE 96
/* The metronome at load: clicks on port 0, channel 9 (MIDI channel 10),
 * note 42 for both clicks, velocity 120 on the downbeat and 90 on the other
 * beats, count-in 2 (change them with the click commands above). */
#define TIMER_DEFAULT_CLICK_CHANNEL 9
#define TIMER_DEFAULT_CLICK_NOTE 42

/* ---- Output devices ------------------------------------------------------ */

/* The record behind every open output, system or custom.  Opaque: the host
 * passes back what MidiOutOpen gave it. */
typedef struct MidiOutHandle MidiOutHandle;

/* Custom output procedures that the host implements and registers.  They
 * may be called from any of the three threads, also concurrently for one
 * device handle. */
typedef UINT(TIMERAPI* CustomMidiOutGetNumDevsProc)(void);
typedef MMRESULT(TIMERAPI* CustomMidiOutGetDevCapsAProc)(UINT_PTR deviceOrHandle, MIDIOUTCAPSA* caps,
                                                         UINT capsSize);
typedef MMRESULT(TIMERAPI* CustomMidiOutOpenProc)(UINT_PTR* deviceHandle, UINT device, DWORD_PTR callback,
                                                  DWORD_PTR instance, DWORD flags);
typedef MMRESULT(TIMERAPI* CustomMidiOutCloseProc)(UINT_PTR deviceHandle);
typedef MMRESULT(TIMERAPI* CustomMidiOutResetProc)(UINT_PTR deviceHandle);
typedef MMRESULT(TIMERAPI* CustomMidiOutShortMsgProc)(UINT_PTR deviceHandle, DWORD message);
typedef MMRESULT(TIMERAPI* CustomMidiOutGetVolumeProc)(UINT_PTR deviceHandle, DWORD* volume);
typedef MMRESULT(TIMERAPI* CustomMidiOutSetVolumeProc)(UINT_PTR deviceHandle, DWORD volume);

/* ---- Exports -------------------------------------------------------------
 * Every export says, beside it:
 *
 *   Threads    which threads may call it.
 *   RT-safe    "yes": it never allocates and never waits for another thread
 *              (a buffer operation holds that buffer's own lock for a few
 *              steps), so the timer tick may call it.  "no": what it does
 *              that may take time.
 *   Callbacks  what it does when called from inside a custom device
 *              procedure (any of the eight), from inside a tick (a buffered
 *              command's effect, or a device procedure that the tick
 *              called) and from inside an input callback (midiInputHandler
 *              or midiInputEchoHandler, or a procedure that they called).
 *              Unless said otherwise the answer is "yes, and it returns":
 *              the export does its work without waiting for the callback it
 *              was called from, or returns its failure value at once.
 *
 * Where an export waits, it waits only for work on other threads, and it
 * sleeps while it waits: a close for the sends in flight on that port, a
 * free for the engine's use of that buffer (one tick or one input call), a
 * stop of the clock for a tick in progress, a stop of an input for that
 * input's callback in progress, a locate for a tick in progress.  Only a
 * thread outside every callback waits so.  From inside a callback, while
 * other callbacks run on other threads (the timer thread, the input
 * thread, host threads inside their sends), a close, a free, a stop and a
 * locate never wait for them: the port, buffer or timer is taken out at
 * once and whoever leaves it last finishes the work (closes the device,
 * releases the memory, kills the timer, runs the jump); nothing is sent on
 * a closed handle or written into a freed buffer meanwhile.  A callback
 * that itself waits for a thread sitting in one of the host's waits (a
 * device procedure on the timer thread that waits for the host's thread
 * while the host closes that port) is a deadlock the library cannot break:
 * callbacks must not wait for the host.
 */

/* Start-up and shut-down.  Both return 1.
 *
 * InitializeDll: closes the playback ports, clears the note and channel
 * tables, counts the input devices and keeps the window.  Threads: any; the
 * host's thread once after loading.  RT-safe: no (closes devices).
 * Callbacks: yes; a port with sends in flight (the caller's own, or other
 * threads') closes as the last of them returns.
 *
 * BeforeFreeDll: closes every port and output slot, stops the clock and
 * recording, and closes every input device, so echo ends too.  Threads:
 * any; the host's thread before unloading.  RT-safe: no (closes devices,
 * stops the system's timer).  Callbacks: yes, and nothing runs afterwards: a port
 * with sends in flight closes as the last of them returns, the timer is
 * killed as its tick in progress (on this thread or another) ends, and an
 * input closed from inside its own callback is closed without waiting for
 * that callback. */
UINT TIMERAPI InitializeDll(HWND window) TIMER_NOEXCEPT;
UINT TIMERAPI BeforeFreeDll(void) TIMER_NOEXCEPT;

/* Buffers.  Each operation runs as one unit against the others on the same
 * buffer.  Null buf: the failure value, no effect.  Threads: any.
 * Callbacks: yes, all of them: the engine never holds a buffer's lock
 * while it calls the host.  The tick's takes run alongside the host's puts
 * and looks (PutEvent, IsBufFull, GetNextTime, ...), never waiting on them;
 * only a clear, a turn or the host's own GetEvent on the play buffer holds
 * a take back, for that one step.  From inside a tick an operation on the
 * play buffer acts on the events still queued (a take there is an event
 * the tick will not play; a turn applies from the tick's next look). */
/* RT-safe: no (allocates and pins memory).  Callbacks: yes. */
CircularBuffer* TIMERAPI AllocCircularBuffer(UINT count) TIMER_NOEXCEPT;
/* Takes the buffer out of the engine (it plays, records and posts nothing
 * more for it), waits until no other thread's tick or input call still
 * uses it, and releases it.  RT-safe: no (waits, frees memory).
 * Callbacks: yes, and it never waits: while a tick, an input call or an
 * export on this thread or another still uses the buffer, its memory is
 * released when the last of them ends, and they find it gone (a device
 * procedure may free the play buffer of the tick it runs in, or the buffer
 * an export is about to store: the export stores none).  An unrelated
 * buffer is freed without waiting for any tick. */
UINT_PTR TIMERAPI FreeCircularBuffer(CircularBuffer* buf) TIMER_NOEXCEPT;
/* RT-safe: yes, all of these.  Callbacks: yes. */
CircularBuffer* TIMERAPI ClearCircularBuffer(CircularBuffer* buf) TIMER_NOEXCEPT;
UINT TIMERAPI IsBufFull(CircularBuffer* buf) TIMER_NOEXCEPT;
UINT TIMERAPI IsBufEmpty(CircularBuffer* buf) TIMER_NOEXCEPT;
CircularBuffer* TIMERAPI PutEvent(CircularBuffer* buf, const EventRecord* event) TIMER_NOEXCEPT;
UINT TIMERAPI GetEvent(CircularBuffer* buf, EventRecord* out) TIMER_NOEXCEPT;
int32_t TIMERAPI GetNextTime(CircularBuffer* buf, EventRecord* out) TIMER_NOEXCEPT;
int32_t TIMERAPI GetLastPutTime(CircularBuffer* buf) TIMER_NOEXCEPT;
EventRecord* TIMERAPI GetLastPutEvent(CircularBuffer* buf, EventRecord* out) TIMER_NOEXCEPT;
UINT TIMERAPI ChangeDir(CircularBuffer* buf) TIMER_NOEXCEPT;
int32_t TIMERAPI CBufGetDir(CircularBuffer* buf) TIMER_NOEXCEPT;
int32_t TIMERAPI CBufSetDir(CircularBuffer* buf, int32_t direction) TIMER_NOEXCEPT;

/* Flow control of WM_PERIOD, WM_TAKENEVENT and WM_INPUTEVENT, under the
 * buffer's lock.  Threads: any.  RT-safe: yes, all six.  Callbacks: yes. */
int32_t TIMERAPI IsPending_WM_PERIOD(CircularBuffer* buf) TIMER_NOEXCEPT;
int32_t TIMERAPI IsPending_WM_TAKENEVENT(CircularBuffer* buf) TIMER_NOEXCEPT;
int32_t TIMERAPI IsPending_WM_INPUTEVENT(CircularBuffer* buf) TIMER_NOEXCEPT;
int32_t TIMERAPI SetPending_WM_PERIOD(CircularBuffer* buf, int32_t value) TIMER_NOEXCEPT;
CircularBuffer* TIMERAPI SetPending_WM_TAKENEVENT(CircularBuffer* buf, int32_t flag) TIMER_NOEXCEPT;
int32_t TIMERAPI SetPending_WM_INPUTEVENT(CircularBuffer* buf, int32_t value) TIMER_NOEXCEPT;

/* Output device layer: custom devices first, system devices after, -1 the
 * system mapper.  Multimedia result codes pass through unchanged.  A value
 * that is not a live handle gives MMSYSERR_INVALHANDLE (MMSYSERR_BADDEVICEID
 * for MidiOutGetDevCapsA) and is never dereferenced.  Threads: any; closing
 * a handle on one thread while another thread uses that same handle is the
 * host's own race.  Callbacks: yes, all of them: a procedure may send on,
 * reset or close the very handle it was called for; the engine reads
 * nothing of a handle once its procedure has been called. */
/* RT-safe: as the system's or the custom procedure's call (the engine adds
 * no wait and no allocation). */
UINT TIMERAPI MidiOutGetNumDevs(void) TIMER_NOEXCEPT;
MMRESULT TIMERAPI MidiOutGetDevCapsA(UINT_PTR deviceOrHandle, MIDIOUTCAPSA* caps,
                                     UINT capsSize) TIMER_NOEXCEPT;
/* RT-safe: no (allocates the handle record, opens the device). */
MMRESULT TIMERAPI MidiOutOpen(MidiOutHandle** handleOut, UINT device, DWORD_PTR callback, DWORD_PTR instance,
                              DWORD flags) TIMER_NOEXCEPT;
/* RT-safe: no (closes the device, frees the record). */
MMRESULT TIMERAPI MidiOutClose(MidiOutHandle* handle) TIMER_NOEXCEPT;
/* RT-safe: as the system's or the custom procedure's call. */
MMRESULT TIMERAPI MidiOutReset(MidiOutHandle* handle) TIMER_NOEXCEPT;
MMRESULT TIMERAPI MidiOutShortMsg(MidiOutHandle* handle, DWORD message) TIMER_NOEXCEPT;
MMRESULT TIMERAPI MidiOutGetVolume(MidiOutHandle* handle, DWORD* volumeOut) TIMER_NOEXCEPT;
MMRESULT TIMERAPI MidiOutSetVolume(MidiOutHandle* handle, DWORD volume) TIMER_NOEXCEPT;

/* Registration of the custom output procedures: one atomic store each.
 * Each returns the procedure given.  Threads: any, at any time.  RT-safe:
 * yes.  Callbacks: yes; a procedure may replace itself (or empty its slot)
 * from inside its own call: the call in progress runs to its end and the
 * next call goes to the procedure registered then. */
CustomMidiOutGetNumDevsProc TIMERAPI RegisterCustomMidiOutGetNumDevsProc(CustomMidiOutGetNumDevsProc proc)
    TIMER_NOEXCEPT;
CustomMidiOutGetDevCapsAProc TIMERAPI RegisterCustomMidiOutGetDevCapsAProc(CustomMidiOutGetDevCapsAProc proc)
    TIMER_NOEXCEPT;
CustomMidiOutOpenProc TIMERAPI RegisterCustomMidiOutOpenProc(CustomMidiOutOpenProc proc) TIMER_NOEXCEPT;
CustomMidiOutCloseProc TIMERAPI RegisterCustomMidiOutCloseProc(CustomMidiOutCloseProc proc) TIMER_NOEXCEPT;
CustomMidiOutResetProc TIMERAPI RegisterCustomMidiOutResetProc(CustomMidiOutResetProc proc) TIMER_NOEXCEPT;
CustomMidiOutShortMsgProc TIMERAPI RegisterCustomMidiOutShortMsgProc(CustomMidiOutShortMsgProc proc)
    TIMER_NOEXCEPT;
CustomMidiOutGetVolumeProc TIMERAPI RegisterCustomMidiOutGetVolumeProc(CustomMidiOutGetVolumeProc proc)
    TIMER_NOEXCEPT;
CustomMidiOutSetVolumeProc TIMERAPI RegisterCustomMidiOutSetVolumeProc(CustomMidiOutSetVolumeProc proc)
    TIMER_NOEXCEPT;

/* Output ports (bit i of a mask = port i; port 0 is the mapper, port i
 * device i - 1) and notes.  Threads: any. */
/* EnableSound opens the ports of the mask that are closed and closes the
 * open ones below its highest bit that it lacks; DisableSound closes them
 * all.  RT-safe: no (opens and closes devices; a close waits for the sends
 * in flight on that port on other threads).  Callbacks: yes, and a close
 * never waits: a port with sends in flight, the caller's own or another
 * thread's, is closed as the last of them returns (its note-offs and
 * volume are sent first, nothing after), and a port opened there sounds
 * from the next send on. */
void TIMERAPI EnableSound(UINT portMask) TIMER_NOEXCEPT;
void TIMERAPI DisableSound(void) TIMER_NOEXCEPT;
/* Note-offs for what sounds, and single notes.  RT-safe: AllNotesOff yes
 * (sends only); StartNote no (it opens the ports of its mask that are
 * closed, and closes as EnableSound does); StopNote yes, but with
 * `disable` it closes the ports as DisableSound does.  Callbacks: yes; a
 * send on the port of the procedure that calls is a nested call of that
 * procedure, and closes are as DisableSound's. */
void TIMERAPI AllNotesOff(void) TIMER_NOEXCEPT;
void TIMERAPI StartNote(UINT channel, UINT note, UINT velocity, UINT portMask) TIMER_NOEXCEPT;
void TIMERAPI StopNote(UINT channel, UINT note, UINT disable) TIMER_NOEXCEPT;

/* Playback.  Threads: any (recording's first message starts the clock on
 * the input thread). */
/* StartTimer's and SetTimerData's arguments:
 *   periodMs     the tick's period in ms, 1 for the finest timing (kept in
 *                the platform's range; 0: StartTimer refuses and returns 0)
 *   measureMs    song ms from one downbeat click to the next (0: none)
 *   beatMs       song ms from one beat click to the next (0: none); the
 *                tempo and meter commands recompute both
 *   clockStepMs  with TIMER_FLAG_EXTERNAL_SYNC, song ms that each received
 *                MIDI clock (24 a quarter note) moves the song on
 *   startTick    the tick at which a downbeat click falls: the clicks lie on
 *                the grid of measureMs and beatMs through its song time,
 *                from there (count-in non-zero) or from the first grid point
 *                after the first queued event (count-in 0).  Song time
 *                itself starts at the first event queued in the play
 *                buffer's current direction, not at startTick
 *   window       where the engine posts (Linux: CreateHostWindow())
 *   playBuffer   the buffer the tick takes events from
 *   flags        TIMER_FLAG_* bits
 *   portMask     the output ports to open (bit i = port i; port 0 is the
 *                mapper, port d + 1 output device d)
 * SetTimerData stores them without starting: StartRecord starts the clock
 * with them when its take begins. */
/* StartTimer returns 1 when the clock runs afterwards.  RT-safe: no (opens
 * ports, starts the system's timer, and a timer it replaces is stopped).
 * Callbacks: yes; from inside a tick the timer is restarted: the tick in
 * progress runs to its end and the new timer's ticks follow.  A timer it
 * replaces is stopped as StopTimer does.  A play buffer that a device
 * procedure frees during the call is taken as freed (none is stored).  In
 * external sync the song starts at the master's next clock, and every MIDI
 * Start begins it again there; StopTimer ends the following (clocks then
 * only count the master's position). */
UINT TIMERAPI StartTimer(UINT periodMs, UINT measureMs, UINT beatMs, UINT clockStepMs, int32_t startTick,
                         HWND window, CircularBuffer* playBuffer, UINT flags, UINT portMask) TIMER_NOEXCEPT;
/* Stores the settings and opens the ports, without starting the clock.
 * RT-safe: no (opens ports).  Callbacks: yes; a play buffer that a device
 * procedure frees during the call is taken as freed (none is stored). */
UINT TIMERAPI SetTimerData(UINT periodMs, UINT measureMs, UINT beatMs, UINT clockStepMs, int32_t startTick,
                           HWND window, CircularBuffer* playBuffer, UINT flags, UINT portMask) TIMER_NOEXCEPT;
/* RT-safe: from the tick, yes; from another thread it may wait for a tick
 * in progress there (the system's timer stop).  Callbacks: yes, never
 * waiting, and no tick follows: from inside a tick the timer stops without
 * waiting for that tick, which runs to the end of its pass; from inside a
 * callback on another thread while a tick runs, the timer is killed as
 * that tick ends. */
void TIMERAPI StopTimer(void) TIMER_NOEXCEPT;
/* Moves the song position and runs one tick there at once, playing what
 * falls due.  Never lost: when a tick runs already, the jump runs as soon
 * as that tick ends (the latest locate wins).  RT-safe: yes (one tick),
 * but from a thread outside every callback it waits, sleeping, for a tick
 * in progress on another thread.  Callbacks: yes, never waiting; the
 * buffer, window and origin are taken at once and the jump runs as the
 * tick in progress (the caller's own or another thread's) ends. */
void TIMERAPI GoToTime(int32_t tick, HWND window, CircularBuffer* playBuffer,
                       UINT resetOrigin) TIMER_NOEXCEPT;

/* A channel message at once, or a control command taking effect at once.
 * Threads: any (the timer thread runs the buffered ones).  RT-safe: yes,
 * but for the port commands (0x99 to 0x9B), which open and close ports as
 * EnableSound and DisableSound do, and an injected input (0x9E) while the
 * engine waits for a first message, which it then is (it opens ports and
 * may start the clock): during a take that waits for it, and also before
 * any take, as the engine waits for one from loading on.
 * Callbacks: yes; a buffered command's effect may itself call the host's
 * procedures (silencing, the reset command's system reset), from which any
 * export may be called again. */
UINT TIMERAPI MidiMessage(UINT word, int32_t value) TIMER_NOEXCEPT;

/* Recording and echo.  Threads: any. */
/* StartRecord's arguments:
 *   periodMs      the tick's period when the take starts the clock; 0: the
 *                 take starts no clock (play runs already, or none)
 *   window        where WM_INPUTEVENT goes
 *   playBuffer    what plays when the take starts the clock
 *   recordBuffer  where the recorded events go (see the recorded event,
 *                 above); the host empties it on WM_INPUTEVENT
 *   startTick     the song position at which the take begins, in ticks of
 *                 the time base in force (-1: 0 ms); song time restarts
 *                 from it, from origin 0
 *   endTick       the tick after which messages are stored as 0xFC at its
 *                 time (-1 or 0x7FFFFFFF: no end); the take goes on until
 *                 StopRecord
 *   waitFirst     non-zero: the first message recorded starts the take (and,
 *                 with periodMs, the clock with SetTimerData's settings) and
 *                 is recorded at startTick; 0: it starts now
 *   deviceMask    bit i = input device i (MidiInGetNumDevs); 0: no device,
 *                 only injected input (TIMER_CMD_INJECT_INPUT)
 * It returns 1 while the take runs, 0 when no device of the mask opened. */
/* StartRecord opens the input devices of the mask (a take already running
 * stops first) and may start the clock.  RT-safe: no (opens and closes
 * devices).  Callbacks: yes; from inside an input callback the devices are
 * closed and opened again without waiting for the callback it is called
 * from; output closes are as DisableSound's, and a play or record buffer
 * that a device procedure frees during the call is taken as freed.  In
 * external sync a take stamps each message with the song time it is heard
 * at and never moves the song, but for a waiting take's first message,
 * which starts the song at the window's start; a take armed while the
 * clock runs follows it at once. */
UINT TIMERAPI StartRecord(UINT periodMs, HWND window, CircularBuffer* playBuffer,
                          CircularBuffer* recordBuffer, int32_t startTick, int32_t endTick, UINT waitFirst,
                          UINT deviceMask) TIMER_NOEXCEPT;
/* Stops the take and closes its input devices (echo, when on, opens its own
 * again).  RT-safe: no (an input's close waits for that input's callback in
 * progress on another thread).  Callbacks: yes, and nothing of the take
 * runs afterwards (a message whose thru send stops the take is not
 * recorded); from inside an input callback its own device closes
 * without waiting for that callback.  On Windows that close is the
 * system's midiInClose inside the system's own callback, which the system
 * warns against: there, stop recording from the window procedure.  A
 * master's clock that runs goes on driving playback. */
void TIMERAPI StopRecord(void) TIMER_NOEXCEPT;
/* StartEcho opens the echo inputs and output slots; StopEcho closes them,
 * the playback ports included (sound stays on for a later EnableSound).
 * RT-safe: no (opens and closes devices, waits as StopRecord and
 * DisableSound do).  Callbacks: yes, as StopRecord and DisableSound: a
 * port with sends in flight closes as the last of them returns, and
 * nothing is echoed after StopEcho returns.  The echo's output slots are
 * counted when it starts, so its path asks the system for nothing. */
UINT TIMERAPI StartEcho(UINT inputMask, UINT outputMask) TIMER_NOEXCEPT;
UINT TIMERAPI StopEcho(void) TIMER_NOEXCEPT;

/* Callbacks that the system calls; a host may call them too. */
/* The timer tick: the system's timer thread at every period; GoToTime, and
 * in external sync stepping (SetExternalClockMode) every MIDI clock on the
 * input thread.  Threads:
 * any; one tick runs at a time.  A periodic tick that arrives meanwhile is
 * dropped, never waited for; a jump (timer id 0) is never dropped: it runs
 * as the tick in progress ends, as GoToTime's does (a host's thread
 * outside every callback sleeps until then).  RT-safe: yes, but for what
 * its buffered commands ask (port commands open and close ports).
 * Callbacks: yes; from inside a tick a periodic one returns at once
 * (dropped) and a jump runs as that tick ends. */
void TIMERAPI TimerProc(UINT timerId, UINT message, DWORD_PTR userValue, DWORD_PTR param1,
                        DWORD_PTR param2) TIMER_NOEXCEPT;
/* Recording input: the system's input thread for every message; the tick
 * at a take's window end; the inject command.  Threads: any.  RT-safe: yes
 * (with echo and thru on: no allocation, no mutex, no question to the
 * system; the record buffer's lock as any buffer operation), but for the
 * first message while the engine waits for one (opens ports and may start
 * the clock).  Callbacks: yes; the message is handled as received
 * at that moment. */
void TIMERAPI midiInputHandler(HMIDIIN handle, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                               DWORD_PTR param2) TIMER_NOEXCEPT;
/* Echo input: as midiInputHandler, sending the message on the echo slots.
 * Threads: any.  RT-safe: yes.  Callbacks: yes. */
void TIMERAPI midiInputEchoHandler(HMIDIIN handle, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                                   DWORD_PTR param2) TIMER_NOEXCEPT;

#if !defined(_WIN32)
/* ---- The host window on systems without a window system ------------------
 * A bounded queue that stands in for the window the engine posts to.  Posts
 * never block and never allocate; a post to a full queue is dropped. */
typedef struct HostMessage {
    uint32_t message, wParam, lParam, time; /* time: engine clock at the post (a tick's: its reading) */
} HostMessage;
/* Owned by the calling thread; pass it wherever a window handle is asked
 * for.  Threads: any.  RT-safe: no (allocates).  Callbacks: yes. */
void* CreateHostWindow(void) TIMER_NOEXCEPT;
/* Waits for the engine's posts in flight to that window, then frees it; a
 * reader waiting in GetHostMessage returns 0.  Threads: any.  RT-safe: no.
 * Callbacks: yes (no callback runs inside a post). */
void DestroyHostWindow(void* window) TIMER_NOEXCEPT;
/* 1: one removed into *msg; 0: none in time (0 = no wait, -1 = for ever).
 * Threads: any.  RT-safe: with timeout 0 it never waits for another
 * thread; otherwise it waits for a message as asked.  Callbacks: yes, but
 * a timeout other than 0 holds the tick or the input thread for that long. */
int GetHostMessage(void* window, HostMessage* msg, int32_t timeoutMs) TIMER_NOEXCEPT;
/* As PeekMessageW: 1 when one numbered first..last waits (0, 0 = any),
 * removed when remove != 0; from a thread other than the owner, nothing.
 * Threads: any.  RT-safe: yes (never waits).  Callbacks: yes. */
int PeekHostMessage(void* window, HostMessage* msg, uint32_t first, uint32_t last,
                    uint32_t remove) TIMER_NOEXCEPT;
/* Readable while a message waits, for poll and epoll.  Threads: any.
 * RT-safe: yes.  Callbacks: yes. */
int HostWindowFd(void* window) TIMER_NOEXCEPT;

/* ---- MIDI input devices on systems without the multimedia API ------------
 * The input devices that StartRecord and StartEcho number (bit i of a mask =
 * device i), as the multimedia functions of the same name tell them on
 * Windows, where hosts ask the system instead.  An unknown device gives
 * MMSYSERR_BADDEVICEID, a null caps MMSYSERR_INVALPARAM; at most capsSize
 * bytes of *caps are written.  Threads: any.  RT-safe: as the MIDI
 * backend's device list (no wait for the engine's threads).  Callbacks:
 * yes. */
UINT TIMERAPI MidiInGetNumDevs(void) TIMER_NOEXCEPT;
MMRESULT TIMERAPI MidiInGetDevCapsA(UINT_PTR device, MIDIINCAPSA* caps, UINT capsSize) TIMER_NOEXCEPT;

/* ---- Following a master's MIDI clock -------------------------------------
 * How external sync (TIMER_FLAG_EXTERNAL_SYNC) follows the clock received on
 * the recording input.  0 (the default): a step per clock, each received
 * clock runs one tick at the master's position, which moves by ClockStepMs
 * per clock.  1: locked; a delay-locked loop on the clocks' arrival times
 * estimates the master's period and phase, and the periodic timer runs at
 * StartTimer's period as without external sync, each tick reading the
 * master's position between two clocks, so that events, clicks and recorded
 * notes fall at their place between clocks.  The song time never runs past
 * the position of the master's next clock before that clock arrives, never
 * goes backward but at a Start or a Song Position Pointer, and is exact at a
 * clock that arrives when predicted.  A Start (0xFA) begins the song at the
 * song time StartTimer started at, at the first clock; a Stop (0xFC) halts
 * it at once, and while the master stands nothing is sent or clicked,
 * whatever the host queues; a Continue (0xFB) resumes, the first clock after
 * it at the song time where the song stopped, or at a Song Position Pointer
 * (0xF2) received meanwhile (6 clocks per sixteenth).  A master that stops
 * clocking without a Stop holds the song within one clock.  Takes effect at
 * the next StartTimer (the locked mode needs the periodic timer).  Returns
 * 1, or 0 for an unknown mode, which changes nothing.  Threads: any.
 * RT-safe: yes.  Callbacks: yes. */
UINT TIMERAPI SetExternalClockMode(UINT mode) TIMER_NOEXCEPT;

/* ---- System exclusive ------------------------------------------------------
 * Sends one whole message, 0xF0 first, 0xF7 last, every byte between below
 * 0x80, on an open system device (JACK: as one event; ALSA: as one message),
 * after what was sent on the handle before it.  The bytes are copied before
 * it returns.  0 when queued; MMSYSERR_INVALPARAM (11) for a null, short or
 * malformed message; MMSYSERR_INVALHANDLE (5) for a value that is not a live
 * handle (never dereferenced); MMSYSERR_NOTSUPPORTED (8) on a custom device
 * or a platform that cannot send one; MMSYSERR_NODRIVER (6) when the MIDI
 * system went away; 67 (MIDIERR_NOTREADY) while the port's queue is full;
 * MMSYSERR_NOMEM (7) when no copy can be made.  JACK drops a message too
 * long for one period's port buffer.  Threads: any.  RT-safe: no (allocates the copy).  Callbacks:
 * yes (never waits for the device). */
MMRESULT TIMERAPI MidiOutLongMsg(MidiOutHandle* handle, const void* bytes, UINT length) TIMER_NOEXCEPT;
#endif

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ---- Layout checks -------------------------------------------------------- */
#ifdef __cplusplus
#define TIMER_STATIC_ASSERT static_assert
#else
#define TIMER_STATIC_ASSERT _Static_assert
#endif
TIMER_STATIC_ASSERT(sizeof(EventRecord) == 20, "EventRecord is 20 bytes");
TIMER_STATIC_ASSERT(offsetof(EventRecord, ForwardMessage) == 4, "EventRecord layout");
TIMER_STATIC_ASSERT(offsetof(EventRecord, BackwardValue) == 16, "EventRecord layout");
#if UINTPTR_MAX == 0xFFFFFFFFu
TIMER_STATIC_ASSERT(sizeof(CircularBuffer) == 76, "CircularBuffer is 76 bytes on 32-bit");
TIMER_STATIC_ASSERT(offsetof(CircularBuffer, Capacity) == 0x04, "Capacity");
TIMER_STATIC_ASSERT(offsetof(CircularBuffer, StoredCount) == 0x08, "StoredCount");
TIMER_STATIC_ASSERT(offsetof(CircularBuffer, DataStart) == 0x0C, "DataStart");
TIMER_STATIC_ASSERT(offsetof(CircularBuffer, DataEnd) == 0x10, "DataEnd");
TIMER_STATIC_ASSERT(offsetof(CircularBuffer, ForwardEnd) == 0x14, "ForwardEnd");
TIMER_STATIC_ASSERT(offsetof(CircularBuffer, BackwardEnd) == 0x18, "BackwardEnd");
TIMER_STATIC_ASSERT(offsetof(CircularBuffer, Cursor) == 0x1C, "Cursor");
TIMER_STATIC_ASSERT(offsetof(CircularBuffer, SideLimit) == 0x20, "SideLimit");
TIMER_STATIC_ASSERT(offsetof(CircularBuffer, HistoryLimit) == 0x24, "HistoryLimit");
TIMER_STATIC_ASSERT(offsetof(CircularBuffer, BackwardCount) == 0x28, "BackwardCount");
TIMER_STATIC_ASSERT(offsetof(CircularBuffer, ForwardCount) == 0x2C, "ForwardCount");
TIMER_STATIC_ASSERT(offsetof(CircularBuffer, Direction) == 0x30, "Direction");
TIMER_STATIC_ASSERT(offsetof(CircularBuffer, PendingPeriod) == 0x34, "PendingPeriod");
TIMER_STATIC_ASSERT(offsetof(CircularBuffer, PendingTakenEvent) == 0x38, "PendingTakenEvent");
TIMER_STATIC_ASSERT(offsetof(CircularBuffer, PendingInputEvent) == 0x3C, "PendingInputEvent");
TIMER_STATIC_ASSERT(offsetof(CircularBuffer, TakenBacklog) == 0x40, "TakenBacklog");
TIMER_STATIC_ASSERT(offsetof(CircularBuffer, HeaderMemory) == 0x44, "HeaderMemory");
TIMER_STATIC_ASSERT(offsetof(CircularBuffer, DataMemory) == 0x48, "DataMemory");
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
/* 64-bit hosts (Linux and 64-bit Windows alike): pointers aligned to 8. */
TIMER_STATIC_ASSERT(sizeof(CircularBuffer) == 112, "CircularBuffer on 64-bit");
TIMER_STATIC_ASSERT(offsetof(CircularBuffer, Capacity) == 4, "Capacity");
TIMER_STATIC_ASSERT(offsetof(CircularBuffer, StoredCount) == 8, "StoredCount");
TIMER_STATIC_ASSERT(offsetof(CircularBuffer, DataStart) == 16, "DataStart");
TIMER_STATIC_ASSERT(offsetof(CircularBuffer, DataEnd) == 24, "DataEnd");
TIMER_STATIC_ASSERT(offsetof(CircularBuffer, ForwardEnd) == 32, "ForwardEnd");
TIMER_STATIC_ASSERT(offsetof(CircularBuffer, BackwardEnd) == 40, "BackwardEnd");
TIMER_STATIC_ASSERT(offsetof(CircularBuffer, Cursor) == 48, "Cursor");
TIMER_STATIC_ASSERT(offsetof(CircularBuffer, SideLimit) == 56, "SideLimit");
TIMER_STATIC_ASSERT(offsetof(CircularBuffer, HistoryLimit) == 60, "HistoryLimit");
TIMER_STATIC_ASSERT(offsetof(CircularBuffer, BackwardCount) == 64, "BackwardCount");
TIMER_STATIC_ASSERT(offsetof(CircularBuffer, ForwardCount) == 68, "ForwardCount");
TIMER_STATIC_ASSERT(offsetof(CircularBuffer, Direction) == 72, "Direction");
TIMER_STATIC_ASSERT(offsetof(CircularBuffer, PendingPeriod) == 76, "PendingPeriod");
TIMER_STATIC_ASSERT(offsetof(CircularBuffer, PendingTakenEvent) == 80, "PendingTakenEvent");
TIMER_STATIC_ASSERT(offsetof(CircularBuffer, PendingInputEvent) == 84, "PendingInputEvent");
TIMER_STATIC_ASSERT(offsetof(CircularBuffer, TakenBacklog) == 88, "TakenBacklog");
TIMER_STATIC_ASSERT(offsetof(CircularBuffer, HeaderMemory) == 96, "HeaderMemory");
TIMER_STATIC_ASSERT(offsetof(CircularBuffer, DataMemory) == 104, "DataMemory");
#endif
#if !defined(_WIN32)
TIMER_STATIC_ASSERT(sizeof(MIDIOUTCAPSA) == 52, "MIDIOUTCAPSA has its Windows layout");
TIMER_STATIC_ASSERT(sizeof(MIDIINCAPSA) == 44, "MIDIINCAPSA has its Windows layout");
#endif

#endif /* TIMER_H */
