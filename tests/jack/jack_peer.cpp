/*
 * Exchanges timed MIDI events between a test's threads and JACK's process callback, using atomic
 * counters instead of locks. Process appends arrivals to a fixed log and publishes them through
 * received_. Send fills a ring that Process empties from sendHead_ towards sendTail_. Ports have
 * to be added before Activate, because Process walks the port vectors unguarded. The free
 * functions poll a condition and read the port list from the jack_lsp program.
 */
#include "jack_peer.h"

#include <jack/midiport.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace jackpeer {

namespace {
// The log does not wrap: once it is full, later events are dropped and the earlier ones stay.
constexpr size_t kLogCapacity = 1 << 18;
constexpr size_t kSendCapacity = 1 << 16;
}  // namespace

Peer::Peer(const std::string& name)
    : log_(new Event[kLogCapacity]),
      logCapacity_(kLogCapacity),
      sends_(new OutItem[kSendCapacity]),
      sendCapacity_(kSendCapacity) {
    jack_status_t status{};
    client_ = jack_client_open(name.c_str(), JackNoStartServer, &status);
    if (!client_) throw std::runtime_error("no JACK server for client " + name);
    // Callbacks are set before activation, as JACK requires. They keep `this`, so the object has
    // to stay at its address.
    jack_set_process_callback(client_, &Peer::Process, this);
    jack_set_xrun_callback(client_, &Peer::Xrun, this);
}

Peer::~Peer() {
    // Closing the client ends the callbacks before the log, the ring and the port vectors are
    // destroyed.
    if (client_) jack_client_close(client_);
}

std::string Peer::AddInput(const std::string& port) {
    jack_port_t* p = jack_port_register(client_, port.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (!p) throw std::runtime_error("cannot register " + port);
    // The position in this vector becomes Event::port.
    inputs_.push_back(p);
    return jack_port_name(p);
}

std::string Peer::AddOutput(const std::string& port) {
    jack_port_t* p = jack_port_register(client_, port.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (!p) throw std::runtime_error("cannot register " + port);
    outputs_.push_back(p);
    return jack_port_name(p);
}

void Peer::Activate() {
    if (jack_activate(client_) != 0) throw std::runtime_error("cannot activate");
}

std::vector<Event> Peer::Received() const {
    // Pairs with the release store in Process: entries below n are complete and are not written
    // again.
    const size_t n = received_.load(std::memory_order_acquire);
    return std::vector<Event>(log_.get(), log_.get() + n);
}

bool Peer::Send(int port, uint64_t timeUs, const std::vector<uint8_t>& bytes) {
    // Relaxed is enough because only Send writes the tail, which also means one sending thread at
    // a time.
    const size_t tail = sendTail_.load(std::memory_order_relaxed);
    // Both counters only grow and are reduced modulo the capacity on access, so their difference
    // is the number of items queued.
    if (tail - sendHead_.load(std::memory_order_acquire) >= sendCapacity_) return false;
    if (bytes.size() > sizeof(OutItem::bytes)) return false;
    OutItem& it = sends_[tail % sendCapacity_];
    it.timeUs = timeUs;
    it.port = static_cast<uint8_t>(port);
    it.size = static_cast<uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), it.bytes);
    // Published last, so Process cannot see a half-filled item.
    sendTail_.store(tail + 1, std::memory_order_release);
    return true;
}

uint64_t Peer::Now() const {
    return jack_get_time();
}
uint32_t Peer::Rate() const {
    return jack_get_sample_rate(client_);
}
uint32_t Peer::Period() const {
    return jack_get_buffer_size(client_);
}
std::string Peer::Name() const {
    return jack_get_client_name(client_);
}

// Port buffers pass between clients under libjack's own synchronisation,
// which ThreadSanitizer cannot see; the cycle's accesses to them are not
// races.
__attribute__((no_sanitize("thread"))) static void CopyBytes(uint8_t* dst, const uint8_t* src, size_t n) {
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
}

int Peer::Xrun(void* arg) {
    static_cast<Peer*>(arg)->xruns_.fetch_add(1);
    return 0;
}

