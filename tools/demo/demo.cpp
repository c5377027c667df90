// timer_demo: a small host that plays a built-in song through the engine.
//
// Four bars in 4/4: a melody on channel 1 and a bass on channel 2, a tempo
// change from 120 to 150 beats per minute stored in the buffer at bar 3, and
// the metronome clicking with an accented downbeat.  The output is a custom
// device registered through the eight procedures; it prints every message
// that reaches it with its time, port, bytes and meaning.  The host side
// does what a sequencer does: it keeps the play buffer topped up as
// WM_TAKENEVENT and WM_BUFFEREMPTY arrive and clears the flow-control flags
// after handling each message.
//
// Only timer.h and the shared library are used.  The device procedures run
// on the engine's timer thread, so they only stamp and queue each message;
// the main thread prints.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "timer.h"

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point gStart = Clock::now();

double MsSinceStart() {
    return std::chrono::duration<double, std::milli>(Clock::now() - gStart).count();
}

// ---- The output device: stamp, queue, print later -------------------------------

struct Sent {
    double ms;
    uint32_t port;
    uint32_t message;
};

// A multi-producer ring: the timer thread and the host's thread both send.
constexpr uint32_t kRing = 4096;
Sent gRing[kRing];
std::atomic<bool> gReady[kRing];
std::atomic<uint32_t> gWrite{0};
std::atomic<uint32_t> gRead{0};
std::atomic<uint32_t> gDropped{0};

constexpr UINT_PTR kHandleBase = 0x100;  // handle = base + custom device number

UINT TIMERAPI NumDevs() noexcept {
    return 1;
}
MMRESULT TIMERAPI DevCaps(UINT_PTR, MIDIOUTCAPSA* caps, UINT size) noexcept {
    if (caps && size >= sizeof(MIDIOUTCAPSA)) {
        *caps = MIDIOUTCAPSA{};
        std::snprintf(caps->szPname, sizeof caps->szPname, "Printer");
        caps->wTechnology = MOD_MIDIPORT;
        caps->wChannelMask = 0xFFFF;
    }
    return MMSYSERR_NOERROR;
}
MMRESULT TIMERAPI Open(UINT_PTR* handle, UINT device, DWORD_PTR, DWORD_PTR, DWORD) noexcept {
    *handle = kHandleBase + device;
    return MMSYSERR_NOERROR;
}
MMRESULT TIMERAPI Close(UINT_PTR) noexcept {
    return MMSYSERR_NOERROR;
}
MMRESULT TIMERAPI Reset(UINT_PTR) noexcept {
    return MMSYSERR_NOERROR;
}
MMRESULT TIMERAPI ShortMsg(UINT_PTR handle, DWORD message) noexcept {
    const uint32_t i = gWrite.fetch_add(1, std::memory_order_relaxed);
    if (i - gRead.load(std::memory_order_acquire) >= kRing) {
        gDropped.fetch_add(1, std::memory_order_relaxed);
        return MMSYSERR_NOERROR;
    }
    // Port slot i opens device i - 1.
    gRing[i % kRing] = Sent{MsSinceStart(), static_cast<uint32_t>(handle - kHandleBase) + 1, message};
    gReady[i % kRing].store(true, std::memory_order_release);
    return MMSYSERR_NOERROR;
}
MMRESULT TIMERAPI GetVolume(UINT_PTR, DWORD* volume) noexcept {
    *volume = 0xFFFFFFFF;
    return MMSYSERR_NOERROR;
}
MMRESULT TIMERAPI SetVolume(UINT_PTR, DWORD) noexcept {
    return MMSYSERR_NOERROR;
}

