/* jack_host: a small complete real-time host on TIMER.
 *
 *   jack_host [-o OUTPUT] [-i INPUT] [-s SECONDS] TAKE
 *
 * Plays a sequence (a scale in eighth notes at 120 bpm, over and over) for
 * SECONDS (default 8) on the output device whose name contains OUTPUT (a
 * JACK port such as "synth:midi_in"; without -o, on the library's own port
 * TIMER), with the metronome on the same port.  It keeps only a few events
 * in the play buffer and refills it from its message loop.  Meanwhile it
 * records the input device whose name contains INPUT (without -i, nothing)
 * and at the end saves the take to TAKE, one event a line:
 *
 *   MS DEVICE STATUS DATA1 DATA2        (decimal; MS = song time)
 *
 * Ticks here are milliseconds: the host locks the engine's tick rate at
 * 1000 a second, so event times need no tempo arithmetic. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "timer.h"

#define TICKS_PER_SECOND 1000
#define BEAT_MS 500 /* 120 bpm */
#define MEASURE_MS (4 * BEAT_MS)
#define NOTE_EVERY_MS 250
#define NOTE_LENGTH_MS 200
#define PLAY_SLOTS 64   /* 16 events a side: the loop must keep up */
#define RECORD_SLOTS 4096

/* A channel message word: port in bits 24-30, the packed message below. */
#define CHANNEL_WORD(port, status, data1, data2) \
    (((uint32_t)(port) << 24) | ((uint32_t)(data2) << 16) | ((uint32_t)(data1) << 8) | (uint32_t)(status))

/* The sequence, made as the buffer takes it: event n of an endless stream
 * in time order (note-on, its note-off, the next note-on, ...). */
typedef struct Sequence {
    uint32_t port;
    int32_t endMs; /* no note starts at or after it */
    uint32_t next; /* index of the next event to put */
    int pending;   /* `event` was made and not yet stored */
    EventRecord event;
} Sequence;

static const unsigned char kScale[] = {60, 62, 64, 65, 67, 69, 71, 72};

static int MakeEvent(const Sequence* s, uint32_t n, EventRecord* ev) {
    const uint32_t note = n / 2;
    const int32_t on = (int32_t)(note * NOTE_EVERY_MS);
    const unsigned char pitch = kScale[note % sizeof kScale];
    if (on >= s->endMs) return 0;
    if (n % 2 == 0) {
        ev->Tick = on;
        ev->ForwardMessage = CHANNEL_WORD(s->port, 0x90, pitch, 100);
    } else {
        ev->Tick = on + NOTE_LENGTH_MS;
        ev->ForwardMessage = CHANNEL_WORD(s->port, 0x80, pitch, 0);
    }
    ev->BackwardMessage = ev->ForwardMessage; /* this host only plays forward */
    ev->ForwardValue = ev->BackwardValue = n; /* comes back in WM_TAKENEVENT */
    return 1;
}

/* Puts events until the buffer's side is full or the sequence ends; an
 * event the buffer refused is put again next time.  Returns 0 once every
 * event was stored. */
static int Refill(CircularBuffer* play, Sequence* s) {
    for (;;) {
        if (!s->pending) {
            if (!MakeEvent(s, s->next, &s->event)) return 0;
            s->pending = 1;
        }
        PutEvent(play, &s->event);
        if (play->PutFailed) return 1;
        s->pending = 0;
        s->next++;
    }
}

/* The take, as it is drained from the record buffer. */
typedef struct Take {
    EventRecord* events;
    size_t count, capacity;
} Take;

static void Drain(CircularBuffer* rec, Take* take) {
    EventRecord ev;
    while (GetEvent(rec, &ev)) {
        if (take->count == take->capacity) {
            const size_t capacity = take->capacity ? 2 * take->capacity : 256;
            EventRecord* grown = (EventRecord*)realloc(take->events, capacity * sizeof *grown);
            if (!grown) return; /* keep what we have */
            take->events = grown;
            take->capacity = capacity;
        }
        take->events[take->count++] = ev;
    }
}

static int SaveTake(const char* path, const Take* take) {
    FILE* f = fopen(path, "w");
    size_t i;
    if (!f) return 0;
    for (i = 0; i < take->count; ++i) {
        const uint32_t w = take->events[i].ForwardMessage;
        if (w == 0xFC) continue; /* a message after the window's end: none here */
        fprintf(f, "%d %u %u %u %u\n", (int)take->events[i].Tick, (unsigned)(w >> 24), (unsigned)(w & 0xFF),
                (unsigned)((w >> 8) & 0xFF), (unsigned)((w >> 16) & 0xFF));
    }
    return fclose(f) == 0;
}

/* Device numbers by a part of their name; -1 when none has it. */
static int FindOutput(const char* part) {
    UINT d, n = MidiOutGetNumDevs();
    for (d = 0; d < n; ++d) {
        MIDIOUTCAPSA caps;
        if (MidiOutGetDevCapsA(d, &caps, sizeof caps) == MMSYSERR_NOERROR && strstr(caps.szPname, part))
            return (int)d;
    }
    return -1;
}
static int FindInput(const char* part) {
    UINT d, n = MidiInGetNumDevs();
    for (d = 0; d < n; ++d) {
        MIDIINCAPSA caps;
        if (MidiInGetDevCapsA(d, &caps, sizeof caps) == MMSYSERR_NOERROR && strstr(caps.szPname, part))
            return (int)d;
    }
    return -1;
}

static int Usage(void) {
    fprintf(stderr, "usage: jack_host [-o OUTPUT] [-i INPUT] [-s SECONDS] TAKE\n");
    return 2;
}

