// The JACK backend's inputs: a port of ours per open input, and the process
// cycle's reading of what arrived.  A received message is stamped with the
// time of its frame, not with the time the cycle ran.
#include <cerrno>
#include <string>

#include "platform/posix/jack/internal.h"
#include "platform/posix/short_message.h"

#if defined(TIMER_JACK_HEADERS)

namespace timer::posix::midi::jack {

namespace {

// As WriteShortMessage (midi_out.cpp): the bytes are JACK's to hand over.
// Tick: yes.
__attribute__((no_sanitize("thread"))) bool ReadShortMessage(const jack_midi_event_t& ev,
                                                             uint32_t* message) noexcept {
    if (ev.size == 0 || ev.size > 3) return false;
    unsigned char bytes[3];
    for (size_t k = 0; k < ev.size; ++k) bytes[k] = ev.buffer[k];
    return PackShortMessage(bytes, ev.size, message);
}

}  // namespace

uint32_t JackBackend::OpenInput(InPort& port, size_t slot, const std::string& source) {
    std::lock_guard<std::mutex> requests(requestsLock_);
    if (!Alive()) return MMSYSERR_NODRIVER;
    const std::string name = "in_" + std::to_string(slot + 1);
    jack_port_t* p = j_.jack_port_register(client_, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (!p) return MMSYSERR_ALLOCATED;
    port.handle.store(0);
    port.jack.store(p, std::memory_order_release);
    const int rc = j_.jack_connect(client_, source.c_str(), j_.jack_port_name(p));
    if (rc != 0 && rc != EEXIST) {
        Release(port.jack, p);
        return MMSYSERR_BADDEVICEID;
    }
    Remember(&inPeers_[slot], source);
    return MMSYSERR_NOERROR;
}

void JackBackend::CloseInput(InPort& port) noexcept {
    std::lock_guard<std::mutex> requests(requestsLock_);
    jack_port_t* p = static_cast<jack_port_t*>(port.jack.load());
    if (!p) return;
    Remember(&inPeers_[size_t(&port - &InputPort(0))], std::string());
    Release(port.jack, p);
}

bool JackBackend::ReadIn(InPort& port, jack_nframes_t frames, jack_nframes_t start) noexcept {
    void* p = port.jack.load(std::memory_order_acquire);
    if (!p) return false;
    const uint32_t handle = port.handle.load(std::memory_order_acquire);
    if (handle == 0) return false;
    void* buf = j_.jack_port_get_buffer(static_cast<jack_port_t*>(p), frames);
    const uint32_t count = j_.jack_midi_get_event_count(buf);
    bool any = false;
    for (uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t ev;
        if (j_.jack_midi_event_get(&ev, buf, i) != 0) continue;
        uint32_t message;
        if (!ReadShortMessage(ev, &message)) continue;
        const jack_nframes_t frame = start + ev.time;
        const uint64_t us = j_.jack_frames_to_time(client_, frame);
        any |= PushInput(InEvent{handle, message, us, frame, true});
    }
    return any;
}

}  // namespace timer::posix::midi::jack

#endif