int Peer::Process(jack_nframes_t n, void* arg) {
    Peer& p = *static_cast<Peer*>(arg);
    // Frame time at which this cycle starts; event offsets within the port buffers count from it.
    const jack_nframes_t start = jack_last_frame_time(p.client_);

    for (size_t i = 0; i < p.inputs_.size(); ++i) {
        void* buf = jack_port_get_buffer(p.inputs_[i], n);
        const uint32_t count = jack_midi_get_event_count(buf);
        for (uint32_t k = 0; k < count; ++k) {
            jack_midi_event_t ev;
            if (jack_midi_event_get(&ev, buf, k) != 0) continue;
            const size_t at = p.received_.load(std::memory_order_relaxed);
            if (at >= p.logCapacity_) continue;
            Event& e = p.log_[at];
            e.frame = start + ev.time;
            e.timeUs = jack_frames_to_time(p.client_, e.frame);
            e.port = static_cast<uint8_t>(i);
            // A 300-byte event is logged with size 255 and its first 12 bytes.
            e.size = static_cast<uint8_t>(std::min<size_t>(ev.size, 255));
            CopyBytes(e.bytes, ev.buffer, std::min<size_t>(ev.size, sizeof e.bytes));
            p.received_.store(at + 1, std::memory_order_release);
        }
    }

    void* outBufs[16] = {};
    int64_t last[16] = {};
    for (size_t i = 0; i < p.outputs_.size() && i < 16; ++i) {
        outBufs[i] = jack_port_get_buffer(p.outputs_[i], n);
        // JACK wants an output buffer cleared in every cycle before events are reserved in it.
        jack_midi_clear_buffer(outBufs[i]);
    }
    size_t head = p.sendHead_.load(std::memory_order_relaxed);
    const size_t tail = p.sendTail_.load(std::memory_order_acquire);
    while (head != tail) {
        const OutItem& it = p.sends_[head % p.sendCapacity_];
        const jack_nframes_t frame = jack_time_to_frames(p.client_, it.timeUs);
        // The signed 32-bit difference survives a wrap of the frame counter: start 0xFFFFFFF0 and
        // frame 0x10 give 32.
        int64_t offset = static_cast<int32_t>(frame - start);
        // Due in a later cycle, so it stays queued, and so does all behind it, since sends come in
        // time order. With start 1000 and n 256, frame 1300 waits, while frame 990 goes out late
        // at offset 0.
        if (offset >= int64_t(n)) break;
        if (offset < 0) {
            p.late_.fetch_add(1);
            offset = 0;
        }
        if (it.port < 16 && outBufs[it.port]) {
            // JACK refuses events that step back in time within a buffer, so an offset is never
            // below the port's previous one.
            offset = std::max(offset, last[it.port]);
            if (jack_midi_data_t* d =
                    jack_midi_event_reserve(outBufs[it.port], jack_nframes_t(offset), it.size))
                CopyBytes(d, it.bytes, it.size);
            last[it.port] = offset;
        }
        ++head;
    }
    // Released after the bytes were copied out, so Send reuses a slot only when it is finished
    // with.
    p.sendHead_.store(head, std::memory_order_release);
    return 0;
}

bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
    for (int i = 0; i < timeoutMs; ++i) {
        if (done()) return true;
        const timespec ts{0, 1'000'000};
        nanosleep(&ts, nullptr);
    }
    // One last look, for a condition that came true during the final sleep; with a timeout of 0 it
    // is the only one.
    return done();
}

Patchbay ListWithJackLsp() {
    Patchbay out;
    FILE* f = popen("jack_lsp -p -t 2>/dev/null", "r");
    if (!f) return out;
    std::string port, props;
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        if (s.empty()) continue;
        // An unindented line names a port, and the indented lines after it describe that port.
        // Clearing the properties keeps them from carrying over to the next one.
        if (s[0] != '\t' && s[0] != ' ') {
            port = s;
            props.clear();
        } else if (s.find("properties:") != std::string::npos) {
            props = s;
        } else if (s.find("midi") != std::string::npos) {
            // Relies on the properties line coming before the type line: "properties: input,"
            // followed by a type containing "midi" files the port under midiInputs.
            if (props.find("input") != std::string::npos) out.midiInputs.push_back(port);
            if (props.find("output") != std::string::npos) out.midiOutputs.push_back(port);
        }
    }
    pclose(f);
    return out;
}

}  // namespace jackpeer