int main(int argc, char** argv) {
    const char *output = NULL, *input = NULL, *takePath = NULL;
    int seconds = 8, i;
    for (i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
            output = argv[++i];
        } else if (strcmp(argv[i], "-i") == 0 && i + 1 < argc) {
            input = argv[++i];
        } else if (strcmp(argv[i], "-s") == 0 && i + 1 < argc) {
            seconds = atoi(argv[++i]);
        } else if (argv[i][0] != '-' && !takePath) {
            takePath = argv[i];
        } else {
            return Usage();
        }
    }
    if (!takePath || seconds <= 0) return Usage();

    /* The engine posts to this queue; we read it in the loop below. */
    void* window = CreateHostWindow();
    InitializeDll(window);

    /* Port 0 is the mapper, the library's own JACK port TIMER (it exists
     * while sound is on); port d + 1 is output device d. */
    uint32_t port = 0;
    if (output) {
        const int d = FindOutput(output);
        if (d < 0) {
            fprintf(stderr, "jack_host: no output device named like '%s'\n", output);
            return 1;
        }
        port = (uint32_t)d + 1;
    }
    uint32_t inputMask = 0;
    if (input) {
        const int d = FindInput(input);
        if (d < 0) {
            fprintf(stderr, "jack_host: no input device named like '%s'\n", input);
            return 1;
        }
        inputMask = 1u << d;
    }

    /* The time base and the metronome, at once.  Count-in 0: the clicks
     * start on the grid at the first event. */
    MidiMessage(TimerCmdTickRate(TICKS_PER_SECOND, 1), 0);
    MidiMessage(TimerCmdCountIn(0), 0);
    MidiMessage(TimerCmdClickPort(port), 0);
    MidiMessage(TimerCmdClickChannel(9), 0); /* MIDI channel 10: drums */
    MidiMessage(TimerCmdAccentNote(76), 0);  /* high wood block on the downbeat */
    MidiMessage(TimerCmdBeatNote(77), 0);    /* low wood block on the others */

    CircularBuffer* play = AllocCircularBuffer(PLAY_SLOTS);
    CircularBuffer* rec = AllocCircularBuffer(RECORD_SLOTS);
    if (!play || !rec) {
        fprintf(stderr, "jack_host: no memory for the buffers\n");
        return 1;
    }
    Sequence seq;
    memset(&seq, 0, sizeof seq);
    seq.port = port;
    seq.endMs = seconds * 1000;
    int more = Refill(play, &seq);

    /* Period 1 ms; clicks every measure and beat from tick 0, accented; the
     * one port opened.  The take below starts the clock with these. */
    SetTimerData(1, MEASURE_MS, BEAT_MS, 0, 0, window, play, TIMER_FLAG_ACCENT | TIMER_FLAG_BEAT_CLICKS,
                 1u << port);
    /* Start now (waitFirst 0), recording from song time 0 with no end; the
     * clock and sound start with it. */
    if (!StartRecord(1, window, play, rec, 0, -1, 0, inputMask)) {
        fprintf(stderr, "jack_host: the input device did not open\n");
        return 1;
    }
    printf("jack_host: playing %d s on port %u%s%s\n", seconds, (unsigned)port, input ? ", recording " : "",
           input ? input : "");
    fflush(stdout);

    Take take = {NULL, 0, 0};
    const int32_t lastTick = seq.endMs + NOTE_LENGTH_MS;
    int32_t lastBar = -1;
    int done = 0, empty = 0;
    while (!done) {
        HostMessage m;
        /* Wait for the engine's next post (up to 100 ms), then take what
         * else waits without waiting again. */
        int got = GetHostMessage(window, &m, 100);
        while (got) {
            switch (m.message) {
                case WM_PERIOD: { /* lParam: the song position in ticks */
                    const int32_t position = (int32_t)m.lParam;
                    SetPending_WM_PERIOD(play, 0);
                    if (position / MEASURE_MS != lastBar && position >= 0) {
                        lastBar = position / MEASURE_MS;
                        printf("  bar %d\n", (int)lastBar + 1);
                        fflush(stdout);
                    }
                    if (position > lastTick) done = 1;
                    break;
                }
                case WM_TAKENEVENT: /* wParam: the event's Tick, lParam: its value */
                    SetPending_WM_TAKENEVENT(play, 0);
                    break;
                case WM_BUFFEREMPTY: /* the tick found nothing left to take */
                    empty = 1;
                    break;
                case WM_INPUTEVENT:
                    /* Clear first: input recorded while we drain posts anew. */
                    SetPending_WM_INPUTEVENT(rec, 0);
                    Drain(rec, &take);
                    break;
                default:
                    break;
            }
            got = PeekHostMessage(window, &m, 0, 0, 1);
        }
        if (more) more = Refill(play, &seq);
        if (!more && empty && IsBufEmpty(play)) done = 1;
        empty = 0;
    }

    StopRecord();
    Drain(rec, &take);
    StopTimer();
    DisableSound(); /* each port silenced as it closes */

    const int saved = SaveTake(takePath, &take);
    printf("jack_host: played %u events, recorded %u into %s\n", (unsigned)seq.next, (unsigned)take.count,
           takePath);
    free(take.events);
    FreeCircularBuffer(play);
    FreeCircularBuffer(rec);
    BeforeFreeDll();
    DestroyHostWindow(window);
    if (!saved) {
        fprintf(stderr, "jack_host: cannot write %s\n", takePath);
        return 1;
    }
    return 0;
}
