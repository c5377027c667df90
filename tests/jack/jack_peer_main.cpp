// jack_peer: the tests' JACK peer as a program, for scripts/test-host.sh.
//
// It plays a schedule of MIDI messages out of its port "out", each at the
// exact frame of its time, and logs everything that arrives on its port
// "in" with the time of its frame.
//
//   jack_peer NAME SCHEDULE LOG [--lead-ms N] [--tail-ms N]
//
// SCHEDULE: one message a line, "MS STATUS DATA1 DATA2" (decimal; the data
// bytes a status has not are left out), MS
// counted from the start of sending.  Sending starts N ms (default 1000)
// after something connects to "out"; with SCHEDULE "-" nothing is sent
// and the clock starts at once.  LOG gets "in MS STATUS DATA1 DATA2" for
// every received message, "sysex MS SIZE BYTES..." (the first 12 bytes) for
// every longer one, and "out MS ..." for every one sent, MS on the
// same clock.  The program ends --tail-ms (default 1000) after the last
// message of the schedule (after the start with no schedule), or 30 s
// after its start if nothing connects.  Exit code 0; 2 on a usage or JACK
// error, 3 when nothing connected.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "jack_peer.h"

namespace {

struct Message {
    double ms;
    std::vector<uint8_t> bytes;
};

bool LoadSchedule(const char* path, std::vector<Message>& schedule) {
    FILE* f = std::fopen(path, "r");
    if (!f) return false;
    double ms;
    unsigned s, d1, d2;
    while (std::fscanf(f, "%lf %u %u %u", &ms, &s, &d1, &d2) == 4) {
        std::vector<uint8_t> bytes{uint8_t(s), uint8_t(d1), uint8_t(d2)};
        if ((s & 0xE0) == 0xC0) bytes.pop_back();      // program change, channel pressure
        if (s == 0xF1 || s == 0xF3) bytes.pop_back();  // time code quarter frame, song select
        if (s >= 0xF4) bytes.resize(1);                // tune request, clock, start, stop...
        schedule.push_back({ms, bytes});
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
    std::vector<Message> schedule;
    const bool listenOnly = std::strcmp(argv[2], "-") == 0;
    if (!listenOnly && !LoadSchedule(argv[2], schedule)) {
        std::fprintf(stderr, "jack_peer: cannot read %s\n", argv[2]);
        return 2;
    }
    std::unique_ptr<jackpeer::Peer> peer;
    try {
        peer = std::make_unique<jackpeer::Peer>(argv[1]);
        peer->AddOutput("out");
        peer->AddInput("in");
        peer->Activate();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "jack_peer: %s\n", e.what());
        return 2;
    }
    std::printf("jack_peer: %s ready\n", peer->Name().c_str());
    std::fflush(stdout);

    const auto began = std::chrono::steady_clock::now();
    bool connected = listenOnly;
    while (!connected && std::chrono::steady_clock::now() - began < std::chrono::seconds(30)) {
        connected = peer->OutputConnected(0);
        if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (listenOnly) leadMs = 0;
    const uint64_t startUs = peer->Now() + uint64_t(leadMs * 1000.0);
    if (connected) {
        for (const Message& m : schedule) peer->Send(0, startUs + uint64_t(m.ms * 1000.0 + 0.5), m.bytes);
        const double lastMs = schedule.empty() ? 0 : schedule.back().ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(leadMs + lastMs + tailMs)));
    }
    const size_t sent = peer->SentCount();
    const std::vector<jackpeer::Event> received = peer->Received();
    peer.reset();

    FILE* log = std::fopen(argv[3], "w");
    if (!log) return 2;
    for (size_t i = 0; i < sent && i < schedule.size(); ++i) {
        const std::vector<uint8_t>& b = schedule[i].bytes;
        std::fprintf(log, "out %.3f %u %u %u\n", schedule[i].ms, b[0], b[1], b.size() > 2 ? b[2] : 0u);
    }
    size_t got = 0;
    for (const jackpeer::Event& e : received) {
        if (e.size > 3) {
            // A system-exclusive message: its time, its size and the bytes kept.
            std::fprintf(log, "sysex %.3f %u", (double(int64_t(e.timeUs - startUs))) / 1000.0,
                         unsigned(e.size));
            for (size_t k = 0; k < e.size && k < sizeof e.bytes; ++k) std::fprintf(log, " %u", e.bytes[k]);
            std::fprintf(log, "\n");
            continue;
        }
        if (e.size == 0) continue;
        std::fprintf(log, "in %.3f %u %u %u\n", (double(int64_t(e.timeUs - startUs))) / 1000.0, e.bytes[0],
                     e.size > 1 ? e.bytes[1] : 0u, e.size > 2 ? e.bytes[2] : 0u);
        ++got;
    }
    std::fclose(log);
    std::printf("jack_peer: %s sent %zu of %zu, received %zu\n",
                connected ? "connected," : "never connected;", sent, schedule.size(), got);
    return connected ? 0 : 3;
}