void NoteName(uint32_t note, char* out, size_t size) {
    static const char* const kNames[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    std::snprintf(out, size, "%s%d", kNames[note % 12], static_cast<int>(note / 12) - 1);
}

void Describe(uint32_t message, char* out, size_t size) {
    const uint32_t status = message & 0xFF, d1 = (message >> 8) & 0xFF, d2 = (message >> 16) & 0xFF;
    const uint32_t channel = (status & 0x0F) + 1;
    const char* click = channel == 10 ? "  (click)" : "";
    char note[8];
    NoteName(d1, note, sizeof note);
    switch (status & 0xF0) {
        case 0x90:
            if (d2 != 0) {
                std::snprintf(out, size, "note-on  ch%-2u %-4s vel %u%s", channel, note, d2, click);
                break;
            }
            [[fallthrough]];
        case 0x80:
            std::snprintf(out, size, "note-off ch%-2u %-4s%s", channel, note, click);
            break;
        case 0xB0:
            std::snprintf(out, size, "control  ch%-2u #%u = %u", channel, d1, d2);
            break;
        case 0xC0:
            std::snprintf(out, size, "program  ch%-2u %u", channel, d1);
            break;
        default:
            std::snprintf(out, size, "status %02X", status);
            break;
    }
}

bool IsControl(uint32_t message) {
    return (message & 0xF0) == 0xB0;
}

// Prints what the device received since the last call, one line a message;
// the controllers that one moment sends to one channel (the resets when a
// port is silenced) share a line.
uint32_t PrintSent() {
    uint32_t printed = 0;
    char line[256];
    int length = 0;
    Sent last{};
    auto flush = [&] {
        if (length) std::printf("%s\n", line);
        length = 0;
    };
    for (;;) {
        const uint32_t i = gRead.load(std::memory_order_relaxed);
        if (!gReady[i % kRing].load(std::memory_order_acquire)) break;
        const Sent s = gRing[i % kRing];
        gReady[i % kRing].store(false, std::memory_order_relaxed);
        gRead.store(i + 1, std::memory_order_release);
        ++printed;
        const uint32_t status = s.message & 0xFF, d1 = (s.message >> 8) & 0xFF, d2 = (s.message >> 16) & 0xFF;
        const bool joins = length && IsControl(s.message) && IsControl(last.message) &&
                           (s.message & 0xFF) == (last.message & 0xFF) && s.ms - last.ms < 1.0;
        last = s;
        if (joins && length < static_cast<int>(sizeof line) - 16) {
            length += std::snprintf(line + length, sizeof line - length, ", #%u = %u", d1, d2);
            continue;
        }
        flush();
        char what[64];
        Describe(s.message, what, sizeof what);
        length = std::snprintf(line, sizeof line, "%9.1f ms  port %u  %02X %02X %02X  %s", s.ms, s.port,
                               status, d1, d2, what);
        if (!IsControl(s.message)) flush();
    }
    flush();
    return printed;
}

// ---- The song --------------------------------------------------------------------

constexpr int32_t kQuarter = 96;  // ticks; 384 to the whole note
constexpr uint32_t kPort = 1;     // the port of custom device 0
constexpr uint32_t kMelody = 0, kBass = 1;

uint32_t Word(uint32_t status, uint32_t d1, uint32_t d2) {
    return (kPort << 24) | (d2 << 16) | (d1 << 8) | status;
}

struct Note {
    int32_t tick, length;
    uint32_t channel, note, velocity;
};

std::vector<EventRecord> BuildSong() {
    std::vector<Note> notes;
    const uint32_t melody[4][8] = {{72, 76, 79, 76, 74, 77, 81, 77},
                                   {76, 79, 84, 79, 74, 77, 83, 79},
                                   {72, 76, 79, 84, 83, 79, 77, 74},
                                   {72, 0, 0, 0, 0, 0, 0, 0}};
    const uint32_t bass[4][4] = {{48, 43, 50, 45}, {52, 43, 55, 50}, {48, 52, 43, 47}, {48, 0, 0, 0}};
    for (int bar = 0; bar < 4; ++bar) {
        for (int i = 0; i < 8; ++i) {
            if (!melody[bar][i]) continue;
            const int32_t length = bar == 3 ? 4 * kQuarter : kQuarter / 2;
            notes.push_back({bar * 4 * kQuarter + i * kQuarter / 2, length, kMelody, melody[bar][i], 96});
        }
        for (int i = 0; i < 4; ++i) {
            if (!bass[bar][i]) continue;
            const int32_t length = bar == 3 ? 4 * kQuarter : kQuarter;
            notes.push_back({bar * 4 * kQuarter + i * kQuarter, length, kBass, bass[bar][i], 80});
        }
    }

    struct Timed {
        int32_t tick;
        int order;  // at one tick: commands and note-offs before note-ons
        uint32_t word;
    };
    std::vector<Timed> timed;
    timed.push_back({0, 0, Word(0xC0 | kMelody, 0, 0)});                             // piano
    timed.push_back({0, 0, Word(0xC0 | kBass, 33, 0)});                              // fingered bass
    timed.push_back({2 * 4 * kQuarter, 0, TIMER_COMMAND(TIMER_CMD_TEMPO, 400000)});  // 150 bpm from bar 3
    for (const Note& n : notes) {
        timed.push_back({n.tick, 2, Word(0x90 | n.channel, n.note, n.velocity)});
        timed.push_back({n.tick + n.length, 1, Word(0x80 | n.channel, n.note, 0)});
    }
    std::stable_sort(timed.begin(), timed.end(), [](const Timed& a, const Timed& b) {
        return a.tick != b.tick ? a.tick < b.tick : a.order < b.order;
    });

    std::vector<EventRecord> song;
    for (const Timed& t : timed) {
        const uint32_t index = static_cast<uint32_t>(song.size());
        song.push_back(EventRecord{t.tick, t.word, 0, index, 0});
    }
    return song;
}

}  // namespace

