// The JACK backend's outputs: a port of ours per open output, and the
// process cycle's writing of the queued sends.
//
// Timing.  A send is stamped with the time it stands for (see OutEvent); the
// cycle writes it one period later at the frame offset matching that time,
// so every message has the same latency (one period) instead of a jitter of
// one period.  An echo of an input keeps the input's frame offset: it goes
// out exactly one period after the frame the input arrived at.
//
// A cycle writes at most kMessagesPerCycle messages over all our ports, the
// rest waits for the next cycles: JACK's network transport carries only
// about 85 short messages a cycle and drops (or crashes on) more, so a
// burst such as a reset's silencing is spread over a few cycles.
#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/posix/jack/internal.h"
#include "platform/posix/short_message.h"

#if defined(TIMER_JACK_HEADERS)

namespace timer::posix::midi::jack {

namespace {

// The bytes of an event live in a port buffer that JACK hands from one
// client's cycle to the next one's with its own synchronisation, which
// ThreadSanitizer cannot see (libjack is not instrumented): this access is
// JACK's business, not a race of ours.  Tick: yes.
__attribute__((no_sanitize("thread"))) void WriteShortMessage(jack_midi_data_t* d, uint32_t message,
                                                              uint32_t n) noexcept {
    for (uint32_t k = 0; k < n; ++k) d[k] = static_cast<jack_midi_data_t>(message >> (8 * k));
}

// As WriteShortMessage.  Tick: yes.
__attribute__((no_sanitize("thread"))) void WriteBytes(jack_midi_data_t* d, const uint8_t* bytes,
                                                       uint32_t n) noexcept {
    for (uint32_t k = 0; k < n; ++k) d[k] = bytes[k];
}

}  // namespace

uint32_t JackBackend::OpenOutput(OutPort& port, size_t slot, const std::string& target) {
    std::lock_guard<std::mutex> requests(requestsLock_);
    if (!Alive()) return MMSYSERR_NODRIVER;
    PrepareQueue(port);
    const std::string name = "out_" + std::to_string(slot + 1);
    jack_port_t* p =
        j_.jack_port_register(client_, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (!p) return MMSYSERR_ALLOCATED;
    // Fed from now on: a registered output port must be cleared every cycle.
    port.jack.store(p, std::memory_order_release);
    const int rc = j_.jack_connect(client_, j_.jack_port_name(p), target.c_str());
    if (rc != 0 && rc != EEXIST) {
        Release(port.jack, p);
        return MMSYSERR_BADDEVICEID;  // the port went away since it was listed
    }
    Remember(&outPeers_[slot], target);
    return MMSYSERR_NOERROR;
}

void JackBackend::CloseOutput(OutPort& port) noexcept {
    std::lock_guard<std::mutex> requests(requestsLock_);
    jack_port_t* p = static_cast<jack_port_t*>(port.jack.load());
    if (!p) return;
    if (Alive()) {
        // Let what was sent before the close reach the device: the queue
        // empties over the next cycles; a local receiver reads it in the
        // cycle it was written in, a network backend sends it on in a
        // later one (what it still has when the port goes is lost), so the
        // port stays a few cycles more.
        const uint64_t deadline = ClockUs(CLOCK_MONOTONIC) + kDrainUs;
        while (!port.queue->Drained() && Alive() && ClockUs(CLOCK_MONOTONIC) < deadline) Nap();
        WaitCycle(kCloseCycles);
    }
    if (&port != &mapper_) Remember(&outPeers_[size_t(&port - &DevicePort(0))], std::string());
    Release(port.jack, p);
}

void JackBackend::PrepareQueue(OutPort& port) {
    if (!port.queue) {
        port.queue = std::make_unique<OutQueue>(kOutQueueSize);
    } else {
        // Left over from a handle of a server that went away; nobody sends
        // to or reads this port now.
        DiscardQueued(*port.queue);
    }
}

void JackBackend::WriteOut(OutPort& port, jack_nframes_t frames, jack_nframes_t start,
                           uint32_t* budget) noexcept {
    void* p = port.jack.load(std::memory_order_acquire);
    if (!p) return;
    void* buf = j_.jack_port_get_buffer(static_cast<jack_port_t*>(p), frames);
    j_.jack_midi_clear_buffer(buf);
    int64_t last = 0;
    bool wrote = false;
    while (const OutEvent* e = port.queue->Front()) {
        if (*budget == 0) break;  // the rest in the next cycles
        // The frame of the stamp (an input's own frame for an echo), one
        // period on.
        const jack_nframes_t at = e->atFrame ? e->frame : j_.jack_time_to_frames(client_, e->timeUs);
        int64_t offset = int64_t(static_cast<int32_t>(at - start)) + frames;
        // Stamped during this cycle: the next one.  Further ahead than that
        // only when JACK's time estimate jumped (an xrun): at once.
        if (offset >= 2 * int64_t(frames)) offset = last;
        if (offset >= int64_t(frames)) break;
        offset = std::max(offset, last);  // late ones at once, never out of order
        SysexBlock* sysex = e->sysex;
        const uint32_t n = sysex ? sysex->length : ShortMessageLength(e->message);
        jack_midi_data_t* d = j_.jack_midi_event_reserve(buf, jack_nframes_t(offset), n);
        if (!d) {
            // The buffer is full: the rest next cycle.  A message too long
            // for even an empty buffer can never go out: dropped, so that
            // it does not hold up the port.
            if (!sysex || wrote) break;
            port.queue->Pop();
            RetireSysex(sysex);
            continue;
        }
        if (sysex)
            WriteBytes(d, sysex->bytes(), n);
        else
            WriteShortMessage(d, e->message, n);
        last = offset;
        wrote = true;
        --*budget;
        port.queue->Pop();
        RetireSysex(sysex);
    }
}

}  // namespace timer::posix::midi::jack

#endif
