// A host on the public ABI (timer.h and the shared library) plays 1000
// timed notes with a tempo change and a metronome through real JACK ports
// to a receiver of the test's own on bare libjack: the notes through the
// mapper port "TIMER", which the receiver connects to itself as a user
// would, the clicks through a system device.  Every event must arrive, in
// order, with its bytes; the lateness of each (received time minus its
// song time) is printed.
#include <jack/jack.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "host_support.h"
#include "jack_peer.h"
#include "timer.h"

namespace {

using hostsupport::Figures;

constexpr int kNotes = 1000;
constexpr int kChangeNote = 640;          // the tempo changes at this note ...
constexpr int32_t kChangeTick = 3840;     // ... which falls on this tick (4000 ms, a downbeat)
constexpr int32_t kSpacing = 6;           // ticks between notes
constexpr int32_t kLength = 3;            // ticks a note lasts
constexpr uint32_t kTempoAfter = 375000;  // us per quarter: 160 bpm after 120
constexpr int kClickChannel = 9, kAccentNote = 76, kBeatNote = 77, kAccentVel = 127, kBeatVel = 90;

struct Note {
    int32_t tick;
    uint32_t on, off;
};

int32_t NoteTick(int i) {
    return i < kChangeNote ? i * kSpacing : kChangeTick + (i - kChangeNote) * kSpacing;
}

// Song time of a tick: 960 ticks a second up to the change, 1280 after.
double SongMs(int32_t tick) {
    if (tick <= kChangeTick) return double(tick * 1000 / 960);
    return 4000.0 + double((tick - kChangeTick) * 1000 / 1280);
}

// The metronome's grid: beats of 500 ms, then of 375 ms from the change.
std::vector<std::pair<double, bool>> ClickGrid(double untilMs) {
    std::vector<std::pair<double, bool>> grid;  // time, accent
    for (int k = 0; k * 500 < 4000; ++k) grid.push_back({k * 500.0, k % 4 == 0});
    for (int j = 0; 4000 + j * 375 <= untilMs; ++j) grid.push_back({4000.0 + j * 375, j % 4 == 0});
    return grid;
}

std::string Bytes(const jackpeer::Event& e) {
    char b[16];
    snprintf(b, sizeof b, "%02X %02X %02X", e.bytes[0], e.bytes[1], e.bytes[2]);
    return std::string(b, e.size >= 3 ? 8 : e.size * 3 - 1);
}
std::string Bytes(uint32_t m) {
    char b[16];
    snprintf(b, sizeof b, "%02X %02X %02X", m & 0xFF, (m >> 8) & 0xFF, (m >> 16) & 0xFF);
    return b;
}

int Run() {
    jackpeer::Peer synth("synth");
    const std::string notesIn = synth.AddInput("notes");
    const std::string clicksIn = synth.AddInput("clicks");
    synth.Activate();

    void* window = CreateHostWindow();
    InitializeDll(window);

    // The user connects our mapper port to the synthesizer.
    if (!jackpeer::WaitUntil([&] { return jack_port_by_name(synth.client(), "TIMER:TIMER") != nullptr; },
                             3000)) {
        printf("FAIL: no port TIMER:TIMER in the patchbay\n");
        return 1;
    }
    if (jack_connect(synth.client(), "TIMER:TIMER", notesIn.c_str()) != 0) {
        printf("FAIL: cannot connect TIMER:TIMER to %s\n", notesIn.c_str());
        return 1;
    }
    int clickDevice = -1;
    jackpeer::WaitUntil([&] { return (clickDevice = hostsupport::OutputDevice(clicksIn)) >= 0; }, 3000);
    if (clickDevice < 0) {
        printf("FAIL: %s is no output device\n", clicksIn.c_str());
        return 1;
    }
    const uint32_t clickPort = uint32_t(clickDevice) + 1;
    const uint32_t portMask = 1u | (1u << clickPort);

    // 960 ticks a second, 1920 to the whole note, 4/4: 2000 ms measures.
    MidiMessage(TIMER_COMMAND(TIMER_CMD_TICK_RATE, 960u << 8), 0);
    MidiMessage(TIMER_COMMAND(TIMER_CMD_TICKS_PER_WHOLE, 1920u << 8), 0);
    MidiMessage(TIMER_COMMAND(TIMER_CMD_METER, (4u << 16) | (2u << 8)), 0);
    MidiMessage(TIMER_COMMAND(TIMER_CMD_CLICK_PORT, clickPort << 8), 0);
    MidiMessage(TIMER_COMMAND(TIMER_CMD_CLICK_CHANNEL, uint32_t(kClickChannel) << 8), 0);
    MidiMessage(TIMER_COMMAND(TIMER_CMD_ACCENT_NOTE, uint32_t(kAccentNote) << 8), 0);
    MidiMessage(TIMER_COMMAND(TIMER_CMD_BEAT_NOTE, uint32_t(kBeatNote) << 8), 0);
    MidiMessage(TIMER_COMMAND(TIMER_CMD_ACCENT_VELOCITY, uint32_t(kAccentVel) << 8), 0);
    MidiMessage(TIMER_COMMAND(TIMER_CMD_BEAT_VELOCITY, uint32_t(kBeatVel) << 8), 0);

    CircularBuffer* buf = AllocCircularBuffer(16384);
    std::vector<Note> notes;
    std::vector<uint32_t> expected;  // on the notes port, in order
    std::vector<double> expectedMs;
    for (int i = 0; i < kNotes; ++i) {
        const uint32_t ch = uint32_t(i % 16), key = 36 + uint32_t(i * 7) % 60,
                       vel = 1 + uint32_t(i * 13) % 126;
        notes.push_back({NoteTick(i), (0x90 | ch) | (key << 8) | (vel << 16), (0x80 | ch) | (key << 8)});
    }
    auto put = [&](int32_t tick, uint32_t word, uint32_t value) {
        const EventRecord e{tick, word, word, value, value};
        PutEvent(buf, &e);
        return buf->PutFailed == 0;
    };
    bool ok = true;
    for (int i = 0; i < kNotes; ++i) {
        if (i == kChangeNote) ok &= put(kChangeTick, TIMER_COMMAND(TIMER_CMD_TEMPO, kTempoAfter), 100000);
        ok &= put(notes[i].tick, notes[i].on, uint32_t(i));
        ok &= put(notes[i].tick + kLength, notes[i].off, uint32_t(i));
        expected.push_back(notes[i].on);
        expectedMs.push_back(SongMs(notes[i].tick));
        expected.push_back(notes[i].off);
        expectedMs.push_back(SongMs(notes[i].tick + kLength));
    }
    if (!ok) {
        printf("FAIL: the play buffer refused events\n");
        return 1;
    }

    // Open the ports first, so that the start itself is quick; then start
    // just after a millisecond begins, so that the clock reading that the
    // start takes is known.
    EnableSound(portMask);
    const int64_t jackMinusMono = hostsupport::JackMinusMonotonicUs(synth);
    while (hostsupport::MonotonicUs() % 1000 > 100) {
    }
    const uint64_t before = hostsupport::MonotonicUs();
    const UINT started =
        StartTimer(1, 2000, 500, 0, 0, window, buf, TIMER_FLAG_ACCENT | TIMER_FLAG_BEAT_CLICKS, portMask);
    const uint64_t after = hostsupport::MonotonicUs();
    if (!started) {
        printf("FAIL: StartTimer returned 0\n");
        return 1;
    }
    const uint64_t clockMs = before / 1000;  // the engine clock when song time 0 began
    if (after / 1000 != clockMs)
        printf("note: the start straddled a millisecond; lateness may be 1 ms off\n");

    hostsupport::Pump pump;
    pump.window = window;
    pump.playBuffer = buf;
    auto onNotesPort = [&] {
        size_t n = 0;
        for (const auto& e : synth.Received()) n += e.port == 0;
        return n;
    };
    const bool all = pump.RunUntil([&] { return onNotesPort() >= expected.size(); }, 30000);
    StopTimer();
    const double endMs = double(hostsupport::MonotonicUs() / 1000 - clockMs);
    // JACK's clock and the engine's run at slightly different rates (a few
    // us over a run): the difference between them is taken as a line
    // through its values at the start and at the end.
    const int64_t jackMinusMonoAtEnd = hostsupport::JackMinusMonotonicUs(synth);
    pump.RunUntil([] { return false; }, 50);
    const auto received = synth.Received();
    BeforeFreeDll();
    FreeCircularBuffer(buf);
    DestroyHostWindow(window);

    // ---- Checks and figures ----
    auto lateMs = [&](const jackpeer::Event& e, double songMs) {
        const double share = endMs > 0 ? std::clamp(songMs / endMs, 0.0, 1.0) : 0.0;
        const double offset = double(jackMinusMono) + share * double(jackMinusMonoAtEnd - jackMinusMono);
        const double atMonoUs = double(e.timeUs) - offset;
        return (atMonoUs - double(clockMs + songMs) * 1000.0) / 1000.0;
    };
    std::vector<jackpeer::Event> onNotes, onClicks;
    for (const auto& e : received) (e.port == 0 ? onNotes : onClicks).push_back(e);

    int failures = 0;
    if (!all) {
        printf("FAIL: %zu of %zu note events arrived\n", onNotes.size(), expected.size());
        ++failures;
    }
    std::vector<double> noteLate;
    for (size_t i = 0; i < expected.size() && i < onNotes.size(); ++i) {
        if (Bytes(onNotes[i]) != Bytes(expected[i])) {
            if (failures++ < 5)
                printf("FAIL: note event %zu is %s, not %s\n", i, Bytes(onNotes[i]).c_str(),
                       Bytes(expected[i]).c_str());
            continue;
        }
        noteLate.push_back(lateMs(onNotes[i], expectedMs[i]));
    }

    // Clicks: note-ons on the grid up to the last note; each after the
    // first preceded by the note-off of the one before.
    const auto grid = ClickGrid(expectedMs.back());
    std::vector<double> clickLate;
    size_t k = 0;
    int lastKey = -1;
    for (size_t i = 0; i < onClicks.size() && k < grid.size(); ++i) {
        const auto& e = onClicks[i];
        if ((e.bytes[0] & 0xF0) == 0x80) {
            if (e.bytes[1] != lastKey && failures++ < 5) printf("FAIL: click note-off for %d\n", e.bytes[1]);
            continue;
        }
        const bool accent = grid[k].second;
        const int key = accent ? kAccentNote : kBeatNote, vel = accent ? kAccentVel : kBeatVel;
        if (e.bytes[0] != 0x90 + kClickChannel || e.bytes[1] != key || e.bytes[2] != vel) {
            if (failures++ < 5) printf("FAIL: click %zu is %s\n", k, Bytes(e).c_str());
        } else {
            clickLate.push_back(lateMs(e, grid[k].first));
        }
        lastKey = e.bytes[1];
        ++k;
    }
    if (k < grid.size()) {
        printf("FAIL: %zu of %zu clicks arrived (played until %.0f ms)\n", k, grid.size(), endMs);
        ++failures;
    }
    if (pump.taken != expected.size() + 1) {
        printf("FAIL: %u WM_TAKENEVENT, want %zu\n", pump.taken, expected.size() + 1);
        ++failures;
    }

    const double periodMs = 1000.0 * synth.Period() / synth.Rate();
    const Figures nf = hostsupport::Summarise(noteLate), cf = hostsupport::Summarise(clickLate);
    printf("%zu note events and %zu clicks through JACK (period %.3f ms, timer period 1 ms)\n",
           noteLate.size(), clickLate.size(), periodMs);
    hostsupport::Print("note lateness (received - song time)", nf, "ms");
    hostsupport::Print("click lateness (received - grid time)", cf, "ms");
    std::vector<double> engineShare;
    for (double v : noteLate) engineShare.push_back(v - periodMs);
    hostsupport::Print("note lateness less one JACK period", hostsupport::Summarise(engineShare), "ms");
    if (!noteLate.empty()) {
        // Sends leave at the millisecond they fell due in, so the lateness
        // (read in JACK's own time) varies by the frame's rounding only.
        std::vector<double> sorted = noteLate;
        std::sort(sorted.begin(), sorted.end());
        const double p1 = sorted[sorted.size() / 100], p99 = sorted[sorted.size() * 99 / 100];
        printf("note lateness p99 - p1 %.3f ms (a frame is %.3f ms)\n", p99 - p1, 1000.0 / synth.Rate());
    }
    printf(
        "messages: %u WM_PERIOD, %u WM_TAKENEVENT, %u WM_BUFFEREMPTY, %u WM_TEMPOMETER; late peer sends "
        "%zu\n",
        pump.periods, pump.taken, pump.empties, pump.tempometers, synth.LateSends());

    // Gross timing faults only (a wrong tempo or clock is off by far more).
    if (!noteLate.empty() && (nf.min <= 0 || nf.p99 > 50)) {
        printf("FAIL: note lateness out of bounds\n");
        ++failures;
    }
    if (failures) return hostsupport::FailureCode(synth);
    printf("ok\n");
    return 0;
}

}  // namespace

int main() {
    try {
        return Run();
    } catch (const std::exception& e) {
        printf("FAIL: %s (run through scripts/test-jack.sh)\n", e.what());
        return 2;
    }
}