int main() {
    void* window = CreateHostWindow();
    if (!window) {
        std::fprintf(stderr, "timer_demo: no host window\n");
        return 1;
    }
    InitializeDll(static_cast<HWND>(window));
    RegisterCustomMidiOutGetNumDevsProc(&NumDevs);
    RegisterCustomMidiOutGetDevCapsAProc(&DevCaps);
    RegisterCustomMidiOutOpenProc(&Open);
    RegisterCustomMidiOutCloseProc(&Close);
    RegisterCustomMidiOutResetProc(&Reset);
    RegisterCustomMidiOutShortMsgProc(&ShortMsg);
    RegisterCustomMidiOutGetVolumeProc(&GetVolume);
    RegisterCustomMidiOutSetVolumeProc(&SetVolume);

    const std::vector<EventRecord> song = BuildSong();
    CircularBuffer* buf = AllocCircularBuffer(64);  // 16 events a side: refilled as it plays
    if (!buf) {
        std::fprintf(stderr, "timer_demo: no buffer\n");
        return 1;
    }
    size_t fed = 0;
    auto feed = [&] {
        while (fed < song.size() && !IsBufFull(buf)) {
            PutEvent(buf, &song[fed]);
            if (buf->PutFailed) break;
            ++fed;
        }
    };

    // 96 ticks to the quarter note at 120 beats per minute.
    MidiMessage(TIMER_COMMAND(TIMER_CMD_TICKS_PER_WHOLE, 4 * kQuarter << 8), 0);
    MidiMessage(TIMER_COMMAND(TIMER_CMD_TEMPO, 500000), 0);
    feed();
    std::printf("timer_demo: %zu events, 4 bars, metronome on port %u\n", song.size(), kPort);
    const UINT flags = TIMER_FLAG_ACCENT | TIMER_FLAG_BEAT_CLICKS;
    if (!StartTimer(1, 2000, 500, 0, 0, static_cast<HWND>(window), buf, flags, 1u << kPort)) {
        std::fprintf(stderr, "timer_demo: the timer did not start\n");
        return 1;
    }

    uint32_t printed = 0, taken = 0;
    int32_t lastBeat = 0;
    std::printf("          -- bar 1 beat 1\n");
    bool done = false;
    const double deadline = MsSinceStart() + 15000;
    while (!done && MsSinceStart() < deadline) {
        HostMessage m;
        if (GetHostMessage(window, &m, 5)) {
            switch (m.message) {
                case WM_PERIOD: {
                    SetPending_WM_PERIOD(buf, 0);
                    const int32_t beat = static_cast<int32_t>(m.lParam) / kQuarter;
                    if (beat != lastBeat && beat >= 0) {
                        printed += PrintSent();
                        std::printf("          -- bar %d beat %d\n", beat / 4 + 1, beat % 4 + 1);
                        lastBeat = beat;
                    }
                    break;
                }
                case WM_TAKENEVENT:
                    SetPending_WM_TAKENEVENT(buf, 0);
                    ++taken;
                    feed();
                    break;
                case WM_BUFFEREMPTY:
                    feed();
                    done = fed == song.size() && IsBufEmpty(buf);
                    break;
                case WM_CHANGETIME:
                    printed += PrintSent();
                    std::printf("          -- change at tick %u\n", m.lParam);
                    break;
                case WM_TEMPOMETER:
                    if (m.wParam == TIMER_TEMPOMETER_TEMPO && m.lParam != 0) {
                        std::printf("          -- tempo %u us per quarter (%.0f bpm)\n", m.lParam,
                                    60e6 / m.lParam);
                    }
                    break;
                default:
                    break;
            }
        }
        printed += PrintSent();
    }

    std::printf("          -- end of song: stopping\n");
    AllNotesOff();
    StopTimer();
    BeforeFreeDll();  // closes the port: owed click note-off, controllers reset
    printed += PrintSent();
    FreeCircularBuffer(buf);
    DestroyHostWindow(window);
    std::printf("timer_demo: %u of %zu events taken, %u messages out, %u dropped\n", taken, song.size(),
                printed, gDropped.load());
    return done && taken == song.size() ? 0 : 1;
}
