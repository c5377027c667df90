// timerhost_jack_peer: a JACK client on bare libjack for scripts/test-host.sh.
//
// It plays a schedule of MIDI messages out of its port "out", each at the
// exact frame of its time, and logs everything that arrives on its port
// "in" with the time of its frame.
//
//   timerhost_jack_peer NAME SCHEDULE LOG [--lead-ms N] [--tail-ms N]
//
// SCHEDULE: one message a line, "MS STATUS DATA1 DATA2" (decimal), MS
// counted from the start of sending.  Sending starts N ms (default 1000)
// after something connects to "out"; with SCHEDULE "-" nothing is sent
// and the clock starts at once.  LOG gets "in MS STATUS DATA1 DATA2" for
// every received message and "out MS ..." for every one sent, MS on the
// same clock.  The program ends --tail-ms (default 1000) after the last
// message of the schedule (after the start with no schedule), or 30 s
// after its start if nothing connects.  Exit code 0; 2 on a usage or JACK
// error, 3 when nothing connected.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Message {
    double ms;
    uint8_t bytes[3];
    uint8_t size;
};

struct Received {
    jack_nframes_t frame;
    uint8_t bytes[3];
    uint8_t size;
};

jack_client_t* gClient = nullptr;
jack_port_t* gOut = nullptr;
jack_port_t* gIn = nullptr;
std::vector<Message> gSchedule;
std::vector<jack_nframes_t> gFrames;  // frame of each scheduled message once sending starts
std::atomic<bool> gSending{false};
std::atomic<size_t> gNext{0};
constexpr size_t kLogCapacity = 1 << 16;
Received gLog[kLogCapacity];
std::atomic<size_t> gLogged{0};

int Process(jack_nframes_t n, void*) {
    const jack_nframes_t start = jack_last_frame_time(gClient);
    void* out = jack_port_get_buffer(gOut, n);
    jack_midi_clear_buffer(out);
    if (gSending.load(std::memory_order_acquire)) {
        size_t i = gNext.load(std::memory_order_relaxed);
        while (i < gSchedule.size()) {
            const jack_nframes_t f = gFrames[i];
            if (int32_t(f - (start + n)) >= 0) break;
            const jack_nframes_t offset = int32_t(f - start) > 0 ? f - start : 0;
            jack_midi_event_write(out, offset, gSchedule[i].bytes, gSchedule[i].size);
            ++i;
        }
        gNext.store(i, std::memory_order_release);
    }
    void* in = jack_port_get_buffer(gIn, n);
    const uint32_t count = jack_midi_get_event_count(in);
    for (uint32_t k = 0; k < count; ++k) {
        jack_midi_event_t e;
        if (jack_midi_event_get(&e, in, k) != 0 || e.size == 0 || e.size > 3) continue;
        const size_t at = gLogged.load(std::memory_order_relaxed);
        if (at >= kLogCapacity) break;
        gLog[at].frame = start + e.time;
        gLog[at].size = uint8_t(e.size);
        std::memcpy(gLog[at].bytes, e.buffer, e.size);
        gLogged.store(at + 1, std::memory_order_release);
    }
    return 0;
}

bool LoadSchedule(const char* path) {
    FILE* f = std::fopen(path, "r");
    if (!f) return false;
    double ms;
    unsigned s, d1, d2;
    while (std::fscanf(f, "%lf %u %u %u", &ms, &s, &d1, &d2) == 4) {
        Message m{ms, {uint8_t(s), uint8_t(d1), uint8_t(d2)}, uint8_t((s & 0xE0) == 0xC0 ? 2 : 3)};
        gSchedule.push_back(m);
    }
    std::fclose(f);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s NAME SCHEDULE LOG [--lead-ms N] [--tail-ms N]\n", argv[0]);
        return 2;
    }
    double leadMs = 1000, tailMs = 1000;
    for (int i = 4; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--lead-ms") == 0) leadMs = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--tail-ms") == 0) tailMs = std::atof(argv[i + 1]);
    }
    const bool listenOnly = std::strcmp(argv[2], "-") == 0;
    if (!listenOnly && !LoadSchedule(argv[2])) {
        std::fprintf(stderr, "jack_peer: cannot read %s\n", argv[2]);
        return 2;
    }
    jack_status_t status{};
    gClient = jack_client_open(argv[1], JackNoStartServer, &status);
    if (!gClient) {
        std::fprintf(stderr, "jack_peer: no JACK server\n");
        return 2;
    }
    gOut = jack_port_register(gClient, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    gIn = jack_port_register(gClient, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(gClient, Process, nullptr);
    if (!gOut || !gIn || jack_activate(gClient) != 0) {
        std::fprintf(stderr, "jack_peer: cannot set up the client\n");
        return 2;
    }
    std::printf("jack_peer: %s ready\n", jack_get_client_name(gClient));
    std::fflush(stdout);

    const double rate = jack_get_sample_rate(gClient);
    const auto began = std::chrono::steady_clock::now();
    bool connected = listenOnly;
    while (!connected && std::chrono::steady_clock::now() - began < std::chrono::seconds(30)) {
        if (jack_port_connected(gOut) > 0) {
            connected = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    jack_nframes_t startFrame = jack_frame_time(gClient);
    if (connected) {
        if (listenOnly) leadMs = 0;
        startFrame += jack_nframes_t(leadMs * rate / 1000.0);
        gFrames.resize(gSchedule.size());
        for (size_t i = 0; i < gSchedule.size(); ++i)
            gFrames[i] = startFrame + jack_nframes_t(gSchedule[i].ms * rate / 1000.0 + 0.5);
        gSending.store(true, std::memory_order_release);
        const double lastMs = gSchedule.empty() ? 0 : gSchedule.back().ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(leadMs + lastMs + tailMs)));
    }
    jack_deactivate(gClient);

    FILE* log = std::fopen(argv[3], "w");
    if (!log) return 2;
    const size_t sent = gNext.load();
    for (size_t i = 0; i < sent; ++i)
        std::fprintf(log, "out %.3f %u %u %u\n", double(int32_t(gFrames[i] - startFrame)) * 1000.0 / rate,
                     gSchedule[i].bytes[0], gSchedule[i].bytes[1], gSchedule[i].bytes[2]);
    const size_t got = gLogged.load();
    for (size_t i = 0; i < got; ++i)
        std::fprintf(log, "in %.3f %u %u %u\n", double(int32_t(gLog[i].frame - startFrame)) * 1000.0 / rate,
                     gLog[i].bytes[0], gLog[i].bytes[1], gLog[i].size > 2 ? gLog[i].bytes[2] : 0);
    std::fclose(log);
    jack_client_close(gClient);
    std::printf("jack_peer: %s sent %zu of %zu, received %zu\n",
                connected ? "connected," : "never connected;", sent, gSchedule.size(), got);
    return connected ? 0 : 3;
}
